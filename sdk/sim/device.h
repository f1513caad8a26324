// The simulated devices: what a device is (its profile, as the world file gives it) and the
// small records the world hands to the SDK stand-ins (alarms, call records, LAN answers).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/fisheye.h"
#include "sim/sdk_call.h"

namespace tavro_sim {

// Vendor families, numbered as the library's VendorType.
enum Vendor : int {
    kVendorMaker = 0,
    kVendorOnvif = 1,
    kVendorHikvision = 2,
    kVendorDahua = 3,
    kVendorMaker8 = 8,
    kVendorMaker9 = 9,
    kVendorMaker10 = 10,
};
bool IsMakerVendor(int vendor);

// A broken-down local time, as the devices report times.
struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
time_t ToTime(const LocalTime &t);  // local time -> seconds since 1970
LocalTime FromTime(time_t t);       // seconds since 1970 -> local time
int Weekday(time_t t);              // 0 Sunday .. 6 Saturday, local
// "yyyy-MM-dd hh:mm:ss" (local); false when the text is not of that form.
bool ParseLocalTime(const std::string &text, time_t *out);
std::string FormatLocalTime(time_t t);

// One video stream of a device channel. Sizes are multiples of 8 (the maker's frame header carries
// them in units of 8 pixels); fps is 1..30.
struct VideoProfile {
    std::string codec = "h264";  // "h264" or "h265"
    int width = 352;
    int height = 288;
    int fps = 25;
};
bool operator<(const VideoProfile &a, const VideoProfile &b);

// An account on a device besides the main user.
struct UserAccount {
    std::string name;
    std::string password;
    bool locked = false;
    bool blacklisted = false;
    int failures = 0;  // wrong passwords in a row (reset by a good login)
};

// One entry of the device's own log; its position is its index in the device's list.
struct LogEntry {
    std::string type;  // the device's entry kind, e.g. "SaveConfig", "LogIn", "EventStart"
    std::string user;  // who caused it
    std::string data;  // the entry's data text
    time_t time = 0;
};

// ---- PTZ ------------------------------------------------------------------------------------------
// What the maker's PTZ calls do to a simulated channel. Commands are numbered as the library's
// PtzCommand: moves 0-7 (up, down, left, right, up-left, down-left, up-right, down-right) turn the
// position by their speed, 8 zooms out and 9 in by it, 10-13 (focus, iris) and every stop (stop
// flag 1) leave it; 17 keeps the position as preset p0, 18 deletes preset p0 (also from every
// tour), 19 goes to preset p0 when there is one, 26 appends preset p1 to tour p0, 27 removes every
// point of preset p1 from tour p0, 30 clears tour p0, 28 starts tour p0 and 29 stops the running
// tour. Other commands change nothing.
struct PtzPosition {
    int pan = 0;
    int tilt = 0;
    int zoom = 0;
};
inline bool operator==(const PtzPosition &a, const PtzPosition &b) {
    return a.pan == b.pan && a.tilt == b.tilt && a.zoom == b.zoom;
}

struct PtzChannel {
    PtzPosition position;
    std::map<int, PtzPosition> presets;     // preset number -> the position it keeps
    std::map<int, std::vector<int>> tours;  // tour number -> preset numbers in order
    int runningTour = -1;                   // the tour started last, -1 none
};

struct PtzState {
    std::map<int, PtzChannel> channels;  // by channel (0-based); a channel appears at its first call
    int failCode = 0;                    // non-zero: every PTZ call of the device fails with this SDK code
};

// One recording on the device's disk.
struct Recording {
    int channel = 0;
    time_t begin = 0;
    time_t end = 0;
    // The kind marks the device puts into the file name: "[R]" timed, "[M]" motion, "[H]" manual,
    // "[A]" alarm; a recording may carry several ("[M][A]") or none ("").
    std::string tag = "[R]";
    int sizeKb = 0;  // the size the device reports (KiB); 0: the size of what it sends
    // Whether the tag marks the recording as kind `mark` ('R', 'M', 'H' or 'A').
    bool HasKind(char mark) const { return tag.find(std::string{'[', mark, ']'}) != std::string::npos; }
};

// How the device answers a LAN search (the address, port, MAC and serial come from the device).
struct LanInfo {
    bool visible = true;
    std::string mask = "255.0.0.0";
    std::string gateway = "127.0.0.1";
    int httpPort = 80;
    int sslPort = 443;
    int udpPort = 34568;
    int maxConnections = 32;
    int netMode = 0;
    int deviceKind = 0;
    bool dhcp = false;
    std::string model;      // empty: the device text
    std::string buildDate;  // empty: a fixed date text
    int word256 = 0;        // the reply word the maker's answer carries at 256
    // What the answers report instead of the device's own serial and firmware ("" reports none).
    std::optional<std::string> serial;
    std::optional<std::string> firmware;
};

// How LAN searches answer, for the whole world.
struct LanSearchOptions {
    int threads = 1;     // a search that calls back does so from this many SDK threads at once
    int extraBytes = 0;  // bytes a buffered search reports beyond its whole answers (zeros)
};

// A scripted event of a device's timeline, `at` seconds after the world started.
struct TimelineEvent {
    double at = 0;
    std::string action;           // "drop", "restore", "alarm", "message", "refuse-login", "accept-login", "reboot",
                                  // "lens"
    int kind = 1;                 // alarm: the device's event code
    int channel = 0;              // alarm
    int state = 1;                // alarm: 1 began, 0 ended
    int type = 2;                 // message: the message type
    int error = 0;                // refuse-login: the SDK code the logins fail with
    int count = -1;               // refuse-login: how many logins to refuse (-1 until accept-login)
    std::vector<int32_t> values;  // alarm: further words of the alarm block
    int lens = 0;                 // lens: the fisheye lens type from now on (0 none)
};

// A device of the world. Everything but the identity is optional in the world file.
struct DeviceProfile {
    std::string id;  // key of the test controls; default "<address>:<port>"
    int vendor = kVendorMaker;
    std::string address;
    int port = 34567;
    std::string user = "admin";
    std::string password;
    std::vector<UserAccount> users;  // further accounts
    int lockAfter = 0;               // wrong passwords in a row that lock an account (0: never)
    int maxLogins = 128;
    std::string name;
    std::string serial;
    std::string cloudId;  // the id of cloud-id logins; empty: the serial
    std::string mac;
    int channels = 1;         // analogue video channels
    int digitalChannels = 0;  // network channels of a recorder
    int alarmInputs = 0;
    int alarmOutputs = 0;
    int deviceType = 0;
    std::string deviceText;  // model text of the login answer
    std::string firmware = "V1.0.0.0";
    bool fisheye = false;
    bool audio = false;  // live streams carry G.711 A-law audio frames
    VideoProfile video;
    VideoProfile subVideo;            // sub stream; default: half the main size, same codec and fps
    std::optional<FisheyeLens> lens;  // "video": {"fisheye": ...}: the live streams announce the lens
    int rebootMs = 3000;              // a reboot drops the links for this long (0: the links stay)
    LanInfo lan;
    std::map<std::pair<uint32_t, int32_t>, std::vector<uint8_t>> config;  // (command, channel) -> block
    Json::Value json;                                                     // JSON configuration and abilities by name
    std::map<int, int32_t> queries;                                       // state queries by sub-code
    std::vector<LogEntry> logs;
    std::vector<Recording> recordings;  // sorted by begin
    std::vector<TimelineEvent> timeline;
    PtzState ptz;

    int TotalChannels() const { return channels + digitalChannels; }
};

// Camera `index` of a numbered wall of the maker's cameras, as the walls of the benchmarks and tests
// build it: id and name "<prefix>-<index>", the serial the prefix in capitals and 1000000 + index,
// the MAC `macStem` followed by the two low bytes of the index, one channel of `video`.
DeviceProfile NumberedMakerCamera(const std::string &prefix, int index, const std::string &address,
                                  const std::string &password, const std::string &macStem, const VideoProfile &video);

// A LAN answer that belongs to no device of the world (a device that only answers searches).
struct LanOnlyAnswer {
    int vendor = kVendorMaker;
    std::string name;
    std::string address;
    int port = 34567;
    std::string mac;
    std::string serial;
    std::string firmware = "V1.0.0.0";
    LanInfo lan;
};

// One answer of a LAN search, as the stand-ins turn it into their own records.
struct LanAnswer {
    int vendor = kVendorMaker;
    std::string deviceId;  // empty for a LAN-only answer
    std::string name;
    std::string address;
    int port = 0;
    std::string mac;
    std::string serial;
    std::string firmware;
    LanInfo lan;
};

// An alarm that a device raises.
struct AlarmEvent {
    int channel = 0;
    int code = 1;   // the device's event code
    int state = 1;  // 1 began, 0 ended
    std::vector<int32_t> values;
    time_t when = 0;
};

// One call that a stand-in made on a device, for the per-device call log.
struct CallRecord {
    std::string sdk;                // "corvex", ...
    SdkCall call = SdkCall::Count;  // the call's entry
    std::string operation;          // the SDK function's name
    std::string detail;             // arguments worth checking
    int32_t result = 0;
    int32_t error = 0;  // the SDK code of a failure, 0 on success
    std::thread::id thread;
};

// What a device's live streams do besides sending their clip, set by the world's stream controls
// for tests. Frame numbers count the video frames a stream has sent to its data callback, from 0;
// -1 leaves a control off.
struct StreamControls {
    int64_t switchCodecAt = -1;  // from this frame on the other codec (H.264 <-> H.265), from a key frame
    int64_t loseFrameAt = -1;    // only the first half of this frame's bytes is sent
    int64_t zeroRateAt = -1;     // the first key frame at or after this frame carries frame rate 0
    int64_t bigAudioAt = -1;     // the first audio frame sent at or after this frame carries...
    int bigAudioSamples = 0;     // ...this many samples instead of the regular 320
    size_t blockSize = 0;        // > 0: the stream's bytes go out in blocks of exactly this size
};

// One block that a live stream handed to its data callback, as the world's block log keeps it.
struct StreamBlock {
    int32_t stream = 0;  // the SDK's stream handle
    int channel = 0;
    int streamType = 0;  // 0 main, 1 sub
    int32_t dataType = 0;
    std::vector<uint8_t> bytes;
};

// What the device's playbacks, downloads and record searches do besides their work, set by the
// world's record controls for tests.
struct RecordControls {
    int stallPerMille = -1;     // >= 0: a transfer goes silent once its position reaches this per mille
    int positionScale = 1;      // positions and totals of transfers are reported this many times larger
    bool holdSearches = false;  // record searches sit in their wait until the hold is lifted
};

// One progress report of a scripted firmware upgrade (World::ScriptUpgrade): after `pauseMs`
// (divided by the world's wait scale) the upgrade's state becomes `state` and its progress
// callback gets (total, sent).
struct UpgradeReport {
    int32_t state = 2;  // what the upgrade state query answers from this report on (1 done, 2 running, 3 ended)
    int32_t total = 0;
    int32_t sent = 0;
    int pauseMs = 0;
};

// Counters of one SDK stand-in.
struct SdkCounters {
    int initCalls = 0;
    int cleanupCalls = 0;
    int connectWaitMs = 0;  // the last connect time-out set
    int connectTries = 0;
    std::string serverAddress;
    std::map<std::string, int> calls;  // calls by operation, all devices and none
    // The last block handed to an operation that takes one, by operation, as the call received it.
    std::map<std::string, std::vector<uint8_t>> lastBlocks;
};

}  // namespace tavro_sim
