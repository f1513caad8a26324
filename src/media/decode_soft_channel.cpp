/*
 * Runs one decode port through whichever player library serves the channel's decoder type.
 * Operations that depend on the type look up its table with FaceOf and go through Serve, together
 * with the answer to give when the table has no such entry. Incoming blocks go to the player and
 * then to the channel's recorder, while atomic counters gather the bytes for the statistics. The
 * player answers on its own threads through the static callbacks at the end, which pass pictures
 * to the OpenGL thread, and draws and file ends to the host's procedures.
 */
#include "media/decode_soft_channel.h"

#include <QDebug>
#include <QString>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/heap_trim.h"
#include "common/host_call.h"
#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "dhplay/dhplay.h"
#include "media/opengl_thread.h"
#include "media/player_faces.h"
#include "pivane/pivane.h"
#include "playctrl/playctrl.h"

namespace {

using tavro::player_faces::FaceOf;
using tavro::player_faces::PlayerFace;
using tavro::player_faces::Serve;

// Size of the buffer that CaptureHikBmp allocates for each snapshot, 33.75 MiB; a longer picture
// is refused.
constexpr uint32_t kHikBmpBufferSize = 35389440;

constexpr int32_t kQueryFrameTime = 1;
constexpr int32_t kMaxPathLength = 255;

// The limit counts bytes without the terminating zero: a path of 255 bytes passes, one of 256 does
// not, and null is refused.
bool PathFits(const char *path) { return path != nullptr && std::strlen(path) <= kMaxPathLength; }

// A record slot's path is reported and indexed whole, also under the ".h265" name that an AVI path
// takes when the stream turns out to be H.265 (one byte longer): a path that could not stay whole
// is refused, with an error-log line.
bool SlotPathFits(const char *path) {
    if (path == nullptr) return false;
    // An AVI path of 255 bytes counts as 256 and is refused, so 254 is the longest that passes;
    // any other path may use all 255. The log line below subtracts the same byte, so it names the
    // limit that applied.
    const size_t grows = CChannelRecorder::IsAviPath(path) ? 1 : 0;
    if (std::strlen(path) + grows <= kMaxPathLength) return true;
    CWriteLogThread::Log(QStringLiteral("Recording not started: the path %1 is longer than %2 bytes")
                             .arg(QString::fromLocal8Bit(path))
                             .arg(kMaxPathLength - static_cast<int32_t>(grows)));
    return false;
}

// The maker's player types, whose streams are parsed into the record slots' AVI files.
bool IsMakerPlayerType(int32_t type) { return type == 0 || type == 1 || type == 8 || type == 9 || type == 10; }

// Saturates instead of wrapping, so a huge rate shows as 2147483647 and not as a negative number.
int32_t Clamp32(uint64_t value) { return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value); }

}  // namespace

// ================================================================================================
// CDecodeSoftChannel
// ================================================================================================

CDecodeSoftChannel::CDecodeSoftChannel(int32_t port, QObject *parent) : CDecodeChannel(parent) { SetPort(port); }

// The decoder is closed before the recorder and the OpenGL thread are released, because
// DecodeCallBack and InfoFrameCallBack reach for that thread as long as the player still calls
// them.
CDecodeSoftChannel::~CDecodeSoftChannel() {
    // A channel released after a failed connect may still hold its decoder: close it, so that the
    // port is free and no player callback is left with this channel as its user.
    if (IsOpened()) {
        // A file and a stream are closed through different entries of the player's table; the flag
        // remembers which of the two was opened.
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
    // Mode 1 selects low delay and any other value smooth play. The call goes straight to this one
    // player, whatever the decoder type is.
    return PIVANE_SetPlayMode(GetPort(), mode == 1 ? PIVANE_PLAY_LOW_DELAY : PIVANE_PLAY_SMOOTH);
}

bool CDecodeSoftChannel::open(int32_t type, bool realTime) {
    m_decoderType.store(type);
    if (IsOpened()) return true;
    const bool ok = Serve(FaceOf(type).openStream, false, *this, realTime);
    if (ok) {
        // Stored before m_opened is released, so that a thread which sees the channel open through
        // an acquiring load also sees that it holds a stream and not a file.
        m_fileOpened.store(false);
        m_opened.store(true, std::memory_order_release);
    }
    return ok;
}

// A channel that is not open counts as closed and answers true. The flag is cleared even when the
// player refuses, so only the first call reports the refusal; a second one returns true without
// asking the player.
bool CDecodeSoftChannel::close() {
    if (!IsOpened()) return true;
    const bool ok = Serve(FaceOf(GetDecoderType()).closeStream, false, *this);
    m_opened.store(false, std::memory_order_release);
    // The player's decoding thread, and the stream that fed it, have ended.
    tavro::NoteThreadsEnded();
    return ok;
}

bool CDecodeSoftChannel::OpenFile(int32_t type, const char *path) {
    m_decoderType.store(type);
    // A null or overlong path fails before the player is asked and leaves both open flags as they
    // were, although the new type has already been stored.
    if (!PathFits(path)) return false;
    const bool ok = Serve(FaceOf(type).openFile, false, *this, path);
    // Both flags take the player's answer, with m_opened last for the same reason as in open().
    m_fileOpened.store(ok);
    m_opened.store(ok, std::memory_order_release);
    return ok;
}

// Unlike close(), this does not test IsOpened first: each call reaches the player's table, and
// both flags are cleared whatever it answers.
bool CDecodeSoftChannel::CloseFile() {
    const bool ok = Serve(FaceOf(GetDecoderType()).closeFile, false, *this);
    m_fileOpened.store(false);
    m_opened.store(false, std::memory_order_release);
    tavro::NoteThreadsEnded();
    return ok;
}

bool CDecodeSoftChannel::StartPreview() { return Serve(FaceOf(GetDecoderType()).startPreview, false, *this); }

bool CDecodeSoftChannel::StopPreview() { return Serve(FaceOf(GetDecoderType()).stopPreview, false, *this); }

bool CDecodeSoftChannel::InputData(const uint8_t *data, uint32_t length, int32_t, uint32_t valueA, uint32_t valueB,
                                   bool alternate) {
    // The block is counted before the player sees it, so the bit rate measures what arrived,
    // including blocks the player rejects. Relaxed order is enough because no other data is
    // published through these counters.
    m_lastBlockLength.store(length, std::memory_order_relaxed);
    m_periodBytes.fetch_add(length, std::memory_order_relaxed);
    // Read once, so that the player and the recorder treat this block as the same type even if
    // SetDecoderType runs in between.
    const int32_t type = GetDecoderType();
    const bool played = Serve(FaceOf(type).input, false, *this, data, length, valueA, valueB, alternate);
    // Local recording takes the block whatever the player made of it.
    m_recorder.Input(data, length, IsMakerPlayerType(type));
    // Only the player's answer is returned; a false here does not mean that the block is missing
    // from a recording.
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
    // The buffer is far too large for a thread's stack. With nothrow, a failed allocation becomes
    // a plain false instead of an exception.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kHikBmpBufferSize]());
    if (buffer == nullptr) return false;
    uint32_t length = 0;
    bool ok = PlayM4_GetBMP(port, buffer.get(), kHikBmpBufferSize, &length) != 0;
    if (ok && length != 0) {
        // A picture the buffer could not hold, or a file written short, is no snapshot.
        if (length > kHikBmpBufferSize) return false;
        // The file is opened only once a picture is in the buffer, so a failed grab neither
        // creates an empty file nor truncates an existing one.
        FILE *file = std::fopen(path, "wb");
        if (file == nullptr) return false;
        const size_t written = std::fwrite(buffer.get(), 1, length, file);
        // Buffered bytes may reach the disk only in fclose, so a full disk can show up here even
        // though fwrite reported the whole length.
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
    // One null pointer refuses the whole query before the player is asked; there is no partial
    // answer.
    if (brightness == nullptr || contrast == nullptr || saturation == nullptr || hue == nullptr) return false;
    return Serve(FaceOf(GetDecoderType()).getColour, false, *this, brightness, contrast, saturation, hue);
}

bool CDecodeSoftChannel::SetVolume(uint16_t volume) {
    return Serve(FaceOf(GetDecoderType()).setVolume, false, *this, volume);
}

uint16_t CDecodeSoftChannel::GetVolume() {
    // The fallback is 0, so a caller cannot tell a type without a volume query from a volume of 0.
    return Serve(FaceOf(GetDecoderType()).getVolume, static_cast<uint16_t>(0), *this);
}

bool CDecodeSoftChannel::GetVideoSize(int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr) return false;
    return Serve(FaceOf(GetDecoderType()).pictureSize, false, *this, width, height);
}

// The window handle and the two unnamed numbers are ignored; only the two corner points and the
// switch reach the player.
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

// A type without a position query answers 0.0, the same value as a file standing at its start.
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
    // The table entry is tested here and not left to Serve, because a type that cannot report the
    // end of a file must be refused before the stored procedure is replaced.
    const PlayerFace &face = FaceOf(GetDecoderType());
    if (face.setFileEnd == nullptr) return false;
    {
        // The pair is stored before the registration, so the first end reported already finds the
        // new procedure. The lock must be released before setFileEnd: that call waits for a
        // running FileEndCallBack, which takes the same mutex, and holding it here would deadlock.
        tavro::MutexLock lock(&m_callbackMutex);
        m_fileEnd.proc = proc;
        m_fileEnd.user = user;
    }
    // The registration returns only when no call of the procedure it replaces is still running.
    return face.setFileEnd(*this, proc != nullptr);
}

// --- Recording through the player ---------------------------------------------------------------------

// The unfed maker's type records into a plain file of the channel's own; the other types use the
// player's recorder.
bool CDecodeSoftChannel::StartManualRecord(const char *path, int32_t mode) {
    // Needs an open decoder, unlike the slot recordings below. The path keeps its name here, so
    // the plain limit of 255 bytes applies.
    if (!IsOpened() || !PathFits(path)) return false;
    if (GetDecoderType() == kDecoderMakerUnfed) return m_recorder.OpenManualFile(path);
    return Serve(FaceOf(GetDecoderType()).startRecord, false, *this, path, mode);
}

bool CDecodeSoftChannel::StopManualRecord() {
    // The type decides which recorder is stopped, so it must still be the one that
    // StartManualRecord saw; otherwise the stop goes to the recorder that was not started.
    if (GetDecoderType() == kDecoderMakerUnfed) return m_recorder.CloseManualFile();
    return Serve(FaceOf(GetDecoderType()).stopRecord, false, *this);
}

bool CDecodeSoftChannel::ManualRecordEnded() {
    if (GetDecoderType() == kDecoderMakerUnfed) return m_recorder.ManualFileEnded();
    return Serve(FaceOf(GetDecoderType()).recordEnded, false, *this);
}

// --- Local recording by the channel -------------------------------------------------------------------

bool CDecodeSoftChannel::StartPlanRecord(const char *path) {
    // No open decoder is required: InputData feeds the recorder whether or not the player accepts
    // a block. The motion and alarm methods below work the same way and differ only in the slot
    // they name.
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
    // Only the stored type changes; nothing is closed or reopened. Later calls, close() and
    // CloseFile() among them, pick their player by it, so it has to match the player that holds
    // the open stream or file.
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

// The channel registers its own static procedures with itself as user, in this one player whatever
// the decoder type. The caller's procedure and user matter only for DCK_Draw; the other two kinds
// ignore them, and an unknown kind returns 0.
int32_t CDecodeSoftChannel::SetCallBack(int32_t kind, void *proc, void *user) {
    const int32_t port = GetPort();
    switch (kind) {
        case DCK_DecodedPicture: return PIVANE_SetDecodeCallBack(port, &CDecodeSoftChannel::DecodeCallBack, this);
        case DCK_Draw:
            // Stored before the registration, so that the first draw already finds the host's
            // callback. A null callback leaves DrawCallBack registered, which then returns without
            // doing anything for the host.
            SetHostDraw(reinterpret_cast<DrawFrameCallback>(proc), user);
            return PIVANE_SetDrawCallBack(port, &CDecodeSoftChannel::DrawCallBack, this);
        case DCK_InfoFrame: return PIVANE_SetInfoFrameCallBack_V2(port, &CDecodeSoftChannel::InfoFrameCallBack, this);
        default: return 0;
    }
}

void CDecodeSoftChannel::SetHostDraw(DrawFrameCallback callback, void *user) {
    // Both fields change under one lock, so DrawCallBack cannot copy a new callback with the old
    // user.
    tavro::MutexLock lock(&m_callbackMutex);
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
    // The zero draw count makes the next GetStatistics start a new period. Both rates then read 0
    // until that period has lasted a full second.
    m_periodDraws.store(0);
    m_lastKbps.store(0);
    m_lastBlockLength.store(0);
    m_periodFrames.store(0);
    m_lastFps.store(0);
    return 1;
}

// Not a plain getter: each call counts as one draw and may start or close a period. DrawCallBack
// calls it once per draw that it hands to the host. Between two closings the caller gets the rates
// of the last complete period.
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
    // The rates are renewed only after a full second, which also keeps the divisor below from
    // being zero.
    if (elapsed >= 1000) {
        const uint64_t bytes = m_periodBytes.exchange(0);
        const uint64_t frames = m_periodFrames.exchange(0);
        const uint64_t ms = static_cast<uint64_t>(elapsed);
        // Kilobits are units of 1024 bits, and the division scales to the true length of the
        // period. For example, 262144 bytes in 1250 ms give 2097152 bits, 2048 after the shift,
        // and 2048 * 1000 / 1250 = 1638. Likewise 25 frames in 1250 ms give 20 per second.
        m_lastKbps.store(Clamp32(((bytes * 8) >> 10) * 1000 / ms));
        m_lastFps.store(Clamp32(frames * 1000 / ms));
        // The next call finds no draws and opens a new period at its own time. With a draw every
        // 40 ms, a period begun at 0 closes at 1000 and the next begins at 1040; what arrives in
        // between is dropped.
        m_periodDraws.store(0);
    }
    // Either pointer may be null when the caller wants only the other rate.
    if (fps != nullptr) *fps = m_lastFps.load();
    if (kbps != nullptr) *kbps = m_lastKbps.load();
}

// --- Player callbacks ----------------------------------------------------------------------------------
// Each runs what follows on the player's thread as on a library thread (LibraryThreadMark): the host
// callbacks it reaches cannot stop the library from inside.

void CDecodeSoftChannel::DecodeCallBack(int32_t port, const char *buffer, int32_t size, int32_t width, int32_t height,
                                        int32_t frameKind, int32_t timeStamp, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CDecodeSoftChannel *>(user);
    if (self == nullptr || frameKind != PIVANE_FRAME_VIDEO) return;
    // Counted before the OpenGL tests below, so the frame rate is measured even when no picture is
    // passed on for drawing.
    self->m_periodFrames.fetch_add(1, std::memory_order_relaxed);
    CDataCenter *data = CDataCenter::Existing();
    if (data == nullptr || data->GetOpenGlSupport() <= 0 || port >= kFisheyePortLimit) return;
    // The local shared pointer keeps the thread object alive until SetYuvFrame returns, even if
    // the channel drops its own reference meanwhile.
    const std::shared_ptr<COpenGLThread> thread = self->UseOpenGLThread();
    if (thread) thread->SetYuvFrame(port, buffer, size, width, height, frameKind, timeStamp);
}

void CDecodeSoftChannel::InfoFrameCallBack(int32_t port, int32_t reserved, int32_t kind, const char *data,
                                           int32_t length, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CDecodeSoftChannel *>(user);
    if (self == nullptr) return;
    CDataCenter *centre = CDataCenter::Existing();
    // The same OpenGL condition as in DecodeCallBack, but with no port limit and no filter on the
    // kind: those values go on to the thread unchanged.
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
        // The pair is copied under the lock and called without it, so a host that sets a new
        // callback from inside its own does not block on a mutex its thread already holds. In
        // return, a draw in progress may still use the old pair after SetHostDraw has returned.
        tavro::MutexLock lock(&self->m_callbackMutex);
        host = self->m_hostDraw;
    }
    // Without a host callback the statistics are not advanced either, since the draw is counted
    // only below.
    if (host.callback == nullptr) return;
    int32_t fps = 0;
    int32_t kbps = 0;
    self->GetStatistics(&fps, &kbps);
    static tavro::HostCallSite site("draw callback");
    // The width and height handed over are fixed constants, not the size of the decoded picture.
    tavro::CallHost(site,
                    [&] { host.callback(port, dc, self->GetHwnd(), kDrawWidth, kDrawHeight, fps, kbps, host.user); });
}

void CDecodeSoftChannel::FileEndCallBack(int32_t port, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CDecodeSoftChannel *>(user);
    if (self == nullptr) return;
    FileEndSlot end;
    {
        // Copied under the lock and called after its release, as in DrawCallBack. Here the
        // replaced procedure is no longer running once SetFileEndCallBack returns, because the
        // registration waits for it.
        tavro::MutexLock lock(&self->m_callbackMutex);
        end = self->m_fileEnd;
    }
    if (end.proc != nullptr) end.proc(port, end.user);
}
