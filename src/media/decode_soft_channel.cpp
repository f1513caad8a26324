#include "media/decode_soft_channel.h"

#include <QDebug>
#include <QString>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "dhplay/dhplay.h"
#include "media/opengl_thread.h"
#include "pivane/pivane.h"
#include "playctrl/playctrl.h"

namespace {

using Channel = CDecodeSoftChannel;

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

constexpr uint32_t kDhBufferSize = 4096000;

constexpr int32_t kQueryFrameTime = 1;
constexpr int32_t kQueryFrameTimeSize = 6 * static_cast<int32_t>(sizeof(int32_t));
constexpr int32_t kMaxPathLength = 255;

bool PathFits(const char *path) { return path != nullptr && std::strlen(path) <= kMaxPathLength; }

// A record slot's path is reported and indexed whole, also under the ".h265" name that an AVI path
// takes when the stream turns out to be H.265 (one byte longer): a path that could not stay whole
// is refused, with an error-log line.
bool SlotPathFits(const char *path) {
    if (path == nullptr) return false;
    const size_t grows = CChannelRecorder::IsAviPath(path) ? 1 : 0;
    if (std::strlen(path) + grows <= kMaxPathLength) return true;
    CWriteLogThread::Log(QStringLiteral("Recording not started: the path %1 is longer than %2 bytes")
                             .arg(QString::fromLocal8Bit(path))
                             .arg(kMaxPathLength - static_cast<int32_t>(grows)));
    return false;
}

// The maker's player types, whose streams are parsed into the record slots' AVI files.
bool IsMakerPlayerType(int32_t type) { return type == 0 || type == 1 || type == 8 || type == 9 || type == 10; }

int32_t Clamp32(uint64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

// Display regions come in the 8192 x 8192 space that stands for the whole window.
constexpr int32_t kRegionSpace = 8192;

int32_t ScaleFromRegionSpace(int32_t value, int32_t size) {
    return static_cast<int32_t>(int64_t{value} * size / kRegionSpace);
}

// ================================================================================================
// Player faces: one player's calls in the channel's terms, one table per decoder type.
// ================================================================================================

// Each entry serves one operation of the channel on the channel's port. A null entry: the decoder
// type has no player for that operation, and the channel answers the operation's failure value
// without calling anything.
struct PlayerFace {
    // Streams and files.
    bool (*openStream)(Channel &channel, bool realTime);
    bool (*closeStream)(Channel &channel);
    bool (*openFile)(Channel &channel, const char *path);
    bool (*closeFile)(Channel &channel);
    bool (*startPreview)(Channel &channel);
    bool (*stopPreview)(Channel &channel);
    bool (*input)(Channel &channel, const uint8_t *data, uint32_t length, uint32_t valueA, uint32_t valueB,
                  bool alternate);
    // Pictures, sound, colour.
    bool (*capture)(Channel &channel, const char *path);
    bool (*displayRegion)(Channel &channel, DecodePoint first, DecodePoint second, bool on);
    bool (*pictureSize)(Channel &channel, int32_t *width, int32_t *height);
    bool (*openSound)(Channel &channel);
    bool (*closeSound)(Channel &channel);
    bool (*setColour)(Channel &channel, int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue);
    bool (*getColour)(Channel &channel, int32_t *brightness, int32_t *contrast, int32_t *saturation, int32_t *hue);
    bool (*setVolume)(Channel &channel, uint16_t volume);
    uint16_t (*getVolume)(Channel &channel);
    // File playback.
    bool (*fast)(Channel &channel);
    bool (*slow)(Channel &channel);
    bool (*pause)(Channel &channel, bool pause);
    bool (*setPlayPos)(Channel &channel, float fraction);
    float (*getPlayPos)(Channel &channel);
    uint32_t (*playedTime)(Channel &channel);
    bool (*nextFrame)(Channel &channel);
    bool (*prevFrame)(Channel &channel);
    bool (*prepareSeek)(Channel &channel);
    bool (*resetBuffer)(Channel &channel);
    bool (*queryInfo)(Channel &channel, int32_t kind, char *buffer, int32_t length, int32_t *outLength);
    // Registers the channel's file-end procedure with the player (on), or none (off).
    bool (*setFileEnd)(Channel &channel, bool on);
    // The player's recorder and settings.
    bool (*startRecord)(Channel &channel, const char *path, int32_t mode);
    bool (*stopRecord)(Channel &channel);
    bool (*setPlayParam)(Channel &channel, int32_t value);
    bool (*setFluency)(Channel &channel, int32_t level);
    bool (*setRenderStatus)(Channel &channel, bool on);
};

// Calls the entry, or answers the failure value when the face has none.
template <typename R, typename... Params, typename... Args>
R Serve(R (*entry)(Channel &, Params...), R failure, Channel &channel, Args &&...args) {
    return entry != nullptr ? entry(channel, std::forward<Args>(args)...) : failure;
}

// ---- The maker's player --------------------------------------------------------------------------

namespace maker {

bool OpenStream(Channel &channel, bool realTime) {
    const int32_t port = channel.GetPort();
    bool ok = PIVANE_OpenStream(port, kMakerHeader, sizeof kMakerHeader, kMakerBufferSize) != 0;
    if (ok) {
        ok = PIVANE_SetStreamOpenMode(port, realTime ? PIVANE_STREAM_REALTIME : PIVANE_STREAM_FILE) != 0;
        // The opened flag stays clear: the stream must not stay open behind it.
        if (!ok) PIVANE_CloseStream(port);
    }
    channel.ReleaseFrameParser();
    channel.CreateFrameParser();
    return ok;
}
bool CloseStream(Channel &channel) {
    const bool ok = PIVANE_CloseStream(channel.GetPort()) != 0;
    channel.ReleaseFrameParser();
    return ok;
}
bool OpenFile(Channel &channel, const char *path) {
    const int32_t port = channel.GetPort();
    PIVANE_SetFileIndexCallBack(port, nullptr, &channel);
    const bool ok = PIVANE_OpenFile(port, path) != 0;
    PIVANE_GetLastError(port);
    return ok;
}
bool CloseFile(Channel &channel) { return PIVANE_CloseFile(channel.GetPort()) != 0; }
bool StartPreview(Channel &channel) {
    const int32_t port = channel.GetPort();
    channel.SetCallBack(DCK_DecodedPicture, nullptr, nullptr);
    // Only live windows below 256 have a host draw function: the host registers one per group of
    // 64 of those ports.
    DrawCallbackSlot host;
    if (port >= 0 && port < Channel::kHostDrawPortLimit) {
        CDataCenter *data = CDataCenter::Instance();
        if (data != nullptr) host = data->GetDrawCallbackForPort(port);
    }
    channel.SetCallBack(DCK_Draw, reinterpret_cast<void *>(host.callback), host.user);
    channel.SetCallBack(DCK_InfoFrame, nullptr, nullptr);
    PIVANE_SetDisplayBuffers(port, kMakerPrePlay);
    const HWND_T hwnd = channel.GetHwnd();
    const bool ok = PIVANE_Play(port, hwnd) != 0;
    channel.TestOpenGL(port, hwnd);
    channel.ResetStatistics();
    if (!ok) qCDebug(lcTavroMedia).noquote() << QString::asprintf("PIVANE_Play:%d", PIVANE_GetLastError(port));
    return ok;
}
bool StopPreview(Channel &channel) {
    const bool ok = PIVANE_Stop(channel.GetPort()) != 0;
    channel.ReleaseOpenGLThread();
    channel.ResetStatistics();
    return ok;
}
bool Input(Channel &channel, const uint8_t *data, uint32_t length, uint32_t valueA, uint32_t valueB, bool alternate) {
    if (alternate) return PIVANE_InputFrame(channel.GetPort(), data, valueA, valueB) != 0;
    return PIVANE_InputData(channel.GetPort(), data, length) != 0;
}
bool Capture(Channel &channel, const char *path) {
    return PIVANE_Snapshot(channel.GetPort(), path, PIVANE_SNAPSHOT_BMP) != 0;
}
bool DisplayRegion(Channel &channel, DecodePoint first, DecodePoint second, bool on) {
    const int32_t port = channel.GetPort();
    if (!on) return PIVANE_SetDisplayRegion(port, 0, nullptr, 0, 0) != 0;
    // The player takes the region in pixels of the picture it decodes.
    int32_t width = 0;
    int32_t height = 0;
    if (PIVANE_GetPictureSize(port, &width, &height) == 0) return false;
    const PIVANE_RECT rect = {ScaleFromRegionSpace(first.x, width), ScaleFromRegionSpace(first.y, height),
                              ScaleFromRegionSpace(second.x, width), ScaleFromRegionSpace(second.y, height)};
    return PIVANE_SetDisplayRegion(port, 0, &rect, 0, 1) != 0;
}
bool PictureSize(Channel &channel, int32_t *width, int32_t *height) {
    return PIVANE_GetPictureSize(channel.GetPort(), width, height) != 0;
}
bool OpenSound(Channel &channel) { return PIVANE_OpenSound(channel.GetPort()) != 0; }
bool CloseSound(Channel &channel) { return PIVANE_CloseSound(channel.GetPort()) != 0; }
bool SetColour(Channel &channel, int32_t b, int32_t c, int32_t s, int32_t h) {
    return PIVANE_SetColor(channel.GetPort(), 0, b, c, s, h) != 0;
}
bool GetColour(Channel &channel, int32_t *b, int32_t *c, int32_t *s, int32_t *h) {
    return PIVANE_GetColor(channel.GetPort(), 0, b, c, s, h) != 0;
}
bool SetVolume(Channel &channel, uint16_t volume) { return PIVANE_SetVolume(channel.GetPort(), volume) != 0; }
uint16_t GetVolume(Channel &channel) { return PIVANE_GetVolume(channel.GetPort()); }
bool Fast(Channel &channel) { return PIVANE_Fast(channel.GetPort()) != 0; }
bool Slow(Channel &channel) { return PIVANE_Slow(channel.GetPort()) != 0; }
bool Pause(Channel &channel, bool pause) {
    const int32_t port = channel.GetPort();
    const bool ok = PIVANE_Pause(port, pause ? 1 : 0) != 0;
    // A resume plays on into the window the port had.
    if (!pause) PIVANE_Play(port, 0);
    return ok;
}
bool SetPlayPos(Channel &channel, float fraction) { return PIVANE_SetPlayPos(channel.GetPort(), fraction) != 0; }
float GetPlayPos(Channel &channel) { return PIVANE_GetPlayPos(channel.GetPort()); }
uint32_t PlayedTime(Channel &channel) { return PIVANE_GetCurrentFrameTime(channel.GetPort()); }
bool NextFrame(Channel &channel) { return PIVANE_NextFrame(channel.GetPort()) != 0; }
bool PrevFrame(Channel &channel) { return PIVANE_PrevFrame(channel.GetPort()) != 0; }
bool PrepareSeek(Channel &channel) { return PIVANE_PrepareSeek(channel.GetPort()) != 0; }
bool ResetBuffer(Channel &channel) {
    const int32_t port = channel.GetPort();
    const bool decoded = PIVANE_ResetBuffer(port, PIVANE_BUFFER_DECODED) != 0;
    const bool source = PIVANE_ResetBuffer(port, PIVANE_BUFFER_SOURCE) != 0;
    return decoded && source;
}
// The frame time as six integers: year, month (1-12), day, hour, minute, second (local time).
bool QueryInfo(Channel &channel, int32_t, char *buffer, int32_t length, int32_t *outLength) {
    if (outLength == nullptr) return false;
    *outLength = kQueryFrameTimeSize;
    if (buffer == nullptr || length < kQueryFrameTimeSize) return false;
    const time_t seconds = static_cast<time_t>(PIVANE_GetCurrentFrameTime(channel.GetPort()));
    struct tm local = {};
    if (localtime_r(&seconds, &local) == nullptr) return false;
    const int32_t fields[6] = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                               local.tm_hour,        local.tm_min,     local.tm_sec};
    std::memcpy(buffer, fields, sizeof fields);
    return true;
}
bool SetFileEnd(Channel &channel, bool on) {
    return PIVANE_SetFileEndCallBack(channel.GetPort(), on ? &Channel::FileEndCallBack : nullptr, &channel) != 0;
}
bool StartRecord(Channel &channel, const char *path, int32_t mode) {
    return PIVANE_StartRecord(channel.GetPort(), path, mode) != 0;
}
bool StopRecord(Channel &channel) { return PIVANE_StopRecord(channel.GetPort()) != 0; }
bool SetPlayParam(Channel &channel, int32_t value) {
    return PIVANE_SetParam(channel.GetPort(), PIVANE_PARAM_STREAM, &value) != 0;
}
bool SetFluency(Channel &channel, int32_t level) { return PIVANE_SetFluency(channel.GetPort(), level) != 0; }
bool SetRenderStatus(Channel &channel, bool on) {
    const int32_t value = on ? 1 : 0;
    return PIVANE_SetParam(channel.GetPort(), PIVANE_PARAM_OWN_DRAW, &value) != 0;
}

// The parts of the maker's player that serve a decoder type.
enum Parts : unsigned {
    kFiles = 1u << 0,        // file open and close, preview start and stop, the player's own drawing
    kStreams = 1u << 1,      // stream open and close, snapshots
    kDecoding = 1u << 2,     // input, region, sound, colour, volume, play control, recorder, settings
    kPictureSize = 1u << 3,  // the decoded picture's size
};

constexpr PlayerFace FaceOf(unsigned parts) {
    PlayerFace face{};
    if ((parts & kFiles) != 0) {
        face.openFile = &OpenFile;
        face.closeFile = &CloseFile;
        face.startPreview = &StartPreview;
        face.stopPreview = &StopPreview;
        face.setRenderStatus = &SetRenderStatus;
    }
    if ((parts & kStreams) != 0) {
        face.openStream = &OpenStream;
        face.closeStream = &CloseStream;
        face.capture = &Capture;
    }
    if ((parts & kDecoding) != 0) {
        face.input = &Input;
        face.displayRegion = &DisplayRegion;
        face.openSound = &OpenSound;
        face.closeSound = &CloseSound;
        face.setColour = &SetColour;
        face.getColour = &GetColour;
        face.setVolume = &SetVolume;
        face.getVolume = &GetVolume;
        face.fast = &Fast;
        face.slow = &Slow;
        face.pause = &Pause;
        face.setPlayPos = &SetPlayPos;
        face.getPlayPos = &GetPlayPos;
        face.playedTime = &PlayedTime;
        face.nextFrame = &NextFrame;
        face.prevFrame = &PrevFrame;
        face.prepareSeek = &PrepareSeek;
        face.resetBuffer = &ResetBuffer;
        face.queryInfo = &QueryInfo;
        face.setFileEnd = &SetFileEnd;
        face.startRecord = &StartRecord;
        face.stopRecord = &StopRecord;
        face.setPlayParam = &SetPlayParam;
        face.setFluency = &SetFluency;
    }
    if ((parts & kPictureSize) != 0) face.pictureSize = &PictureSize;
    return face;
}

}  // namespace maker

// ---- Hikvision PlayCtrl (decoder type 2) -----------------------------------------------------------

namespace playctrl {

bool OpenStream(Channel &channel, bool realTime) {
    const int32_t port = channel.GetPort();
    const bool ok = PlayM4_OpenStream(port, kHikHeader, sizeof kHikHeader, kHikBufferSize) != 0;
    PlayM4_SetStreamOpenMode(port, realTime ? PLAYM4_STREAM_REALTIME : PLAYM4_STREAM_FILE);
    return ok;
}
bool CloseStream(Channel &channel) { return PlayM4_CloseStream(channel.GetPort()) != 0; }
bool OpenFile(Channel &channel, const char *path) { return PlayM4_OpenFile(channel.GetPort(), path) != 0; }
bool CloseFile(Channel &channel) { return PlayM4_CloseFile(channel.GetPort()) != 0; }
bool StartPreview(Channel &channel) { return PlayM4_Play(channel.GetPort(), channel.GetHwnd()) != 0; }
bool StopPreview(Channel &channel) { return PlayM4_Stop(channel.GetPort()) != 0; }
bool Input(Channel &channel, const uint8_t *data, uint32_t length, uint32_t, uint32_t, bool) {
    return PlayM4_InputData(channel.GetPort(), data, length) != 0;
}
bool Capture(Channel &channel, const char *path) { return Channel::CaptureHikBmp(channel.GetPort(), path); }

constexpr PlayerFace Face() {
    PlayerFace face{};
    face.openStream = &OpenStream;
    face.closeStream = &CloseStream;
    face.openFile = &OpenFile;
    face.closeFile = &CloseFile;
    face.startPreview = &StartPreview;
    face.stopPreview = &StopPreview;
    face.input = &Input;
    face.capture = &Capture;
    return face;
}

}  // namespace playctrl

// ---- Dahua dhplay (decoder type 3) -------------------------------------------------------------------

namespace dhplay {

void PLAY_CALL IgnoreFileRef(int32_t, int32_t, void *) {}

bool OpenStream(Channel &channel, bool realTime) {
    const int32_t port = channel.GetPort();
    PLAY_SetStreamOpenMode(port, realTime ? PLAY_STREAM_REALTIME : PLAY_STREAM_FILE);
    return PLAY_OpenStream(port, nullptr, 0, kDhBufferSize) != 0;
}
bool CloseStream(Channel &channel) { return PLAY_CloseStream(channel.GetPort()) != 0; }
bool OpenFile(Channel &channel, const char *path) {
    PLAY_SetFileRefCallBack(channel.GetPort(), &IgnoreFileRef, &channel);
    return PLAY_OpenFile(channel.GetPort(), path) != 0;
}
bool CloseFile(Channel &channel) { return PLAY_CloseFile(channel.GetPort()) != 0; }
bool StartPreview(Channel &channel) { return PLAY_Play(channel.GetPort(), channel.GetHwnd()) != 0; }
bool StopPreview(Channel &channel) { return PLAY_Stop(channel.GetPort()) != 0; }
bool Input(Channel &channel, const uint8_t *data, uint32_t length, uint32_t, uint32_t, bool) {
    return PLAY_InputData(channel.GetPort(), data, length) != 0;
}
bool Capture(Channel &channel, const char *path) { return PLAY_Snapshot(channel.GetPort(), path) != 0; }
// The corners are in the 8192 x 8192 window space; dhplay wants pixels of the picture. Switching
// the zoom off with the whole window as the region shows the whole picture as an enabled region.
bool DisplayRegion(Channel &channel, DecodePoint first, DecodePoint second, bool on) {
    const int32_t port = channel.GetPort();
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
    return PLAY_SetDisplayRegion(port, 0, &rect, channel.GetHwnd(), enable ? 1 : 0) != 0;
}
bool PictureSize(Channel &channel, int32_t *width, int32_t *height) {
    return PLAY_GetPictureSize(channel.GetPort(), width, height) != 0;
}
bool OpenSound(Channel &channel) { return PLAY_OpenSound(channel.GetPort()) != 0; }
bool CloseSound(Channel &channel) { return PLAY_CloseSound(channel.GetPort()) != 0; }
bool SetColour(Channel &channel, int32_t b, int32_t c, int32_t s, int32_t h) {
    return PLAY_SetColor(channel.GetPort(), 0, b, c, s, h) != 0;
}
bool GetColour(Channel &channel, int32_t *b, int32_t *c, int32_t *s, int32_t *h) {
    return PLAY_GetColor(channel.GetPort(), 0, b, c, s, h) != 0;
}
bool SetVolume(Channel &channel, uint16_t volume) { return PLAY_SetVolume(channel.GetPort(), volume) != 0; }
uint16_t GetVolume(Channel &channel) { return PLAY_GetVolume(channel.GetPort()); }
bool Fast(Channel &channel) { return PLAY_Fast(channel.GetPort()) != 0; }
bool Slow(Channel &channel) { return PLAY_Slow(channel.GetPort()) != 0; }
bool Pause(Channel &channel, bool pause) { return PLAY_Pause(channel.GetPort(), pause ? 1 : 0) != 0; }
bool SetPlayPos(Channel &channel, float fraction) { return PLAY_SetPlayPos(channel.GetPort(), fraction) != 0; }
float GetPlayPos(Channel &channel) { return PLAY_GetPlayPos(channel.GetPort()); }
bool NextFrame(Channel &channel) { return PLAY_NextFrame(channel.GetPort()) != 0; }
bool PrevFrame(Channel &channel) { return PLAY_PrevFrame(channel.GetPort()) != 0; }
bool PrepareSeek(Channel &channel) { return PLAY_PrepareSeek(channel.GetPort()) != 0; }
bool ResetBuffer(Channel &channel) {
    const int32_t port = channel.GetPort();
    const bool decoded = PLAY_ResetBuffer(port, PLAY_BUFFER_DECODED) != 0;
    const bool source = PLAY_ResetBuffer(port, PLAY_BUFFER_SOURCE) != 0;
    return decoded && source;
}
bool QueryInfo(Channel &channel, int32_t kind, char *buffer, int32_t length, int32_t *outLength) {
    return PLAY_QueryInfo(channel.GetPort(), kind, buffer, length, outLength) != 0;
}
bool SetFileEnd(Channel &channel, bool on) {
    return PLAY_SetFileEndCallBack(channel.GetPort(), on ? &Channel::FileEndCallBack : nullptr, &channel) != 0;
}
// dhplay takes paths in the local 8-bit encoding; the library's paths are UTF-8.
bool StartRecord(Channel &channel, const char *path, int32_t mode) {
    char local[256] = {};
    const QByteArray converted = QString::fromUtf8(path).toLocal8Bit();
    if (converted.size() >= static_cast<int>(sizeof local)) return false;
    std::memcpy(local, converted.constData(), static_cast<size_t>(converted.size()));
    return PLAY_StartDataRecord(channel.GetPort(), local, mode) != 0;
}
bool StopRecord(Channel &channel) { return PLAY_StopDataRecord(channel.GetPort()) != 0; }

constexpr PlayerFace Face() {
    PlayerFace face{};
    face.openStream = &OpenStream;
    face.closeStream = &CloseStream;
    face.openFile = &OpenFile;
    face.closeFile = &CloseFile;
    face.startPreview = &StartPreview;
    face.stopPreview = &StopPreview;
    face.input = &Input;
    face.capture = &Capture;
    face.displayRegion = &DisplayRegion;
    face.pictureSize = &PictureSize;
    face.openSound = &OpenSound;
    face.closeSound = &CloseSound;
    face.setColour = &SetColour;
    face.getColour = &GetColour;
    face.setVolume = &SetVolume;
    face.getVolume = &GetVolume;
    face.fast = &Fast;
    face.slow = &Slow;
    face.pause = &Pause;
    face.setPlayPos = &SetPlayPos;
    face.getPlayPos = &GetPlayPos;
    face.nextFrame = &NextFrame;
    face.prevFrame = &PrevFrame;
    face.prepareSeek = &PrepareSeek;
    face.resetBuffer = &ResetBuffer;
    face.queryInfo = &QueryInfo;
    face.setFileEnd = &SetFileEnd;
    face.startRecord = &StartRecord;
    face.stopRecord = &StopRecord;
    return face;
}

}  // namespace dhplay

// ---- No decoding (decoder type 7): open, preview and input succeed and do nothing ----------------------

namespace nodecoding {

bool Open(Channel &, bool) { return true; }
bool Preview(Channel &) { return true; }
bool Input(Channel &, const uint8_t *, uint32_t, uint32_t, uint32_t, bool) { return true; }

constexpr PlayerFace Face() {
    PlayerFace face{};
    face.openStream = &Open;
    face.startPreview = &Preview;
    face.input = &Input;
    return face;
}

}  // namespace nodecoding

// ---- The face of each decoder type ----------------------------------------------------------------------

constexpr PlayerFace kMakerFace =
    maker::FaceOf(maker::kFiles | maker::kStreams | maker::kDecoding | maker::kPictureSize);
constexpr PlayerFace kMakerFaceType1 = maker::FaceOf(maker::kFiles | maker::kStreams | maker::kDecoding);
constexpr PlayerFace kMakerFaceType5 = maker::FaceOf(maker::kFiles | maker::kStreams);
constexpr PlayerFace kMakerFaceType6 = maker::FaceOf(maker::kFiles);
constexpr PlayerFace kPlayCtrlFace = playctrl::Face();
constexpr PlayerFace kDhPlayFace = dhplay::Face();
constexpr PlayerFace kNoDecodingFace = nodecoding::Face();
constexpr PlayerFace kNoPlayerFace{};

constexpr const PlayerFace *kFaceByType[] = {
    &kMakerFace,       // 0 the maker's devices
    &kMakerFaceType1,  // 1 ONVIF devices, on the maker's player
    &kPlayCtrlFace,    // 2 Hikvision
    &kDhPlayFace,      // 3 Dahua
    &kNoPlayerFace,    // 4
    &kMakerFaceType5,  // 5
    &kMakerFaceType6,  // 6 files and preview only
    &kNoDecodingFace,  // 7
    &kMakerFace,       // 8 to 10: the maker's other families
    &kMakerFace,      &kMakerFace,
};

// The face of a decoder type; types outside 0-10 have no player.
const PlayerFace &FaceOf(int32_t type) {
    if (type < 0 || type >= static_cast<int32_t>(sizeof kFaceByType / sizeof kFaceByType[0])) return kNoPlayerFace;
    return *kFaceByType[type];
}

}  // namespace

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
    m_recorder.CloseAll();
    m_recorder.ReleaseFrameParser();
    ReleaseOpenGLThread();
}

// --- Streams and files -------------------------------------------------------------------------------

int32_t CDecodeSoftChannel::SetPlayMode(int32_t mode) {
    return PIVANE_SetPlayMode(GetPort(), mode == 1 ? PIVANE_PLAY_LOW_DELAY : PIVANE_PLAY_SMOOTH);
}

bool CDecodeSoftChannel::open(int32_t type, bool realTime) {
    m_decoderType.store(type);
    if (IsOpened()) return true;
    const bool ok = Serve(FaceOf(type).openStream, false, *this, realTime);
    if (ok) {
        m_fileOpened.store(false);
        m_opened.store(true, std::memory_order_release);
    }
    return ok;
}

bool CDecodeSoftChannel::close() {
    if (!IsOpened()) return true;
    const bool ok = Serve(FaceOf(GetDecoderType()).closeStream, false, *this);
    m_opened.store(false, std::memory_order_release);
    return ok;
}

bool CDecodeSoftChannel::OpenFile(int32_t type, const char *path) {
    m_decoderType.store(type);
    if (!PathFits(path)) return false;
    const bool ok = Serve(FaceOf(type).openFile, false, *this, path);
    m_fileOpened.store(ok);
    m_opened.store(ok, std::memory_order_release);
    return ok;
}

bool CDecodeSoftChannel::CloseFile() {
    const bool ok = Serve(FaceOf(GetDecoderType()).closeFile, false, *this);
    m_fileOpened.store(false);
    m_opened.store(false, std::memory_order_release);
    return ok;
}

bool CDecodeSoftChannel::StartPreview() { return Serve(FaceOf(GetDecoderType()).startPreview, false, *this); }

bool CDecodeSoftChannel::StopPreview() { return Serve(FaceOf(GetDecoderType()).stopPreview, false, *this); }

bool CDecodeSoftChannel::InputData(const uint8_t *data, uint32_t length, int32_t, uint32_t valueA, uint32_t valueB,
                                   bool alternate) {
    m_lastBlockLength.store(length, std::memory_order_relaxed);
    m_periodBytes.fetch_add(length, std::memory_order_relaxed);
    const int32_t type = GetDecoderType();
    const bool played = Serve(FaceOf(type).input, false, *this, data, length, valueA, valueB, alternate);
    // Local recording takes the block whatever the player made of it.
    m_recorder.Input(data, length, IsMakerPlayerType(type));
    return played;
}

// --- Sound, pictures, colour ----------------------------------------------------------------------

bool CDecodeSoftChannel::OpenSound() { return Serve(FaceOf(GetDecoderType()).openSound, false, *this); }

bool CDecodeSoftChannel::CloseSound() { return Serve(FaceOf(GetDecoderType()).closeSound, false, *this); }

bool CDecodeSoftChannel::Capture(const char *path) {
    if (path == nullptr) return false;
    return Serve(FaceOf(GetDecoderType()).capture, false, *this, path);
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
    return Serve(FaceOf(GetDecoderType()).setColour, false, *this, brightness, contrast, saturation, hue);
}

bool CDecodeSoftChannel::GetColorInfo(int32_t *brightness, int32_t *contrast, int32_t *saturation, int32_t *hue) {
    if (brightness == nullptr || contrast == nullptr || saturation == nullptr || hue == nullptr) return false;
    return Serve(FaceOf(GetDecoderType()).getColour, false, *this, brightness, contrast, saturation, hue);
}

bool CDecodeSoftChannel::SetVolume(uint16_t volume) {
    return Serve(FaceOf(GetDecoderType()).setVolume, false, *this, volume);
}

uint16_t CDecodeSoftChannel::GetVolume() {
    return Serve(FaceOf(GetDecoderType()).getVolume, static_cast<uint16_t>(0), *this);
}

bool CDecodeSoftChannel::GetVideoSize(int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr) return false;
    return Serve(FaceOf(GetDecoderType()).pictureSize, false, *this, width, height);
}

bool CDecodeSoftChannel::DisplayRegion(HWND_T, DecodePoint first, DecodePoint second, int32_t, int32_t, bool on) {
    return Serve(FaceOf(GetDecoderType()).displayRegion, false, *this, first, second, on);
}

// --- File playback ---------------------------------------------------------------------------------

bool CDecodeSoftChannel::FastPlay() { return Serve(FaceOf(GetDecoderType()).fast, false, *this); }

bool CDecodeSoftChannel::SlowPlay() { return Serve(FaceOf(GetDecoderType()).slow, false, *this); }

bool CDecodeSoftChannel::Pause(bool pause) { return Serve(FaceOf(GetDecoderType()).pause, false, *this, pause); }

bool CDecodeSoftChannel::SetPlayPos(float fraction) {
    return Serve(FaceOf(GetDecoderType()).setPlayPos, false, *this, fraction);
}

float CDecodeSoftChannel::GetPlayPos() { return Serve(FaceOf(GetDecoderType()).getPlayPos, 0.0f, *this); }

uint32_t CDecodeSoftChannel::GetPlayedTime() { return Serve(FaceOf(GetDecoderType()).playedTime, 0u, *this); }

bool CDecodeSoftChannel::NextFrame() { return Serve(FaceOf(GetDecoderType()).nextFrame, false, *this); }

bool CDecodeSoftChannel::PreFrame() { return Serve(FaceOf(GetDecoderType()).prevFrame, false, *this); }

bool CDecodeSoftChannel::PrepareSeek() { return Serve(FaceOf(GetDecoderType()).prepareSeek, false, *this); }

bool CDecodeSoftChannel::ResetBuffer() { return Serve(FaceOf(GetDecoderType()).resetBuffer, false, *this); }

// Only the frame-time query (kind 1) is served.
bool CDecodeSoftChannel::QueryInfo(int32_t kind, char *buffer, int32_t length, int32_t *outLength) {
    if (kind != kQueryFrameTime) return false;
    return Serve(FaceOf(GetDecoderType()).queryInfo, false, *this, kind, buffer, length, outLength);
}

// The player calls the channel's own procedure, which hands the end on to the caller's.
bool CDecodeSoftChannel::SetFileEndCallBack(DecodeFileEndProc proc, void *user) {
    const PlayerFace &face = FaceOf(GetDecoderType());
    if (face.setFileEnd == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_fileEnd.proc = proc;
        m_fileEnd.user = user;
    }
    // The registration returns only when no call of the procedure it replaces is still running.
    return face.setFileEnd(*this, proc != nullptr);
}

// --- Recording through the player ---------------------------------------------------------------------

// Decoder type 5 records into a plain file of the channel's own; the other types use the player's
// recorder.
bool CDecodeSoftChannel::StartManualRecord(const char *path, int32_t mode) {
    if (!IsOpened() || !PathFits(path)) return false;
    if (GetDecoderType() == 5) return m_recorder.OpenManualFile(path);
    return Serve(FaceOf(GetDecoderType()).startRecord, false, *this, path, mode);
}

bool CDecodeSoftChannel::StopManualRecord() {
    if (GetDecoderType() == 5) return m_recorder.CloseManualFile();
    return Serve(FaceOf(GetDecoderType()).stopRecord, false, *this);
}

// --- Local recording by the channel -------------------------------------------------------------------

bool CDecodeSoftChannel::StartPlanRecord(const char *path) {
    if (!SlotPathFits(path)) return false;
    return m_recorder.Start(CChannelRecorder::kPlanSlot, path);
}
bool CDecodeSoftChannel::StopPlanRecord(int32_t *h265) { return m_recorder.Stop(CChannelRecorder::kPlanSlot, h265); }
bool CDecodeSoftChannel::IsPlanRecording() { return m_recorder.IsRecording(CChannelRecorder::kPlanSlot); }
bool CDecodeSoftChannel::StartMotionRecord(const char *path) {
    if (!SlotPathFits(path)) return false;
    return m_recorder.Start(CChannelRecorder::kMotionSlot, path);
}
bool CDecodeSoftChannel::StopMotionRecord(int32_t *h265) {
    return m_recorder.Stop(CChannelRecorder::kMotionSlot, h265);
}
bool CDecodeSoftChannel::IsMotionRecording() { return m_recorder.IsRecording(CChannelRecorder::kMotionSlot); }
bool CDecodeSoftChannel::StartAlarmRecord(const char *path) {
    if (!SlotPathFits(path)) return false;
    return m_recorder.Start(CChannelRecorder::kAlarmSlot, path);
}
bool CDecodeSoftChannel::StopAlarmRecord(int32_t *h265) { return m_recorder.Stop(CChannelRecorder::kAlarmSlot, h265); }
bool CDecodeSoftChannel::IsAlarmRecording() { return m_recorder.IsRecording(CChannelRecorder::kAlarmSlot); }

// --- Settings and callbacks ---------------------------------------------------------------------------

int32_t CDecodeSoftChannel::SetDecoderType(int32_t type) {
    m_decoderType.store(type);
    return 1;
}

// Types whose player takes no stream parameter have nothing to set: true.
bool CDecodeSoftChannel::SetPlayParam(int32_t value) {
    return Serve(FaceOf(GetDecoderType()).setPlayParam, true, *this, value);
}

bool CDecodeSoftChannel::SetFluencylevel(int32_t level) {
    return Serve(FaceOf(GetDecoderType()).setFluency, false, *this, level);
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
    return Serve(FaceOf(GetDecoderType()).setRenderStatus, false, *this, on);
}

int32_t CDecodeSoftChannel::CreateFrameParser() { return m_recorder.CreateFrameParser(); }

int32_t CDecodeSoftChannel::ReleaseFrameParser() { return m_recorder.ReleaseFrameParser(); }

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

namespace {

bool HasSignal(QObject *object, const char *signature) {
    return object->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

}  // namespace

COpenGLThread *CDecodeSoftChannel::GetOpenGLThread() {
    // The thread stays owned by the channel: a caller outside the player's callbacks holds it only
    // while the channel keeps it.
    return UseOpenGLThread().get();
}

// The thread's fisheye type reaches the widget's signal of the same name; the widget's mount and
// shape changes and its touch gestures reach the channel's slots directly, on the widget's thread,
// and from there the thread, which each call keeps alive while it runs.
std::shared_ptr<COpenGLThread> CDecodeSoftChannel::UseOpenGLThread() {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    if (m_openGlThread) return m_openGlThread;
    std::shared_ptr<COpenGLThread> thread(new COpenGLThread(GetPort(), GetHwnd()));
    QPointer<QObject> widget = WindowWidget();
    if (!widget.isNull()) {
        QObject *w = widget.data();
        if (HasSignal(w, "sig_setVRFishType(int,int,int)")) {
            connect(thread.get(), SIGNAL(setVRFishType(int, int, int)), w, SIGNAL(sig_setVRFishType(int, int, int)));
        }
        if (HasSignal(w, "sig_setVRMountAndShapeType(int,int)")) {
            connect(w, SIGNAL(sig_setVRMountAndShapeType(int, int)), this, SLOT(slot_setVRMountAndShapeType(int, int)),
                    Qt::DirectConnection);
        }
        if (HasSignal(w, "sig_vrMouseEventType(int,int,int,int)")) {
            connect(w, SIGNAL(sig_vrMouseEventType(int, int, int, int)), this,
                    SLOT(slot_vrMouseEventType(int, int, int, int)), Qt::DirectConnection);
        }
    }
    thread->Reset();
    m_openGlThread = std::move(thread);
    m_openGlWidget = widget;
    // The first picture is not handed over.
    return nullptr;
}

int32_t CDecodeSoftChannel::ReleaseOpenGLThread() {
    std::shared_ptr<COpenGLThread> thread;
    QPointer<QObject> widget;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        std::swap(thread, m_openGlThread);
        std::swap(widget, m_openGlWidget);
    }
    if (!thread) return 1;
    // The widget hears of the end of fisheye rendering outside the lock: the signal may reach
    // the host's code directly.
    emit sig_setVRFishType(0, 0, 0);
    if (!widget.isNull()) QObject::disconnect(widget.data(), nullptr, this, nullptr);
    {
        // No gesture takes the thread any more; one still inside it leaves first, so that the
        // thread ends here, before a later thread of the window starts.
        std::unique_lock<std::mutex> lock(m_callbackMutex);
        m_gestureLeft.wait(lock, [this] { return m_gesturesInside == 0; });
    }
    thread->disconnect();
    thread.reset();
    return 1;
}

std::shared_ptr<COpenGLThread> CDecodeSoftChannel::EnterGesture() {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    if (m_openGlThread) ++m_gesturesInside;
    return m_openGlThread;
}

void CDecodeSoftChannel::LeaveGesture(std::shared_ptr<COpenGLThread> *thread) {
    thread->reset();
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        --m_gesturesInside;
    }
    m_gestureLeft.notify_all();
}

void CDecodeSoftChannel::slot_setVRMountAndShapeType(int mount, int shape) {
    std::shared_ptr<COpenGLThread> thread = EnterGesture();
    if (!thread) return;
    thread->onSetVRMountAndShapeType(mount, shape);
    LeaveGesture(&thread);
}

void CDecodeSoftChannel::slot_vrMouseEventType(int kind, int x, int y, int z) {
    std::shared_ptr<COpenGLThread> thread = EnterGesture();
    if (!thread) return;
    thread->onVRMouseEventType(kind, x, y, z);
    LeaveGesture(&thread);
}

// The probe needs a real window (a window-less snapshot channel would record "no OpenGL" for the
// whole run).
void CDecodeSoftChannel::TestOpenGL(int32_t port, HWND_T hwnd) {
    if (hwnd == 0) return;
    CDataCenter *data = CDataCenter::Instance();
    if (data == nullptr || data->GetOpenGlSupport() != -1) return;
    COpenGLThread probe(port, hwnd);
    data->SetOpenGlSupport(probe.CheckOpenGL() ? 1 : 0);
}

// --- Player callbacks ----------------------------------------------------------------------------------
// Each runs what follows on the player's thread as on a library thread (LibraryThreadMark): the host
// callbacks it reaches cannot stop the library from inside.

void CDecodeSoftChannel::DecodeCallBack(int32_t port, const char *buffer, int32_t size, int32_t width, int32_t height,
                                        int32_t frameKind, int32_t timeStamp, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CDecodeSoftChannel *>(user);
    if (self == nullptr || frameKind != PIVANE_FRAME_VIDEO) return;
    self->m_periodFrames.fetch_add(1, std::memory_order_relaxed);
    CDataCenter *data = CDataCenter::Existing();
    if (data == nullptr || data->GetOpenGlSupport() <= 0 || port >= kFisheyePortLimit) return;
    const std::shared_ptr<COpenGLThread> thread = self->UseOpenGLThread();
    if (thread) thread->SetYuvFrame(port, buffer, size, width, height, frameKind, timeStamp);
}

void CDecodeSoftChannel::InfoFrameCallBack(int32_t port, int32_t reserved, int32_t kind, const char *data,
                                           int32_t length, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CDecodeSoftChannel *>(user);
    if (self == nullptr) return;
    CDataCenter *centre = CDataCenter::Existing();
    if (centre == nullptr || centre->GetOpenGlSupport() <= 0) return;
    const std::shared_ptr<COpenGLThread> thread = self->UseOpenGLThread();
    if (thread) thread->OnInfoFrame(port, reserved, kind, data, length);
}

void CDecodeSoftChannel::DrawCallBack(int32_t port, void *dc, void *user) {
    tavro::LibraryThreadMark mark;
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

void CDecodeSoftChannel::FileEndCallBack(int32_t port, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CDecodeSoftChannel *>(user);
    if (self == nullptr) return;
    FileEndSlot end;
    {
        std::lock_guard<std::mutex> lock(self->m_callbackMutex);
        end = self->m_fileEnd;
    }
    if (end.proc != nullptr) end.proc(port, end.user);
}
