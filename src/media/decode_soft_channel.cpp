#include "media/decode_soft_channel.h"

#include <QDebug>
#include <QString>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/clock.h"
#include "common/debug_log.h"
#include "dhplay/dhplay.h"
#include "pivane/pivane.h"
#include "playctrl/playctrl.h"

#ifdef TAVRO_HAVE_QT_WIDGETS
#include <QApplication>
#include <QWidget>
#endif

// ================================================================================================
// CDecodeChannel: the window and port operations every channel shares.
// ================================================================================================

namespace {

QObject *DefaultWidgetLookup(HWND_T hwnd) {
#ifdef TAVRO_HAVE_QT_WIDGETS
    if (hwnd == 0 || qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) return nullptr;
    return QWidget::find(static_cast<WId>(hwnd));
#else
    (void)hwnd;
    return nullptr;
#endif
}

std::atomic<CDecodeChannel::WidgetLookup> g_widgetLookup{&DefaultWidgetLookup};

}  // namespace

CDecodeChannel::CDecodeChannel(QObject *parent) : QObject(parent) {}

CDecodeChannel::~CDecodeChannel() = default;

void CDecodeChannel::SetWidgetLookup(WidgetLookup lookup) {
    g_widgetLookup.store(lookup != nullptr ? lookup : &DefaultWidgetLookup);
}

QObject *CDecodeChannel::FindWidget(HWND_T hwnd) {
    if (hwnd == 0) return nullptr;
    return g_widgetLookup.load()(hwnd);
}

bool CDecodeChannel::SetHwnd(HWND_T hwnd) {
    if (hwnd == 0) return false;
    std::lock_guard<std::mutex> lock(m_windowMutex);
    if (!m_widget.isNull()) {
        disconnect(this, SIGNAL(sig_setVRFishType(int, int, int)), m_widget.data(),
                   SIGNAL(sig_setVRFishType(int, int, int)));
    }
    m_hwnd = hwnd;
    m_widget = FindWidget(hwnd);
    if (!m_widget.isNull()) {
        connect(this, SIGNAL(sig_setVRFishType(int, int, int)), m_widget.data(),
                SIGNAL(sig_setVRFishType(int, int, int)));
    }
    return true;
}

HWND_T CDecodeChannel::GetHwnd() const {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    return m_hwnd;
}

QPointer<QObject> CDecodeChannel::WindowWidget() const {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    return m_widget;
}

void CDecodeChannel::DrawRegion(HWND_T, DecodePoint, DecodePoint) {}

void CDecodeChannel::SetPort(int32_t port) { m_port.store(port, std::memory_order_release); }

int32_t CDecodeChannel::GetPort() const { return m_port.load(std::memory_order_acquire); }

// ================================================================================================
// Which player serves an operation, by decoder type.
// ================================================================================================

namespace {

enum class Face { None, Maker, PlayCtrl, DhPlay, Pass };

enum Route : int {
    kRouteOpen,
    kRouteClose,
    kRouteFile,
    kRoutePreview,
    kRouteStopPreview,
    kRouteInput,
    kRouteCapture,
    kRoutePlayback,  // sound, colour, play control, query, volume, file end, manual record
    kRouteVideoSize,
    kRouteMakerOnly,  // played time, fluency, play parameter
    kRouteRenderStatus,
    kRouteCount
};

constexpr int32_t kMaxDecoderType = 10;

template <typename... T>
constexpr uint32_t TypeSet(T... types) {
    return ((1u << types) | ... | 0u);
}

struct RouteRow {
    uint32_t makerTypes;  // decoder types the maker's player serves
    bool playCtrl;        // type 2
    bool dhPlay;          // type 3
    uint32_t passTypes;   // types that succeed without a player
};

constexpr uint32_t kMakerStream = TypeSet(0, 1, 5, 8, 9, 10);
constexpr uint32_t kMakerWithFile = TypeSet(0, 1, 5, 6, 8, 9, 10);
constexpr uint32_t kMakerPlayback = TypeSet(0, 1, 8, 9, 10);

constexpr RouteRow kRoutes[kRouteCount] = {
    /* open          */ {kMakerStream, true, true, TypeSet(7)},
    /* close         */ {kMakerStream, true, true, 0},
    /* file          */ {kMakerWithFile, true, true, 0},
    /* preview       */ {kMakerWithFile, true, true, TypeSet(7)},
    /* stop preview  */ {kMakerWithFile, true, true, 0},
    /* input         */ {kMakerPlayback, true, true, TypeSet(7)},
    /* capture       */ {kMakerStream, true, true, 0},
    /* playback      */ {kMakerPlayback, false, true, 0},
    /* video size    */ {TypeSet(0, 8, 9, 10), false, true, 0},
    /* maker only    */ {kMakerPlayback, false, false, 0},
    /* render status */ {kMakerWithFile, false, false, 0},
};

Face FaceFor(Route route, int32_t type) {
    if (type < 0 || type > kMaxDecoderType) return Face::None;
    const RouteRow &row = kRoutes[route];
    const uint32_t bit = 1u << type;
    if ((row.makerTypes & bit) != 0) return Face::Maker;
    if (type == 2 && row.playCtrl) return Face::PlayCtrl;
    if (type == 3 && row.dhPlay) return Face::DhPlay;
    if ((row.passTypes & bit) != 0) return Face::Pass;
    return Face::None;
}

// The maker's player's stream header: one byte, and its stream buffer.
constexpr unsigned char kMakerHeader[1] = {0};
constexpr uint32_t kMakerBufferSize = 2048000;
constexpr int32_t kMakerPrePlay = 8;

// The Hikvision stream header that PlayCtrl expects for the devices' elementary streams.
constexpr unsigned char kHikHeader[PLAYM4_HEADER_SIZE] = {0x34, 0x48, 0x4B, 0x48, 0xFE, 0xB3, 0xD0, 0xD6, 0x08, 0x03,
                                                          0x04, 0x20, 0x00, 0x00, 0x00, 0x00, 0x03, 0x10, 0x01, 0x10,
                                                          0x01, 0x10, 0x10, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x60, 0x01,
                                                          0x20, 0x01, 0x11, 0x10, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
constexpr uint32_t kHikBufferSize = 4096000;
constexpr uint32_t kHikBmpBufferSize = 35389440;

constexpr int32_t kQueryFrameTime = 1;
constexpr int32_t kQueryFrameTimeSize = 6 * static_cast<int32_t>(sizeof(int32_t));
constexpr int32_t kMaxPathLength = 255;

bool PathFits(const char *path) { return path != nullptr && std::strlen(path) <= kMaxPathLength; }

int32_t Clamp32(uint64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

// Display regions come in the 8192 x 8192 space that stands for the whole window.
constexpr int32_t kRegionSpace = 8192;

int32_t ScaleFromRegionSpace(int32_t value, int32_t size) {
    return static_cast<int32_t>(int64_t{value} * size / kRegionSpace);
}

}  // namespace

// ================================================================================================
// dhplay (decoder type 3): the calls in the channel's terms.
// ================================================================================================

namespace dhplay_face {
namespace {

constexpr uint32_t kBufferSize = 4096000;

void PLAY_CALL IgnoreFileRef(int32_t, int32_t, void *) {}

bool OpenStream(int32_t port, bool realTime) {
    PLAY_SetStreamOpenMode(port, realTime ? PLAY_STREAM_REALTIME : PLAY_STREAM_FILE);
    return PLAY_OpenStream(port, nullptr, 0, kBufferSize) != 0;
}
bool CloseStream(int32_t port) { return PLAY_CloseStream(port) != 0; }
bool OpenFile(int32_t port, const char *path, void *user) {
    PLAY_SetFileRefCallBack(port, &IgnoreFileRef, user);
    return PLAY_OpenFile(port, path) != 0;
}
bool CloseFile(int32_t port) { return PLAY_CloseFile(port) != 0; }
bool Play(int32_t port, HWND_T hwnd) { return PLAY_Play(port, hwnd) != 0; }
bool Stop(int32_t port) { return PLAY_Stop(port) != 0; }
bool InputData(int32_t port, const uint8_t *data, uint32_t length) { return PLAY_InputData(port, data, length) != 0; }
bool OpenSound(int32_t port) { return PLAY_OpenSound(port) != 0; }
bool CloseSound(int32_t port) { return PLAY_CloseSound(port) != 0; }
bool Snapshot(int32_t port, const char *path) { return PLAY_Snapshot(port, path) != 0; }
bool SetColour(int32_t port, int32_t b, int32_t c, int32_t s, int32_t h) {
    return PLAY_SetColor(port, 0, b, c, s, h) != 0;
}
bool GetColour(int32_t port, int32_t *b, int32_t *c, int32_t *s, int32_t *h) {
    return PLAY_GetColor(port, 0, b, c, s, h) != 0;
}
bool SetVolume(int32_t port, uint16_t volume) { return PLAY_SetVolume(port, volume) != 0; }
uint16_t GetVolume(int32_t port) { return PLAY_GetVolume(port); }
bool GetPictureSize(int32_t port, int32_t *width, int32_t *height) {
    return PLAY_GetPictureSize(port, width, height) != 0;
}
bool Fast(int32_t port) { return PLAY_Fast(port) != 0; }
bool Slow(int32_t port) { return PLAY_Slow(port) != 0; }
bool Pause(int32_t port, bool pause) { return PLAY_Pause(port, pause ? 1 : 0) != 0; }
bool SetPlayPos(int32_t port, float fraction) { return PLAY_SetPlayPos(port, fraction) != 0; }
float GetPlayPos(int32_t port) { return PLAY_GetPlayPos(port); }
bool NextFrame(int32_t port) { return PLAY_NextFrame(port) != 0; }
bool PrevFrame(int32_t port) { return PLAY_PrevFrame(port) != 0; }
bool PrepareSeek(int32_t port) { return PLAY_PrepareSeek(port) != 0; }
bool ResetBuffers(int32_t port) {
    const bool decoded = PLAY_ResetBuffer(port, PLAY_BUFFER_DECODED) != 0;
    const bool source = PLAY_ResetBuffer(port, PLAY_BUFFER_SOURCE) != 0;
    return decoded && source;
}
bool QueryInfo(int32_t port, int32_t kind, char *buffer, int32_t length, int32_t *outLength) {
    return PLAY_QueryInfo(port, kind, buffer, length, outLength) != 0;
}
bool SetFileEndCallBack(int32_t port, DecodeFileEndProc proc, void *user) {
    return PLAY_SetFileEndCallBack(port, proc, user) != 0;
}
// dhplay takes paths in the local 8-bit encoding; the library's paths are UTF-8.
bool StartRecord(int32_t port, const char *path, int32_t mode) {
    char local[256] = {};
    const QByteArray converted = QString::fromUtf8(path).toLocal8Bit();
    if (converted.size() >= static_cast<int>(sizeof local)) return false;
    std::memcpy(local, converted.constData(), static_cast<size_t>(converted.size()));
    return PLAY_StartDataRecord(port, local, mode) != 0;
}
bool StopRecord(int32_t port) { return PLAY_StopDataRecord(port) != 0; }

// The corners are in the 8192 x 8192 window space; dhplay wants pixels of the picture. Switching
// the zoom off with the whole window as the region shows the whole picture as an enabled region.
bool SetDisplayRegion(int32_t port, DecodePoint first, DecodePoint second, bool on, HWND_T hwnd) {
    int32_t width = 0;
    int32_t height = 0;
    PLAY_GetPictureSize(port, &width, &height);
    PLAY_RECT rect = {0, 0, 0, 0};
    bool enable = on;
    const bool whole = first.x == 0 && first.y == 0 && second.x == kRegionSpace && second.y == kRegionSpace;
    if (on || whole) {
        rect = {ScaleFromRegionSpace(first.x, width), ScaleFromRegionSpace(first.y, height),
                ScaleFromRegionSpace(second.x, width), ScaleFromRegionSpace(second.y, height)};
        enable = true;
    }
    return PLAY_SetDisplayRegion(port, 0, &rect, hwnd, enable ? 1 : 0) != 0;
}

}  // namespace
}  // namespace dhplay_face

// ================================================================================================
// CDecodeSoftChannel
// ================================================================================================

CDecodeSoftChannel::CDecodeSoftChannel(int32_t port, QObject *parent) : CDecodeChannel(parent) { SetPort(port); }

CDecodeSoftChannel::~CDecodeSoftChannel() {
    // A channel released after a failed connect may still hold its decoder: close it, so that the
    // port is free and no player callback is left with this channel as its user.
    if (IsOpened()) {
        if (m_fileOpened.load()) {
            CloseFile();
        } else {
            close();
        }
    }
    CloseRecordFiles();
    ReleaseFrameParser();
    ReleaseOpenGLThread();
}

void CDecodeSoftChannel::CloseRecordFiles() {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    for (FILE **file : {&m_manualRecordFile, &m_recordFile0, &m_recordFile[0], &m_recordFile[1]}) {
        if (*file != nullptr) std::fclose(*file);
        *file = nullptr;
    }
    m_recordPath0[0] = '\0';
    m_recordPath[0][0] = '\0';
    m_recordPath[1][0] = '\0';
}

// --- Streams and files -------------------------------------------------------------------------------

int32_t CDecodeSoftChannel::SetPlayMode(int32_t mode) {
    return PIVANE_SetPlayMode(GetPort(), mode == 1 ? PIVANE_PLAY_LOW_DELAY : PIVANE_PLAY_SMOOTH);
}

bool CDecodeSoftChannel::OpenMakerStream(bool realTime) {
    const int32_t port = GetPort();
    bool ok = PIVANE_OpenStream(port, kMakerHeader, sizeof kMakerHeader, kMakerBufferSize) != 0;
    if (ok) {
        ok = PIVANE_SetStreamOpenMode(port, realTime ? PIVANE_STREAM_REALTIME : PIVANE_STREAM_FILE) != 0;
        // The opened flag stays clear: the stream must not stay open behind it.
        if (!ok) PIVANE_CloseStream(port);
    }
    ReleaseFrameParser();
    CreateFrameParser();
    return ok;
}

bool CDecodeSoftChannel::open(int32_t type, bool realTime) {
    m_decoderType.store(type);
    if (IsOpened()) return true;
    const int32_t port = GetPort();
    bool ok = false;
    switch (FaceFor(kRouteOpen, type)) {
        case Face::Maker: ok = OpenMakerStream(realTime); break;
        case Face::PlayCtrl:
            ok = PlayM4_OpenStream(port, kHikHeader, sizeof kHikHeader, kHikBufferSize) != 0;
            PlayM4_SetStreamOpenMode(port, realTime ? PLAYM4_STREAM_REALTIME : PLAYM4_STREAM_FILE);
            break;
        case Face::DhPlay: ok = dhplay_face::OpenStream(port, realTime); break;
        case Face::Pass: ok = true; break;
        case Face::None: break;
    }
    if (ok) {
        m_fileOpened.store(false);
        m_opened.store(true, std::memory_order_release);
    }
    return ok;
}

bool CDecodeSoftChannel::close() {
    if (!IsOpened()) return true;
    const int32_t port = GetPort();
    bool ok = false;
    switch (FaceFor(kRouteClose, GetDecoderType())) {
        case Face::Maker:
            ok = PIVANE_CloseStream(port) != 0;
            ReleaseFrameParser();
            break;
        case Face::PlayCtrl: ok = PlayM4_CloseStream(port) != 0; break;
        case Face::DhPlay: ok = dhplay_face::CloseStream(port); break;
        case Face::Pass:
        case Face::None: break;
    }
    m_opened.store(false, std::memory_order_release);
    return ok;
}

bool CDecodeSoftChannel::OpenFile(int32_t type, const char *path) {
    m_decoderType.store(type);
    if (!PathFits(path)) return false;
    const int32_t port = GetPort();
    bool ok = false;
    switch (FaceFor(kRouteFile, type)) {
        case Face::Maker:
            PIVANE_SetFileIndexCallBack(port, nullptr, this);
            ok = PIVANE_OpenFile(port, path) != 0;
            PIVANE_GetLastError(port);
            break;
        case Face::PlayCtrl: ok = PlayM4_OpenFile(port, path) != 0; break;
        case Face::DhPlay: ok = dhplay_face::OpenFile(port, path, this); break;
        case Face::Pass:
        case Face::None: break;
    }
    m_fileOpened.store(ok);
    m_opened.store(ok, std::memory_order_release);
    return ok;
}

bool CDecodeSoftChannel::CloseFile() {
    const int32_t port = GetPort();
    bool ok = false;
    switch (FaceFor(kRouteFile, GetDecoderType())) {
        case Face::Maker: ok = PIVANE_CloseFile(port) != 0; break;
        case Face::PlayCtrl: ok = PlayM4_CloseFile(port) != 0; break;
        case Face::DhPlay: ok = dhplay_face::CloseFile(port); break;
        case Face::Pass:
        case Face::None: break;
    }
    m_fileOpened.store(false);
    m_opened.store(false, std::memory_order_release);
    return ok;
}

bool CDecodeSoftChannel::StartMakerPreview() {
    const int32_t port = GetPort();
    SetCallBack(DCK_DecodedPicture, nullptr, nullptr);
    // Only live windows below 256 have a host draw function: the host registers one per group of
    // 64 of those ports.
    DrawCallbackSlot host;
    if (port >= 0 && port < kHostDrawPortLimit) {
        CDataCenter *data = CDataCenter::Instance();
        if (data != nullptr) host = data->GetDrawCallbackForPort(port);
    }
    SetCallBack(DCK_Draw, reinterpret_cast<void *>(host.callback), host.user);
    SetCallBack(DCK_InfoFrame, nullptr, nullptr);
    PIVANE_SetDisplayBuffers(port, kMakerPrePlay);
    const HWND_T hwnd = GetHwnd();
    const bool ok = PIVANE_Play(port, hwnd) != 0;
    TestOpenGL(port, hwnd);
    ResetStatistics();
    if (!ok) qCDebug(lcTavroMedia).noquote() << QString::asprintf("PIVANE_Play:%d", PIVANE_GetLastError(port));
    return ok;
}

bool CDecodeSoftChannel::StartPreview() {
    const int32_t port = GetPort();
    switch (FaceFor(kRoutePreview, GetDecoderType())) {
        case Face::Maker: return StartMakerPreview();
        case Face::PlayCtrl: return PlayM4_Play(port, GetHwnd()) != 0;
        case Face::DhPlay: return dhplay_face::Play(port, GetHwnd());
        case Face::Pass: return true;
        case Face::None: break;
    }
    return false;
}

bool CDecodeSoftChannel::StopPreview() {
    const int32_t port = GetPort();
    switch (FaceFor(kRouteStopPreview, GetDecoderType())) {
        case Face::Maker: {
            const bool ok = PIVANE_Stop(port) != 0;
            ReleaseOpenGLThread();
            ResetStatistics();
            return ok;
        }
        case Face::PlayCtrl: return PlayM4_Stop(port) != 0;
        case Face::DhPlay: return dhplay_face::Stop(port);
        case Face::Pass:
        case Face::None: break;
    }
    return false;
}

bool CDecodeSoftChannel::InputData(const uint8_t *data, uint32_t length, int32_t, uint32_t valueA, uint32_t valueB,
                                   bool alternate) {
    m_lastBlockLength.store(length, std::memory_order_relaxed);
    m_periodBytes.fetch_add(length, std::memory_order_relaxed);
    const int32_t port = GetPort();
    switch (FaceFor(kRouteInput, GetDecoderType())) {
        case Face::Maker:
            if (alternate) return PIVANE_InputFrame(port, data, valueA, valueB) != 0;
            return PIVANE_InputData(port, data, length) != 0;
        case Face::PlayCtrl: return PlayM4_InputData(port, data, length) != 0;
        case Face::DhPlay: return dhplay_face::InputData(port, data, length);
        case Face::Pass: return true;
        case Face::None: break;
    }
    return false;
}

// --- Sound, pictures, colour ----------------------------------------------------------------------

bool CDecodeSoftChannel::OpenSound() {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_OpenSound(GetPort()) != 0;
        case Face::DhPlay: return dhplay_face::OpenSound(GetPort());
        default: return false;
    }
}

bool CDecodeSoftChannel::CloseSound() {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_CloseSound(GetPort()) != 0;
        case Face::DhPlay: return dhplay_face::CloseSound(GetPort());
        default: return false;
    }
}

bool CDecodeSoftChannel::Capture(const char *path) {
    if (path == nullptr) return false;
    const int32_t port = GetPort();
    switch (FaceFor(kRouteCapture, GetDecoderType())) {
        case Face::Maker: return PIVANE_Snapshot(port, path, PIVANE_SNAPSHOT_BMP) != 0;
        case Face::PlayCtrl: return CaptureHikBmp(port, path);
        case Face::DhPlay: return dhplay_face::Snapshot(port, path);
        default: return false;
    }
}

bool CDecodeSoftChannel::CaptureHikBmp(int32_t port, const char *path) {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kHikBmpBufferSize]());
    if (buffer == nullptr) return false;
    uint32_t length = 0;
    bool ok = PlayM4_GetBMP(port, buffer.get(), kHikBmpBufferSize, &length) != 0;
    if (ok && length != 0) {
        // A picture the buffer could not hold, or a file written short, is no snapshot.
        if (length > kHikBmpBufferSize) return false;
        FILE *file = std::fopen(path, "wb");
        if (file == nullptr) return false;
        const size_t written = std::fwrite(buffer.get(), 1, length, file);
        const bool closed = std::fclose(file) == 0;
        if (written != length || !closed) return false;
    } else {
        qCDebug(lcTavroMedia).noquote() << QStringLiteral("nError == %1").arg(PlayM4_GetLastError(port));
    }
    return ok;
}

bool CDecodeSoftChannel::SetColorInfo(int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue) {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_SetColor(GetPort(), 0, brightness, contrast, saturation, hue) != 0;
        case Face::DhPlay: return dhplay_face::SetColour(GetPort(), brightness, contrast, saturation, hue);
        default: return false;
    }
}

bool CDecodeSoftChannel::GetColorInfo(int32_t *brightness, int32_t *contrast, int32_t *saturation, int32_t *hue) {
    if (brightness == nullptr || contrast == nullptr || saturation == nullptr || hue == nullptr) return false;
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_GetColor(GetPort(), 0, brightness, contrast, saturation, hue) != 0;
        case Face::DhPlay: return dhplay_face::GetColour(GetPort(), brightness, contrast, saturation, hue);
        default: return false;
    }
}

bool CDecodeSoftChannel::SetVolume(uint16_t volume) {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_SetVolume(GetPort(), volume) != 0;
        case Face::DhPlay: return dhplay_face::SetVolume(GetPort(), volume);
        default: return false;
    }
}

uint16_t CDecodeSoftChannel::GetVolume() {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_GetVolume(GetPort());
        case Face::DhPlay: return dhplay_face::GetVolume(GetPort());
        default: return 0;
    }
}

bool CDecodeSoftChannel::GetVideoSize(int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr) return false;
    switch (FaceFor(kRouteVideoSize, GetDecoderType())) {
        case Face::Maker: return PIVANE_GetPictureSize(GetPort(), width, height) != 0;
        case Face::DhPlay: return dhplay_face::GetPictureSize(GetPort(), width, height);
        default: return false;
    }
}

bool CDecodeSoftChannel::DisplayRegion(HWND_T, DecodePoint first, DecodePoint second, int32_t, int32_t, bool on) {
    const int32_t port = GetPort();
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: {
            if (!on) return PIVANE_SetDisplayRegion(port, 0, nullptr, 0, 0) != 0;
            // The player takes the region in pixels of the picture it decodes.
            int32_t width = 0;
            int32_t height = 0;
            if (PIVANE_GetPictureSize(port, &width, &height) == 0) return false;
            const PIVANE_RECT rect = {ScaleFromRegionSpace(first.x, width), ScaleFromRegionSpace(first.y, height),
                                      ScaleFromRegionSpace(second.x, width), ScaleFromRegionSpace(second.y, height)};
            return PIVANE_SetDisplayRegion(port, 0, &rect, 0, 1) != 0;
        }
        case Face::DhPlay: return dhplay_face::SetDisplayRegion(port, first, second, on, GetHwnd());
        default: return false;
    }
}

// --- File playback ---------------------------------------------------------------------------------

bool CDecodeSoftChannel::FastPlay() {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_Fast(GetPort()) != 0;
        case Face::DhPlay: return dhplay_face::Fast(GetPort());
        default: return false;
    }
}

bool CDecodeSoftChannel::SlowPlay() {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_Slow(GetPort()) != 0;
        case Face::DhPlay: return dhplay_face::Slow(GetPort());
        default: return false;
    }
}

bool CDecodeSoftChannel::Pause(bool pause) {
    const int32_t port = GetPort();
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: {
            const bool ok = PIVANE_Pause(port, pause ? 1 : 0) != 0;
            // A resume plays on into the window the port had.
            if (!pause) PIVANE_Play(port, 0);
            return ok;
        }
        case Face::DhPlay: return dhplay_face::Pause(port, pause);
        default: return false;
    }
}

bool CDecodeSoftChannel::SetPlayPos(float fraction) {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_SetPlayPos(GetPort(), fraction) != 0;
        case Face::DhPlay: return dhplay_face::SetPlayPos(GetPort(), fraction);
        default: return false;
    }
}

float CDecodeSoftChannel::GetPlayPos() {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_GetPlayPos(GetPort());
        case Face::DhPlay: return dhplay_face::GetPlayPos(GetPort());
        default: return 0.0f;
    }
}

uint32_t CDecodeSoftChannel::GetPlayedTime() {
    if (FaceFor(kRouteMakerOnly, GetDecoderType()) != Face::Maker) return 0;
    return PIVANE_GetCurrentFrameTime(GetPort());
}

bool CDecodeSoftChannel::NextFrame() {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_NextFrame(GetPort()) != 0;
        case Face::DhPlay: return dhplay_face::NextFrame(GetPort());
        default: return false;
    }
}

bool CDecodeSoftChannel::PreFrame() {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_PrevFrame(GetPort()) != 0;
        case Face::DhPlay: return dhplay_face::PrevFrame(GetPort());
        default: return false;
    }
}

bool CDecodeSoftChannel::PrepareSeek() {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_PrepareSeek(GetPort()) != 0;
        case Face::DhPlay: return dhplay_face::PrepareSeek(GetPort());
        default: return false;
    }
}

bool CDecodeSoftChannel::ResetBuffer() {
    const int32_t port = GetPort();
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: {
            const bool decoded = PIVANE_ResetBuffer(port, PIVANE_BUFFER_DECODED) != 0;
            const bool source = PIVANE_ResetBuffer(port, PIVANE_BUFFER_SOURCE) != 0;
            return decoded && source;
        }
        case Face::DhPlay: return dhplay_face::ResetBuffers(port);
        default: return false;
    }
}

bool CDecodeSoftChannel::QueryInfo(int32_t kind, char *buffer, int32_t length, int32_t *outLength) {
    if (kind != kQueryFrameTime) return false;
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: {
            if (outLength == nullptr) return false;
            *outLength = kQueryFrameTimeSize;
            if (buffer == nullptr || length < kQueryFrameTimeSize) return false;
            const time_t seconds = static_cast<time_t>(PIVANE_GetCurrentFrameTime(GetPort()));
            struct tm local = {};
            if (localtime_r(&seconds, &local) == nullptr) return false;
            const int32_t fields[6] = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                       local.tm_hour,        local.tm_min,     local.tm_sec};
            std::memcpy(buffer, fields, sizeof fields);
            return true;
        }
        case Face::DhPlay: return dhplay_face::QueryInfo(GetPort(), kind, buffer, length, outLength);
        default: return false;
    }
}

bool CDecodeSoftChannel::SetFileEndCallBack(DecodeFileEndProc proc, void *user) {
    switch (FaceFor(kRoutePlayback, GetDecoderType())) {
        case Face::Maker: return PIVANE_SetFileEndCallBack(GetPort(), proc, user) != 0;
        case Face::DhPlay: return dhplay_face::SetFileEndCallBack(GetPort(), proc, user);
        default: return false;
    }
}

// --- Recording through the player ---------------------------------------------------------------------

bool CDecodeSoftChannel::StartManualRecord(const char *path, int32_t mode) {
    if (!IsOpened() || !PathFits(path)) return false;
    const int32_t type = GetDecoderType();
    if (type == 5) {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (m_manualRecordFile == nullptr) m_manualRecordFile = std::fopen(path, "ab+");
        return m_manualRecordFile != nullptr;
    }
    switch (FaceFor(kRoutePlayback, type)) {
        case Face::Maker: return PIVANE_StartRecord(GetPort(), path, mode) != 0;
        case Face::DhPlay: return dhplay_face::StartRecord(GetPort(), path, mode);
        default: return false;
    }
}

bool CDecodeSoftChannel::StopManualRecord() {
    const int32_t type = GetDecoderType();
    if (type == 5) {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        if (m_manualRecordFile == nullptr) return false;
        std::fclose(m_manualRecordFile);
        m_manualRecordFile = nullptr;
        return true;
    }
    switch (FaceFor(kRoutePlayback, type)) {
        case Face::Maker: return PIVANE_StopRecord(GetPort()) != 0;
        case Face::DhPlay: return dhplay_face::StopRecord(GetPort());
        default: return false;
    }
}

// --- Settings and callbacks ---------------------------------------------------------------------------

int32_t CDecodeSoftChannel::SetDecoderType(int32_t type) {
    m_decoderType.store(type);
    return 1;
}

bool CDecodeSoftChannel::SetPlayParam(int32_t value) {
    if (FaceFor(kRouteMakerOnly, GetDecoderType()) != Face::Maker) return true;
    return PIVANE_SetParam(GetPort(), PIVANE_PARAM_STREAM, &value) != 0;
}

bool CDecodeSoftChannel::SetFluencylevel(int32_t level) {
    if (FaceFor(kRouteMakerOnly, GetDecoderType()) != Face::Maker) return false;
    return PIVANE_SetFluency(GetPort(), level) != 0;
}

bool CDecodeSoftChannel::SetExceptionCallBack(int32_t, DecodeExceptionProc, void *) { return true; }

int32_t CDecodeSoftChannel::SetCallBack(int32_t kind, void *proc, void *user) {
    const int32_t port = GetPort();
    switch (kind) {
        case DCK_DecodedPicture: return PIVANE_SetDecodeCallBack(port, &CDecodeSoftChannel::DecodeCallBack, this);
        case DCK_Draw:
            SetHostDraw(reinterpret_cast<DrawFrameCallback>(proc), user);
            return PIVANE_SetDrawCallBack(port, &CDecodeSoftChannel::DrawCallBack, this);
        case DCK_InfoFrame: return PIVANE_SetInfoFrameCallBack_V2(port, &CDecodeSoftChannel::InfoFrameCallBack, this);
        default: return 0;
    }
}

void CDecodeSoftChannel::SetHostDraw(DrawFrameCallback callback, void *user) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_hostDraw.callback = callback;
    m_hostDraw.user = user;
}

bool CDecodeSoftChannel::SetPlayRenderStatus(bool on) {
    if (FaceFor(kRouteRenderStatus, GetDecoderType()) != Face::Maker) return false;
    const int32_t value = on ? 1 : 0;
    return PIVANE_SetParam(GetPort(), PIVANE_PARAM_OWN_DRAW, &value) != 0;
}

// The frame parser belongs to local recording, which is not part of this build yet: the parser
// state is kept (codec unknown, no handle) so that open and close run their steps in order.
int32_t CDecodeSoftChannel::CreateFrameParser() {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_streamCodec = -1;
    m_frameParser = nullptr;
    return 1;
}

int32_t CDecodeSoftChannel::ReleaseFrameParser() {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_frameParser = nullptr;
    m_streamCodec = -1;
    return 1;
}

// --- Statistics --------------------------------------------------------------------------------------

int32_t CDecodeSoftChannel::ResetStatistics() {
    m_periodStartMs.store(0);
    m_periodBytes.store(0);
    m_periodDraws.store(0);
    m_lastKbps.store(0);
    m_lastBlockLength.store(0);
    m_periodFrames.store(0);
    m_lastFps.store(0);
    return 1;
}

void CDecodeSoftChannel::GetStatistics(int32_t *fps, int32_t *kbps) {
    const int64_t now = tavro::Clock::TickMs();
    if (m_periodDraws.load() == 0) {
        // A period starts with its first draw; what arrived while nothing was drawn belongs to no
        // period, so the first rate after a pause is not inflated.
        m_periodStartMs.store(now);
        m_periodBytes.store(0);
        m_periodFrames.store(0);
    }
    m_periodDraws.fetch_add(1);
    const int64_t elapsed = now - m_periodStartMs.load();
    if (elapsed >= 1000) {
        const uint64_t bytes = m_periodBytes.exchange(0);
        const uint64_t frames = m_periodFrames.exchange(0);
        const uint64_t ms = static_cast<uint64_t>(elapsed);
        m_lastKbps.store(Clamp32(((bytes * 8) >> 10) * 1000 / ms));
        m_lastFps.store(Clamp32(frames * 1000 / ms));
        m_periodDraws.store(0);
    }
    if (fps != nullptr) *fps = m_lastFps.load();
    if (kbps != nullptr) *kbps = m_lastKbps.load();
}

// --- Fisheye rendering ---------------------------------------------------------------------------------

// The fisheye renderer is not part of this build: no render thread is ever made, so decoded
// pictures and information frames are not handed on.
COpenGLThread *CDecodeSoftChannel::GetOpenGLThread() {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    return m_openGlThread;
}

int32_t CDecodeSoftChannel::ReleaseOpenGLThread() {
    COpenGLThread *thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        std::swap(thread, m_openGlThread);
    }
    // The widget hears of the end of fisheye rendering outside the lock: the signal may reach
    // the host's code directly.
    if (thread != nullptr) emit sig_setVRFishType(0, 0, 0);
    return 1;
}

// The probe needs a real window (a window-less snapshot channel would record "no OpenGL" for the
// whole run) and the renderer's capability check; without the renderer the capability stays
// untested.
void CDecodeSoftChannel::TestOpenGL(int32_t, HWND_T hwnd) {
    if (hwnd == 0) return;
    CDataCenter *data = CDataCenter::Instance();
    if (data == nullptr || data->GetOpenGlSupport() != -1) return;
}

// --- Player callbacks ----------------------------------------------------------------------------------

void CDecodeSoftChannel::DecodeCallBack(int32_t port, const char *, int32_t, int32_t, int32_t, int32_t frameKind,
                                        int32_t, void *user) {
    auto *self = static_cast<CDecodeSoftChannel *>(user);
    if (self == nullptr || frameKind != PIVANE_FRAME_VIDEO) return;
    self->m_periodFrames.fetch_add(1, std::memory_order_relaxed);
    CDataCenter *data = CDataCenter::Existing();
    if (data == nullptr || data->GetOpenGlSupport() <= 0 || port >= kFisheyePortLimit) return;
    // The render thread would take the picture here; see GetOpenGLThread.
    self->GetOpenGLThread();
}

void CDecodeSoftChannel::InfoFrameCallBack(int32_t, int32_t, int32_t, const char *, void *user) {
    auto *self = static_cast<CDecodeSoftChannel *>(user);
    if (self == nullptr) return;
    CDataCenter *data = CDataCenter::Existing();
    if (data == nullptr || data->GetOpenGlSupport() <= 0) return;
    self->GetOpenGLThread();
}

void CDecodeSoftChannel::DrawCallBack(int32_t port, void *dc, void *user) {
    auto *self = static_cast<CDecodeSoftChannel *>(user);
    if (self == nullptr || port < 0 || port >= kHostDrawPortLimit) return;
    DrawCallbackSlot host;
    {
        std::lock_guard<std::mutex> lock(self->m_callbackMutex);
        host = self->m_hostDraw;
    }
    if (host.callback == nullptr) return;
    int32_t fps = 0;
    int32_t kbps = 0;
    self->GetStatistics(&fps, &kbps);
    host.callback(port, dc, self->GetHwnd(), kDrawWidth, kDrawHeight, fps, kbps, host.user);
}
