// The decoding and drawing engine that our player stand-ins share.
//
// The engine has 500 numbered ports (0-499); a port number is the window index of the decode channel
// that drives it. A port plays one stream: open it with a buffer size, choose real-time or file mode,
// register the callbacks, play it on a window, then feed it blocks of data until it is stopped and
// closed. Each playing port has a thread of its own that parses the stream, decodes it with libavcodec
// (H.264 and H.265, found from the stream itself), calls the decode callback with an I420 picture,
// scales the picture with libswscale to the window's current size, draws it (a MIT-SHM put, else
// XPutImage, on an X connection of the player's, not the process's shared one: window_painter.h) and,
// once the server has taken it, calls the draw callback with the window's device context. That
// context's connection is one of the player's drawing connections, whose events and errors a thread
// of the player reads: a draw callback may send requests on it (drawing over the picture, say) but
// must not wait for the server's answers or events there. Without an X display or a window the
// drawing is skipped and decoding goes on.
//
// Stream input accepts plain Annex-B (start codes 00 00 01 / 00 00 00 01) and the maker's framing, in
// which every frame starts with a private header (multi-byte numbers little-endian):
//   00 00 01 FC  I frame, 16 bytes: byte 4 0x02, byte 5 frame rate, byte 6 width / 8, byte 7 height / 8,
//                bytes 8-11 time (second | minute << 6 | hour << 12 | day << 17 | month << 22 |
//                (year - 2000) << 26), bytes 12-15 payload length
//   00 00 01 FD  P frame, 8 bytes: bytes 4-7 payload length
//   00 00 01 FA  audio frame, 8 bytes: byte 4 0x0E, byte 5 0x02, bytes 6-7 payload length
//   00 00 01 F9  information frame, 8 bytes (this engine's layout): byte 4 kind (4 lens parameters,
//                8 display rectangles), byte 5 0, bytes 6-7 payload length; the payload goes to the
//                information-frame callback as it is
// followed directly by the payload. A video payload holds one picture in Annex-B form. A plain Annex-B
// picture is decoded once the first unit of the next picture (or an access unit delimiter) arrives.
//
// Port 499 is the talk port: its stream has no framing and is not decoded; the bytes fed to it are kept
// as the received audio. The microphone capture delivers blocks at the block's real-time pace on a
// thread of its own: from the PC's default audio input, or a generated 440 Hz tone (talk_capture.h
// tells when, and gives the tone sample by sample).
//
// Threads: callbacks run on the engine's threads, never on the caller's. Stop and CloseStream return
// only after the port's callbacks in flight have returned, and none follows; the same holds for the
// callback setters with respect to the callback they replace, and for StopCapture. A callback may call
// the engine for its own port (even Stop), but must not wait for another port whose callbacks wait
// for it.
//
// Every call that answers with a success flag sets the port's last error: kErrorNone on success, else
// the reason; calls that answer with a value leave it. Every such call but InputData and the Get
// calls is written to the port's call log. Calls without a port (capture, stop sound, conversion)
// count as calls of the talk port. Test controls: FailNext makes the next call of a kind fail;
// InjectInfoFrame puts an information frame into a stream; counters, call log and received audio
// can be read at any time.
//
// Recording and conversion: a recording (StartRecord) whose path ends in ".avi" gets an AVI file of
// the pictures and audio fed to the port, any other path the bytes fed; ConvertToAvi turns a raw
// stream file into an AVI file the same way (avi_recorder.h tells what goes into the file).
//
// File playback: OpenFile opens a recorded file (the maker's raw framing, plain Annex-B, or AVI; see
// file_source.h) on a port in file mode; Play plays it into a window, one picture per frame time at
// the current speed, and once its last picture was shown the file-end callback runs on the port's
// thread, once per opened file (a file that ended before a callback was set reports to the first one
// set afterwards). Positions count pictures: GetPlayPos is the fraction of the
// file's pictures before the next one shown (1 at the end), SetPlayPos makes the picture at that
// fraction the next one shown (decoding from the key picture before it), NextFrame and PrevFrame
// step one picture forward and back while paused. GetCurrentFrameTime gives the time of the picture
// shown, for files and streams alike, and 0 once the port is closed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win_gdi.h"

namespace tavro_player {

constexpr int kPortCount = 500;
constexpr int kTalkPort = 499;

// The frame kind the decode callback reports: a planar 4:2:0 picture, Y then U then V, each plane
// packed without row padding (chroma planes (width + 1) / 2 by (height + 1) / 2).
constexpr int32_t kFrameKindI420 = 1;

// Information-frame kinds.
constexpr int32_t kInfoKindLens = 4;
constexpr int32_t kInfoKindRectangles = 8;
constexpr int32_t kMaxInfoFrameLength = 1024;

// Parameter kinds of SetParameter.
constexpr int32_t kParamStream = 0;  // the stream parameter the device reports; stored only
constexpr int32_t kParamRender = 1;  // 1 the engine draws into the window, 0 it does not

enum class StreamMode : int32_t { RealTime = 0, File = 1 };

// A port's recorder: none, writing its file, or stopped at a write that failed (until its stop).
enum class RecordState : int32_t { None = 0, Running = 1, Ended = 2 };

enum Error : uint32_t {
    kErrorNone = 0,
    kErrorBadPort = 1,      // port outside 0-499
    kErrorNotOpen = 2,      // the port has no open stream
    kErrorAlreadyOpen = 3,  // open on a port that is open
    kErrorOrder = 4,        // the call does not fit the port's state (pause before play, ...)
    kErrorBadArgument = 5,
    kErrorBufferFull = 6,    // the block does not fit into what is left of the stream buffer
    kErrorNoPicture = 7,     // nothing decoded yet
    kErrorFile = 8,          // a file could not be created or written
    kErrorNotSupported = 9,  // not supported by this player build
    kErrorInjected = 10,     // failed on request (FailNext)
    kErrorResource = 11,     // a decoder, converter or thread could not be made
};

// Calls by kind, for the call log and FailNext.
enum class Call : int32_t {
    OpenStream,
    SetStreamMode,
    SetDecodeCallback,
    SetDrawCallback,
    SetInfoFrameCallback,
    SetPrePlay,
    Play,
    InputData,
    Stop,
    CloseStream,
    Pause,
    Fast,
    Slow,
    NextFrame,
    PrevFrame,
    ResetBuffer,
    PrepareSeek,
    SetPlayMode,
    SetParameter,
    SetFluency,
    SetDisplayRegion,
    SetColour,
    SetVolume,
    SoundOn,
    SoundOff,
    StopSound,
    Snapshot,
    StartRecord,
    StopRecord,
    SetFileEndCallback,
    OpenFile,
    CloseFile,
    SetPlayPos,
    StartCapture,
    StopCapture,
    InjectInfoFrame,
    ConvertToAvi,
    Count
};
const char *CallName(Call call);

struct CallRecord {
    Call call;
    std::string text;  // the call with its arguments, e.g. "SetStreamMode(0)"
    bool ok;
};

struct PortCounters {
    uint64_t inputBlocks = 0;
    uint64_t inputBytes = 0;
    uint64_t decodedFrames = 0;  // pictures handed to the decode stage (callback or not)
    uint64_t drawnFrames = 0;    // pictures really drawn into a window
    uint64_t infoFrames = 0;
    uint64_t audioFrames = 0;
    uint64_t audioBytes = 0;
    // CPU time of the port's thread (its own clock, in nanoseconds): decoding, drawing (scaling and
    // handing the picture to the X server) and the decode, draw and information-frame callbacks.
    uint64_t decodeCpuNs = 0;
    uint64_t drawCpuNs = 0;
    uint64_t callbackCpuNs = 0;
};

// A rectangle in the 8192 x 8192 space that stands for the whole picture.
struct DisplayRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// The picture is valid only during the call.
using DecodeCallback = void (*)(int32_t port, const uint8_t *picture, int32_t size, int32_t width, int32_t height,
                                int32_t frameKind, uint32_t timeStampMs, void *user);
// Called after a picture was drawn into the window; the device context is the one drawn through.
using DrawCallback = void (*)(int32_t port, tavro_platform::HDC dc, void *user);
using InfoFrameCallback = void (*)(int32_t port, int32_t length, int32_t kind, const uint8_t *data, void *user);
using FileEndCallback = void (*)(int32_t port, void *user);
// One captured block of 16-bit little-endian samples; valid only during the call.
using CaptureCallback = void (*)(const uint8_t *block, int32_t length, void *user);
// Conversion progress: `done` of `total` (see ConvertToAvi).
using ConvertCallback = void (*)(int32_t done, int32_t total, void *user);

// The conversion mode of ConvertToAvi.
constexpr int32_t kConvertModeAvi = 2;

class CPlayerPort;
class CTalkCapture;

class CPlayerEngine {
public:
    // The process-wide engine, created on first use; it lives until the process ends.
    static CPlayerEngine &Instance();

    CPlayerEngine(const CPlayerEngine &) = delete;
    CPlayerEngine &operator=(const CPlayerEngine &) = delete;

    // --- Streams -------------------------------------------------------------------------------
    // The header bytes are kept but not interpreted; the buffer size bounds the data a port holds
    // that its thread has not taken yet.
    bool OpenStream(int32_t port, const uint8_t *header, uint32_t headerLength, uint32_t bufferSize);
    // Refused while the port plays.
    bool SetStreamMode(int32_t port, StreamMode mode);
    bool SetDecodeCallback(int32_t port, DecodeCallback callback, void *user);
    bool SetDrawCallback(int32_t port, DrawCallback callback, void *user);
    bool SetInfoFrameCallback(int32_t port, InfoFrameCallback callback, void *user);
    bool SetPrePlay(int32_t port, int32_t value);
    // Starts the port's thread and draws into the window (0: no window). On a port that plays or is
    // paused, a window of 0 keeps the window it has, another window replaces it.
    bool Play(int32_t port, uintptr_t window);
    // Appends a block to the port's stream buffer (the talk port keeps it as received audio). When the
    // buffer has no room for it: a real-time stream refuses the block (kErrorBufferFull); a stream in
    // file mode that plays waits until the port's thread has taken the data before (or the port is
    // stopped, closed or reset), so that playback data is never lost.
    bool InputData(int32_t port, const uint8_t *data, uint32_t length);
    // Ends playing; the data not yet decoded is dropped, the window forgotten. Succeeds on an open
    // port that does not play.
    bool Stop(int32_t port);
    // Stops when needed and frees the port: callbacks, settings and buffers are dropped; counters,
    // the last picture's size and the received audio stay readable until the next open.
    bool CloseStream(int32_t port);

    // --- Play control -------------------------------------------------------------------------------
    // Holds the port's thread before its next picture (true) or lets it go on (false).
    bool Pause(int32_t port, bool pause);
    // Doubles or halves the speed of a stream in file mode (1/16 to 16 times); real-time streams
    // show what comes as it comes.
    bool Fast(int32_t port);
    bool Slow(int32_t port);
    // Pauses and shows one more picture.
    bool NextFrame(int32_t port);
    // A file only: pauses and shows the picture before the one shown (kErrorNotSupported on a
    // stream, kErrorOrder before Play).
    bool PrevFrame(int32_t port);
    // Drops the data not yet decoded and restarts the decoder; kinds 1 to 4 are accepted. A file
    // goes on from its position.
    bool ResetBuffer(int32_t port, int32_t kind);
    // Made before the position of a stream-fed playback changes: the same, so that the next input
    // starts afresh.
    bool PrepareSeek(int32_t port);

    // --- Settings (stored per port until it is closed) ---------------------------------------------
    bool SetPlayMode(int32_t port, int32_t mode);  // 1 or 2
    int32_t GetPlayMode(int32_t port);
    bool SetParameter(int32_t port, int32_t kind, int32_t value);
    bool GetParameter(int32_t port, int32_t kind, int32_t *value);
    bool SetFluency(int32_t port, int32_t level);  // 1-7
    int32_t GetFluency(int32_t port);
    // Region 0 only. On with a rectangle: the engine draws that region of the picture (digital zoom);
    // off or a null rectangle: the whole picture.
    bool SetDisplayRegion(int32_t port, int32_t region, const DisplayRect *rect, bool on);
    bool GetDisplayRegion(int32_t port, int32_t region, DisplayRect *rect, bool *on);
    // Region 0 only; brightness, contrast, saturation, hue, 64 each by default. Stored, not applied.
    bool SetColour(int32_t port, int32_t region, int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue);
    bool GetColour(int32_t port, int32_t region, int32_t *brightness, int32_t *contrast, int32_t *saturation,
                   int32_t *hue);
    bool SetVolume(int32_t port, uint16_t volume);
    uint16_t GetVolume(int32_t port);
    // The sound output serves one port at a time: sound on for a port turns it off for the others.
    bool SoundOn(int32_t port);
    bool SoundOff(int32_t port);
    bool IsSoundOn(int32_t port);
    // Ends the sound output, whichever port has it.
    bool StopSound();

    // --- Pictures ---------------------------------------------------------------------------------
    // The last decoded picture's size; false before the first picture.
    bool GetPictureSize(int32_t port, int32_t *width, int32_t *height);
    // The last decoded picture as a 24-bit BMP file; format 0 only. False before the first picture.
    bool Snapshot(int32_t port, const char *path, int32_t format);
    // The time of the picture shown last, in seconds since 1970: the maker's I-frame time (local
    // time) plus the pictures since at the stream's frame rate; 0 when the stream carries no time.
    uint32_t GetCurrentFrameTime(int32_t port);

    // --- Recorder ---------------------------------------------------------------------------------
    // Records what is fed to the open port from its next key frame on; mode 0 only. The path chooses
    // the file (IsAviPath, avi_recorder.h): ".avi" an AVI file of the pictures and audio, written as
    // they arrive (refused on the talk port: kErrorNotSupported); any other path the bytes fed, from
    // the next private I-frame header or parameter set on (the talk port's audio at once). The file
    // must not exist (kErrorFile; it is never truncated); a port records one file at a time
    // (kErrorOrder). The recording goes on until StopRecord or CloseStream.
    bool StartRecord(int32_t port, const char *path, int32_t mode);
    // Ends the recording and finishes its file (an AVI file's index and header). kErrorFile when the
    // file could not be written completely, or when an AVI recording got no key frame (its empty
    // file is removed); kErrorOrder without a recording.
    bool StopRecord(int32_t port);
    // Whether the port records: None, Running, or Ended when a write of the file failed (the
    // recording writes nothing more; StopRecord still finishes the file). None for a port out of
    // range. A query: not in the call log.
    RecordState GetRecordState(int32_t port);

    // --- Files ---------------------------------------------------------------------------------------
    // Kept until the port is closed; called once per opened file when its last picture was shown, or
    // when it is set after that.
    bool SetFileEndCallback(int32_t port, FileEndCallback callback, void *user);
    // Opens and indexes the file on a port that is not open, in file mode (input is refused there:
    // kErrorOrder). kErrorFile when it cannot be read or holds no picture that can be decoded.
    bool OpenFile(int32_t port, const char *path);
    // Closes a port that plays a file (kErrorOrder on a stream); CloseStream closes either.
    bool CloseFile(int32_t port);
    // 0.0 to 1.0 (else kErrorBadArgument); also before Play. kErrorNotSupported on a stream.
    bool SetPlayPos(int32_t port, float fraction);
    float GetPlayPos(int32_t port);  // -1 without a file

    // --- Conversion --------------------------------------------------------------------------------
    // Converts a raw stream file (the maker's private framing, as the raw recorder and the device
    // download write it, or plain Annex-B) into a new AVI file; mode kConvertModeAvi only. The work
    // runs on a conversion thread of the player, and the call returns when it has ended; the progress
    // callback (may be null) runs on that thread: done counts the source bytes read (scaled down by
    // a power of two for a source of 2 GiB or more, so that total fits), starting with (0, total),
    // rising, and, only when the file is complete, (total, total) last. It is never called after the
    // call returned. Fails, writing nothing: a bad mode or null path (kErrorBadArgument), a missing,
    // empty or unreadable source or an existing destination (kErrorFile), a source without a key
    // frame (kErrorFile; no done == total then). Counted as a call of the talk port.
    bool ConvertToAvi(const char *source, const char *destination, int32_t mode, ConvertCallback progress, void *user);

    // --- Talk audio -------------------------------------------------------------------------------
    // Starts the microphone capture: blocks of blockSize bytes at the given sample rate and 8 or 16
    // bits per sample, one block per block duration, from the default audio input or the generated
    // tone (talk_capture.h). One capture at a time.
    bool StartCapture(CaptureCallback callback, int32_t bitsPerSample, int32_t sampleRate, int32_t blockSize,
                      void *user);
    bool StopCapture();
    bool IsCapturing();
    // True while a capture runs on the PC's default audio input rather than the generated tone.
    bool IsCapturingFromInput();

    // --- State and test controls --------------------------------------------------------------------
    uint32_t GetLastError(int32_t port);
    PortCounters GetCounters(int32_t port);
    std::vector<CallRecord> GetCallLog(int32_t port);
    void ClearCallLog(int32_t port);
    // The next call of the kind on the port fails with the error and changes nothing.
    void FailNext(int32_t port, Call call, uint32_t error = kErrorInjected);
    // Puts an information frame (kind 4 or 8, up to kMaxInfoFrameLength bytes) into the port's stream
    // after the data fed so far; it reaches the callback in stream order while the port plays.
    bool InjectInfoFrame(int32_t port, int32_t kind, const uint8_t *data, int32_t length);
    // The newest bytes the talk port received since it was opened: all of a talk's last 16 s at
    // least (128 KiB to 256 KiB once that much came). Other ports keep none (their audio frames are
    // counted in PortCounters).
    std::vector<uint8_t> GetReceivedAudio(int32_t port);
    // Closes every port, stops the capture and clears logs and pending failures.
    void ResetAll();

private:
    CPlayerEngine();
    ~CPlayerEngine();

    CPlayerPort *PortFor(int32_t port);

    std::array<std::unique_ptr<CPlayerPort>, kPortCount> m_ports;
    std::mutex m_soundMutex;  // makes "sound on here, off elsewhere" one step
    std::unique_ptr<CTalkCapture> m_capture;
};

}  // namespace tavro_player
