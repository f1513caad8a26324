// PlayCtrl as a thin face over the shared player engine: the 40-byte stream header is checked here,
// snapshots come back as BMP file images in the caller's memory, and the error codes and the display
// callback's signature are PlayCtrl's own.
#include "playctrl/playctrl.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "face_errors.h"
#include "player_engine.h"

namespace {

using tavro_player::CPlayerEngine;
using tavro_player::kPortCount;

CPlayerEngine &Engine() { return CPlayerEngine::Instance(); }

// Checked here before a port indexes one of the face's own per-port arrays; several other calls
// hand the port straight to the engine.
bool ValidPort(int32_t port) { return port >= 0 && port <= PLAYM4_MAX_PORT; }

static_assert(std::is_same<PlayM4DecodeCallback, tavro_player::DecodeCallback>::value,
              "the decode callback is handed to the engine as it is");
static_assert(PLAYM4_FRAME_I420 == tavro_player::kFrameKindI420, "frame kinds are the engine's");

// Engine error -> PlayCtrl's error code, indexed by the engine's value.
constexpr std::array<uint32_t, 12> kErrorMap = {{
    PLAYM4_ERR_NONE,           // kErrorNone
    PLAYM4_ERR_PORT,           // kErrorBadPort
    PLAYM4_ERR_ORDER,          // kErrorNotOpen
    PLAYM4_ERR_ORDER,          // kErrorAlreadyOpen
    PLAYM4_ERR_ORDER,          // kErrorOrder
    PLAYM4_ERR_ARGUMENT,       // kErrorBadArgument
    PLAYM4_ERR_BUFFER_FULL,    // kErrorBufferFull
    PLAYM4_ERR_ORDER,          // kErrorNoPicture
    PLAYM4_ERR_FILE,           // kErrorFile
    PLAYM4_ERR_NOT_SUPPORTED,  // kErrorNotSupported
    PLAYM4_ERR_FAILED,         // kErrorInjected
    PLAYM4_ERR_RESOURCE,       // kErrorResource
}};

// Errors the face found itself; every call that reaches the engine clears the port's.
tavro_player::FaceErrors g_errors;
static_assert(PLAYM4_MAX_PORT + 1 == kPortCount, "the face's ports are the engine's");

// Result reports a call that went to the engine, whose own code then explains a failure. Fail
// records a PlayCtrl code for what is detected here, including trouble after the engine has
// succeeded, as in PlayM4_GetBMP.
int32_t Result(int32_t port, bool ok) { return g_errors.Result(port, ok); }
int32_t Fail(int32_t port, int32_t error) { return g_errors.Fail(port, error); }

// Built byte by byte, so neither the pointer's alignment nor the host's byte order matters: 03 10
// gives 0x1003.
uint32_t Le16(const unsigned char *p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
// Le16 returns an unsigned value, so moving the upper half up by 16 cannot overflow a signed int.
// Bytes 40 1F 00 00 give 8000.
uint32_t Le32(const unsigned char *p) { return Le16(p) | Le16(p + 2) << 16; }

constexpr std::array<uint32_t, 3> kVideoCodecs = {{PLAYM4_VIDEO_H26X, PLAYM4_VIDEO_H264, PLAYM4_VIDEO_H265}};

bool HeaderValid(const unsigned char *h, uint32_t length) {
    // Must stay first: the checks below read up to byte 31 without looking at the length again. A
    // longer buffer is accepted and the excess is not looked at here.
    if (h == nullptr || length < PLAYM4_HEADER_SIZE) return false;
    if (h[0] != '4' || h[1] != 'H' || h[2] != 'K' || h[3] != 'H') return false;
    if (Le16(h + 16) != PLAYM4_CONTAINER_ES) return false;
    bool video = false;
    for (uint32_t codec : kVideoCodecs) video = video || Le16(h + 18) == codec;
    if (!video) return false;
    const uint32_t width = Le16(h + 28);
    const uint32_t height = Le16(h + 30);
    // Both limits are inclusive, so 4096 passes while 0 and 4097 fail. The sample rate must be
    // non-zero whatever the audio codec field says.
    return width >= 1 && width <= PLAYM4_MAX_HEADER_SIZE_PIXELS && height >= 1 &&
           height <= PLAYM4_MAX_HEADER_SIZE_PIXELS && Le32(h + 24) != 0;
}

// The display procedures registered per port; the engine calls a trampoline with the holder, which is
// replaced only after the engine's setter has returned (the old trampoline is then no longer running).
struct Display {
    // Never null in a registered holder, because one is made only for a non-null callback; the
    // trampoline therefore calls it unchecked.
    PlayM4DisplayCallback fn;
    void *user;
};
// Serialises registering and dropping on one port. The trampoline does not take it and relies on
// the holder outliving its registration.
std::array<std::mutex, kPortCount> g_displayMutex;
std::array<std::unique_ptr<Display>, kPortCount> g_display;

void DisplayTrampoline(int32_t port, tavro_platform::HDC dc, void *user) {
    auto *d = static_cast<Display *>(user);
    d->fn(port, dc, d->user);
}

// The port must already be known to be in range, since it is used as an index unchecked.
void DropDisplay(int32_t port) {
    std::lock_guard<std::mutex> lock(g_displayMutex[static_cast<size_t>(port)]);
    g_display[static_cast<size_t>(port)].reset();
}

// Reads a whole file; false when it cannot be read.
bool ReadFile(const std::string &path, std::vector<unsigned char> *out) {
    // Bytes are appended to the vector, which is not cleared first. An empty file counts as a
    // successful read, so the caller has to test for that itself.
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    unsigned char chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) out->insert(out->end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it has to
    // be asked before fclose.
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

}  // namespace

extern "C" {

int32_t PLAYM4_CALL PlayM4_OpenStream(int32_t port, const unsigned char *header, uint32_t headerLength,
                                      uint32_t bufferSize) {
    if (!ValidPort(port)) return Fail(port, PLAYM4_ERR_PORT);
    if (!HeaderValid(header, headerLength)) return Fail(port, PLAYM4_ERR_HEADER);
    return Result(port, Engine().OpenStream(port, header, headerLength, bufferSize));
}

int32_t PLAYM4_CALL PlayM4_SetStreamOpenMode(int32_t port, int32_t mode) {
    // Any other value has to be refused here, because the choice below would turn it into File
    // mode.
    if (mode != PLAYM4_STREAM_REALTIME && mode != PLAYM4_STREAM_FILE) return Fail(port, PLAYM4_ERR_ARGUMENT);
    return Result(port, Engine().SetStreamMode(port, mode == PLAYM4_STREAM_REALTIME ? tavro_player::StreamMode::RealTime
                                                                                    : tavro_player::StreamMode::File));
}

int32_t PLAYM4_CALL PlayM4_SetDecCallBack(int32_t port, PlayM4DecodeCallback callback, void *user) {
    return Result(port, Engine().SetDecodeCallback(port, callback, user));
}

int32_t PLAYM4_CALL PlayM4_SetDisplayCallBack(int32_t port, PlayM4DisplayCallback callback, void *user) {
    if (!ValidPort(port)) return Fail(port, PLAYM4_ERR_PORT);
    const auto index = static_cast<size_t>(port);
    // Held across the engine call, so that two threads registering at once cannot leave the engine
    // with one holder and g_display with the other.
    std::lock_guard<std::mutex> lock(g_displayMutex[index]);
    std::unique_ptr<Display> holder;
    if (callback != nullptr) holder.reset(new Display{callback, user});
    // The engine gets a raw pointer while ownership stays here. If it refuses, the new holder is
    // freed on return and the earlier one stays in g_display.
    if (!Engine().SetDrawCallback(port, callback != nullptr ? DisplayTrampoline : nullptr, holder.get())) {
        return Result(port, false);
    }
    // This assignment frees the previous holder, so it must not move above the engine's setter.
    // With a null callback it just empties the slot.
    g_display[index] = std::move(holder);
    return Result(port, true);
}

int32_t PLAYM4_CALL PlayM4_Play(int32_t port, PLAYM4_HWND window) { return Result(port, Engine().Play(port, window)); }

int32_t PLAYM4_CALL PlayM4_InputData(int32_t port, const unsigned char *data, uint32_t length) {
    // A null pointer with length 0 is let through to the engine.
    if (data == nullptr && length != 0) return Fail(port, PLAYM4_ERR_ARGUMENT);
    return Result(port, Engine().InputData(port, data, length));
}

int32_t PLAYM4_CALL PlayM4_Stop(int32_t port) { return Result(port, Engine().Stop(port)); }

int32_t PLAYM4_CALL PlayM4_CloseStream(int32_t port) {
    const bool ok = Engine().CloseStream(port);
    // Only after a successful close: when closing fails, the engine may still call the trampoline
    // with this holder.
    if (ok) DropDisplay(port);
    return Result(port, ok);
}

uint32_t PLAYM4_CALL PlayM4_GetLastError(int32_t port) {
    if (!ValidPort(port)) return PLAYM4_ERR_PORT;
    const int32_t own = g_errors.Get(port);
    // A negative value means the face has recorded nothing for the port, so the engine's error is
    // the one to translate.
    if (own >= 0) return static_cast<uint32_t>(own);
    const uint32_t error = Engine().GetLastError(port);
    // For example, engine value 6 becomes PLAYM4_ERR_BUFFER_FULL; a value of 12 or more lies past
    // the table and becomes PLAYM4_ERR_FAILED.
    return error < kErrorMap.size() ? kErrorMap[error] : PLAYM4_ERR_FAILED;
}

int32_t PLAYM4_CALL PlayM4_OpenFile(int32_t port, const char *path) {
    if (path == nullptr) return Fail(port, PLAYM4_ERR_ARGUMENT);
    return Result(port, Engine().OpenFile(port, path));
}

int32_t PLAYM4_CALL PlayM4_CloseFile(int32_t port) { return Result(port, Engine().CloseFile(port)); }

int32_t PLAYM4_CALL PlayM4_GetPictureSize(int32_t port, int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr) return Fail(port, PLAYM4_ERR_ARGUMENT);
    return Result(port, Engine().GetPictureSize(port, width, height));
}

// The engine writes its snapshots as files: one is written to a private temporary file, read back
// into the caller's buffer and removed.
int32_t PLAYM4_CALL PlayM4_GetBMP(int32_t port, unsigned char *buffer, uint32_t bufferSize, uint32_t *bmpSize) {
    if (!ValidPort(port)) return Fail(port, PLAYM4_ERR_PORT);
    // Past this check the size is set to 0, so a failure other than a too small buffer leaves 0
    // there.
    if (buffer == nullptr || bmpSize == nullptr) return Fail(port, PLAYM4_ERR_ARGUMENT);
    *bmpSize = 0;
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/playm4-bmp-XXXXXX";
    // mkstemp replaces the X characters in place, which is why the path is a modifiable string,
    // and creates the file under that unique name.
    const int fd = mkstemp(&path[0]);
    if (fd < 0) return Fail(port, PLAYM4_ERR_FILE);
    // Only the name is needed from here on; the engine and ReadFile both go by path.
    close(fd);
    std::vector<unsigned char> image;
    const bool shot = Engine().Snapshot(port, path.c_str(), 0);
    const bool read = shot && ReadFile(path, &image);
    // Removed before any result is examined, so every return below leaves no file behind.
    unlink(path.c_str());
    if (!shot) return Result(port, false);
    // The engine reported success here, so its error code could not explain the failure; the face
    // records its own.
    if (!read || image.empty()) return Fail(port, PLAYM4_ERR_FILE);
    // An exact fit is enough. A 1920x1080 picture has 6220800 bytes of pixels at 24 bits, so a
    // buffer of just that size fails because the BMP headers come on top. Nothing is copied then,
    // and a repeated call takes a new snapshot.
    if (image.size() > bufferSize) {
        *bmpSize = static_cast<uint32_t>(image.size());
        return Fail(port, PLAYM4_ERR_BUFFER_SMALL);
    }
    std::copy(image.begin(), image.end(), buffer);
    *bmpSize = static_cast<uint32_t>(image.size());
    return Result(port, true);
}

}  // extern "C"
