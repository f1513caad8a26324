#include "device/dev_control_session.h"

#include <QDebug>
#include <cstring>
#include <unordered_map>

#include "common/debug_log.h"
#include "common/mutex.h"
#include "common/window_ranges.h"
#include "data/data_center.h"
#include "device/talk_audio.h"
#include "device/talk_frame.h"
#include "device/vendor_sessions.h"

namespace {

// The microphone capture of a talk: 16-bit samples at 8000 Hz in 640-byte blocks (40 ms).
constexpr int32_t kCaptureBits = 16;
constexpr int32_t kCaptureRate = 8000;
constexpr int32_t kCaptureBlock = 640;
// The talk parameter block handed to the vendor session: 16 zero bytes; the sample width is its
// second word and the sample rate its third.
constexpr size_t kTalkParamWords = 4;

// The sessions a device talk's callback may reach, by talk key. Keys count up and are never reused,
// so audio of a talk that outlived its session finds nothing, even where a new session took the
// freed address. The lock is held while a callback runs in its session and taken by the session's
// destructor to remove it, so no session is freed under a running callback.
class LiveTalkSessions {
public:
    static LiveTalkSessions &Get() {
        // Never destroyed: an SDK talk thread may still call back while the process exits.
        static LiveTalkSessions *const sessions = new LiveTalkSessions();
        return *sessions;
    }

    uintptr_t Add(CDevControlSession *session) {
        tavro::MutexLock lock(&m_mutex);
        const uintptr_t key = ++m_lastKey;
        m_sessions.emplace(key, session);
        return key;
    }

    void Remove(uintptr_t key) {
        tavro::MutexLock lock(&m_mutex);
        m_sessions.erase(key);
    }

    // Runs fn(session) under the lock when the key's session is alive. fn must not wait for a
    // thread that calls back into a talk.
    template <class Fn>
    void With(uintptr_t key, Fn &&fn) {
        tavro::MutexLock lock(&m_mutex);
        const auto it = m_sessions.find(key);
        if (it != m_sessions.end()) fn(*it->second);
    }

private:
    // Held while a callback runs in its session, which takes the session's guard inside it.
    tavro::Mutex m_mutex;
    uintptr_t m_lastKey GUARDED_BY(m_mutex) = 0;
    std::unordered_map<uintptr_t, CDevControlSession *> m_sessions GUARDED_BY(m_mutex);
};

bool CopyRecord(int32_t deviceId, DeviceInfo *out) {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr && dc->CopyDevice(deviceId, out);
}

int32_t OnlineState(int32_t deviceId) {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr ? dc->GetDeviceState(deviceId) : DeviceState_Offline;
}

}  // namespace

CDevControlSession::CDevControlSession(const std::string &name, int32_t deviceId)
    : CSessionBase(name, deviceId, -1, -1),
      m_audioPort(tavro::kTalkPort),
      m_talkKey(LiveTalkSessions::Get().Add(this)) {
    std::memset(&m_device, 0, sizeof m_device);
}

CDevControlSession::~CDevControlSession() {
    // A capture or a device talk whose stop failed goes on calling with the talk key: removing it
    // waits for a callback in flight and leaves the later ones nothing to find. The capture's route
    // is cut as well, so that its blocks stop coming, and the capture and the talk port that would
    // not stop are left to the pool, which stops them before the next talk or with the library:
    // held by no session, they would keep every later talk from starting. Both come after the
    // stop, which waits for these callbacks and so must not hold the registry.
    if (!StopTalk()) {
        bool playLeft = false;
        {
            tavro::MutexLock lock(&m_guard);
            playLeft = m_playHeld;
        }
        if (ITalkAudio *audio = tavro::TalkAudioLink().Instance())
            audio->LeaveTalk(reinterpret_cast<void *>(m_talkKey), playLeft);
    }
    LiveTalkSessions::Get().Remove(m_talkKey);
}

void CDevControlSession::SetTalkMode(int32_t mode) {
    tavro::MutexLock lock(&m_guard);
    m_talkMode = mode;
}

bool CDevControlSession::IsTalking() const {
    tavro::MutexLock lock(&m_guard);
    return IsValidHandle(m_talkHandle) || m_captureHeld || m_playHeld;
}

bool CDevControlSession::HoldsStoppedTalk() const {
    tavro::MutexLock lock(&m_guard);
    return !m_delivering && (IsValidHandle(m_talkHandle) || m_captureHeld || m_playHeld);
}

// ---- Talk -----------------------------------------------------------------------------------------

bool CDevControlSession::StartTalk() {
    DeviceInfo record;
    if (!CopyRecord(GetDeviceID(), &record)) return false;
    {
        tavro::MutexLock lock(&m_guard);
        m_device = record;
    }
    const int32_t vendorType = record.Vendor;
    ISocketInterFace *vendor = GetSocketInterFace(0, vendorType);
    if (OnlineState(GetDeviceID()) != DeviceState_Online || vendor == nullptr) return false;

    int32_t params[kTalkParamWords] = {};
    {
        tavro::MutexLock lock(&m_guard);
        m_sampleWidth = params[1];
        m_sampleRate = params[2];
    }

    ITalkAudio *pool = tavro::TalkAudioLink().Instance();
    if (pool == nullptr) return false;
    // The capture calls back with the talk key, never with the session's address: blocks of a
    // capture that would not stop find nothing once the session is gone.
    void *const key = reinterpret_cast<void *>(m_talkKey);
    if (!pool->StartTalkCapture(&CDevControlSession::AudioCaptureCallBack, kCaptureBits, kCaptureRate, kCaptureBlock, 0,
                                key, vendorType)) {
        return false;
    }
    bool playHeld = pool->StartTalkPlay(m_audioPort, vendorType);
    int32_t talk = 0;
    if (playHeld) {
        talk = vendor->StartTalk(record.LoginHandle, params, &CDevControlSession::TalkDataCallBack, key);
        if (!IsValidHandle(talk)) playHeld = !pool->StopTalkPlay(m_audioPort, vendorType);
    }
    const bool started = IsValidHandle(talk);
    // A part whose undo failed stays held: the next stop (of this talk, of a start for any device,
    // or of the session's end) tries it again, and the capture keeps its route to the key.
    const bool captureHeld = started || !pool->StopTalkCapture(vendorType);
    tavro::MutexLock lock(&m_guard);
    m_talkHandle = started ? talk : 0;
    m_talkLogin = record.LoginHandle;
    m_talkVendor = vendorType;
    m_captureHeld = captureHeld;
    m_playHeld = playHeld;
    m_delivering = started;
    return started;
}

bool CDevControlSession::StopTalk() { return Release(false); }

void CDevControlSession::EndTalkOfLogin(int32_t loginHandle) {
    bool ofThatLogin = false;
    {
        tavro::MutexLock lock(&m_guard);
        ofThatLogin = IsValidHandle(loginHandle) && loginHandle == m_talkLogin;
    }
    if (ofThatLogin) Release(true);
}

bool CDevControlSession::LoginOfTalkLives(int32_t login) const {
    DeviceInfo record;
    return CopyRecord(GetDeviceID(), &record) && IsValidHandle(login) && record.LoginHandle == login;
}

bool CDevControlSession::Release(bool loginEnded) {
    int32_t talk;
    int32_t login;
    int32_t vendorType;
    bool capture;
    bool play;
    {
        // From here on the callbacks drop what they get; one in flight has finished, since it
        // holds the guard while it uses the talk.
        tavro::MutexLock lock(&m_guard);
        m_delivering = false;
        talk = m_talkHandle;
        login = m_talkLogin;
        vendorType = m_talkVendor;
        capture = m_captureHeld;
        play = m_playHeld;
        if (!IsValidHandle(talk) && !capture && !play) {
            std::memset(&m_device, 0, sizeof m_device);
            return true;
        }
    }
    // Each part still held is released whatever the others answer, so that nothing stays held
    // because of one failure; a part whose release failed is tried again by the next stop.
    ITalkAudio *pool = tavro::TalkAudioLink().Instance();
    const bool captureStopped = !capture || (pool != nullptr && pool->StopTalkCapture(vendorType));
    const bool playStopped = !play || (pool != nullptr && pool->StopTalkPlay(m_audioPort, vendorType));
    bool talkStopped = !IsValidHandle(talk);
    if (!talkStopped) {
        ISocketInterFace *vendor = GetSocketInterFace(0, vendorType);
        talkStopped = vendor != nullptr && vendor->StopTalk(talk, 0);
        // A logout, a relogin or a lost link ends the login's talks in the SDK, which then refuses
        // to stop a handle it no longer has: the talk is over with its login.
        if (!talkStopped && (loginEnded || !LoginOfTalkLives(login))) talkStopped = true;
    }

    tavro::MutexLock lock(&m_guard);
    if (captureStopped) m_captureHeld = false;
    if (playStopped) m_playHeld = false;
    if (talkStopped) m_talkHandle = 0;
    std::memset(&m_device, 0, sizeof m_device);
    return captureStopped && playStopped && talkStopped;
}

void CDevControlSession::AudioCaptureCallBack(const char *data, uint32_t length, void *user) {
    if (data == nullptr || length > static_cast<uint32_t>(INT32_MAX)) return;
    LiveTalkSessions::Get().With(reinterpret_cast<uintptr_t>(user), [&](CDevControlSession &session) {
        session.SendTalkAudio(reinterpret_cast<const uint8_t *>(data), static_cast<int32_t>(length));
    });
}

void CDevControlSession::SendTalkAudio(const uint8_t *data, int32_t length) {
    tavro::MutexLock lock(&m_guard);
    if (!m_delivering || !IsValidHandle(m_talkHandle)) return;
    if (!m_frame) m_frame.reset(new uint8_t[tavro::kTalkFrameMaxSize]());
    const int32_t size =
        tavro::BuildTalkFrame(m_talkMode, m_sampleWidth, data, length, m_frame.get(), tavro::kTalkFrameMaxSize);
    // An empty frame, or a block too large for one frame, is not sent.
    if (size <= 0) return;
    ISocketInterFace *vendor = GetSocketInterFace(0, m_talkVendor);
    if (vendor != nullptr) vendor->SendTalkData(m_talkHandle, m_frame.get(), size);
}

void TAVRO_CALL CDevControlSession::TalkDataCallBack(int32_t talkHandle, const uint8_t *data, int32_t length, uint8_t,
                                                     void *user) {
    LiveTalkSessions::Get().With(reinterpret_cast<uintptr_t>(user),
                                 [&](CDevControlSession &session) { session.OnTalkData(talkHandle, data, length); });
}

void CDevControlSession::OnTalkData(int32_t talkHandle, const uint8_t *data, int32_t length) {
    if (data == nullptr || length <= 0) return;
    tavro::MutexLock lock(&m_guard);
    if (!m_delivering || !IsValidHandle(talkHandle) || talkHandle != m_talkHandle) return;
    if (ITalkAudio *audio = tavro::TalkAudioLink().Instance())
        audio->InputTalkData(m_audioPort, m_talkVendor, data, static_cast<uint32_t>(length));
}

// ---- Device commands --------------------------------------------------------------------------------

bool CDevControlSession::RunCommand(Command command) {
    DeviceInfo record;
    if (!CopyRecord(GetDeviceID(), &record)) return false;
    if (!IsValidHandle(record.LoginHandle)) return false;
    ISocketInterFace *vendor = GetSocketInterFace(0, record.Vendor);
    if (vendor == nullptr) return false;
    switch (command) {
        case Command::Reboot: return vendor->RebootDevice(record.LoginHandle);
        case Command::SyncTime: return vendor->SyncDeviceTime(record.LoginHandle);
        case Command::ClearLog: return vendor->ClearDevLog(record.LoginHandle);
    }
    return false;
}

bool CDevControlSession::RebootDevice() { return RunCommand(Command::Reboot); }
bool CDevControlSession::SyncDeviceTime() { return RunCommand(Command::SyncTime); }
bool CDevControlSession::ClearDevLog() { return RunCommand(Command::ClearLog); }
