#include "media/decode_channel_manager.h"

#include "common/bus_codes.h"
#include "common/bus_msg_live.h"
#include "common/clock.h"
#include "common/host_link.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"
#include "media/decode_soft_channel.h"
#include "pivane/pivane.h"

namespace {

template <typename... T>
constexpr uint32_t TypeSet(T... types) {
    return ((1u << types) | ... | 0u);
}

// Vendor types whose talk audio the maker's player plays and captures.
constexpr uint32_t kTalkPlayTypes = TypeSet(0, 1, 8, 9, 10);
constexpr uint32_t kTalkCaptureTypes = TypeSet(0, 8, 9, 10);

bool Serves(uint32_t types, int32_t vendorType) {
    return vendorType >= 0 && vendorType < 32 && ((types >> vendorType) & 1u) != 0;
}

constexpr uint32_t kTalkBufferSize = 1024000;

CDecodeChannel *NewChannel(int32_t port, CDecodeChannelManager *pool) {
    auto *channel = new CDecodeSoftChannel(port);
    channel->SetExceptionCallBack(0, &CDecodeChannelManager::ExceptionCallBack, pool);
    return channel;
}

}  // namespace

CDecodeChannelManager *CDecodeChannelManager::Instance() {
    static CDecodeChannelManager *const pool = new CDecodeChannelManager();
    return pool;
}

CDecodeChannelManager::CDecodeChannelManager() = default;

CDecodeChannelManager::~CDecodeChannelManager() {
    ReleaseAll();
    delete m_extraChannel;
}

bool CDecodeChannelManager::Init(int32_t capacity) {
    if (capacity > kMaxChannels) return false;
    tavro::MutexLock lock(&m_createMutex);
    m_capacity = capacity < 0 ? 0 : capacity;
    if (m_extraChannel == nullptr) m_extraChannel = NewChannel(kExtraChannelIndex, this);
    return true;
}

void CDecodeChannelManager::Shutdown() {
    {
        tavro::MutexLock lock(&m_createMutex);
        m_capacity = 0;
    }
    ReleaseAll();
    // Every talk has ended with the modules: what still captures or plays was left by one whose
    // stop failed, and must not run on once the library has stopped.
    {
        tavro::MutexLock lock(&m_captureMutex);
        StopLeftCaptureLocked(false);
    }
    tavro::MutexLock lock(&m_playMutex);
    StopLeftPlayLocked(false);
}

int32_t CDecodeChannelManager::GetCapacity() const {
    tavro::MutexLock lock(&m_createMutex);
    return m_capacity;
}

CDecodeChannel *CDecodeChannelManager::GetChannel(int32_t index) {
    tavro::MutexLock lock(&m_createMutex);
    if (index == kExtraChannelIndex) return m_extraChannel;
    if (index < 0 || index >= m_capacity) return nullptr;
    CDecodeChannel *&slot = m_channels[static_cast<size_t>(index)];
    if (slot == nullptr) slot = NewChannel(index, this);
    return slot;
}

void CDecodeChannelManager::ReleaseChannel(int32_t index) {
    CDecodeChannel *channel = nullptr;
    {
        tavro::MutexLock lock(&m_createMutex);
        if (index < 0 || index >= m_capacity) return;
        std::swap(channel, m_channels[static_cast<size_t>(index)]);
    }
    // Deleted outside the lock: the channel closes its decoder, which waits for the player's
    // callbacks in flight.
    delete channel;
}

void CDecodeChannelManager::ReleaseAll() {
    std::array<CDecodeChannel *, kMaxChannels> channels{};
    {
        tavro::MutexLock lock(&m_createMutex);
        std::swap(channels, m_channels);
    }
    for (CDecodeChannel *channel : channels) delete channel;
}

// --- Decode status --------------------------------------------------------------------------------

void CDecodeChannelManager::ExceptionCallBack(int32_t index, int32_t code, void *user) {
    auto *pool = static_cast<CDecodeChannelManager *>(user);
    if (pool != nullptr) pool->OnDecodeException(index, code);
}

void CDecodeChannelManager::OnDecodeException(int32_t index, int32_t code) {
    if (index < 0 || index >= kMaxChannels) return;
    const int64_t now = tavro::Clock::NowLocal().toSecsSinceEpoch();
    {
        tavro::MutexLock lock(&m_memoMutex);
        StatusMemo &memo = m_statusMemo[static_cast<size_t>(index)];
        if (memo.code == code && now - memo.reportedAt <= kStatusRepeatSeconds) return;
        memo.code = code;
        memo.reportedAt = now;
    }
    IHostLink *center = tavro::HostLink().Instance();
    if (center == nullptr) return;
    LogicMessage msg = bus::DecodeStatusNotice{{}, index, code}.Make();
    center->PostMsg(msg);
}

// --- Talk audio ---------------------------------------------------------------------------------------

namespace {

// True once the talk port's stream is closed: a closed port neither plays nor sounds, whatever the
// steps before the close answered, and a port that an earlier stop closed (its close refuses as out
// of order) is closed already, so that a stop tried again after a partial failure can succeed.
bool StopPlay(int32_t port) {
    PIVANE_StopSound();
    PIVANE_Stop(port);
    const bool closed = PIVANE_CloseStream(port) != 0 || PIVANE_GetLastError(port) == PIVANE_ERR_ORDER;
    PIVANE_GetPlayPos(port);
    return closed;
}

}  // namespace

bool CDecodeChannelManager::StartTalkPlay(int32_t port, int32_t vendorType) {
    if (!Serves(kTalkPlayTypes, vendorType)) return false;
    tavro::MutexLock lock(&m_playMutex);
    if (!StopLeftPlayLocked(true)) return false;
    if (PIVANE_OpenStream(port, nullptr, 0, kTalkBufferSize) == 0) return false;
    bool playing = false;
    bool ok = PIVANE_SetStreamOpenMode(port, PIVANE_STREAM_REALTIME) != 0;
    if (ok) ok = playing = PIVANE_Play(port, 0) != 0;
    if (ok) ok = PIVANE_OpenSound(port) != 0;
    if (!ok) {
        if (playing) PIVANE_Stop(port);
        PIVANE_CloseStream(port);
        return false;
    }
    m_talkPlay = TalkPlay{true, false, port, vendorType};
    return true;
}

bool CDecodeChannelManager::StopTalkPlay(int32_t port, int32_t vendorType) {
    if (!Serves(kTalkPlayTypes, vendorType)) return false;
    tavro::MutexLock lock(&m_playMutex);
    const bool stopped = StopPlay(port);
    if (stopped && port == m_talkPlay.port) m_talkPlay = TalkPlay{};
    return stopped;
}

bool CDecodeChannelManager::StopLeftPlayLocked(bool onlyLeft) {
    if (!m_talkPlay.open || (onlyLeft && !m_talkPlay.left)) return true;
    if (!StopPlay(m_talkPlay.port)) return false;
    m_talkPlay = TalkPlay{};
    return true;
}

bool CDecodeChannelManager::InputTalkData(int32_t port, int32_t vendorType, const uint8_t *data, uint32_t length) {
    if (!Serves(kTalkPlayTypes, vendorType)) return false;
    return PIVANE_InputData(port, data, length) != 0;
}

// The player calls the pool's procedures on its threads; each runs as on a library thread and hands
// the call on to the caller's procedure.
void CDecodeChannelManager::CaptureCallBack(const char *data, uint32_t length, void *user) {
    tavro::LibraryThreadMark mark;
    auto *route = static_cast<CaptureRoute *>(user);
    if (route == nullptr) return;
    tavro::MutexLock lock(&route->mutex);
    if (route->proc != nullptr) route->proc(data, length, route->user);
}

void CDecodeChannelManager::ConvertCallBack(int32_t done, int32_t total, void *user) {
    tavro::LibraryThreadMark mark;
    const auto *route = static_cast<const ConvertRoute *>(user);
    if (route != nullptr && route->proc != nullptr) route->proc(done, total, route->user);
}

bool CDecodeChannelManager::StartTalkCapture(TalkCaptureProc proc, int32_t bitsPerSample, int32_t sampleRate,
                                             int32_t blockSize, int32_t, void *user, int32_t vendorType) {
    if (!Serves(kTalkCaptureTypes, vendorType)) return false;
    auto route = std::make_unique<CaptureRoute>(proc, user);
    tavro::MutexLock lock(&m_captureMutex);
    if (!StopLeftCaptureLocked(true)) return false;
    const bool started = PIVANE_StartAudioCapture(proc != nullptr ? &CDecodeChannelManager::CaptureCallBack : nullptr,
                                                  bitsPerSample, sampleRate, blockSize, route.get()) != 0;
    // A capture that started means that none ran before it: an earlier route is no longer used.
    if (started) m_captureRoute = std::move(route);
    return started;
}

bool CDecodeChannelManager::StopTalkCapture(int32_t vendorType) {
    if (!Serves(kTalkCaptureTypes, vendorType)) return false;
    tavro::MutexLock lock(&m_captureMutex);
    // The stop returns when no block is being delivered any more.
    const bool stopped = PIVANE_StopAudioCapture() != 0;
    if (stopped) m_captureRoute.reset();
    return stopped;
}

bool CDecodeChannelManager::StopLeftCaptureLocked(bool onlyLeft) {
    if (!m_captureRoute) return true;
    if (onlyLeft) {
        tavro::MutexLock routeLock(&m_captureRoute->mutex);
        if (!m_captureRoute->left) return true;
    }
    if (PIVANE_StopAudioCapture() == 0) return false;
    m_captureRoute.reset();
    return true;
}

void CDecodeChannelManager::LeaveTalk(const void *user, bool playLeft) {
    {
        tavro::MutexLock lock(&m_captureMutex);
        if (m_captureRoute) {
            tavro::MutexLock routeLock(&m_captureRoute->mutex);
            if (m_captureRoute->user == user) {
                m_captureRoute->proc = nullptr;
                m_captureRoute->user = nullptr;
                m_captureRoute->left = true;
            }
        }
    }
    if (!playLeft) return;
    tavro::MutexLock lock(&m_playMutex);
    if (m_talkPlay.open) m_talkPlay.left = true;
}

bool CDecodeChannelManager::ConvertH264ToAvi(const char *source, const char *destination, int32_t,
                                             ConvertProgressProc proc, void *user) {
    // The conversion reports only while the call waits, so the route can live on the stack.
    ConvertRoute route;
    route.proc = proc;
    route.user = user;
    return PIVANE_ConvertToAvi(source, destination, PIVANE_CONVERT_AVI,
                               proc != nullptr ? &CDecodeChannelManager::ConvertCallBack : nullptr, &route) != 0;
}
