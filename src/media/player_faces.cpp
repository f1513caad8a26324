/*
 * Adapts three player libraries, and one face that decodes nothing, to a shared set of function
 * signatures. An adapter takes the port, and where needed the window, from the channel, calls its
 * library and turns the nonzero-for-success result into a bool. The adapters are gathered at
 * compile time into tables: the maker's is put together from parts, the others by one function
 * each, and an operation without an adapter stays null. FaceOf picks the table by decoder type, so
 * the choice of library is made in one place. Nothing here keeps state between calls; that lives
 * in the channel and in the library, under the port number.
 */
#include "media/player_faces.h"

#include <QDebug>
#include <QString>
#include <cstring>

#include "common/debug_log.h"
#include "dhplay/dhplay.h"
#include "pivane/pivane.h"
#include "playctrl/playctrl.h"

namespace tavro::player_faces {

namespace {

// The maker's player's stream header: one byte, and its stream buffer.
constexpr unsigned char kMakerHeader[1] = {0};
constexpr uint32_t kMakerBufferSize = 2048000;
// Number of display buffers that StartPreview sets on the port before it calls PIVANE_Play.
constexpr int32_t kMakerPrePlay = 8;

// The Hikvision stream header that PlayCtrl expects for the devices' elementary streams.
constexpr unsigned char kHikHeader[PLAYM4_HEADER_SIZE] = {0x34, 0x48, 0x4B, 0x48, 0xFE, 0xB3, 0xD0, 0xD6, 0x08, 0x03,
                                                          0x04, 0x20, 0x00, 0x00, 0x00, 0x00, 0x03, 0x10, 0x01, 0x10,
                                                          0x01, 0x10, 0x10, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x60, 0x01,
                                                          0x20, 0x01, 0x11, 0x10, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};
constexpr uint32_t kHikBufferSize = 4096000;

// dhplay is opened with a null header of length 0, so there is a buffer size here but no header
// array.
constexpr uint32_t kDhBufferSize = 4096000;

// Six 32-bit fields make 24 bytes: the smallest buffer maker::QueryInfo will fill, and the length
// it reports.
constexpr int32_t kQueryFrameTimeSize = 6 * static_cast<int32_t>(sizeof(int32_t));

// Display regions come in the 8192 x 8192 space that stands for the whole window.
constexpr int32_t kRegionSpace = 8192;

// Multiplies before dividing, so small values keep their share: 4096 of a size of 1920 gives 960,
// and 1000 gives 234 (234.375 with the fraction dropped). The product is taken in 64 bits because
// 8192 times a size of 262144 or more no longer fits in 32. A value of 8192 gives the size itself,
// one past the last pixel. Values outside 0 to 8192 are not clamped.
int32_t ScaleFromRegionSpace(int32_t value, int32_t size) {
    return static_cast<int32_t>(int64_t{value} * size / kRegionSpace);
}

// ---- The maker's player --------------------------------------------------------------------------

namespace maker {

// Succeeds only when both the open and the mode call succeed; a stream whose mode is refused is
// closed again before the method returns.
bool OpenStream(Channel &channel, bool realTime) {
    const int32_t port = channel.GetPort();
    bool ok = PIVANE_OpenStream(port, kMakerHeader, sizeof kMakerHeader, kMakerBufferSize) != 0;
    if (ok) {
        ok = PIVANE_SetStreamOpenMode(port, realTime ? PIVANE_STREAM_REALTIME : PIVANE_STREAM_FILE) != 0;
        // The opened flag stays clear: the stream must not stay open behind it.
        if (!ok) PIVANE_CloseStream(port);
    }
    // Runs after a failed open as well, so the channel leaves here with a newly created parser in
    // either case. The release comes first so that the parser of an earlier stream is gone before
    // the new one is made.
    channel.ReleaseFrameParser();
    channel.CreateFrameParser();
    return ok;
}
// The parser goes even when the player refuses to close; the result tells only what the player
// answered.
bool CloseStream(Channel &channel) {
    const bool ok = PIVANE_CloseStream(channel.GetPort()) != 0;
    channel.ReleaseFrameParser();
    return ok;
}
bool OpenFile(Channel &channel, const char *path) {
    const int32_t port = channel.GetPort();
    // The null procedure is set before the open, so the port has no file-index callback while the
    // player opens the file.
    PIVANE_SetFileIndexCallBack(port, nullptr, &channel);
    const bool ok = PIVANE_OpenFile(port, path) != 0;
    PIVANE_GetLastError(port);
    return ok;
}
bool CloseFile(Channel &channel) { return PIVANE_CloseFile(channel.GetPort()) != 0; }
// The callbacks and the display buffers are set before PIVANE_Play, so they are in place when the
// first picture arrives. The result is that of PIVANE_Play alone; the OpenGL test and the
// statistics reset run whether it succeeded or not.
bool StartPreview(Channel &channel) {
    const int32_t port = channel.GetPort();
    channel.SetCallBack(DCK_DecodedPicture, nullptr, nullptr);
    // Only live windows below 256 have a host draw function: the host registers one per group of
    // 64 of those ports.
    DrawCallbackSlot host;
    // A port outside the range keeps the slot as it was constructed, and so does one for which no
    // data center exists. Port 70, for example, falls in the second group, 64 to 127.
    if (port >= 0 && port < Channel::kHostDrawPortLimit) {
        CDataCenter *data = CDataCenter::Instance();
        if (data != nullptr) host = data->GetDrawCallbackForPort(port);
    }
    // SetCallBack takes its procedure as a plain pointer, hence the cast. The user value must come
    // from the same slot as the procedure, since the two were registered together.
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
// The player is stopped before the OpenGL thread is released, so that it is no longer playing when
// the thread goes. Both steps after the stop run even if the player refuses it.
bool StopPreview(Channel &channel) {
    const bool ok = PIVANE_Stop(channel.GetPort()) != 0;
    channel.ReleaseOpenGLThread();
    channel.ResetStatistics();
    return ok;
}
// Two routes into the player: the alternate one passes the two values and ignores the length, the
// plain one passes the length and ignores the two values. A caller must therefore fill in the
// arguments that match the flag.
bool Input(Channel &channel, const uint8_t *data, uint32_t length, uint32_t valueA, uint32_t valueB, bool alternate) {
    if (alternate) return PIVANE_InputFrame(channel.GetPort(), data, valueA, valueB) != 0;
    return PIVANE_InputData(channel.GetPort(), data, length) != 0;
}
bool Capture(Channel &channel, const char *path) {
    return PIVANE_Snapshot(channel.GetPort(), path, PIVANE_SNAPSHOT_BMP) != 0;
}
bool DisplayRegion(Channel &channel, DecodePoint first, DecodePoint second, bool on) {
    const int32_t port = channel.GetPort();
    // Switching off needs no rectangle, so it returns before the size is asked for and does not
    // depend on a picture having been decoded.
    if (!on) return PIVANE_SetDisplayRegion(port, 0, nullptr, 0, 0) != 0;
    // The player takes the region in pixels of the picture it decodes.
    int32_t width = 0;
    int32_t height = 0;
    // Without a size the corners cannot be turned into pixels, so the region is left as it was and
    // the call fails.
    if (PIVANE_GetPictureSize(port, &width, &height) == 0) return false;
    // For a 1920 x 1080 picture, the corners (2048, 2048) and (6144, 6144) become 480, 270, 1440,
    // 810, the middle half in each direction. The corners are used in the order given: first is
    // left and top, second is right and bottom.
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
// The result is that of PIVANE_Pause in both directions; the play call that follows a resume does
// not change it.
bool Pause(Channel &channel, bool pause) {
    const int32_t port = channel.GetPort();
    const bool ok = PIVANE_Pause(port, pause ? 1 : 0) != 0;
    // A resume plays on into the window the port had.
    if (!pause) PIVANE_Play(port, 0);
    return ok;
}
bool SetPlayPos(Channel &channel, float fraction) { return PIVANE_SetPlayPos(channel.GetPort(), fraction) != 0; }
float GetPlayPos(Channel &channel) { return PIVANE_GetPlayPos(channel.GetPort()); }
// The same reading that QueryInfo takes as seconds since 1970 and splits into date and time.
uint32_t PlayedTime(Channel &channel) { return PIVANE_GetCurrentFrameTime(channel.GetPort()); }
bool NextFrame(Channel &channel) { return PIVANE_NextFrame(channel.GetPort()) != 0; }
bool PrevFrame(Channel &channel) { return PIVANE_PrevFrame(channel.GetPort()) != 0; }
bool PrepareSeek(Channel &channel) { return PIVANE_PrepareSeek(channel.GetPort()) != 0; }
// Both resets are made before the results are combined. Written as one && expression, a failure on
// the decoded side would skip the source side and leave old data there.
bool ResetBuffer(Channel &channel) {
    const int32_t port = channel.GetPort();
    const bool decoded = PIVANE_ResetBuffer(port, PIVANE_BUFFER_DECODED) != 0;
    const bool source = PIVANE_ResetBuffer(port, PIVANE_BUFFER_SOURCE) != 0;
    return decoded && source;
}
// The frame time as six integers: year, month (1-12), day, hour, minute, second (local time).
bool QueryInfo(Channel &channel, int32_t, char *buffer, int32_t length, int32_t *outLength) {
    // The length is the one output that cannot be left out. It is written before the buffer is
    // looked at, so a caller with a null or short buffer gets false but learns that 24 bytes are
    // needed. The kind is ignored here: the maker's player answers with the frame time whatever is
    // asked.
    if (outLength == nullptr) return false;
    *outLength = kQueryFrameTimeSize;
    if (buffer == nullptr || length < kQueryFrameTimeSize) return false;
    const time_t seconds = static_cast<time_t>(PIVANE_GetCurrentFrameTime(channel.GetPort()));
    // localtime_r fills this local struct, where localtime would share one static result between
    // the threads that call it.
    struct tm local = {};
    if (localtime_r(&seconds, &local) == nullptr) return false;
    // The C library counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2
    // and leaves as 2024 and 3.
    const int32_t fields[6] = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                               local.tm_hour,        local.tm_min,     local.tm_sec};
    // Copied as bytes because a char buffer from the caller need not be aligned for 32-bit
    // integers. The integers stay in the host's byte order.
    std::memcpy(buffer, fields, sizeof fields);
    return true;
}
// The player is given the channel's address along with the procedure, so the channel must stay
// alive for as long as the player may still call it.
bool SetFileEnd(Channel &channel, bool on) {
    return PIVANE_SetFileEndCallBack(channel.GetPort(), on ? &Channel::FileEndCallBack : nullptr, &channel) != 0;
}
bool StartRecord(Channel &channel, const char *path, int32_t mode) {
    return PIVANE_StartRecord(channel.GetPort(), path, mode) != 0;
}
bool StopRecord(Channel &channel) { return PIVANE_StopRecord(channel.GetPort()) != 0; }
// False covers each other state the player reports, so it does not prove that a recording is
// running.
bool RecordEnded(Channel &channel) { return PIVANE_GetRecordState(channel.GetPort()) == PIVANE_RECORD_ENDED; }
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

// Evaluated at compile time for the tables below. The empty braces set each pointer to null, which
// is how Serve recognises an operation the type lacks. The parts set separate entries, so they can
// be combined freely and in any order.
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
    // A type without this part can be opened but takes no input, and its sound, colour, play
    // control and recorder calls end in Serve's failure value.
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
        face.recordEnded = &RecordEnded;
        face.setPlayParam = &SetPlayParam;
        face.setFluency = &SetFluency;
    }
    // Kept as a part of its own because type 1 has the rest of the decoding without it.
    // DisplayRegion still works for that type, since it asks the player for the size directly and
    // not through this entry.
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
// There is one input route here, so the two values and the alternate flag are dropped and the
// length is what counts.
bool Input(Channel &channel, const uint8_t *data, uint32_t length, uint32_t, uint32_t, bool) {
    return PlayM4_InputData(channel.GetPort(), data, length) != 0;
}
// Goes through a static helper of the channel class, which needs only the port and the path.
bool Capture(Channel &channel, const char *path) { return Channel::CaptureHikBmp(channel.GetPort(), path); }

// Covers opening, preview, input and snapshots. Region, sound, colour, play control and recorder
// entries stay null, so for type 2 those operations give the failure value without a call to
// PlayCtrl.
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

// An empty procedure that OpenFile registers, so that dhplay has something to call and the channel
// takes no part in it.
void PLAY_CALL IgnoreFileRef(int32_t, int32_t, void *) {}

// The mode is set before the stream is opened, the reverse of the order used with the maker's
// player. The result is that of the open alone.
bool OpenStream(Channel &channel, bool realTime) {
    const int32_t port = channel.GetPort();
    PLAY_SetStreamOpenMode(port, realTime ? PLAY_STREAM_REALTIME : PLAY_STREAM_FILE);
    return PLAY_OpenStream(port, nullptr, 0, kDhBufferSize) != 0;
}
bool CloseStream(Channel &channel) { return PLAY_CloseStream(channel.GetPort()) != 0; }
bool OpenFile(Channel &channel, const char *path) {
    // Registered ahead of the open, so the procedure is already in place for calls dhplay makes
    // while it opens the file.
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
    // Kept apart from the on argument, because a request to switch off can still have to go out as
    // an enabled region.
    bool enable = on;
    // Only the exact corners (0, 0) and (8192, 8192) count as the whole window. For a 1920 x 1080
    // picture they scale to 0, 0, 1920, 1080.
    const bool whole = first.x == 0 && first.y == 0 && second.x == kRegionSpace && second.y == kRegionSpace;
    // Switching off with any smaller region skips this block, so dhplay gets the zero rectangle
    // with the enable flag at 0.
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
// Resuming needs no second play call here, unlike with the maker's player.
bool Pause(Channel &channel, bool pause) { return PLAY_Pause(channel.GetPort(), pause ? 1 : 0) != 0; }
bool SetPlayPos(Channel &channel, float fraction) { return PLAY_SetPlayPos(channel.GetPort(), fraction) != 0; }
float GetPlayPos(Channel &channel) { return PLAY_GetPlayPos(channel.GetPort()); }
bool NextFrame(Channel &channel) { return PLAY_NextFrame(channel.GetPort()) != 0; }
bool PrevFrame(Channel &channel) { return PLAY_PrevFrame(channel.GetPort()) != 0; }
bool PrepareSeek(Channel &channel) { return PLAY_PrepareSeek(channel.GetPort()) != 0; }
// As with the maker's player, both buffers are reset even if the first reset fails.
bool ResetBuffer(Channel &channel) {
    const int32_t port = channel.GetPort();
    const bool decoded = PLAY_ResetBuffer(port, PLAY_BUFFER_DECODED) != 0;
    const bool source = PLAY_ResetBuffer(port, PLAY_BUFFER_SOURCE) != 0;
    return decoded && source;
}
// The kind goes through to dhplay, which decides what is written and how long it is; the maker's
// adapter gives the frame time for any kind.
bool QueryInfo(Channel &channel, int32_t kind, char *buffer, int32_t length, int32_t *outLength) {
    return PLAY_QueryInfo(channel.GetPort(), kind, buffer, length, outLength) != 0;
}
bool SetFileEnd(Channel &channel, bool on) {
    return PLAY_SetFileEndCallBack(channel.GetPort(), on ? &Channel::FileEndCallBack : nullptr, &channel) != 0;
}
// dhplay takes paths in the local 8-bit encoding; the library's paths are UTF-8.
bool StartRecord(Channel &channel, const char *path, int32_t mode) {
    // The zero fill supplies the terminator, since the copy below takes only the bytes of the
    // path.
    char local[256] = {};
    const QByteArray converted = QString::fromUtf8(path).toLocal8Bit();
    // Checked on the converted path, because the conversion can change the byte count: an e with
    // an acute accent is two bytes in UTF-8 and one in Latin-1. 255 bytes still fit with the
    // terminator; 256 are refused, so that a cut-off path never names another file.
    if (converted.size() >= static_cast<int>(sizeof local)) return false;
    std::memcpy(local, converted.constData(), static_cast<size_t>(converted.size()));
    return PLAY_StartDataRecord(channel.GetPort(), local, mode) != 0;
}
bool StopRecord(Channel &channel) { return PLAY_StopDataRecord(channel.GetPort()) != 0; }

// Leaves playedTime, recordEnded, setPlayParam, setFluency and setRenderStatus null. A caller
// cannot learn from this face that a recording ended by itself.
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

// Sets just the three entries that must appear to work. Closing the stream and stopping the
// preview have no entry, so they give the failure value even after a successful open.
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
// Without the decoding part the input entry is null, so data offered to this type is turned away
// before it reaches the player.
constexpr PlayerFace kMakerFaceUnfed = maker::FaceOf(maker::kFiles | maker::kStreams);
// Has no stream entries and no snapshot; only the file and preview calls reach the player.
constexpr PlayerFace kMakerFaceType6 = maker::FaceOf(maker::kFiles);
constexpr PlayerFace kPlayCtrlFace = playctrl::Face();
constexpr PlayerFace kDhPlayFace = dhplay::Face();
constexpr PlayerFace kNoDecodingFace = nodecoding::Face();
// Each entry is null, so every operation ends in its failure value. It serves type 4 and the types
// outside the table.
constexpr PlayerFace kNoPlayerFace{};

// Indexed directly by decoder type, so the position of an entry is its meaning: a new type goes at
// the end, and one put in the middle would shift those after it. The length of the array also sets
// the range that FaceOf accepts.
constexpr const PlayerFace *kFaceByType[] = {
    &kMakerFace,       // 0 the maker's devices
    &kMakerFaceType1,  // 1 ONVIF devices, on the maker's player
    &kPlayCtrlFace,    // 2 Hikvision
    &kDhPlayFace,      // 3 Dahua
    &kNoPlayerFace,    // 4
    &kMakerFaceUnfed,  // 5 kDecoderMakerUnfed: opened, never fed
    &kMakerFaceType6,  // 6 files and preview only
    &kNoDecodingFace,  // 7
    &kMakerFace,       // 8 to 10: the maker's other families
    &kMakerFace,      &kMakerFace,
};

}  // namespace

// Answers for any number: -1 and 11 both get the empty face, so callers need no range check of
// their own. The tables have static storage, so the reference stays valid for the life of the
// program and may be kept.
const PlayerFace &FaceOf(int32_t type) {
    if (type < 0 || type >= static_cast<int32_t>(sizeof kFaceByType / sizeof kFaceByType[0])) return kNoPlayerFace;
    return *kFaceByType[type];
}

}  // namespace tavro::player_faces
