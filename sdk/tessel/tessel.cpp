// Tessel stand-in: typed configuration calls made through each registered device's callbacks.
//
// Every typed call is a row of one table (kRows): the function's name, whether it reads or writes,
// the raw command, the structure's size and where the channel argument of the exchange comes
// from. One generic exchange runs every row: it finds the device's registration, calls its get or
// set callback on the caller's thread and turns the answer into the library's result.
#include "tessel/tessel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/tessel_control.h"

namespace {

// ---- The table ---------------------------------------------------------------------------------

enum class Dir { Get, Save };

// Where the exchange's channel and command come from.
enum class Where {
    Device,    // channel -1
    Channel,   // the caller's channel
    SubCode,   // channel -1; the row is the one of the caller's sub-code
    AlarmIn,   // the caller's channel; command + the input index
    Protocol,  // channel -1; command + the search protocol
};

// One call described as data. The rows below are initialised by position, so a new member belongs
// at the end with a default, or each row has to change.
struct Row {
    const char *function;
    Dir dir;
    int32_t command;
    // Bytes passed to the callback, and the length the caller's block must have. A get may also
    // zero up to this point.
    int32_t size;
    Where where;
    // 0 is a real sub-code as well as the filler in other rows, so code has to test `where` and
    // not this value.
    int32_t subCode;             // SubCode rows only
    // Set by the row of TesselApi_GetCameraParamInfo alone.
    bool cameraAbility = false;  // consults the channel's camera ability after the exchange
};

// The net service rows share these two names, and the C functions search with the same constants,
// so table and lookup cannot drift apart.
constexpr const char kGetNet[] = "TesselApi_GetNetServiceConfigInfo";
constexpr const char kSaveNet[] = "TesselApi_SaveNetServiceConfigInfo";

// Yields a get row and a save row from one entry, so the two cannot differ in command or size.
// TESSEL_NET(22, 264) gives both the base command + 22 and 264 bytes; a negative sub-code such as
// -1004 goes below the base.
#define TESSEL_NET(sub, size)                                                                     \
    Row{kGetNet, Dir::Get, TESSEL_CMD_NET_SERVICE_BASE + (sub), size, Where::SubCode, sub}, Row { \
        kSaveNet, Dir::Save, TESSEL_CMD_NET_SERVICE_BASE + (sub), size, Where::SubCode, sub       \
    }

// Searched from the top, first match wins, so a repeated name would hide the later row. Names must
// equal the exported functions letter by letter, odd spellings included, because the lookup
// compares text. A get and its save often share a command and differ only in the callback used,
// but not always: 404 and 405, 409 and 410, 429 and 431 are split. The channel can differ too: the
// encode get sends the caller's channel, the encode save sends -1.
constexpr Row kRows[] = {
    {"TesselApi_GetSystemFunction", Dir::Get, TESSEL_CMD_SYSTEM_FUNCTION, TESSEL_SIZE_SYSTEM_FUNCTION, Where::Device,
     0},
    {"TesselApi_GetSystemVirsionInfo", Dir::Get, 401, TESSEL_SIZE_VERSION_INFO, Where::Device, 0},
    {"TesselApi_GetNetCommonConfigInfo", Dir::Get, 402, TESSEL_SIZE_NET_COMMON, Where::Device, 0},
    {"TesselApi_SaveNetCommonConfigInfo", Dir::Save, 402, TESSEL_SIZE_NET_COMMON, Where::Device, 0},
    {"TesselApi_SearchWifiDevices", Dir::Get, 403, TESSEL_SIZE_WIFI_DEVICES, Where::Device, 0},
    {"TesselApi_GetDiskInfo", Dir::Get, 404, TESSEL_SIZE_DISK_INFO, Where::Device, 0},
    {"TesselApi_SetDiskCtlInfo", Dir::Save, 405, TESSEL_SIZE_DISK_INFO, Where::Device, 0},
    {"TesselApi_GetRecordConfigInfo", Dir::Get, 406, TESSEL_SIZE_RECORD_CONFIG, Where::Channel, 0},
    {"TesselApi_SaveRecordConfigInfo", Dir::Save, 406, TESSEL_SIZE_RECORD_CONFIG, Where::Channel, 0},
    {"TesselApi_GetSnapshotConfigInfo", Dir::Get, 407, TESSEL_SIZE_SNAPSHOT_CONFIG, Where::Channel, 0},
    {"TesselApi_SaveSnapshotConfigInfo", Dir::Save, 407, TESSEL_SIZE_SNAPSHOT_CONFIG, Where::Channel, 0},
    {"TesselApi_GetGeneralConfigInfo", Dir::Get, 408, TESSEL_SIZE_GENERAL_CONFIG, Where::Device, 0},
    {"TesselApi_SaveGeneralConfigInfo", Dir::Save, 408, TESSEL_SIZE_GENERAL_CONFIG, Where::Device, 0},
    {"TesselApi_GetDefaultSetInfo", Dir::Get, 409, TESSEL_SIZE_DEFAULT_SET, Where::Device, 0},
    {"TesselApi_ResumeDefault", Dir::Save, 410, TESSEL_SIZE_DEFAULT_SET, Where::Device, 0},
    {"TesselApi_GetEncodeConfigInfo", Dir::Get, TESSEL_CMD_ENCODE, TESSEL_SIZE_ENCODE_CONFIG, Where::Channel, 0},
    {"TesselApi_SaveEncodeConfigInfo", Dir::Save, TESSEL_CMD_ENCODE, TESSEL_SIZE_ENCODE_CONFIG, Where::Device, 0},
    {"TesselApi_GetDisplayConfigInfo", Dir::Get, 411, TESSEL_SIZE_DISPLAY_CONFIG, Where::Device, 0},
    {"TesselApi_SaveDisplayConfigInfo", Dir::Save, 411, TESSEL_SIZE_DISPLAY_CONFIG, Where::Device, 0},
    {"TesselApi_GetPTZConfigInfo", Dir::Get, 412, TESSEL_SIZE_PTZ_CONFIG, Where::Device, 0},
    {"TesselApi_SavePTZConfigInfo", Dir::Save, 412, TESSEL_SIZE_PTZ_CONFIG, Where::Device, 0},
    {"TesselApi_GetCameraParamInfo", Dir::Get, 413, TESSEL_SIZE_CAMERA_PARAM, Where::Channel, 0, true},
    {"TesselApi_SaveCameraParamInfo", Dir::Save, 413, TESSEL_SIZE_CAMERA_PARAM, Where::Channel, 0},
    {"TesselApi_GetAbnormalAlarmConfigInfo", Dir::Get, 414, TESSEL_SIZE_ABNORMAL_ALARM, Where::Device, 0},
    {"TesselApi_SaveAbnormalAlarmConfigInfo", Dir::Save, 414, TESSEL_SIZE_ABNORMAL_ALARM, Where::Device, 0},
    {"TesselApi_GetMotionAlarmConfigInfo", Dir::Get, 415, TESSEL_SIZE_MOTION_ALARM, Where::Channel, 0},
    {"TesselApi_SaveMotionAlarmConfigInfo", Dir::Save, 415, TESSEL_SIZE_MOTION_ALARM, Where::Channel, 0},
    {"TesselApi_GetShelterAlarmConfigInfo", Dir::Get, 416, TESSEL_SIZE_SHELTER_ALARM, Where::Channel, 0},
    {"TesselApi_SaveShelterAlarmConfigInfo", Dir::Save, 416, TESSEL_SIZE_SHELTER_ALARM, Where::Channel, 0},
    {"TesselApi_GetVideoLossAlarmConfigInfo", Dir::Get, 417, TESSEL_SIZE_VIDEO_LOSS_ALARM, Where::Channel, 0},
    {"TesselApi_SaveVideoLossAlarmConfigInfo", Dir::Save, 417, TESSEL_SIZE_VIDEO_LOSS_ALARM, Where::Channel, 0},
    {"TesselApi_GetAlarmOutConfigInfo", Dir::Get, 418, TESSEL_SIZE_ALARM_OUT, Where::Device, 0},
    {"TesselApi_SaveAlarmOutConfigInfo", Dir::Save, 418, TESSEL_SIZE_ALARM_OUT, Where::Device, 0},
    {"TesselApi_GetUserManagerConfigInfo", Dir::Get, 419, TESSEL_SIZE_USER_MANAGER, Where::Device, 0},
    {"TesselApi_AddUserInfo", Dir::Save, 420, TESSEL_SIZE_USER_INFO, Where::Device, 0},
    {"TesselApi_AddGroupInfo", Dir::Save, 421, TESSEL_SIZE_GROUP_INFO, Where::Device, 0},
    {"TesselApi_ModifyUserInfo", Dir::Save, 422, TESSEL_SIZE_MODIFY_USER, Where::Device, 0},
    {"TesselApi_ModifyGroupInfo", Dir::Save, 423, TESSEL_SIZE_MODIFY_GROUP, Where::Device, 0},
    {"TesselApi_ModifyPassword", Dir::Save, 424, TESSEL_SIZE_MODIFY_PASSWORD, Where::Device, 0},
    {"TesselApi_GetDigChannelInfo", Dir::Get, 425, TESSEL_SIZE_DIG_CHANNEL, Where::Device, 0},
    {"TesselApi_SaveDigChannelInfo", Dir::Save, 425, TESSEL_SIZE_DIG_CHANNEL, Where::Device, 0},
    {"TesselApi_GetDigRemoteChannelInfo", Dir::Get, 426, TESSEL_SIZE_DIG_REMOTE_CHANNEL, Where::Device, 0},
    {"TesselApi_ModifyDeviceCommNetInfo", Dir::Save, 427, TESSEL_SIZE_DEVICE_COMM_NET, Where::Device, 0},
    {"TesselApi_GetUartConfigInfo", Dir::Get, 428, TESSEL_SIZE_UART_CONFIG, Where::Device, 0},
    {"TesselApi_SaveUartConfigInfo", Dir::Save, 428, TESSEL_SIZE_UART_CONFIG, Where::Device, 0},
    {"TesselApi_GetAutoMaintainConfigInfo", Dir::Get, 429, TESSEL_SIZE_AUTO_MAINTAIN, Where::Device, 0},
    {"TesselApi_GetUpgradeConfigInfo", Dir::Get, 430, TESSEL_SIZE_UPGRADE_CONFIG, Where::Device, 0},
    {"TesselApi_SaveAutoMaintainConfigInfo", Dir::Save, 431, TESSEL_SIZE_AUTO_MAINTAIN_SAVE, Where::Device, 0},
    {"TesselApi_GetExportConfigInfo", Dir::Get, 432, TESSEL_SIZE_EXPORT_CONFIG, Where::Device, 0},
    {"TesselApi_SaveImportConfigInfo", Dir::Save, 432, TESSEL_SIZE_EXPORT_CONFIG, Where::Device, 0},
    {"TesselApi_GetDecorderChannelState", Dir::Get, 433, TESSEL_SIZE_DECODER_STATE, Where::Device, 0},
    {"TesselApi_GetChannelModeConfigInfo", Dir::Get, 434, TESSEL_SIZE_CHANNEL_MODE, Where::Device, 0},
    {"TesselApi_SaveChannelModeConfigInfo", Dir::Save, 434, TESSEL_SIZE_CHANNEL_MODE, Where::Device, 0},
    {"TesselApi_GetPlateCheckAlarmConfigInfo", Dir::Get, 435, TESSEL_SIZE_PLATE_CHECK, Where::Channel, 0},
    {"TesselApi_SavePlateCheckAlarmConfigInfo", Dir::Save, 435, TESSEL_SIZE_PLATE_CHECK, Where::Channel, 0},
    {"TesselApi_GetBlurCheckAlarmConfigInfo", Dir::Get, 436, TESSEL_SIZE_BLUR_CHECK, Where::Channel, 0},
    {"TesselApi_SaveBlurCheckAlarmConfigInfo", Dir::Save, 436, TESSEL_SIZE_BLUR_CHECK, Where::Channel, 0},
    {"TesselApi_GetFaceCheckAlarmConfigInfo", Dir::Get, 437, TESSEL_SIZE_FACE_CHECK, Where::Channel, 0},
    {"TesselApi_SaveFaceCheckAlarmConfigInfo", Dir::Save, 437, TESSEL_SIZE_FACE_CHECK, Where::Channel, 0},
    {"TesselApi_GetUserManagerSafeQuestion", Dir::Get, 438, TESSEL_SIZE_SAFE_QUESTION, Where::Device, 0},
    {"TesselApi_SaveUserManagerSafeQuestion", Dir::Save, 438, TESSEL_SIZE_SAFE_QUESTION, Where::Device, 0},
    {"TesselApi_GetVideoAnalyseAlarmConfigInfo", Dir::Get, 439, TESSEL_SIZE_VIDEO_ANALYSE, Where::Channel, 0},
    {"TesselApi_SaveVideoAnalyseAlarmConfigInfo", Dir::Save, 439, TESSEL_SIZE_VIDEO_ANALYSE, Where::Channel, 0},
    {"TesselApi_GetSnapScheduleConfigInfo", Dir::Get, 440, TESSEL_SIZE_SNAP_SCHEDULE, Where::Channel, 0},
    {"TesselApi_SaveSnapScheduleConfigInfo", Dir::Save, 440, TESSEL_SIZE_SNAP_SCHEDULE, Where::Channel, 0},
    {"TesselApi_GetChannelName", Dir::Get, 441, TESSEL_SIZE_CHANNEL_NAME, Where::Device, 0},
    // The special forms.
    {"TesselApi_SearchLocalDeviceList", Dir::Get, 442, TESSEL_SIZE_LOCAL_DEVICE_LIST, Where::Device, 0},
    {"TesselApi_DeleteUserInfo", Dir::Save, 443, TESSEL_SIZE_USER_NAME, Where::Device, 0},
    {"TesselApi_DeleteGroupInfo", Dir::Save, 444, TESSEL_SIZE_USER_NAME, Where::Device, 0},
    {"TesselApi_GetAlarmInConfigInfo", Dir::Get, TESSEL_CMD_ALARM_IN_BASE, TESSEL_SIZE_ALARM_IN, Where::AlarmIn, 0},
    {"TesselApi_SaveAlarmInConfigInfo", Dir::Save, TESSEL_CMD_ALARM_IN_BASE, TESSEL_SIZE_ALARM_IN, Where::AlarmIn, 0},
    {"TesselApi_SearchDeviceList", Dir::Get, TESSEL_CMD_DEVICE_LIST_BASE, TESSEL_SIZE_DEVICE_LIST, Where::Protocol, 0},
    // Net services, by sub-code.
    TESSEL_NET(22, 264),
    TESSEL_NET(25, 84),
    TESSEL_NET(3, 716),
    TESSEL_NET(12, 472),
    TESSEL_NET(1001, 324),
    TESSEL_NET(2, 1680),
    TESSEL_NET(6, 212),
    TESSEL_NET(0, 516),
    TESSEL_NET(5, 216),
    TESSEL_NET(8, 1720),
    TESSEL_NET(9, 464),
    TESSEL_NET(10, 208),
    TESSEL_NET(11, 16),
    TESSEL_NET(13, 452),
    TESSEL_NET(14, 1380),
    TESSEL_NET(29, 232),
    TESSEL_NET(20, 56),
    TESSEL_NET(21, 140),
    TESSEL_NET(32, 228),
    TESSEL_NET(24, 140),
    TESSEL_NET(-1004, 2104),
    TESSEL_NET(23, 144),
    TESSEL_NET(28, 9064),
    TESSEL_NET(26, 212),
    TESSEL_NET(45, 168),
    TESSEL_NET(35, 392),
    TESSEL_NET(1006, 716),
    TESSEL_NET(19, 412),
    TESSEL_NET(1005, 4),
};
#undef TESSEL_NET

// Written out because the table is searched in static_asserts, where strcmp cannot be relied on.
// The loop stops at the first difference or at the end of `a`; for "ab" and "abc" it then compares
// the zero with 'c' and answers false.
constexpr bool SameText(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The row of a function (the sub-code's row for the net services); null when there is none.
constexpr const Row *FindRow(const char *function, int32_t subCode = 0) {
    // The sub-code counts only for the rows that carry one; for the others the name decides. The
    // result points into the static table and stays valid.
    for (const Row &row : kRows) {
        if (SameText(row.function, function) && (row.where != Where::SubCode || row.subCode == subCode)) return &row;
    }
    return nullptr;
}

// Every call of the declared list has its row, with the list's size and a matching direction.
constexpr bool RowMatches(const char *function, int32_t size, bool save) {
    // Typed calls carry neither an index nor a sub-code, so rows that need one are rejected here
    // even if size and direction agree.
    const Row *row = FindRow(function);
    return row != nullptr && row->size == size && (row->dir == Dir::Save) == save &&
           (row->where == Where::Device || row->where == Where::Channel);
}
// The third part of each name is a form used in TESSEL_TYPED_LIST. TESSEL_CHECK_ROW pastes the
// form on to get the expected direction, so a new form needs its line here and a TESSEL_DEFINE_
// macro further down.
#define TESSEL_IS_SAVE_GET false
#define TESSEL_IS_SAVE_GETC false
#define TESSEL_IS_SAVE_SAVE true
#define TESSEL_IS_SAVE_SAVEC true
#define TESSEL_CHECK_ROW(name, form, size) \
    static_assert(RowMatches(#name, size, TESSEL_IS_SAVE_##form), #name ": its row has another size or direction");
// Expands to one static_assert per listed function: adding a function without its row fails the
// build instead of failing at run time.
TESSEL_TYPED_LIST(TESSEL_CHECK_ROW)
#undef TESSEL_CHECK_ROW

// The layouts the header states.
static_assert(sizeof(TESSEL_ABILITY_HEADER) == 144, "ability header");
// Callbacks fill these structures through plain pointers, so the positions of the members are part
// of the interface and not just their order.
static_assert(offsetof(TESSEL_ABILITY_HEADER, ret) == 120 && offsetof(TESSEL_ABILITY_HEADER, sessionId) == 124,
              "ability header members");
static_assert(sizeof(TESSEL_ABILITY_CAMERA_ELEMENT) == 300, "camera element");
static_assert(offsetof(TESSEL_ABILITY_CAMERA_ELEMENT, speeds) == 12 &&
                  offsetof(TESSEL_ABILITY_CAMERA_ELEMENT, status) == 44 &&
                  offsetof(TESSEL_ABILITY_CAMERA_ELEMENT, supportIntellDoubleLight) == 48 &&
                  offsetof(TESSEL_ABILITY_CAMERA_ELEMENT, supportPreventOverExpo) == 52 &&
                  offsetof(TESSEL_ABILITY_CAMERA_ELEMENT, version) == 56,
              "camera element members");
// Both forms of the union begin at 144: the list form with its count, and its elements only at
// 288, the single form with the element itself. Reading the wrong form would therefore give
// shifted data, which is why AddCameraAbility picks by channel.
static_assert(offsetof(TESSEL_ABILITY_CAMERA_INFO, u.all.count) == 144 &&
                  offsetof(TESSEL_ABILITY_CAMERA_INFO, u.all.elements) == 288 &&
                  offsetof(TESSEL_ABILITY_CAMERA_INFO, u.one) == 144,
              "camera ability");
static_assert(offsetof(TESSEL_ABILITY_FLAGS, flags) == 144 && offsetof(TESSEL_ABILITY_FLAGS, count) == 400,
              "flag ability");
static_assert(sizeof(TESSEL_ABILITY_VOICE_TIP_ENTRY) == 156 && offsetof(TESSEL_ABILITY_VOICE_TIPS, count) == 144 &&
                  offsetof(TESSEL_ABILITY_VOICE_TIPS, entries) == 148,
              "voice tips");
static_assert(offsetof(TESSEL_ABILITY_RULE_LIMIT, lowObjectType) == 152 &&
                  offsetof(TESSEL_ABILITY_RULE_LIMIT, highObjectType) == 156 &&
                  offsetof(TESSEL_ABILITY_RULE_LIMIT, areaLine) == 160 &&
                  offsetof(TESSEL_ABILITY_RULE_LIMIT, lineNum) == 164 &&
                  offsetof(TESSEL_ABILITY_RULE_LIMIT, lineDirect) == 168 &&
                  offsetof(TESSEL_ABILITY_RULE_LIMIT, areaNum) == 172 &&
                  offsetof(TESSEL_ABILITY_RULE_LIMIT, areaDirect) == 176 && sizeof(TESSEL_ABILITY_RULE_LIMIT) == 180,
              "rule limit");
// StreamValues copies this many bytes from and to the caller's untyped block, so the structure
// must not grow past the size the header gives.
static_assert(sizeof(TESSEL_STREAM_VALUE) == TESSEL_SIZE_CODE_STREAM_VALUE, "stream value block");
static_assert(offsetof(TESSEL_STREAM_VALUE, callerWord) == 24 && offsetof(TESSEL_STREAM_VALUE, extraProfile) == 28,
              "stream value inputs");
static_assert(sizeof(TESSEL_VIDEO_FORMAT) == TESSEL_SIZE_VIDEO_FORMAT, "video format");
static_assert(sizeof(TESSEL_ENCODE_ENTRY) == TESSEL_ENCODE_ENTRY_SIZE, "encode entry");
// StreamValues checks only the channel number before it reads an entry; this makes the last
// permitted channel end inside the structure.
static_assert(TESSEL_ENCODE_ENTRY_OFFSET + TESSEL_ENCODE_ENTRY_SIZE * TESSEL_ENCODE_CHANNELS <=
                  TESSEL_SIZE_ENCODE_CONFIG,
              "encode entries fit the structure");
// AddCameraAbility copies an element with 32-bit members to this offset, so a multiple of 4 keeps
// them aligned within an aligned block.
static_assert(TESSEL_CAMERA_PARAM_ABILITY_OFFSET % 4 == 0, "camera ability copy is aligned");

// ---- Registrations -------------------------------------------------------------------------------

struct Registration {
    // TesselApi_init refuses null callbacks, so the three are called without a further test.
    TesselGetConfigCallBack get;
    TesselSetConfigCallBack set;
    TesselJsonCallBack json;
    // Passed back to the callbacks unchanged; nothing here looks inside it.
    void *user;
    int32_t deviceId;
    int inFlight = 0;  // callbacks running now (under the registry's mutex)
};

// The mutex guards the maps and the inFlight counts, and is held only for short bookkeeping, not
// while a callback runs. A callback may therefore make typed calls itself, or unregister its own
// device, without deadlock.
struct Registry {
    std::mutex mutex;
    std::condition_variable idle;
    // Shared ownership: a registration removed or replaced here lives on until the last
    // CallbackScope that uses it ends.
    std::map<int32_t, std::shared_ptr<Registration>> devices;
    // Kept by id and apart from the registration, so a delay can be armed before the device
    // registers and outlasts its removal.
    std::map<int32_t, int32_t> delays;  // DelayNextCall, by device id
    std::map<int32_t, int> exchanges;   // typed calls inside their exchange, by device id
};

Registry &TheRegistry() {
    static Registry *registry = new Registry;  // never destroyed: callable during static tear-down
    return *registry;
}

// The registrations whose callbacks this thread is inside now.
thread_local std::vector<const Registration *> t_inside;

// Holds a registration while one of its callbacks runs.
class CallbackScope {
public:
    // Finding the registration and counting it happen under one lock, so TesselApi_UnInit cannot
    // see a count of zero in between and return while a callback is about to start. For an unknown
    // device the scope stays empty, and callers must test it before using the arrow.
    explicit CallbackScope(int32_t deviceId) {
        Registry &r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.devices.find(deviceId);
        if (it == r.devices.end()) return;
        m_reg = it->second;
        ++m_reg->inFlight;
        // Noted per thread so that TesselApi_UnInit can tell this thread's own callbacks from
        // those of others.
        t_inside.push_back(m_reg.get());
    }
    ~CallbackScope() {
        if (!m_reg) return;
        Registry &r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        --m_reg->inFlight;
        // The same registration can be listed several times when callbacks nest, so the search
        // starts at the back and removes the innermost entry.
        auto it = std::find(t_inside.rbegin(), t_inside.rend(), m_reg.get());
        // base() of a reverse iterator points one past its element, hence the step first: for a
        // hit at index 2, std::next(it).base() is index 2, while it.base() would be 3.
        if (it != t_inside.rend()) t_inside.erase(std::next(it).base());
        // Wakes all waiters, since threads waiting for different registrations share this one
        // condition variable and each tests its own count.
        r.idle.notify_all();
    }
    // A copy would lower the count a second time and let TesselApi_UnInit return too early.
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

    const Registration *operator->() const { return m_reg.get(); }
    explicit operator bool() const { return static_cast<bool>(m_reg); }

private:
    std::shared_ptr<Registration> m_reg;
};

// Counts a typed call inside its exchange, for the test read-out.
class ExchangeCount {
public:
    // Kept by device id and not by registration. Exchange creates it before the armed delay, so a
    // test can see a call as in flight while it is still sleeping.
    explicit ExchangeCount(int32_t deviceId) : m_deviceId(deviceId) {
        Registry &r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        ++r.exchanges[m_deviceId];
    }
    ~ExchangeCount() {
        Registry &r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Erased at zero, so the map holds only devices with a running exchange.
        if (--r.exchanges[m_deviceId] <= 0) r.exchanges.erase(m_deviceId);
    }
    ExchangeCount(const ExchangeCount &) = delete;
    ExchangeCount &operator=(const ExchangeCount &) = delete;

private:
    int32_t m_deviceId;
};

// The armed delay of the device's next exchange (used up), or 0.
int32_t TakeDelay(int32_t deviceId) {
    // Read and erased under one lock, so of two simultaneous calls to a device only one is
    // delayed.
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.delays.find(deviceId);
    if (it == r.delays.end()) return 0;
    const int32_t ms = it->second;
    r.delays.erase(it);
    return ms;
}

// ---- The call log --------------------------------------------------------------------------------

constexpr size_t kLogCapacity = 10000;

// Has its own mutex. StreamValues logs a refusal while it holds the registry's mutex, so the lock
// order is registry first, then log; code holding this mutex must not take the registry's.
struct CallLog {
    std::mutex mutex;
    std::deque<tavro_tessel::TesselCall> calls;
};

CallLog &TheLog() {
    // Like the registry it is not destroyed, so calls during static tear-down can still be logged.
    static CallLog *log = new CallLog;
    return *log;
}

void LogCall(const char *function, int32_t deviceId, int32_t command, int32_t channel, int32_t size, int32_t result) {
    CallLog &log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Appends first and then trims from the front: the 10001st unread entry pushes out the oldest
    // one.
    log.calls.push_back(tavro_tessel::TesselCall{function, deviceId, command, channel, size, result});
    while (log.calls.size() > kLogCapacity) log.calls.pop_front();
}

// ---- The exchange --------------------------------------------------------------------------------

// The camera-parameter get's ability consult: the channel's camera element into the block's copy.
void AddCameraAbility(void *block, int32_t channel, int32_t deviceId) {
    // Looks the device up again although Exchange still holds its own scope, so the count rises to
    // 2 for the consult. If the device was unregistered in the meantime, the lookup finds nothing
    // and the copy is skipped, while the get keeps its result.
    CallbackScope reg(deviceId);
    if (!reg) return;
    auto ability = std::make_unique<TESSEL_ABILITY_CAMERA_INFO>();
    // Members that the callback does not write then reach the caller as zeros.
    std::memset(ability.get(), 0, sizeof *ability);
    // Only an answer of exactly 1 counts here, unlike in ResultOf. Otherwise the block keeps what
    // the get delivered.
    if (reg->json(TESSEL_ABILITY_CAMERA, channel, ability.get(), 0, reg->user, 0) != 1) return;
    // With a negative channel the list form is read and its first element taken; with a real
    // channel the single form.
    const TESSEL_ABILITY_CAMERA_ELEMENT &element = channel < 0 ? ability->u.all.elements[0] : ability->u.one;
    std::memcpy(static_cast<uint8_t *>(block) + TESSEL_CAMERA_PARAM_ABILITY_OFFSET, &element, sizeof element);
}

// The library's result of a callback's answer.
int32_t ResultOf(int32_t answer) {
    // Any positive answer becomes TESSEL_OK and a negative one passes through: 7 gives TESSEL_OK,
    // -5 stays -5. The log keeps the raw answer.
    if (answer > 0) return TESSEL_OK;
    if (answer == 0) return TESSEL_ERR_NO_ANSWER;
    return answer;
}

// A call refused before its exchange: logged with command -1.
int32_t Refuse(const char *function, int32_t deviceId, int32_t channel, int32_t size, int32_t result) {
    LogCall(function, deviceId, -1, channel, size, result);
    return result;
}

// The command and channel of a row's exchange; false when the argument is out of range.
bool Address(const Row &row, int32_t channel, int32_t extra, int32_t *command, int32_t *exchangeChannel) {
    *command = row.command;
    *exchangeChannel = -1;
    // Both outputs are already set when the range test fails, so the caller may use them only
    // after true.
    switch (row.where) {
        case Where::Device:
        case Where::SubCode: return true;
        // -1 is allowed as a channel; anything lower is refused.
        case Where::Channel: *exchangeChannel = channel; return channel >= -1;
        case Where::AlarmIn:
            *exchangeChannel = channel;
            *command = row.command + extra;
            // The index is added to the base command, so index 3 asks for base + 3. Without the
            // upper bound a large index would run into commands outside this group.
            return channel >= -1 && extra >= 0 && extra < TESSEL_ALARM_IN_INDEXES;
        case Where::Protocol: *command = row.command + extra; return extra >= 0 && extra < TESSEL_SEARCH_PROTOCOLS;
    }
    return false;
}

// Runs one row: a get fills `block` (row.size bytes; what the device did not answer is zeroed), a
// save sends it.
int32_t Exchange(const Row &row, void *block, int32_t channel, int32_t extra, int32_t deviceId) {
    int32_t command = 0;
    int32_t exchangeChannel = -1;
    // Arguments are judged before the registration, so a null block for an unknown device answers
    // TESSEL_ERR_BAD_ARGUMENT.
    if (block == nullptr || !Address(row, channel, extra, &command, &exchangeChannel)) {
        return Refuse(row.function, deviceId, channel, row.size, TESSEL_ERR_BAD_ARGUMENT);
    }
    // Held until the function returns, delay and camera consult included, so TesselApi_UnInit on
    // another thread waits for the whole exchange.
    CallbackScope reg(deviceId);
    if (!reg) return Refuse(row.function, deviceId, exchangeChannel, row.size, TESSEL_ERR_NOT_REGISTERED);
    // Declared after `reg` and so destroyed before it: when a waiting TesselApi_UnInit sees the
    // callback end, this exchange has already left the count.
    ExchangeCount counted(deviceId);
    // Sleeps without a lock, so calls to other devices and the test read-outs go on.
    if (const int32_t ms = TakeDelay(deviceId)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    int32_t answer = 0;
    if (row.dir == Dir::Get) {
        // Starts at the full size, so a callback that reports no length is taken to have filled
        // the block.
        int32_t bytes = row.size;
        answer = reg->get(command, exchangeChannel, block, row.size, reg->user, &bytes);
        // With a size of 264 and 200 bytes reported, the 64 bytes from offset 200 are cleared. A
        // length outside the range clears nothing, and after a failed get the block stays as the
        // callback left it.
        if (answer > 0 && bytes >= 0 && bytes < row.size) {
            std::memset(static_cast<uint8_t *>(block) + bytes, 0, static_cast<size_t>(row.size - bytes));
        }
    } else {
        answer = reg->set(command, exchangeChannel, block, row.size, reg->user, 0);
    }
    // Written once the callback has returned, so entries stand in order of completion: calls that
    // a callback makes itself appear before the call that triggered it.
    LogCall(row.function, deviceId, command, exchangeChannel, row.size, answer);
    // Must follow the zeroing of the tail, which could otherwise wipe the copied element. Its
    // outcome does not change the result.
    if (row.cameraAbility && answer > 0) AddCameraAbility(block, exchangeChannel, deviceId);
    return ResultOf(answer);
}

int32_t RunNamed(const char *function, void *block, int32_t channel, int32_t extra, int32_t deviceId) {
    // Searches with sub-code 0, so the net service calls cannot come through here; they find their
    // row themselves.
    const Row *row = FindRow(function);
    if (row == nullptr) return Refuse(function, deviceId, channel, 0, TESSEL_ERR_BAD_ARGUMENT);
    return Exchange(*row, block, channel, extra, deviceId);
}

// ---- Stream values -----------------------------------------------------------------------------

int32_t Clamp(int64_t v, int64_t lo, int64_t hi) { return static_cast<int32_t>(std::min(std::max(v, lo), hi)); }

// Works only on the caller's encode structure and calls no callback; the device merely has to be
// registered. GetCodeStreamValue and FrameChange differ just in the format, which is optional for
// one and required for the other.
int32_t StreamValues(const char *function, const void *encode, int32_t channel, const TESSEL_VIDEO_FORMAT *format,
                     bool needFormat, int32_t stream, void *value, int32_t deviceId) {
    // The channel indexes the entries, so -1 is refused here although Exchange accepts it.
    if (encode == nullptr || value == nullptr || (needFormat && format == nullptr) || channel < 0 ||
        channel >= TESSEL_ENCODE_CHANNELS || stream < 0 || stream > 1) {
        return Refuse(function, deviceId, channel, TESSEL_SIZE_CODE_STREAM_VALUE, TESSEL_ERR_BAD_ARGUMENT);
    }
    {
        Registry &r = TheRegistry();
        // The lock covers only the lookup. No registration is used afterwards, so no CallbackScope
        // is needed.
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.devices.count(deviceId) == 0) {
            return Refuse(function, deviceId, channel, TESSEL_SIZE_CODE_STREAM_VALUE, TESSEL_ERR_NOT_REGISTERED);
        }
    }
    TESSEL_STREAM_VALUE out;
    // The block is input as well as output: callerWord and extraProfile are read from it. Copying
    // avoids any demand on the alignment of the caller's pointer.
    std::memcpy(&out, value, sizeof out);
    // Stream 0 uses profile 0. Stream 1 uses profile 1, or profile 2 when extraProfile is exactly
    // 1.
    const int32_t profileIndex = stream == 0 ? 0 : (out.extraProfile == 1 ? 2 : 1);
    TESSEL_ENCODE_ENTRY entry;
    std::memcpy(&entry,
                static_cast<const uint8_t *>(encode) + TESSEL_ENCODE_ENTRY_OFFSET +
                    static_cast<size_t>(channel) * TESSEL_ENCODE_ENTRY_SIZE,
                sizeof entry);
    // A copy, so the overrides below leave the caller's encode structure untouched.
    TESSEL_STREAM_PROFILE p = entry.profiles[profileIndex];
    if (format != nullptr) {
        auto apply = [](int32_t from, int32_t *to) {
            // -1 in the format means "keep the profile's value"; any other value, 0 included,
            // replaces it.
            if (from != -1) *to = from;
        };
        apply(format->codec, &p.codec);
        apply(format->width, &p.width);
        apply(format->height, &p.height);
        apply(format->fps, &p.fps);
        apply(format->rateControl, &p.rateControl);
        apply(format->quality, &p.quality);
        apply(format->bitRate, &p.bitRate);
    }
    // A quality of 0 is computed as 4, which makes the factor 4 / 4 = 1. The block still reports
    // the 0.
    const int64_t quality = p.quality == 0 ? 4 : p.quality;
    // 1920 x 1080 x 25 / 2048 is 25312 after truncation; quality 4 keeps that and quality 2 halves
    // it to 12656. The 64-bit arithmetic matters for large pictures: 7680 x 4320 x 120 is already
    // beyond 32 bits. The division comes before the quality factor, so changing the order can
    // change the rounding.
    const int64_t raw = static_cast<int64_t>(p.width) * p.height * p.fps / 2048 * quality / 4;
    // The lower bound also catches a zero width, height or frame rate, which then suggests 16.
    const int32_t suggested = Clamp(raw, 16, 32768);
    // Saved before the memset, which would otherwise erase the caller's two inputs.
    const int32_t callerWord = out.callerWord;
    const int32_t extraProfile = out.extraProfile;
    std::memset(&out, 0, sizeof out);
    out.channel = channel;
    out.stream = stream;
    out.profile = profileIndex;
    out.codec = p.codec;
    out.width = p.width;
    out.height = p.height;
    out.callerWord = callerWord;
    out.extraProfile = extraProfile;
    out.fps = p.fps;
    out.rateControl = p.rateControl;
    out.quality = p.quality;
    // A bit rate of 0 means none was chosen and takes the suggestion. The limits below follow the
    // suggestion and not the chosen rate.
    out.bitRate = p.bitRate != 0 ? p.bitRate : suggested;
    // For a suggestion of 25312 the limits are 12656 and 50624. At the lowest suggestion, 16, the
    // halved value of 8 is lifted back to 16; at the highest, 32768, doubling just reaches 65536.
    out.minBitRate = std::max(16, suggested / 2);
    out.maxBitRate = std::min(65536, 2 * suggested);
    // Without a set value it is twice the frame rate, 50 for 25. The product is formed in 64 bits
    // and clamped because the frame rate comes unchecked from the caller.
    out.gop = p.gop != 0 ? p.gop : Clamp(int64_t{2} * p.fps, INT32_MIN, INT32_MAX);
    out.suggested = suggested;
    // The only write to the caller's block, so a refused call leaves it unchanged.
    std::memcpy(value, &out, sizeof out);
    // No command is exchanged, so a successful call is logged with command -1 as well; only the
    // result sets it apart from a refusal.
    LogCall(function, deviceId, -1, channel, TESSEL_SIZE_CODE_STREAM_VALUE, TESSEL_OK);
    return TESSEL_OK;
}

}  // namespace

// ---- Test read-out ---------------------------------------------------------------------------------

namespace tavro_tessel {

std::vector<TesselCall> TakeCalls() {
    CallLog &log = TheLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Copied and cleared under one lock, so a call logged meanwhile lands either in this list or
    // in the next, not in both or neither.
    std::vector<TesselCall> out(log.calls.begin(), log.calls.end());
    log.calls.clear();
    return out;
}

std::vector<int32_t> RegisteredDevices() {
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<int32_t> ids;
    // The map is sorted, so the ids come out in ascending order.
    for (const auto &entry : r.devices) ids.push_back(entry.first);
    return ids;
}

void DelayNextCall(int32_t deviceId, int32_t ms) {
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A new delay replaces the pending one and is not added to it; 0 or less disarms.
    if (ms > 0)
        r.delays[deviceId] = ms;
    else
        r.delays.erase(deviceId);
}

int InFlightCalls(int32_t deviceId) {
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.exchanges.find(deviceId);
    return it == r.exchanges.end() ? 0 : it->second;
}

// Goes straight to the callback: no log entry, no armed delay, no exchange count and no zeroed
// tail, and the raw answer comes back instead of a library result. The scope still makes
// TesselApi_UnInit wait for it.
int32_t InvokeGetForTests(int32_t deviceId, int32_t command, int32_t channel, void *buf, int32_t size, int32_t *bytes) {
    CallbackScope reg(deviceId);
    if (!reg) return TESSEL_ERR_NOT_REGISTERED;
    return reg->get(command, channel, buf, size, reg->user, bytes);
}

// The counterpart for set, with the same shortcuts: the answer is not passed through ResultOf.
int32_t InvokeSetForTests(int32_t deviceId, int32_t command, int32_t channel, const void *buf, int32_t size) {
    CallbackScope reg(deviceId);
    if (!reg) return TESSEL_ERR_NOT_REGISTERED;
    return reg->set(command, channel, buf, size, reg->user, 0);
}

// Here the caller prepares the structure; it is not cleared first as in AddCameraAbility.
int32_t InvokeJsonForTests(int32_t deviceId, int32_t ability, int32_t channel, void *structure) {
    CallbackScope reg(deviceId);
    if (!reg) return TESSEL_ERR_NOT_REGISTERED;
    return reg->json(ability, channel, structure, 0, reg->user, 0);
}

}  // namespace tavro_tessel

// ---- The C interface -----------------------------------------------------------------------------

extern "C" {

int32_t TESSEL_CALL TesselApi_init(TesselGetConfigCallBack get, TesselSetConfigCallBack set, TesselJsonCallBack json,
                                   void *user, int32_t deviceId) {
    if (get == nullptr || set == nullptr || json == nullptr) return TESSEL_ERR_BAD_ARGUMENT;
    // Filled in completely before the lock is taken, so other threads only ever see a finished
    // registration.
    auto reg = std::make_shared<Registration>();
    reg->get = get;
    reg->set = set;
    reg->json = json;
    reg->user = user;
    reg->deviceId = deviceId;
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Registering an id again replaces the old entry without waiting. Callbacks already running
    // keep the old registration, and its user pointer, until they return; only TesselApi_UnInit
    // waits.
    r.devices[deviceId] = std::move(reg);
    return TESSEL_OK;
}

int32_t TESSEL_CALL TesselApi_UnInit(int32_t deviceId) {
    Registry &r = TheRegistry();
    std::unique_lock<std::mutex> lock(r.mutex);
    auto it = r.devices.find(deviceId);
    if (it == r.devices.end()) return TESSEL_ERR_NOT_REGISTERED;
    // Taken out of the map before the wait, so no new callback can start on it and the count can
    // only fall. The local pointer keeps it alive for the test below.
    std::shared_ptr<Registration> reg = std::move(it->second);
    r.devices.erase(it);
    // Callbacks of other threads end first; those this thread is inside do not wait for themselves.
    const int own = static_cast<int>(std::count(t_inside.begin(), t_inside.end(), reg.get()));
    // The wait releases the mutex, which the ending scopes need to lower the count. Called from
    // inside a callback, `own` is 1, or 2 if nested twice; waiting for 0 there would never end.
    r.idle.wait(lock, [&] { return reg->inFlight <= own; });
    return TESSEL_OK;
}

// The function's own name, turned into text, is the key to its row. Device rows ignore the
// channel, so -1 is passed as a filler.
#define TESSEL_DEFINE_GET(name) \
    int32_t TESSEL_CALL name(void *block, int32_t deviceId) { return RunNamed(#name, block, -1, 0, deviceId); }
#define TESSEL_DEFINE_GETC(name)                                               \
    int32_t TESSEL_CALL name(void *block, int32_t channel, int32_t deviceId) { \
        return RunNamed(#name, block, channel, 0, deviceId);                   \
    }
// The const is dropped only because RunNamed takes one pointer type for both directions. The
// static_asserts above guarantee a save row for these names, and Exchange just passes a save's
// block on to the set callback.
#define TESSEL_DEFINE_SAVE(name)                                            \
    int32_t TESSEL_CALL name(const void *block, int32_t deviceId) {         \
        return RunNamed(#name, const_cast<void *>(block), -1, 0, deviceId); \
    }
#define TESSEL_DEFINE_SAVEC(name)                                                    \
    int32_t TESSEL_CALL name(const void *block, int32_t channel, int32_t deviceId) { \
        return RunNamed(#name, const_cast<void *>(block), channel, 0, deviceId);     \
    }
// Selects the macro by pasting the form onto the prefix. The size is not needed here, as it was
// compared with the row above.
#define TESSEL_DEFINE(name, form, size) TESSEL_DEFINE_##form(name)
TESSEL_TYPED_LIST(TESSEL_DEFINE)
#undef TESSEL_DEFINE

int32_t TESSEL_CALL TesselApi_NetServiceSize(int32_t subCode) {
    // The get row answers for the save too, since both come from one TESSEL_NET entry. An unknown
    // sub-code gives 0.
    const Row *row = FindRow(kGetNet, subCode);
    return row != nullptr ? row->size : 0;
}

int32_t TESSEL_CALL TesselApi_GetNetServiceConfigInfo(void *block, int32_t subCode, int32_t deviceId) {
    // Looks up with the sub-code instead of using RunNamed, which would always find the row of
    // sub-code 0 and its 516 bytes.
    const Row *row = FindRow(kGetNet, subCode);
    if (row == nullptr) return Refuse(kGetNet, deviceId, -1, 0, TESSEL_ERR_BAD_ARGUMENT);
    return Exchange(*row, block, -1, 0, deviceId);
}

int32_t TESSEL_CALL TesselApi_SaveNetServiceConfigInfo(const void *block, int32_t subCode, int32_t deviceId) {
    const Row *row = FindRow(kSaveNet, subCode);
    // An unknown sub-code has no row and thus no size, so it is logged with size 0.
    if (row == nullptr) return Refuse(kSaveNet, deviceId, -1, 0, TESSEL_ERR_BAD_ARGUMENT);
    return Exchange(*row, const_cast<void *>(block), -1, 0, deviceId);
}

// The index travels as `extra`; Address checks its range and adds it to the command.
int32_t TESSEL_CALL TesselApi_GetAlarmInConfigInfo(void *block, int32_t channel, int32_t index, int32_t deviceId) {
    return RunNamed("TesselApi_GetAlarmInConfigInfo", block, channel, index, deviceId);
}

int32_t TESSEL_CALL TesselApi_SaveAlarmInConfigInfo(const void *block, int32_t channel, int32_t index,
                                                    int32_t deviceId) {
    return RunNamed("TesselApi_SaveAlarmInConfigInfo", const_cast<void *>(block), channel, index, deviceId);
}

// The middle argument has no name and no effect on the exchange.
int32_t TESSEL_CALL TesselApi_SearchLocalDeviceList(void *block, int32_t, int32_t deviceId) {
    return RunNamed("TesselApi_SearchLocalDeviceList", block, -1, 0, deviceId);
}

// The protocol is added to the base command by Address; the channel sent is -1.
int32_t TESSEL_CALL TesselApi_SearchDeviceList(void *block, int32_t protocol, int32_t deviceId) {
    return RunNamed("TesselApi_SearchDeviceList", block, -1, protocol, deviceId);
}

static int32_t DeleteByName(const char *function, const char *name, int32_t deviceId) {
    // Tested here because the name is read before Exchange gets to its own null check.
    if (name == nullptr) return Refuse(function, deviceId, -1, TESSEL_SIZE_USER_NAME, TESSEL_ERR_BAD_ARGUMENT);
    char block[TESSEL_SIZE_USER_NAME] = {};
    // Copies at most one byte less than the block, which starts zeroed, so the text stays
    // terminated and a longer name is cut. The callback receives the full fixed size however short
    // the name is.
    std::memcpy(block, name, strnlen(name, sizeof block - 1));
    return RunNamed(function, block, -1, 0, deviceId);
}

int32_t TESSEL_CALL TesselApi_DeleteUserInfo(const char *name, int32_t deviceId) {
    return DeleteByName("TesselApi_DeleteUserInfo", name, deviceId);
}

int32_t TESSEL_CALL TesselApi_DeleteGroupInfo(const char *name, int32_t deviceId) {
    return DeleteByName("TesselApi_DeleteGroupInfo", name, deviceId);
}

int32_t TESSEL_CALL TesselApi_GetCodeStreamValue(const void *encode, int32_t channel, int32_t stream, void *value,
                                                 int32_t deviceId) {
    // No format is passed and none is required, so the values come from the stored profile as it
    // is.
    return StreamValues("TesselApi_GetCodeStreamValue", encode, channel, nullptr, false, stream, value, deviceId);
}

int32_t TESSEL_CALL TesselApi_FrameChange(const void *encode, int32_t channel, const void *format, int32_t stream,
                                          void *value, int32_t deviceId) {
    TESSEL_VIDEO_FORMAT f;
    const bool given = format != nullptr;
    // Copied into a local structure so that the caller's pointer needs no particular alignment.
    // Without a format `f` stays unset, but then null is passed on and StreamValues refuses the
    // call before reading it.
    if (given) std::memcpy(&f, format, sizeof f);
    return StreamValues("TesselApi_FrameChange", encode, channel, given ? &f : nullptr, true, stream, value, deviceId);
}

}  // extern "C"
