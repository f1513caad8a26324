// The maker's player as a thin face over the shared player engine.
//
// Most calls pass straight through to the engine. The face adds what the engine does not have in the
// maker's form: its error codes, its callback signatures (trampolines), the display region in picture
// pixels (the engine works in the 8192 x 8192 space that stands for the whole picture) and the
// frame-at-a-time input.
#include "pivane/pivane.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <type_traits>

#include "face_errors.h"
#include "player_engine.h"

namespace {

using tavro_player::CPlayerEngine;
using tavro_player::kPortCount;

CPlayerEngine &Engine() { return CPlayerEngine::Instance(); }

bool ValidPort(int32_t port) { return port >= 0 && port <= PIVANE_MAX_PORT; }

// Engine error -> the maker's error code, indexed by the engine's value.
constexpr std::array<int32_t, 12> kErrorMap = {{
    PIVANE_OK,                 // kErrorNone
    PIVANE_ERR_PORT,           // kErrorBadPort
    PIVANE_ERR_ORDER,          // kErrorNotOpen
    PIVANE_ERR_ORDER,          // kErrorAlreadyOpen
    PIVANE_ERR_ORDER,          // kErrorOrder
    PIVANE_ERR_ARGUMENT,       // kErrorBadArgument
    PIVANE_ERR_BUFFER_FULL,    // kErrorBufferFull
    PIVANE_ERR_ORDER,          // kErrorNoPicture: nothing to show yet
    PIVANE_ERR_FILE,           // kErrorFile
    PIVANE_ERR_NOT_SUPPORTED,  // kErrorNotSupported
    PIVANE_ERR_DECODE,         // kErrorInjected: a failure made on request stands for a decoder failure
    PIVANE_ERR_MEMORY,         // kErrorResource
}};

// Errors the face itself found (bad argument before the engine was asked); every call that reaches
// the engine clears the port's.
tavro_player::FaceErrors g_errors;
static_assert(PIVANE_MAX_PORT + 1 == kPortCount, "the face's ports are the engine's");
static_assert(std::is_same<PivaneConvertCallback, tavro_player::ConvertCallback>::value,
              "the conversion's progress callback is handed to the engine as it is");
static_assert(PIVANE_CONVERT_AVI == tavro_player::kConvertModeAvi, "conversion modes are the engine's");

int32_t Result(int32_t port, bool ok) { return g_errors.Result(port, ok); }
int32_t Fail(int32_t port, int32_t error) { return g_errors.Fail(port, error); }

// The maker's callbacks registered on a port. The engine is given a trampoline with the holder as
// its user value; a new holder replaces the old one only after the engine's setter has returned,
// which is when the old trampoline is no longer running.
template <typename Fn>
struct Registered {
    Fn fn;
    void *user;
};

template <typename Fn>
class CallbackTable {
public:
    // Registers (fn, user) through `set`, which installs `trampoline` with the holder in the engine.
    template <typename EngineSet, typename Trampoline>
    bool Register(int32_t port, Fn fn, void *user, EngineSet set, Trampoline trampoline) {
        const auto index = static_cast<size_t>(port);
        std::lock_guard<std::mutex> lock(m_mutex[index]);
        std::unique_ptr<Registered<Fn>> holder;
        if (fn != nullptr) holder.reset(new Registered<Fn>{fn, user});
        if (!set(port, fn != nullptr ? trampoline : nullptr, holder.get())) return false;
        m_slot[index] = std::move(holder);
        return true;
    }
    // After the engine dropped the port's callbacks (close): the holders are no longer used.
    void Drop(int32_t port) {
        const auto index = static_cast<size_t>(port);
        std::lock_guard<std::mutex> lock(m_mutex[index]);
        m_slot[index].reset();
    }

private:
    std::array<std::mutex, kPortCount> m_mutex;
    std::array<std::unique_ptr<Registered<Fn>>, kPortCount> m_slot;
};

CallbackTable<PivaneDecodeCallback> g_decode;
CallbackTable<PivaneDrawCallback> g_draw;
CallbackTable<PivaneInfoFrameCallback> g_info;

void DecodeTrampoline(int32_t port, const uint8_t *picture, int32_t size, int32_t width, int32_t height,
                      int32_t frameKind, uint32_t timeStampMs, void *user) {
    auto *r = static_cast<Registered<PivaneDecodeCallback> *>(user);
    r->fn(port, reinterpret_cast<const char *>(picture), size, width, height, frameKind,
          static_cast<int32_t>(timeStampMs), r->user);
}

void DrawTrampoline(int32_t port, tavro_platform::HDC dc, void *user) {
    auto *r = static_cast<Registered<PivaneDrawCallback> *>(user);
    r->fn(port, dc, r->user);
}

void InfoTrampoline(int32_t port, int32_t length, int32_t kind, const uint8_t *data, void *user) {
    auto *r = static_cast<Registered<PivaneInfoFrameCallback> *>(user);
    r->fn(port, 0, kind, reinterpret_cast<const char *>(data), length, r->user);
}

// The microphone capture: one at a time, so one holder.
std::mutex g_captureMutex;
std::unique_ptr<Registered<PivaneAudioCaptureCallback>> g_capture;

void CaptureTrampoline(const uint8_t *block, int32_t length, void *user) {
    auto *r = static_cast<Registered<PivaneAudioCaptureCallback> *>(user);
    r->fn(reinterpret_cast<const char *>(block), static_cast<uint32_t>(length), r->user);
}

// The file-index procedure is kept; this player build opens no files, so it is never called.
std::mutex g_fileIndexMutex;
std::array<Registered<PivaneFileIndexCallback>, kPortCount> g_fileIndex{};

constexpr int32_t kRegionSpace = 8192;

// Length of the private frame that starts at `frame` (header and payload), or 0 when it does not
// start with one of the maker's frame headers.
uint32_t PrivateFrameLength(const unsigned char *frame) {
    if (frame[0] != 0x00 || frame[1] != 0x00 || frame[2] != 0x01) return 0;
    auto le16 = [&](int at) { return static_cast<uint32_t>(frame[at] | frame[at + 1] << 8); };
    auto le32 = [&](int at) { return le16(at) | le16(at + 2) << 16; };
    switch (frame[3]) {
        case 0xFC: return 16 + le32(12);
        case 0xFD: return 8 + le32(4);
        case 0xFA:
        case 0xF9: return 8 + le16(6);
        default: return 0;
    }
}

}  // namespace

extern "C" {

// ---- Live display --------------------------------------------------------------------------------

int32_t PIVANE_CALL PIVANE_OpenStream(int32_t port, const unsigned char *header, uint32_t headerLength,
                                      uint32_t bufferSize) {
    if (header == nullptr && headerLength != 0) return Fail(port, PIVANE_ERR_ARGUMENT);
    return Result(port, Engine().OpenStream(port, header, headerLength, bufferSize));
}

int32_t PIVANE_CALL PIVANE_SetStreamOpenMode(int32_t port, int32_t mode) {
    if (mode != PIVANE_STREAM_REALTIME && mode != PIVANE_STREAM_FILE) return Fail(port, PIVANE_ERR_ARGUMENT);
    return Result(port, Engine().SetStreamMode(port, mode == PIVANE_STREAM_REALTIME ? tavro_player::StreamMode::RealTime
                                                                                    : tavro_player::StreamMode::File));
}

int32_t PIVANE_CALL PIVANE_SetDecodeCallBack(int32_t port, PivaneDecodeCallback callback, void *user) {
    if (!ValidPort(port)) return Fail(port, PIVANE_ERR_PORT);
    return Result(port, g_decode.Register(
                            port, callback, user,
                            [](int32_t p, tavro_player::DecodeCallback cb, void *u) {
                                return Engine().SetDecodeCallback(p, cb, u);
                            },
                            DecodeTrampoline));
}

int32_t PIVANE_CALL PIVANE_SetDrawCallBack(int32_t port, PivaneDrawCallback callback, void *user) {
    if (!ValidPort(port)) return Fail(port, PIVANE_ERR_PORT);
    return Result(
        port, g_draw.Register(
                  port, callback, user,
                  [](int32_t p, tavro_player::DrawCallback cb, void *u) { return Engine().SetDrawCallback(p, cb, u); },
                  DrawTrampoline));
}

int32_t PIVANE_CALL PIVANE_SetInfoFrameCallBack_V2(int32_t port, PivaneInfoFrameCallback callback, void *user) {
    if (!ValidPort(port)) return Fail(port, PIVANE_ERR_PORT);
    return Result(port, g_info.Register(
                            port, callback, user,
                            [](int32_t p, tavro_player::InfoFrameCallback cb, void *u) {
                                return Engine().SetInfoFrameCallback(p, cb, u);
                            },
                            InfoTrampoline));
}

int32_t PIVANE_CALL PIVANE_SetDisplayBuffers(int32_t port, int32_t count) {
    return Result(port, Engine().SetPrePlay(port, count));
}

int32_t PIVANE_CALL PIVANE_Play(int32_t port, PIVANE_HWND window) { return Result(port, Engine().Play(port, window)); }

int32_t PIVANE_CALL PIVANE_InputData(int32_t port, const unsigned char *data, uint32_t length) {
    if (data == nullptr && length != 0) return Fail(port, PIVANE_ERR_ARGUMENT);
    return Result(port, Engine().InputData(port, data, length));
}

// The frame carries its length in its private header; the two values are the caller's and not used.
int32_t PIVANE_CALL PIVANE_InputFrame(int32_t port, const unsigned char *frame, uint32_t valueA, uint32_t valueB) {
    (void)valueA;
    (void)valueB;
    if (!ValidPort(port)) return Fail(port, PIVANE_ERR_PORT);
    const uint32_t length = frame != nullptr ? PrivateFrameLength(frame) : 0;
    if (length == 0) return Fail(port, PIVANE_ERR_ARGUMENT);
    return Result(port, Engine().InputData(port, frame, length));
}

int32_t PIVANE_CALL PIVANE_Stop(int32_t port) { return Result(port, Engine().Stop(port)); }

int32_t PIVANE_CALL PIVANE_CloseStream(int32_t port) {
    const bool ok = Engine().CloseStream(port);
    if (ok) {
        g_decode.Drop(port);
        g_draw.Drop(port);
        g_info.Drop(port);
    }
    return Result(port, ok);
}

int32_t PIVANE_CALL PIVANE_GetLastError(int32_t port) {
    if (!ValidPort(port)) return PIVANE_ERR_PORT;
    const int32_t own = g_errors.Get(port);
    if (own >= 0) return own;
    const uint32_t error = Engine().GetLastError(port);
    return error < kErrorMap.size() ? kErrorMap[error] : PIVANE_ERR_DECODE;
}

// ---- Settings --------------------------------------------------------------------------------------

int32_t PIVANE_CALL PIVANE_SetPlayMode(int32_t port, int32_t mode) {
    return Result(port, Engine().SetPlayMode(port, mode));
}

int32_t PIVANE_CALL PIVANE_SetParam(int32_t port, int32_t kind, const int32_t *value) {
    if (value == nullptr) return Fail(port, PIVANE_ERR_ARGUMENT);
    return Result(port, Engine().SetParameter(port, kind, *value));
}

int32_t PIVANE_CALL PIVANE_SetFluency(int32_t port, int32_t level) {
    return Result(port, Engine().SetFluency(port, level));
}

// The rectangle is in pixels of the picture the port decodes; the engine takes it in the 8192 x 8192
// space, so an enabled region needs the picture size (a picture must have been decoded). The window
// argument is ignored: the region applies to the play window.
int32_t PIVANE_CALL PIVANE_SetDisplayRegion(int32_t port, int32_t region, const PIVANE_RECT *rect, PIVANE_HWND window,
                                            int32_t enable) {
    (void)window;
    if (!ValidPort(port)) return Fail(port, PIVANE_ERR_PORT);
    if (rect == nullptr || enable == 0) return Result(port, Engine().SetDisplayRegion(port, region, nullptr, false));
    int32_t width = 0, height = 0;
    if (!Engine().GetPictureSize(port, &width, &height) || width <= 0 || height <= 0) {
        return Fail(port, PIVANE_ERR_ORDER);
    }
    // Corners given in either order mean the same rectangle.
    const PIVANE_RECT r{std::min(rect->left, rect->right), std::min(rect->top, rect->bottom),
                        std::max(rect->left, rect->right), std::max(rect->top, rect->bottom)};
    if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height || r.left == r.right || r.top == r.bottom) {
        return Fail(port, PIVANE_ERR_ARGUMENT);
    }
    auto scale = [](int32_t v, int32_t size) {
        return static_cast<int32_t>(static_cast<int64_t>(v) * kRegionSpace / size);
    };
    const tavro_player::DisplayRect space{scale(r.left, width), scale(r.top, height), scale(r.right, width),
                                          scale(r.bottom, height)};
    return Result(port, Engine().SetDisplayRegion(port, region, &space, true));
}

int32_t PIVANE_CALL PIVANE_SetColor(int32_t port, int32_t region, int32_t brightness, int32_t contrast,
                                    int32_t saturation, int32_t hue) {
    return Result(port, Engine().SetColour(port, region, brightness, contrast, saturation, hue));
}

int32_t PIVANE_CALL PIVANE_GetColor(int32_t port, int32_t region, int32_t *brightness, int32_t *contrast,
                                    int32_t *saturation, int32_t *hue) {
    if (brightness == nullptr || contrast == nullptr || saturation == nullptr || hue == nullptr) {
        return Fail(port, PIVANE_ERR_ARGUMENT);
    }
    return Result(port, Engine().GetColour(port, region, brightness, contrast, saturation, hue));
}

int32_t PIVANE_CALL PIVANE_SetVolume(int32_t port, uint16_t volume) {
    return Result(port, Engine().SetVolume(port, volume));
}

uint16_t PIVANE_CALL PIVANE_GetVolume(int32_t port) { return Engine().GetVolume(port); }

int32_t PIVANE_CALL PIVANE_OpenSound(int32_t port) { return Result(port, Engine().SoundOn(port)); }

int32_t PIVANE_CALL PIVANE_CloseSound(int32_t port) { return Result(port, Engine().SoundOff(port)); }

int32_t PIVANE_CALL PIVANE_StopSound(void) { return Result(tavro_player::kTalkPort, Engine().StopSound()); }

int32_t PIVANE_CALL PIVANE_GetPictureSize(int32_t port, int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr) return Fail(port, PIVANE_ERR_ARGUMENT);
    return Result(port, Engine().GetPictureSize(port, width, height));
}

// ---- File playback -----------------------------------------------------------------------------------

int32_t PIVANE_CALL PIVANE_OpenFile(int32_t port, const char *path) {
    if (path == nullptr) return Fail(port, PIVANE_ERR_ARGUMENT);
    return Result(port, Engine().OpenFile(port, path));
}

int32_t PIVANE_CALL PIVANE_CloseFile(int32_t port) { return Result(port, Engine().CloseFile(port)); }

int32_t PIVANE_CALL PIVANE_SetFileIndexCallBack(int32_t port, PivaneFileIndexCallback callback, void *user) {
    if (!ValidPort(port)) return Fail(port, PIVANE_ERR_PORT);
    std::lock_guard<std::mutex> lock(g_fileIndexMutex);
    g_fileIndex[static_cast<size_t>(port)] = Registered<PivaneFileIndexCallback>{callback, user};
    return Result(port, true);
}

int32_t PIVANE_CALL PIVANE_SetFileEndCallBack(int32_t port, PivaneFileEndCallback callback, void *user) {
    // Same signature as the engine's, so the procedure is handed over as it is.
    return Result(port, Engine().SetFileEndCallback(port, callback, user));
}

int32_t PIVANE_CALL PIVANE_Pause(int32_t port, int32_t pause) { return Result(port, Engine().Pause(port, pause != 0)); }

int32_t PIVANE_CALL PIVANE_Fast(int32_t port) { return Result(port, Engine().Fast(port)); }

int32_t PIVANE_CALL PIVANE_Slow(int32_t port) { return Result(port, Engine().Slow(port)); }

int32_t PIVANE_CALL PIVANE_NextFrame(int32_t port) { return Result(port, Engine().NextFrame(port)); }

int32_t PIVANE_CALL PIVANE_PrevFrame(int32_t port) { return Result(port, Engine().PrevFrame(port)); }

int32_t PIVANE_CALL PIVANE_SetPlayPos(int32_t port, float position) {
    return Result(port, Engine().SetPlayPos(port, position));
}

float PIVANE_CALL PIVANE_GetPlayPos(int32_t port) { return Engine().GetPlayPos(port); }

uint32_t PIVANE_CALL PIVANE_GetCurrentFrameTime(int32_t port) { return Engine().GetCurrentFrameTime(port); }

int32_t PIVANE_CALL PIVANE_ResetBuffer(int32_t port, int32_t kind) {
    return Result(port, Engine().ResetBuffer(port, kind));
}

int32_t PIVANE_CALL PIVANE_PrepareSeek(int32_t port) { return Result(port, Engine().PrepareSeek(port)); }

// ---- Capture and recording ----------------------------------------------------------------------------

int32_t PIVANE_CALL PIVANE_Snapshot(int32_t port, const char *path, int32_t format) {
    if (path == nullptr) return Fail(port, PIVANE_ERR_ARGUMENT);
    return Result(port, Engine().Snapshot(port, path, format));
}

int32_t PIVANE_CALL PIVANE_StartRecord(int32_t port, const char *path, int32_t mode) {
    if (path == nullptr) return Fail(port, PIVANE_ERR_ARGUMENT);
    return Result(port, Engine().StartRecord(port, path, mode));
}

int32_t PIVANE_CALL PIVANE_StopRecord(int32_t port) { return Result(port, Engine().StopRecord(port)); }

int32_t PIVANE_CALL PIVANE_GetRecordState(int32_t port) {
    switch (Engine().GetRecordState(port)) {
        case tavro_player::RecordState::Running: return PIVANE_RECORD_RUNNING;
        case tavro_player::RecordState::Ended: return PIVANE_RECORD_ENDED;
        case tavro_player::RecordState::None: break;
    }
    return PIVANE_RECORD_NONE;
}

// ---- Talk audio capture ------------------------------------------------------------------------------

int32_t PIVANE_CALL PIVANE_StartAudioCapture(PivaneAudioCaptureCallback callback, int32_t bits, int32_t sampleRate,
                                             int32_t blockSize, void *user) {
    if (callback == nullptr) return Fail(tavro_player::kTalkPort, PIVANE_ERR_ARGUMENT);
    std::lock_guard<std::mutex> lock(g_captureMutex);
    auto holder = std::make_unique<Registered<PivaneAudioCaptureCallback>>(
        Registered<PivaneAudioCaptureCallback>{callback, user});
    if (!Engine().StartCapture(CaptureTrampoline, bits, sampleRate, blockSize, holder.get())) {
        return Result(tavro_player::kTalkPort, false);
    }
    g_capture = std::move(holder);
    return Result(tavro_player::kTalkPort, true);
}

int32_t PIVANE_CALL PIVANE_StopAudioCapture(void) {
    std::lock_guard<std::mutex> lock(g_captureMutex);
    const bool ok = Engine().StopCapture();
    // StopCapture returns after the last block's call, so the holder is free.
    if (ok) g_capture.reset();
    return Result(tavro_player::kTalkPort, ok);
}

// ---- Conversion ----------------------------------------------------------------------------------------

int32_t PIVANE_CALL PIVANE_ConvertToAvi(const char *source, const char *destination, int32_t mode,
                                        PivaneConvertCallback callback, void *user) {
    if (source == nullptr || destination == nullptr) return Fail(tavro_player::kTalkPort, PIVANE_ERR_ARGUMENT);
    return Result(tavro_player::kTalkPort, Engine().ConvertToAvi(source, destination, mode, callback, user));
}

}  // extern "C"
