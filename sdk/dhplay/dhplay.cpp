// dhplay as a thin face over the shared player engine: its error codes, the stream-open mode that is
// chosen before the open, the display region in picture pixels (the engine works in the 8192 x 8192
// space that stands for the whole picture), the time query and the draw callback's signature.
#include "dhplay/dhplay.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <type_traits>

#include "face_errors.h"
#include "player_engine.h"

namespace {

using tavro_player::CPlayerEngine;
using tavro_player::kPortCount;

// The engine is one instance for the whole process, so the port number alone selects the player
// state that a call works on.
CPlayerEngine &Engine() { return CPlayerEngine::Instance(); }

// PLAY_MAX_PORT is itself a port: 499 passes and 500 does not. State and the draw arrays are
// indexed without a check of their own, so a function that touches them tests the port first or,
// as PLAY_CloseStream does, waits for the engine to accept it.
bool ValidPort(int32_t port) { return port >= 0 && port <= PLAY_MAX_PORT; }

// Identical types let the caller's pointer go straight to the engine with no trampoline between
// them. A change to either signature stops the build here.
static_assert(std::is_same<PlayDecodeCallback, tavro_player::DecodeCallback>::value,
              "the decode callback is handed to the engine as it is");
static_assert(std::is_same<PlayFileEndCallback, tavro_player::FileEndCallback>::value,
              "the file-end callback is handed to the engine as it is");
// The frame kind reaches the caller's decode callback untranslated, so the two constants must stay
// equal.
static_assert(PLAY_FRAME_I420 == tavro_player::kFrameKindI420, "frame kinds are the engine's");

// Engine error -> dhplay's error code, indexed by the engine's value.
constexpr std::array<uint32_t, 12> kErrorMap = {{
    PLAY_ERR_NONE,           // kErrorNone
    PLAY_ERR_PORT,           // kErrorBadPort
    PLAY_ERR_ORDER,          // kErrorNotOpen
    PLAY_ERR_ORDER,          // kErrorAlreadyOpen
    PLAY_ERR_ORDER,          // kErrorOrder
    PLAY_ERR_ARGUMENT,       // kErrorBadArgument
    PLAY_ERR_BUFFER_FULL,    // kErrorBufferFull
    PLAY_ERR_ORDER,          // kErrorNoPicture
    PLAY_ERR_FILE,           // kErrorFile
    PLAY_ERR_NOT_SUPPORTED,  // kErrorNotSupported
    PLAY_ERR_FAILED,         // kErrorInjected
    PLAY_ERR_RESOURCE,       // kErrorResource
}};

// Side length of the engine's region space: 0 is the left or top edge of the picture and 8192 the
// right or bottom one, whatever the picture's size in pixels.
constexpr int32_t kRegionSpace = 8192;

// What the face keeps per port beyond the engine.
struct PortState {
    // PLAY_OpenStream and PLAY_SetDisplayRegion hold it only to copy fields and release it before
    // they call the engine.
    std::mutex mutex;  // guards everything below
    // Stays as set until the next PLAY_SetStreamOpenMode; closing the stream does not put it back
    // to RealTime.
    tavro_player::StreamMode openMode = tavro_player::StreamMode::RealTime;
    // Kept in the caller's picture pixels, with its corners neither sorted nor scaled, so reading
    // it back needs no conversion.
    PLAY_RECT region{0, 0, 0, 0};
    int32_t regionEnabled = 0;
    PLAY_HWND regionWindow = 0;
    PlayFileRefCallback fileRef = nullptr;
    void *fileRefUser = nullptr;
};
std::array<PortState, kPortCount> g_ports;

PortState &State(int32_t port) { return g_ports[static_cast<size_t>(port)]; }

// Errors the face found itself; every call that reaches the engine clears the port's.
tavro_player::FaceErrors g_errors;
// ValidPort tests against PLAY_MAX_PORT while the arrays have kPortCount entries. This equality is
// what keeps each port that passes the test inside the arrays.
static_assert(PLAY_MAX_PORT + 1 == kPortCount, "the face's ports are the engine's");

int32_t Result(int32_t port, bool ok) { return g_errors.Result(port, ok); }
int32_t Fail(int32_t port, int32_t error) { return g_errors.Fail(port, error); }

// The draw procedures registered per port; the engine calls a trampoline with the holder, which is
// replaced only after the engine's setter has returned (the old trampoline is then no longer running).
struct Draw {
    PlayDrawCallback fn;
    void *user;
};
// Serialises registrations on a port, so that the holder the engine was given last and the one
// owned by g_draw are the same.
std::array<std::mutex, kPortCount> g_drawMutex;
// Owns the holder whose raw pointer the engine passes to the trampoline. It must live as long as
// the engine can still make that call.
std::array<std::unique_ptr<Draw>, kPortCount> g_draw;

// The user value here is the Draw holder, never null because the trampoline is registered only
// together with one. Nothing reads the holder after fn returns, which matters because fn may
// itself register another procedure and so replace it.
void DrawTrampoline(int32_t port, tavro_platform::HDC dc, void *user) {
    auto *d = static_cast<Draw *>(user);
    d->fn(port, dc, d->user);
}

}  // namespace

extern "C" {

// ---- Live stream --------------------------------------------------------------------------------------

int32_t PLAY_CALL PLAY_SetStreamOpenMode(int32_t port, int32_t mode) {
    if (!ValidPort(port)) return Fail(port, PLAY_ERR_PORT);
    if (mode != PLAY_STREAM_REALTIME && mode != PLAY_STREAM_FILE) return Fail(port, PLAY_ERR_ARGUMENT);
    std::lock_guard<std::mutex> lock(State(port).mutex);
    // Only remembered here. A stream that is already open keeps its mode, since the value is read
    // in PLAY_OpenStream.
    State(port).openMode =
        mode == PLAY_STREAM_REALTIME ? tavro_player::StreamMode::RealTime : tavro_player::StreamMode::File;
    return Result(port, true);
}

// Takes a copy of the port's mode, opens the stream and then applies the mode to the open port.
// Success is reported only when both engine calls succeed; if the second fails, the stream is
// closed again.
int32_t PLAY_CALL PLAY_OpenStream(int32_t port, const unsigned char *header, uint32_t headerLength,
                                  uint32_t bufferSize) {
    if (!ValidPort(port)) return Fail(port, PLAY_ERR_PORT);
    if (header == nullptr && headerLength != 0) return Fail(port, PLAY_ERR_ARGUMENT);
    tavro_player::StreamMode mode;
    {
        std::lock_guard<std::mutex> lock(State(port).mutex);
        mode = State(port).openMode;
    }
    if (!Engine().OpenStream(port, header, headerLength, bufferSize)) return Result(port, false);
    if (!Engine().SetStreamMode(port, mode)) {
        // Not left half open.
        const uint32_t error = Engine().GetLastError(port);
        // The error is read before this call because closing is another engine operation on the
        // port and could replace it.
        Engine().CloseStream(port);
        // Stored as the face's own error, so PLAY_GetLastError reports why the mode was refused
        // and not the outcome of the close. Engine value 11, for example, becomes
        // PLAY_ERR_RESOURCE, while 12 or more lies beyond the table and becomes PLAY_ERR_FAILED.
        return Fail(port, static_cast<int32_t>(error < kErrorMap.size() ? kErrorMap[error] : PLAY_ERR_FAILED));
    }
    return Result(port, true);
}

int32_t PLAY_CALL PLAY_SetDecodeCallBack(int32_t port, PlayDecodeCallback callback, void *user) {
    return Result(port, Engine().SetDecodeCallback(port, callback, user));
}

// Builds the new holder first and hands its raw pointer to the engine. Ownership moves to g_draw
// only once the engine has accepted it. A null callback passes a null trampoline and a null
// holder, which unregisters.
int32_t PLAY_CALL PLAY_SetDrawCallBack(int32_t port, PlayDrawCallback callback, void *user) {
    if (!ValidPort(port)) return Fail(port, PLAY_ERR_PORT);
    const auto index = static_cast<size_t>(port);
    std::lock_guard<std::mutex> lock(g_drawMutex[index]);
    std::unique_ptr<Draw> holder;
    if (callback != nullptr) holder.reset(new Draw{callback, user});
    if (!Engine().SetDrawCallback(port, callback != nullptr ? DrawTrampoline : nullptr, holder.get())) {
        // The new holder is freed on this return, and g_draw keeps the previous one, which may
        // still be registered.
        return Result(port, false);
    }
    g_draw[index] = std::move(holder);
    return Result(port, true);
}

int32_t PLAY_CALL PLAY_Play(int32_t port, PLAY_HWND window) { return Result(port, Engine().Play(port, window)); }

int32_t PLAY_CALL PLAY_InputData(int32_t port, const unsigned char *data, uint32_t length) {
    // A null block of length 0 is let through to the engine; only null with a length is refused
    // here.
    if (data == nullptr && length != 0) return Fail(port, PLAY_ERR_ARGUMENT);
    return Result(port, Engine().InputData(port, data, length));
}

int32_t PLAY_CALL PLAY_Stop(int32_t port) { return Result(port, Engine().Stop(port)); }

int32_t PLAY_CALL PLAY_CloseStream(int32_t port) {
    const bool ok = Engine().CloseStream(port);
    // Only a successful close frees the draw holder. After a refused one the engine may still use
    // it, and the port may not be a valid index.
    if (ok) {
        std::lock_guard<std::mutex> lock(g_drawMutex[static_cast<size_t>(port)]);
        g_draw[static_cast<size_t>(port)].reset();
    }
    return Result(port, ok);
}

uint32_t PLAY_CALL PLAY_GetLastError(int32_t port) {
    if (!ValidPort(port)) return PLAY_ERR_PORT;
    // A value of 0 or more is an error recorded by the face and takes precedence. A negative one
    // means the face has none, and the engine's last error is translated instead.
    const int32_t own = g_errors.Get(port);
    if (own >= 0) return static_cast<uint32_t>(own);
    const uint32_t error = Engine().GetLastError(port);
    return error < kErrorMap.size() ? kErrorMap[error] : PLAY_ERR_FAILED;
}

// ---- Files -------------------------------------------------------------------------------------------------

int32_t PLAY_CALL PLAY_SetFileRefCallBack(int32_t port, PlayFileRefCallback callback, void *user) {
    if (!ValidPort(port)) return Fail(port, PLAY_ERR_PORT);
    std::lock_guard<std::mutex> lock(State(port).mutex);
    State(port).fileRef = callback;
    State(port).fileRefUser = user;
    return Result(port, true);
}

int32_t PLAY_CALL PLAY_OpenFile(int32_t port, const char *path) {
    if (path == nullptr) return Fail(port, PLAY_ERR_ARGUMENT);
    return Result(port, Engine().OpenFile(port, path));
}

int32_t PLAY_CALL PLAY_CloseFile(int32_t port) { return Result(port, Engine().CloseFile(port)); }

int32_t PLAY_CALL PLAY_SetFileEndCallBack(int32_t port, PlayFileEndCallback callback, void *user) {
    return Result(port, Engine().SetFileEndCallback(port, callback, user));
}

// ---- Play control -------------------------------------------------------------------------------------------

int32_t PLAY_CALL PLAY_Pause(int32_t port, int32_t pause) { return Result(port, Engine().Pause(port, pause != 0)); }
int32_t PLAY_CALL PLAY_Fast(int32_t port) { return Result(port, Engine().Fast(port)); }
int32_t PLAY_CALL PLAY_Slow(int32_t port) { return Result(port, Engine().Slow(port)); }
int32_t PLAY_CALL PLAY_NextFrame(int32_t port) { return Result(port, Engine().NextFrame(port)); }
int32_t PLAY_CALL PLAY_PrevFrame(int32_t port) { return Result(port, Engine().PrevFrame(port)); }

int32_t PLAY_CALL PLAY_SetPlayPos(int32_t port, float position) {
    return Result(port, Engine().SetPlayPos(port, position));
}

// Returns the engine's value directly and leaves the face's error record alone, unlike the calls
// that go through Result.
float PLAY_CALL PLAY_GetPlayPos(int32_t port) { return Engine().GetPlayPos(port); }

int32_t PLAY_CALL PLAY_PrepareSeek(int32_t port) { return Result(port, Engine().PrepareSeek(port)); }

int32_t PLAY_CALL PLAY_ResetBuffer(int32_t port, int32_t kind) {
    return Result(port, Engine().ResetBuffer(port, kind));
}

// ---- Settings and pictures ------------------------------------------------------------------------------------

int32_t PLAY_CALL PLAY_OpenSound(int32_t port) { return Result(port, Engine().SoundOn(port)); }
int32_t PLAY_CALL PLAY_CloseSound(int32_t port) { return Result(port, Engine().SoundOff(port)); }

int32_t PLAY_CALL PLAY_SetVolume(int32_t port, uint16_t volume) {
    return Result(port, Engine().SetVolume(port, volume));
}

uint16_t PLAY_CALL PLAY_GetVolume(int32_t port) { return Engine().GetVolume(port); }

int32_t PLAY_CALL PLAY_SetColor(int32_t port, int32_t region, int32_t brightness, int32_t contrast, int32_t saturation,
                                int32_t hue) {
    return Result(port, Engine().SetColour(port, region, brightness, contrast, saturation, hue));
}

int32_t PLAY_CALL PLAY_GetColor(int32_t port, int32_t region, int32_t *brightness, int32_t *contrast,
                                int32_t *saturation, int32_t *hue) {
    if (brightness == nullptr || contrast == nullptr || saturation == nullptr || hue == nullptr) {
        return Fail(port, PLAY_ERR_ARGUMENT);
    }
    return Result(port, Engine().GetColour(port, region, brightness, contrast, saturation, hue));
}

// Stores the request, then turns the pixel rectangle into the engine's space. In a 1920 x 1080
// picture, {480, 270, 1440, 810} becomes {2048, 2048, 6144, 6144}, the middle half in each
// direction.
int32_t PLAY_CALL PLAY_SetDisplayRegion(int32_t port, int32_t region, const PLAY_RECT *rect, PLAY_HWND window,
                                        int32_t enable) {
    if (!ValidPort(port)) return Fail(port, PLAY_ERR_PORT);
    {
        std::lock_guard<std::mutex> lock(State(port).mutex);
        // Stored ahead of the checks below, so a rectangle that is then refused is still read back
        // by PLAY_GetDisplayRegion.
        State(port).region = rect != nullptr ? *rect : PLAY_RECT{0, 0, 0, 0};
        State(port).regionEnabled = enable;
        State(port).regionWindow = window;
    }
    // Switching the region off needs no scaling, so this path comes before the picture size is
    // asked for and also works while nothing has been decoded.
    if (rect == nullptr || enable == 0) return Result(port, Engine().SetDisplayRegion(port, region, nullptr, false));
    int32_t width = 0, height = 0;
    // Width and height are the divisors of the scaling below, so zero must not get past this
    // point.
    if (!Engine().GetPictureSize(port, &width, &height) || width <= 0 || height <= 0) {
        return Fail(port, PLAY_ERR_ORDER);
    }
    // Corners given in either order mean the same rectangle.
    const PLAY_RECT r{std::min(rect->left, rect->right), std::min(rect->top, rect->bottom),
                      std::max(rect->left, rect->right), std::max(rect->top, rect->bottom)};
    // Right and bottom are exclusive and may therefore equal the width and height. After the
    // sorting above, equal edges are the one way left for the rectangle to be empty.
    if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height || r.left == r.right || r.top == r.bottom) {
        return Fail(port, PLAY_ERR_ARGUMENT);
    }
    auto scale = [](int32_t v, int32_t size) {
        // The product is formed in 64 bits because v * 8192 leaves the int32_t range from v =
        // 262144 on. The division rounds down: pixel 1 of 1920 gives 4, and 1920 gives exactly
        // 8192.
        return static_cast<int32_t>(static_cast<int64_t>(v) * kRegionSpace / size);
    };
    const tavro_player::DisplayRect space{scale(r.left, width), scale(r.top, height), scale(r.right, width),
                                          scale(r.bottom, height)};
    return Result(port, Engine().SetDisplayRegion(port, region, &space, true));
}

int32_t PLAY_CALL PLAY_GetDisplayRegion(int32_t port, int32_t region, PLAY_RECT *rect, int32_t *enable) {
    if (!ValidPort(port)) return Fail(port, PLAY_ERR_PORT);
    if (region != 0 || rect == nullptr || enable == nullptr) return Fail(port, PLAY_ERR_ARGUMENT);
    std::lock_guard<std::mutex> lock(State(port).mutex);
    *rect = State(port).region;
    *enable = State(port).regionEnabled;
    return Result(port, true);
}

int32_t PLAY_CALL PLAY_GetPictureSize(int32_t port, int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr) return Fail(port, PLAY_ERR_ARGUMENT);
    return Result(port, Engine().GetPictureSize(port, width, height));
}

int32_t PLAY_CALL PLAY_Snapshot(int32_t port, const char *path) {
    if (path == nullptr) return Fail(port, PLAY_ERR_ARGUMENT);
    return Result(port, Engine().Snapshot(port, path, 0));
}

int32_t PLAY_CALL PLAY_QueryInfo(int32_t port, int32_t kind, char *buffer, int32_t length, int32_t *returned) {
    if (!ValidPort(port)) return Fail(port, PLAY_ERR_PORT);
    if (kind != PLAY_QUERY_TIME) return Fail(port, PLAY_ERR_NOT_SUPPORTED);
    if (returned == nullptr) return Fail(port, PLAY_ERR_ARGUMENT);
    *returned = PLAY_QUERY_TIME_SIZE;
    // The needed size has already been written to *returned, so a caller with a null or short
    // buffer learns it from the failed call.
    if (buffer == nullptr || length < PLAY_QUERY_TIME_SIZE) return Fail(port, PLAY_ERR_BUFFER_SMALL);
    // The engine's frame time is taken as whole seconds since the Unix epoch.
    const time_t seconds = static_cast<time_t>(Engine().GetCurrentFrameTime(port));
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) return Fail(port, PLAY_ERR_FAILED);
    // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is written
    // as 2024 and 1.
    const int32_t fields[6] = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                               local.tm_hour,        local.tm_min,     local.tm_sec};
    // Copied as bytes because a char buffer need not be aligned for int32_t. The six fields of
    // four bytes fill exactly the 24 bytes checked above.
    std::memcpy(buffer, fields, sizeof fields);
    return Result(port, true);
}

// ---- Recording -----------------------------------------------------------------------------------------------------

int32_t PLAY_CALL PLAY_StartDataRecord(int32_t port, const char *path, int32_t mode) {
    if (path == nullptr) return Fail(port, PLAY_ERR_ARGUMENT);
    // The mode is not examined here; the engine decides whether to accept it, and its error is the
    // one reported.
    return Result(port, Engine().StartRecord(port, path, mode));
}

int32_t PLAY_CALL PLAY_StopDataRecord(int32_t port) { return Result(port, Engine().StopRecord(port)); }

}  // extern "C"
