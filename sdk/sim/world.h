// The process-wide simulated world: the devices that the SDK stand-ins answer from, their links,
// alarms and scripted timelines, and the controls and records that tests use.
//
// The world is made on first use from the JSON file named by the environment variable
// TAVRO_SIM_WORLD, or from the built-in default world (README.md lists it). Devices exist only as
// objects in this process, at loopback addresses (127.0.0.0/8); nothing here opens a socket.
//
// Threads: the controls may be called from any thread. The world's own timeline thread runs the
// scripted events. Observers (the SDK stand-ins) are told about link changes and alarms on the
// thread that caused them and move the news to their own callback threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/cloud_account.h"
#include "sim/device.h"
#include "sim/sdk_call.h"

namespace tavro_sim {

// What an SDK stand-in hears from the world. Handlers must only queue work and return: they run
// with the world's notification lock held and must not call back into the world's controls.
class WorldObserver {
public:
    virtual ~WorldObserver() = default;
    virtual void OnLinkDown(const std::string &deviceId) = 0;
    virtual void OnLinkUp(const std::string &deviceId) = 0;
    virtual void OnAlarm(const std::string &deviceId, const AlarmEvent &alarm) = 0;
    virtual void OnDeviceMessage(const std::string &deviceId, int type, const std::vector<uint8_t> &data) = 0;
    // The device left the world (removed, or the world was reset): its links are gone for good.
    virtual void OnDeviceRemoved(const std::string &deviceId) = 0;
    // Waits until the observer has delivered every callback it has queued; false on time-out.
    virtual bool Drain(int timeoutMs) = 0;
};

class World {
public:
    // The largest audio frame a maker's header can announce (its length field has 16 bits), and the
    // largest block a stream may be cut into.
    static constexpr int kMaxAudioFrameSamples = 65535;
    static constexpr size_t kMaxStreamBlockSize = size_t{64} << 20;

    // The world, made and loaded on first use.
    static World &Instance();

    World();
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // ---- Loading -------------------------------------------------------------------------------
    // Replace every device by those of a world file or text ({"devices": [...], "lan": [...]}).
    // On failure the world is left as it was and `error` says why.
    bool LoadFile(const std::string &path, std::string *error = nullptr);
    bool LoadJson(const std::string &text, std::string *error = nullptr);
    // Back to the start: the world file of TAVRO_SIM_WORLD (or the default world), controls,
    // records and counters cleared, the timeline clock restarted.
    void Reset();
    static const char *DefaultWorldJson();
    // Seconds since the world (re)started; the timelines count from here.
    double Elapsed() const;

    // ---- Devices -------------------------------------------------------------------------------
    bool AddDevice(const DeviceProfile &profile, std::string *error = nullptr);
    // Parses one device object of the world file (defaults filled in); false with `error` if bad.
    static bool ParseDevice(const Json::Value &json, DeviceProfile *out, std::string *error);
    bool RemoveDevice(const std::string &id);
    std::vector<std::string> DeviceIds() const;
    std::optional<DeviceProfile> Device(const std::string &id) const;
    // Runs `edit` on the live device under the world's lock; false when there is no such device.
    // `edit` must not call the world.
    bool EditDevice(const std::string &id, const std::function<void(DeviceProfile &)> &edit);
    // Lookups by how the SDKs reach a device; empty when none matches.
    std::string FindByAddress(const std::string &address, int port) const;
    std::string FindBySerial(const std::string &serial) const;
    std::string FindByCloudId(const std::string &cloudId) const;
    std::string FindByMac(const std::string &mac) const;
    std::vector<LanAnswer> LanAnswers() const;

    // ---- Cloud accounts ---------------------------------------------------------------------------
    // The accounts of the maker's cloud service and the devices each lists (world file key
    // "cloudAccounts"); the cloud-account client stand-in reads and changes them.
    std::vector<CloudAccount> CloudAccounts() const;
    std::optional<CloudAccount> FindCloudAccount(const std::string &name) const;
    // Adds the account, or replaces the one of that name; false with `error` when a text is too long.
    bool AddCloudAccount(const CloudAccount &account, std::string *error = nullptr);
    bool RemoveCloudAccount(const std::string &name);
    // Runs `edit` on the account under the world's lock; false when there is no such account.
    // `edit` must not call the world.
    bool EditCloudAccount(const std::string &name, const std::function<void(CloudAccount &)> &edit);
    // Reads the "cloudAccounts" array of a world file; devices named by id come from `devices`.
    static bool ParseCloudAccounts(const Json::Value &root, const std::vector<DeviceProfile> &devices,
                                   std::vector<CloudAccount> *out, std::string *error);

    // ---- Links and alarms ------------------------------------------------------------------------
    void DropLink(const std::string &id);     // the link is lost: disconnect callbacks
    void RestoreLink(const std::string &id);  // the link is back: reconnect callbacks
    bool LinkUp(const std::string &id) const;
    // A reboot: the links drop now and come back after the device's rebootMs.
    void Reboot(const std::string &id);
    // An alarm of the device, delivered to the logins that listen for alarms, on an SDK thread.
    void RaiseAlarm(const std::string &id, int channel, int code, std::vector<int32_t> values = {}, int state = 1);
    // A device message other than an alarm (the maker's devices send type 2).
    void RaiseMessage(const std::string &id, int type, std::vector<uint8_t> data = {});
    // Waits until every observer has delivered what it queued; false on time-out.
    bool WaitCallbacksDrained(int timeoutMs = 5000);

    // ---- Failures and delays ------------------------------------------------------------------------
    // The next call of `call` (sim/sdk_call.h, e.g. SdkCall::CorvexLogin) fails with `code`; with a
    // device id only a call addressed to that device does.
    void FailNext(SdkCall call, int code, const std::string &deviceId = "");
    // The next call of `call` does nothing and answers `result`, leaving `lastError` as the SDK's
    // last error (e.g. a log query that answers 0 with last error 0); device as for FailNext.
    void AnswerNext(SdkCall call, int result, int lastError, const std::string &deviceId = "");
    // The next call addressed to the device waits `ms` before it is answered.
    void DelayNext(const std::string &deviceId, int ms);
    // True while the device's armed delay waits for its call (no call has taken it yet).
    bool DelayArmed(const std::string &deviceId) const;
    // Calls addressed to the device that sit in their armed delay now (the device has not answered
    // them yet).
    int DelayedCalls(const std::string &deviceId) const;
    // The device answers now: its calls that sit in their armed delay go on at once.
    void EndDelays(const std::string &deviceId);
    // Calls of the SDK `sdk` ("corvex", "ondrel", "hcnet", "dhnet") that wait now (WaitInSdk and
    // WaitArmedDelay): for a device that does not answer, for an answer, for an armed delay.
    int WaitingCalls(const std::string &sdk) const;
    // Waits of the SDK's calls that its clean-up ended before their time was up, so far.
    int WaitsEndedByCleanup(const std::string &sdk) const;
    // Logins to the device fail with `code`: the next `count` ones, or all until AcceptLogins.
    void RefuseLogins(const std::string &id, int code, int count = -1);
    void AcceptLogins(const std::string &id);
    // How the device takes a login's user name and password; each stand-in turns the outcome into
    // its own code. Wrong passwords in a row count towards the device's lockAfter and lock the
    // account there, a good one clears the count; the main account keeps its lock state among the
    // others, with the device's password. An unknown device accepts (the caller has checked it).
    enum class AccountCheck { Accepted, NoUser, Blacklisted, Locked, WrongPassword };
    AccountCheck CheckAccount(const std::string &deviceId, const std::string &user, const std::string &password);
    // Time-outs and search times of the SDKs are divided by this factor (tests use e.g. 20); the
    // world file's "waitScale" sets it too. Every wait is divided, the shortest becoming 1 ms.
    // The library's own waits follow a separate scale, tavro::Clock's (src/common/clock.h), which
    // divides only waits of a second or more: the stand-ins do not link the library, and tests
    // set the two to different values, so they stay two (clock.h says more).
    void SetWaitScale(int factor);
    int64_t ScaledWaitMs(int64_t ms) const;
    // How LAN searches answer (world file key "lanSearch"); a load or reset restores the file's.
    void SetLanSearch(const LanSearchOptions &options);
    LanSearchOptions LanSearch() const;

    // ---- Login handles -------------------------------------------------------------------------------
    // Each stand-in counts its login handles on its own, so logins of two SDKs often hold equal
    // numbers; this control makes the numbers known, for tests of code that must tell such logins
    // apart. The next login of the stand-in named `sdk` ("corvex", "ondrel", "hcnet", "dhnet") gets
    // `handle` when no login of that SDK holds it, else the next free one above it; the stand-in
    // then goes on counting as it does (the Dahua one never gives 1, the Hikvision one goes back to
    // its lowest free handle, from 0). Used up by that login; Reset clears it. False, nothing armed,
    // for another name or a handle below 0.
    bool SetNextLoginHandle(const std::string &sdk, int32_t handle);
    // For the stand-ins: the handle armed for the SDK's next login, taken; nothing when none is.
    std::optional<int32_t> TakeNextLoginHandle(const std::string &sdk);

    // ---- Live-stream controls ------------------------------------------------------------------------
    // What the maker's live streams of a device do to their frames. Frame numbers count the video
    // frames that one stream has sent to its data callback, from 0 (frames made while no callback
    // is set are neither sent nor counted). A control applies to every live stream of the device,
    // those running (from their next frame on) and those started later, each counting its own
    // frames; it stays armed until Reset, ClearStreamControls or a new value of the same control.
    // Each is refused (false, nothing changed) for an unknown device or a value out of range.
    //
    // From frame N on the stream is the other codec (H.264 <-> H.265: the clip of that codec, same
    // size and rate), starting with a key frame of it; the stream does not switch back.
    bool SwitchCodecAt(const std::string &deviceId, int64_t frameNo);
    // Only the first half of frame N's bytes (private header included) is sent, so that a reader of
    // the stream meets garbage after it, resyncs and reports the next whole frame as lost.
    bool LoseFrameAt(const std::string &deviceId, int64_t frameNo);
    // The first key frame at or after frame N carries frame rate 0 in its header (one frame).
    bool ZeroRateKeyFrameAt(const std::string &deviceId, int64_t frameNo);
    // The first audio frame sent at or after frame N carries `samples` (1 to 65535) A-law samples
    // instead of the regular 320; the audio after it is regular again. Devices without audio
    // send none.
    bool OversizedAudioAt(const std::string &deviceId, int64_t frameNo, int samples);
    // The stream's bytes go to the data callback in blocks of exactly `bytes` (1 to 64 MiB): frames
    // are split across blocks and several share one, as a device's network layer cuts them. A
    // block goes out as soon as it is full; what is left when the stream stops is not sent. 0 goes
    // back to one frame per callback (after the bytes held so far, sent as one shorter block).
    bool SetStreamBlockSize(const std::string &deviceId, size_t bytes);
    void ClearStreamControls(const std::string &deviceId);
    StreamControls StreamControlsOf(const std::string &deviceId) const;

    // ---- Record controls ------------------------------------------------------------------------------
    // What the device's playbacks, downloads and record searches do, for tests. Each applies to what
    // starts after it is set (a hold also to searches already sitting in it) and stays until Reset,
    // ClearRecordControls or a new value; each is refused (false, nothing changed) for an unknown
    // device or a value out of range.
    //
    // A playback or download goes silent (no data, no position, no end) from the first frame at
    // which its position has reached `perMille` of its total, after one last position report;
    // -1 lifts the control.
    bool StallTransfersAt(const std::string &deviceId, int perMille);
    // Positions and totals of playbacks and downloads are reported `factor` (1 to 1000000) times
    // larger than the bytes sent, so that a short recording reports the positions of a long one.
    bool ScaleTransferPositions(const std::string &deviceId, int factor);
    // While held, the device's record searches sit in their wait: they answer when the hold is
    // lifted, and fail as a silent device does when their wait runs out first.
    bool HoldSearches(const std::string &deviceId, bool hold);
    void ClearRecordControls(const std::string &deviceId);
    RecordControls RecordControlsOf(const std::string &deviceId) const;
    // Record searches of the device sitting in a hold now.
    int HeldSearches(const std::string &deviceId) const;
    // Playback and download handles of the device that the stand-ins hold open now (a world load
    // or reset does not close them: they close with their stop, logout or the SDK's clean-up).
    int OpenTransfers(const std::string &deviceId) const;
    // Live streams of the device that the stand-ins run now: each counts from its start until its
    // stop, the logout that ends it or the SDK's clean-up (a world load or reset does not end them).
    int OpenLiveStreams(const std::string &deviceId) const;

    // ---- JSON answer controls -------------------------------------------------------------------
    // How the maker's JSON answers of a device (CORVEX_GetDevConfig_JsonV2 and
    // CORVEX_GetChannelAbility_Json) come back, for tests of their readers. Each is refused (false,
    // nothing changed) for an unknown device; a load or Reset clears them.
    //
    // The next JSON answer of the device is faulty (the fault is used up by that answer; None
    // disarms it). The call still answers 1:
    //   Malformed     a zero-terminated text that is not JSON;
    //   Oversized     the answer, lengthened past the buffer, fills the whole buffer and is cut at
    //                 its end: no zero byte, the bytes returned are the buffer's size;
    //   Unterminated  the answer's text without its closing brace, the rest of the buffer filled
    //                 with spaces: no zero byte anywhere, the bytes returned the buffer's size.
    enum class JsonAnswerFault { None, Malformed, Oversized, Unterminated };
    bool SetNextJsonAnswer(const std::string &deviceId, JsonAnswerFault fault);
    // The "Ret" member of every JSON answer of the device from now on (100 until set).
    bool SetJsonRet(const std::string &deviceId, int ret);
    // For the stand-in: the armed fault of the device's next answer (used up) and the "Ret" to
    // answer with.
    JsonAnswerFault TakeJsonAnswerFault(const std::string &deviceId);
    int JsonRet(const std::string &deviceId) const;

    // ---- PTZ -------------------------------------------------------------------------------------------
    // What the maker's PTZ calls did to a channel of the device (device.h, PtzState): its position,
    // presets and tours; a channel no call reached reads as the defaults. Nothing for an unknown
    // device.
    std::optional<PtzChannel> PtzOf(const std::string &deviceId, int channel) const {
        const std::optional<DeviceProfile> d = Device(deviceId);
        if (!d) return std::nullopt;
        auto it = d->ptz.channels.find(channel);
        return it == d->ptz.channels.end() ? PtzChannel{} : it->second;
    }
    // Every PTZ call of the device fails with the SDK code `code` until it is set to 0 (or the world
    // is reset); false for an unknown device.
    bool FailPtz(const std::string &deviceId, int code) {
        return EditDevice(deviceId, [code](DeviceProfile &d) { d.ptz.failCode = code; });
    }

    // ---- Block log -------------------------------------------------------------------------------------
    // The exact blocks the device's live streams hand to their data callbacks, in the order they
    // were handed, for a test that compares a recorded file with what was delivered. StartBlockLog
    // logs every block whose delivery begins after it returned (a log already running goes on);
    // TakeBlockLog returns what was logged and empties the log, which goes on logging;
    // ClearBlockLog stops it and forgets what it held. False for an unknown device.
    bool StartBlockLog(const std::string &deviceId);
    std::vector<StreamBlock> TakeBlockLog(const std::string &deviceId);
    void ClearBlockLog(const std::string &deviceId);

    // ---- Upgrade ---------------------------------------------------------------------------------------
    // The device's next firmware upgrade (either start form of the maker's SDK) reports these
    // (state, total, sent) reports one after the other, each after its pause, instead of sending
    // the file: it still needs a readable file to start, installs nothing and does not reboot the
    // device. After the last report the upgrade sends nothing more and keeps that report's state
    // until it is closed; an empty sequence reports nothing. The script is used by one upgrade;
    // a new one replaces it, and Reset or a load clears it. False for an unknown device.
    bool ScriptUpgrade(const std::string &deviceId, std::vector<UpgradeReport> reports);
    // For the stand-ins: the script of the device's next upgrade, taken (false when none is armed).
    bool TakeUpgradeScript(const std::string &deviceId, std::vector<UpgradeReport> *out);

    // ---- Talk ------------------------------------------------------------------------------------
    // What the maker's talks with a device carry, for tests (sdk/sim/talk.cpp). Every frame that
    // CORVEX_SendTalkData takes is recorded with its talk handle and the time it came (the newest
    // kMaxTalkFrames per device: a minute of talk). A block that a test injects reaches the talk callback of the
    // device's running talk on its SDK thread, with the talk's next 40 ms frame, under the talk's
    // own handle (talkHandle 0) or under the handle the test gives (a stale one, say); blocks that
    // no talk takes wait for the next one. A load or Reset clears both.
    static constexpr size_t kMaxTalkFrames = 1500;
    struct TalkFrameRecord {
        int32_t talk = 0;
        std::vector<uint8_t> bytes;
        std::chrono::steady_clock::time_point when;
    };
    struct TalkInjection {
        int32_t talk = 0;  // 0: the handle of the talk that delivers it
        std::vector<uint8_t> block;
    };
    std::vector<TalkFrameRecord> TalkFrames(const std::string &deviceId) const;
    void ClearTalkFrames(const std::string &deviceId);
    // False (nothing queued) for an unknown device or an empty block.
    bool InjectTalkAudio(const std::string &deviceId, std::vector<uint8_t> block, int32_t talkHandle = 0);
    // For the stand-in: records a frame that a talk of the device took; takes the queued blocks.
    void RecordTalkFrame(const std::string &deviceId, int32_t talk, const uint8_t *data, size_t size);
    std::vector<TalkInjection> TakeTalkInjections(const std::string &deviceId);

    // ---- Microphone --------------------------------------------------------------------------------
    // Where the player's talk capture takes its blocks from (world file key "microphone"):
    // "generated" the capture's documented generated signal; "default" the PC's default audio input
    // when there is one, else the generated signal. A file without the key takes the environment
    // variable TAVRO_SIM_MICROPHONE (the same two values), else "default". A load or Reset restores
    // the file's choice.
    void SetGeneratedMicrophone(bool generated);
    bool GeneratedMicrophone() const;
    // The choice of a world file's root object (the key, else the environment); false with `error`
    // for a value other than the two.
    static bool ParseMicrophone(const Json::Value &root, bool *generated, std::string *error);

    // ---- Fisheye ---------------------------------------------------------------------------------
    // A device with a lens ("video": {"fisheye": ...}, fisheye.h) has every live stream announce it:
    // after the stream's second video frame and then every period (scaled by the wait scale), one
    // lens information frame (kind 4, 40 bytes) and one rectangle frame (kind 8, 64 bytes).
    //
    // The lens type announced from the next lens frame on (0: no fisheye lens, which ends fisheye
    // rendering); the timeline's "lens" event does the same. False for a device without a lens.
    bool SetFisheyeLensType(const std::string &deviceId, int type);
    // The information frames a live stream of the device announces now; empty without a lens.
    std::vector<InfoFramePayload> FisheyeInfoFrames(const std::string &deviceId) const;
    // The time between two announcements, scaled; 0 without a lens.
    int64_t FisheyeInfoPeriodMs(const std::string &deviceId) const;

    // ---- Records ---------------------------------------------------------------------------------
    // The calls each device saw, oldest first: the device's part of the newest kCallLogLimit calls of
    // all devices (about 2.5 MB), so that a run of hours with a hundred devices keeps no more. Removing
    // a device, a load and Reset forget its calls.
    static constexpr size_t kCallLogLimit = 10000;
    std::vector<CallRecord> CallLog(const std::string &id) const;
    // How often the device saw the call.
    int CallCount(const std::string &id, SdkCall call) const;
    void ClearCallLogs();
    SdkCounters Sdk(const std::string &sdk) const;
    // How often the call's stand-in saw it, on every device and on none.
    int SdkCallCount(SdkCall call) const;

    // ---- For the SDK stand-ins ---------------------------------------------------------------------
    void AddObserver(WorldObserver *observer);
    // Returns when no notification to the observer is running any more.
    void RemoveObserver(WorldObserver *observer);
    // The armed failure for this call (consumed), or 0.
    int TakeFailure(SdkCall call, const std::string &deviceId);
    // What the world armed for this call (consumed): a failure code, or a scripted answer.
    struct Armed {
        int code = 0;           // a failure code, 0 when none
        bool answered = false;  // a scripted answer: the call answers `result` with `lastError`
        int result = 0;
        int lastError = 0;
    };
    Armed TakeArmed(SdkCall call, const std::string &deviceId);
    // The armed delay for the device (consumed), or 0.
    int TakeDelayMs(const std::string &deviceId);
    // A call of the SDK `sdk` (its name in the counters) that waits: for a device that does not
    // answer, for an answer, for its armed delay. The wait ends when its time is up, or at once when
    // the SDK is cleaned up (SdkCleanedUp), as a real SDK's clean-up ends the connections its calls
    // wait on; the call then fails as it would have at its time-out. A call that waits after the
    // SDK's clean-up and before its next set-up does not wait.
    void WaitInSdk(const std::string &sdk, int64_t ms);
    // The device's armed delay (consumed), waited out as WaitInSdk waits; EndDelays ends it too.
    // False when the SDK's clean-up ended it: the call then fails as one that timed out.
    bool WaitArmedDelay(const std::string &sdk, const std::string &deviceId);
    // The SDK's set-up and clean-up, for the waits above.
    void SdkStarted(const std::string &sdk);
    void SdkCleanedUp(const std::string &sdk);
    // The code a login must fail with now (a refusal is consumed), or 0.
    int TakeLoginRefusal(const std::string &deviceId);
    void RecordCall(const std::string &deviceId, CallRecord record);
    void UpdateSdk(const std::string &sdk, const std::function<void(SdkCounters &)> &update);
    // The stand-ins count the searches they hold and the transfers they open and close.
    void CountHeldSearch(const std::string &deviceId, int delta);
    void CountOpenTransfer(const std::string &deviceId, int delta);
    void CountOpenLiveStream(const std::string &deviceId, int delta);
    // Logs one block (`block` describes it, its bytes are `data`) that a live stream of the device
    // hands to its data callback, when the device's block log runs.
    void LogStreamBlock(const std::string &deviceId, const StreamBlock &block, const uint8_t *data, size_t size);
    // Runs `action` on the timeline thread after `ms` (real time), unless the world is reset first.
    void RunLater(int64_t ms, std::function<void()> action);

private:
    // The id of the first device, in id order, whose profile matches; empty when none does.
    std::string FindFirst(const std::function<bool(const DeviceProfile &)> &match) const;
    struct DeviceState {
        DeviceProfile profile;
        bool linkUp = true;
        int refuseCode = 0;
        int refuseCount = 0;  // -1: until accepted
        int delayMs = 0;
        StreamControls streamControls;
        RecordControls recordControls;
        JsonAnswerFault jsonFault = JsonAnswerFault::None;
        int jsonRet = 100;
        bool blockLogOn = false;
        std::vector<StreamBlock> blockLog;
        std::map<std::string, int> counts;
        std::optional<std::vector<UpgradeReport>> upgradeScript;  // the next upgrade's reports
    };
    struct Failure {
        SdkCall call;
        std::string deviceId;
        int code;
        bool answered = false;  // AnswerNext: code is the last error, result the answer
        int result = 0;
    };
    struct Scheduled {
        uint64_t epoch;
        std::function<void()> action;
    };

    bool LoadWorldText(const std::string &text, std::string *error);
    // Runs `edit` on the device's stream controls under the lock; false when there is no such device.
    bool EditStreamControls(const std::string &deviceId, const std::function<void(StreamControls &)> &edit);
    bool EditRecordControls(const std::string &deviceId, const std::function<void(RecordControls &)> &edit);
    bool AddDeviceLocked(const DeviceProfile &profile, std::string *error);
    void ScheduleTimeline(const DeviceProfile &profile);
    void RunTimelineEvent(const std::string &id, const TimelineEvent &event);
    void Notify(const std::function<void(WorldObserver *)> &what);
    void NotifyRemoved(const std::vector<std::string> &ids);
    void StartTimeline();
    void StopTimeline();
    void TimelineLoop();

    // Talk records and injections, and the microphone choice (sdk/sim/talk.cpp).
    mutable std::mutex m_talkMutex;
    std::map<std::string, std::vector<TalkFrameRecord>> m_talkFrames;
    std::map<std::string, std::vector<TalkInjection>> m_talkInjections;
    bool m_generatedMicrophone = false;
    // Forgets the talk records and injections and takes the microphone choice of a load.
    void ResetTalk(bool generatedMicrophone);

    mutable std::mutex m_mutex;  // devices, failures, counters
    std::map<std::string, DeviceState> m_devices;
    struct LoggedCall {
        std::string deviceId;
        CallRecord record;
    };
    std::deque<LoggedCall> m_calls;  // the call log of every device, oldest first
    std::vector<LanOnlyAnswer> m_lanOnly;
    std::vector<CloudAccount> m_cloudAccounts;
    std::vector<Failure> m_failures;
    std::map<std::string, SdkCounters> m_sdks;
    std::map<std::string, int32_t> m_nextLoginHandles;  // by SDK name
    // What the stand-ins hold of a device id now; kept across loads, as the stand-ins' handles are.
    std::map<std::string, int> m_heldSearches;
    std::map<std::string, int> m_openTransfers;
    std::map<std::string, int> m_openLiveStreams;
    std::chrono::steady_clock::time_point m_start;
    int m_waitScale = 1;
    LanSearchOptions m_lanSearch;

    // The waits of the stand-ins' calls (WaitInSdk); kept across loads, as the calls are.
    struct SdkWaits {
        bool cleanedUp = false;  // since the last set-up
        uint64_t cleanups = 0;
        int waiting = 0;         // calls in a wait now
        int endedByCleanup = 0;  // waits that a clean-up ended early
    };
    struct DelayWaits {
        int waiting = 0;    // calls in their armed delay
        uint64_t ends = 0;  // EndDelays calls
    };
    // Waits `ms` for a call of `sdk`; with a device, as that device's armed delay. False when the
    // SDK's clean-up ended the wait or came before it.
    bool WaitFor(const std::string &sdk, const std::string &delayedDevice, int64_t ms);
    mutable std::mutex m_waitMutex;
    std::condition_variable m_waitCv;
    std::map<std::string, SdkWaits> m_sdkWaits;
    std::map<std::string, DelayWaits> m_delayWaits;

    std::mutex m_observerMutex;  // held while observers are told something
    std::vector<WorldObserver *> m_observers;

    std::mutex m_timelineMutex;
    std::condition_variable m_timelineCv;
    std::multimap<std::chrono::steady_clock::time_point, Scheduled> m_scheduled;
    uint64_t m_epoch = 0;  // bumped by Reset and loads: older scheduled actions are dropped
    bool m_timelineStop = false;
    std::thread m_timeline;
};

// Held by a stand-in's live stream: counts it among its device's open live streams
// (World::OpenLiveStreams) from Count until the stream goes, which is when it has ended.
class LiveStreamCount {
public:
    LiveStreamCount() = default;
    ~LiveStreamCount() {
        if (!m_deviceId.empty()) World::Instance().CountOpenLiveStream(m_deviceId, -1);
    }
    LiveStreamCount(const LiveStreamCount &) = delete;
    LiveStreamCount &operator=(const LiveStreamCount &) = delete;

    void Count(const std::string &deviceId) {
        if (!m_deviceId.empty() || deviceId.empty()) return;
        m_deviceId = deviceId;
        World::Instance().CountOpenLiveStream(m_deviceId, 1);
    }

private:
    std::string m_deviceId;
};

}  // namespace tavro_sim
