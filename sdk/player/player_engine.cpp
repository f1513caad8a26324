/*
 * Turns each call on a numbered port into work on that port's CPlayerPort object and keeps the
 * bookkeeping around it. Calls that change something go through Invoke, which lets an armed
 * failure stand in for the work and then stores the last error and the log entry; reads that can
 * fail go through Read, which stores the last error only. Plain queries ask the port directly and
 * return a fixed value for a port out of range. Capture, conversion and ending the sound belong to
 * no port and are booked on the talk port. The ports are shared by all callers, and a mutex guards
 * the steps that touch the sound of several ports at once.
 */
#include "player_engine.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "avi_recorder.h"
#include "player_port.h"
#include "sdk/format_text.h"
#include "talk_capture.h"

namespace tavro_player {
namespace {

// Indexed by the value of Call, so the order must be that of the enum. The assertion below
// compares only the number of entries: two swapped names would still compile and give wrong log
// names.
const char *const kCallNames[] = {
    "OpenStream",
    "SetStreamMode",
    "SetDecodeCallback",
    "SetDrawCallback",
    "SetInfoFrameCallback",
    "SetPrePlay",
    "Play",
    "InputData",
    "Stop",
    "CloseStream",
    "Pause",
    "Fast",
    "Slow",
    "NextFrame",
    "PrevFrame",
    "ResetBuffer",
    "PrepareSeek",
    "SetPlayMode",
    "SetParameter",
    "SetFluency",
    "SetDisplayRegion",
    "SetColour",
    "SetVolume",
    "SoundOn",
    "SoundOff",
    "StopSound",
    "Snapshot",
    "StartRecord",
    "StopRecord",
    "SetFileEndCallback",
    "OpenFile",
    "CloseFile",
    "SetPlayPos",
    "StartCapture",
    "StopCapture",
    "InjectInfoFrame",
    "ConvertToAvi",
};
static_assert(sizeof(kCallNames) / sizeof(kCallNames[0]) == static_cast<size_t>(Call::Count), "one name per call");

using tavro_sdk::Format;

// Keeps a null path out of a %s, where it would be undefined behaviour. The log text is built
// before the port sees the path, so this is needed even for calls that are then refused.
const char *PathText(const char *path) { return path != nullptr ? path : "(null)"; }

// Logs a callback as 1 (given) or 0 (null) instead of its address, so the text of a call is the
// same from run to run.
int Set(const void *callback) { return callback != nullptr ? 1 : 0; }

// Runs one call on a port: a pending injected failure replaces it, then the result becomes the port's
// last error and, for every call but stream input, an entry of its call log.
template <typename Body>
bool Invoke(CPlayerPort *port, Call call, std::string text, Body &&body) {
    // Without a port there is nowhere to keep an error or a log entry; the caller sees false, and
    // GetLastError answers kErrorBadPort for such a number by itself.
    if (port == nullptr) return false;
    uint32_t error = kErrorNone;
    // An armed failure is used instead of the body, so the port's state stays as it was. After
    // FailNext(3, Call::Play), the next Play on port 3 returns false with error 10
    // (kErrorInjected) and never reaches CPlayerPort::Play.
    if (!port->TakeFailure(call, &error)) error = body(*port);
    // Comes after the body, so a call that takes long, such as a conversion, is booked when it
    // ends and not when it starts. Injected failures pass here too and are booked like real ones.
    port->Finish(call, std::move(text), error, call != Call::InputData);
    return error == kErrorNone;
}

// A read that can fail: it sets the last error but is neither logged nor open to FailNext.
template <typename Body>
bool Read(CPlayerPort *port, Body &&body) {
    // As in Invoke, a port out of range gives false and leaves no error behind.
    if (port == nullptr) return false;
    const uint32_t error = body(*port);
    // Call::Count stands for "no call of the log" here: the last argument keeps the read out of
    // the log, so neither the kind nor the empty text is meant to be shown.
    port->Finish(Call::Count, std::string(), error, false);
    return error == kErrorNone;
}

}  // namespace

// The cast to an unsigned type makes a negative value very large, so the one comparison catches
// values below and above the range; Call::Count itself also gives "?".
const char *CallName(Call call) {
    const auto index = static_cast<size_t>(call);
    return index < static_cast<size_t>(Call::Count) ? kCallNames[index] : "?";
}

// The language makes the first use of a local static safe against other threads, so concurrent
// first callers get the same engine and the constructor runs once.
CPlayerEngine &CPlayerEngine::Instance() {
    // Never deleted: ports may still be called from other threads while the process ends.
    static CPlayerEngine *engine = new CPlayerEngine();
    return *engine;
}

CPlayerEngine::CPlayerEngine() {
    // Before any thread of ours touches Xlib.
    tavro_platform::InitXThreads();
    // All 500 ports are made up front and stay until the engine goes. PortFor can therefore hand
    // out plain pointers without a lock, and the loops over m_ports need no null check.
    for (int32_t i = 0; i < kPortCount; ++i) m_ports[static_cast<size_t>(i)] = std::make_unique<CPlayerPort>(i);
    m_capture = std::make_unique<CTalkCapture>();
}

// Defined here and not in the header because the unique_ptr members need the full CPlayerPort and
// CTalkCapture types to delete them, and the header only declares those names.
CPlayerEngine::~CPlayerEngine() = default;

// The one range check for port numbers: 0 and 499 give a port, -1 and 500 give null. The check
// comes before the cast, which would turn a negative number into a huge index.
CPlayerPort *CPlayerEngine::PortFor(int32_t port) {
    if (port < 0 || port >= kPortCount) return nullptr;
    return m_ports[static_cast<size_t>(port)].get();
}

// --- Streams ---------------------------------------------------------------------------------------

bool CPlayerEngine::OpenStream(int32_t port, const uint8_t *header, uint32_t headerLength, uint32_t bufferSize) {
    // The log shows the header's length, not its bytes.
    return Invoke(PortFor(port), Call::OpenStream, Format("OpenStream(%u, %u)", headerLength, bufferSize),
                  [&](CPlayerPort &p) { return p.OpenStream(header, headerLength, bufferSize); });
}

bool CPlayerEngine::SetStreamMode(int32_t port, StreamMode mode) {
    // A scoped enum does not convert to int by itself, so it needs the cast to match %d: real time
    // is logged as 0, file mode as 1.
    return Invoke(PortFor(port), Call::SetStreamMode, Format("SetStreamMode(%d)", static_cast<int>(mode)),
                  [&](CPlayerPort &p) { return p.SetStreamMode(mode); });
}

bool CPlayerEngine::SetDecodeCallback(int32_t port, DecodeCallback callback, void *user) {
    return Invoke(PortFor(port), Call::SetDecodeCallback,
                  Format("SetDecodeCallback(%d)", Set(reinterpret_cast<const void *>(callback))),
                  [&](CPlayerPort &p) { return p.SetDecodeCallback(callback, user); });
}

bool CPlayerEngine::SetDrawCallback(int32_t port, DrawCallback callback, void *user) {
    return Invoke(PortFor(port), Call::SetDrawCallback,
                  Format("SetDrawCallback(%d)", Set(reinterpret_cast<const void *>(callback))),
                  [&](CPlayerPort &p) { return p.SetDrawCallback(callback, user); });
}

bool CPlayerEngine::SetInfoFrameCallback(int32_t port, InfoFrameCallback callback, void *user) {
    return Invoke(PortFor(port), Call::SetInfoFrameCallback,
                  Format("SetInfoFrameCallback(%d)", Set(reinterpret_cast<const void *>(callback))),
                  [&](CPlayerPort &p) { return p.SetInfoFrameCallback(callback, user); });
}

bool CPlayerEngine::SetPrePlay(int32_t port, int32_t value) {
    return Invoke(PortFor(port), Call::SetPrePlay, Format("SetPrePlay(%d)", value),
                  [&](CPlayerPort &p) { return p.SetPrePlay(value); });
}

bool CPlayerEngine::Play(int32_t port, uintptr_t window) {
    return Invoke(PortFor(port), Call::Play, Format("Play(%lu)", static_cast<unsigned long>(window)),
                  [&](CPlayerPort &p) { return p.Play(window); });
}

bool CPlayerEngine::InputData(int32_t port, const uint8_t *data, uint32_t length) {
    // The text stays empty because Invoke does not log this call, which spares formatting a string
    // for every block. The last error is still set, and FailNext works on it as on the others.
    return Invoke(PortFor(port), Call::InputData, std::string(),
                  [&](CPlayerPort &p) { return p.InputData(data, length); });
}

bool CPlayerEngine::Stop(int32_t port) {
    return Invoke(PortFor(port), Call::Stop, "Stop()", [&](CPlayerPort &p) { return p.Stop(); });
}

bool CPlayerEngine::CloseStream(int32_t port) {
    return Invoke(PortFor(port), Call::CloseStream, "CloseStream()", [&](CPlayerPort &p) { return p.Close(); });
}

// --- Play control ------------------------------------------------------------------------------------

bool CPlayerEngine::Pause(int32_t port, bool pause) {
    return Invoke(PortFor(port), Call::Pause, Format("Pause(%d)", pause ? 1 : 0),
                  [&](CPlayerPort &p) { return p.Pause(pause); });
}

bool CPlayerEngine::Fast(int32_t port) {
    // Fast and Slow share ChangeSpeed and differ in the sign of the step: 1 doubles, -1 halves.
    // Four steps from normal speed reach the limit of 16 times or 1/16.
    return Invoke(PortFor(port), Call::Fast, "Fast()", [&](CPlayerPort &p) { return p.ChangeSpeed(1); });
}

bool CPlayerEngine::Slow(int32_t port) {
    return Invoke(PortFor(port), Call::Slow, "Slow()", [&](CPlayerPort &p) { return p.ChangeSpeed(-1); });
}

bool CPlayerEngine::NextFrame(int32_t port) {
    return Invoke(PortFor(port), Call::NextFrame, "NextFrame()", [&](CPlayerPort &p) { return p.NextFrame(); });
}

bool CPlayerEngine::PrevFrame(int32_t port) {
    return Invoke(PortFor(port), Call::PrevFrame, "PrevFrame()", [](CPlayerPort &p) { return p.PrevFrame(); });
}

bool CPlayerEngine::ResetBuffer(int32_t port, int32_t kind) {
    return Invoke(PortFor(port), Call::ResetBuffer, Format("ResetBuffer(%d)", kind),
                  [&](CPlayerPort &p) { return p.ResetBuffer(kind); });
}

bool CPlayerEngine::PrepareSeek(int32_t port) {
    return Invoke(PortFor(port), Call::PrepareSeek, "PrepareSeek()", [](CPlayerPort &p) { return p.PrepareSeek(); });
}

// --- Settings ------------------------------------------------------------------------------------

bool CPlayerEngine::SetPlayMode(int32_t port, int32_t mode) {
    return Invoke(PortFor(port), Call::SetPlayMode, Format("SetPlayMode(%d)", mode),
                  [&](CPlayerPort &p) { return p.SetPlayMode(mode); });
}

int32_t CPlayerEngine::GetPlayMode(int32_t port) {
    CPlayerPort *p = PortFor(port);
    // The modes that can be set are 1 and 2, so the 0 for a port out of range cannot be mistaken
    // for one of them. GetFluency does the same with its levels 1 to 7.
    return p != nullptr ? p->PlayMode() : 0;
}

bool CPlayerEngine::SetParameter(int32_t port, int32_t kind, int32_t value) {
    return Invoke(PortFor(port), Call::SetParameter, Format("SetParameter(%d, %d)", kind, value),
                  [&](CPlayerPort &p) { return p.SetParameter(kind, value); });
}

bool CPlayerEngine::GetParameter(int32_t port, int32_t kind, int32_t *value) {
    return Read(PortFor(port), [&](CPlayerPort &p) { return p.GetParameter(kind, value); });
}

bool CPlayerEngine::SetFluency(int32_t port, int32_t level) {
    return Invoke(PortFor(port), Call::SetFluency, Format("SetFluency(%d)", level),
                  [&](CPlayerPort &p) { return p.SetFluency(level); });
}

int32_t CPlayerEngine::GetFluency(int32_t port) {
    CPlayerPort *p = PortFor(port);
    return p != nullptr ? p->Fluency() : 0;
}

bool CPlayerEngine::SetDisplayRegion(int32_t port, int32_t region, const DisplayRect *rect, bool on) {
    // The text needs two forms because a null rectangle is a valid argument and must not be read.
    // A call with the upper left quarter is logged as "SetDisplayRegion(0, {0, 0, 4096, 4096},
    // 1)".
    const std::string text = rect != nullptr ? Format("SetDisplayRegion(%d, {%d, %d, %d, %d}, %d)", region, rect->left,
                                                      rect->top, rect->right, rect->bottom, on ? 1 : 0)
                                             : Format("SetDisplayRegion(%d, null, %d)", region, on ? 1 : 0);
    return Invoke(PortFor(port), Call::SetDisplayRegion, text,
                  [&](CPlayerPort &p) { return p.SetDisplayRegion(region, rect, on); });
}

bool CPlayerEngine::GetDisplayRegion(int32_t port, int32_t region, DisplayRect *rect, bool *on) {
    return Read(PortFor(port), [&](CPlayerPort &p) { return p.GetDisplayRegion(region, rect, on); });
}

bool CPlayerEngine::SetColour(int32_t port, int32_t region, int32_t brightness, int32_t contrast, int32_t saturation,
                              int32_t hue) {
    // The order brightness, contrast, saturation, hue is shared with GetColour, which unpacks its
    // array the same way; change both together.
    const int32_t values[4] = {brightness, contrast, saturation, hue};
    return Invoke(PortFor(port), Call::SetColour,
                  Format("SetColour(%d, %d, %d, %d, %d)", region, brightness, contrast, saturation, hue),
                  [&](CPlayerPort &p) { return p.SetColour(region, values); });
}

bool CPlayerEngine::GetColour(int32_t port, int32_t region, int32_t *brightness, int32_t *contrast, int32_t *saturation,
                              int32_t *hue) {
    return Read(PortFor(port), [&](CPlayerPort &p) {
        // Checked inside the body so that a null pointer also becomes the port's last error. All
        // four are required, even when the caller wants one value.
        if (brightness == nullptr || contrast == nullptr || saturation == nullptr || hue == nullptr) {
            return kErrorBadArgument;
        }
        // Filled first and copied out only on success, so a failed read leaves all four of the
        // caller's variables as they were.
        int32_t values[4];
        const Error error = p.GetColour(region, values);
        if (error != kErrorNone) return error;
        *brightness = values[0];
        *contrast = values[1];
        *saturation = values[2];
        *hue = values[3];
        return kErrorNone;
    });
}

bool CPlayerEngine::SetVolume(int32_t port, uint16_t volume) {
    return Invoke(PortFor(port), Call::SetVolume, Format("SetVolume(%u)", static_cast<unsigned>(volume)),
                  [&](CPlayerPort &p) { return p.SetVolume(volume); });
}

uint16_t CPlayerEngine::GetVolume(int32_t port) {
    CPlayerPort *p = PortFor(port);
    // A port out of range reads as volume 0, the same as a port whose volume is 0; GetLastError
    // tells the two apart.
    return p != nullptr ? p->Volume() : 0;
}

bool CPlayerEngine::SoundOn(int32_t port) {
    return Invoke(PortFor(port), Call::SoundOn, "SoundOn()", [this](CPlayerPort &p) {
        // Held over the whole loop and the switch below. Without it, two threads turning on
        // different ports could each silence the other's port before either turned its own on, and
        // both would end up sounding.
        std::lock_guard<std::mutex> lock(m_soundMutex);
        for (auto &other : m_ports) {
            // The others go off first, so two ports are not on at once during the change. The port
            // itself is left out, so its sound is not interrupted when it is already on.
            if (other.get() != &p) other->SetSound(false);
        }
        // The call's result is that of this port alone; what the other ports returned is not
        // looked at.
        return p.SetSound(true);
    });
}

bool CPlayerEngine::SoundOff(int32_t port) {
    return Invoke(PortFor(port), Call::SoundOff, "SoundOff()", [](CPlayerPort &p) { return p.SetSound(false); });
}

bool CPlayerEngine::IsSoundOn(int32_t port) {
    CPlayerPort *p = PortFor(port);
    return p != nullptr && p->SoundIsOn();
}

bool CPlayerEngine::StopSound() {
    // The talk port only lends its last error and log here, so the lambda ignores the port it is
    // given and goes over all ports. As 499 is in range, the call is never refused for a bad port.
    return Invoke(PortFor(kTalkPort), Call::StopSound, "StopSound()", [this](CPlayerPort &) {
        // The same mutex as in SoundOn, so this cannot run between its switching off and its
        // switching on.
        std::lock_guard<std::mutex> lock(m_soundMutex);
        for (auto &port : m_ports) port->SetSound(false);
        return kErrorNone;
    });
}

// --- Pictures --------------------------------------------------------------------------------------

bool CPlayerEngine::GetPictureSize(int32_t port, int32_t *width, int32_t *height) {
    return Read(PortFor(port), [&](CPlayerPort &p) { return p.PictureSize(width, height); });
}

bool CPlayerEngine::Snapshot(int32_t port, const char *path, int32_t format) {
    return Invoke(PortFor(port), Call::Snapshot, Format("Snapshot(%s, %d)", PathText(path), format),
                  [&](CPlayerPort &p) { return p.Snapshot(path, format); });
}

uint32_t CPlayerEngine::GetCurrentFrameTime(int32_t port) {
    CPlayerPort *p = PortFor(port);
    return p != nullptr ? p->CurrentFrameTime() : 0;
}

// --- Recorder --------------------------------------------------------------------------------------

bool CPlayerEngine::StartRecord(int32_t port, const char *path, int32_t mode) {
    return Invoke(PortFor(port), Call::StartRecord, Format("StartRecord(%s, %d)", PathText(path), mode),
                  [&](CPlayerPort &p) { return p.StartRecord(path, mode); });
}

bool CPlayerEngine::StopRecord(int32_t port) {
    return Invoke(PortFor(port), Call::StopRecord, "StopRecord()", [](CPlayerPort &p) { return p.StopRecord(); });
}

RecordState CPlayerEngine::GetRecordState(int32_t port) {
    CPlayerPort *p = PortFor(port);
    return p != nullptr ? p->GetRecordState() : RecordState::None;
}

// --- Files -----------------------------------------------------------------------------------------

bool CPlayerEngine::SetFileEndCallback(int32_t port, FileEndCallback callback, void *user) {
    return Invoke(PortFor(port), Call::SetFileEndCallback,
                  Format("SetFileEndCallback(%d)", Set(reinterpret_cast<const void *>(callback))),
                  [&](CPlayerPort &p) { return p.SetFileEndCallback(callback, user); });
}

bool CPlayerEngine::OpenFile(int32_t port, const char *path) {
    return Invoke(PortFor(port), Call::OpenFile, Format("OpenFile(%s)", PathText(path)),
                  [&](CPlayerPort &p) { return p.OpenFile(path); });
}

bool CPlayerEngine::CloseFile(int32_t port) {
    return Invoke(PortFor(port), Call::CloseFile, "CloseFile()", [](CPlayerPort &p) { return p.CloseFile(); });
}

bool CPlayerEngine::SetPlayPos(int32_t port, float fraction) {
    // The log rounds to four decimals, while the port gets the fraction unrounded: 0.33333 is
    // logged as 0.3333.
    return Invoke(PortFor(port), Call::SetPlayPos, Format("SetPlayPos(%.4f)", static_cast<double>(fraction)),
                  [&](CPlayerPort &p) { return p.SetPlayPos(fraction); });
}

float CPlayerEngine::GetPlayPos(int32_t port) {
    CPlayerPort *p = PortFor(port);
    // Every real position lies between 0 and 1, so -1 cannot be confused with the start of a file.
    return p != nullptr ? p->PlayPos() : -1.0f;
}

// --- Conversion ------------------------------------------------------------------------------------

bool CPlayerEngine::ConvertToAvi(const char *source, const char *destination, int32_t mode, ConvertCallback progress,
                                 void *user) {
    // No port takes part in the work. The talk port is used so that the result can be read with
    // GetLastError(kTalkPort) and a failure can be armed there with FailNext.
    return Invoke(PortFor(kTalkPort), Call::ConvertToAvi,
                  Format("ConvertToAvi(%s, %s, %d)", PathText(source), PathText(destination), mode),
                  [&](CPlayerPort &) { return ConvertFileToAvi(source, destination, mode, progress, user); });
}

// --- Talk audio ------------------------------------------------------------------------------------

bool CPlayerEngine::StartCapture(CaptureCallback callback, int32_t bitsPerSample, int32_t sampleRate, int32_t blockSize,
                                 void *user) {
    return Invoke(PortFor(kTalkPort), Call::StartCapture,
                  Format("StartCapture(%d, %d, %d)", bitsPerSample, sampleRate, blockSize), [&](CPlayerPort &) {
                      // The engine has one capture object for all callers, so a capture is not
                      // tied to a window's port; the captured blocks go to the callback and not
                      // into a port.
                      return m_capture->Start(callback, bitsPerSample, sampleRate, blockSize, user);
                  });
}

bool CPlayerEngine::StopCapture() {
    return Invoke(PortFor(kTalkPort), Call::StopCapture, "StopCapture()",
                  [this](CPlayerPort &) { return m_capture->Stop(); });
}

bool CPlayerEngine::IsCapturing() { return m_capture->IsRunning(); }

bool CPlayerEngine::IsCapturingFromInput() {
    // The source is asked for only while a capture runs, so the result is false when none does,
    // whatever source was used last.
    return m_capture->IsRunning() && m_capture->ActiveSource() == CTalkCapture::Source::DefaultInput;
}

// --- State and test controls -----------------------------------------------------------------------

uint32_t CPlayerEngine::GetLastError(int32_t port) {
    CPlayerPort *p = PortFor(port);
    // The error for a bad port is made up here, since Invoke and Read have no port to store it in.
    // Asking does not change the stored error.
    return p != nullptr ? p->LastError() : kErrorBadPort;
}

PortCounters CPlayerEngine::GetCounters(int32_t port) {
    CPlayerPort *p = PortFor(port);
    return p != nullptr ? p->Counters() : PortCounters{};
}

std::vector<CallRecord> CPlayerEngine::GetCallLog(int32_t port) {
    CPlayerPort *p = PortFor(port);
    return p != nullptr ? p->CallLog() : std::vector<CallRecord>{};
}

void CPlayerEngine::ClearCallLog(int32_t port) {
    CPlayerPort *p = PortFor(port);
    if (p != nullptr) p->ClearBookkeeping(true);
}

void CPlayerEngine::FailNext(int32_t port, Call call, uint32_t error) {
    CPlayerPort *p = PortFor(port);
    // An error of kErrorNone is replaced because Invoke would take it as success while skipping
    // the work: FailNext(3, Call::Play, 0) makes Play fail with 10. Call::Count is refused as it
    // names no call.
    if (p != nullptr && call != Call::Count) p->ArmFailure(call, error == kErrorNone ? kErrorInjected : error);
}

bool CPlayerEngine::InjectInfoFrame(int32_t port, int32_t kind, const uint8_t *data, int32_t length) {
    // The log gets the kind and the length but not the bytes, so two frames of equal length look
    // alike there.
    return Invoke(PortFor(port), Call::InjectInfoFrame, Format("InjectInfoFrame(%d, %d)", kind, length),
                  [&](CPlayerPort &p) { return p.InjectInfoFrame(kind, data, length); });
}

std::vector<uint8_t> CPlayerEngine::GetReceivedAudio(int32_t port) {
    CPlayerPort *p = PortFor(port);
    return p != nullptr ? p->ReceivedAudio() : std::vector<uint8_t>{};
}

void CPlayerEngine::ResetAll() {
    // Stopped directly on the capture object, as the ports below are closed directly, without
    // Invoke: an armed StopCapture or CloseStream failure cannot hold up the reset, and the reset
    // makes no log entries through it.
    m_capture->Stop();
    for (auto &port : m_ports) {
        port->Close();
        // Follows the close, so nothing that closing books on the port outlives the reset.
        port->ClearBookkeeping(true);
    }
}

}  // namespace tavro_player
