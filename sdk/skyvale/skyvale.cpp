/*
 * Answers the cloud client's C calls inside the process, from the simulated world and from results
 * a test has set beforehand. The C functions and the control functions in namespace skyvale share
 * one State and hold its mutex for their whole run, so calls take effect one after another. An
 * account call records its arguments, passes CheckAccount (scripted result, set-up, credentials),
 * then reads or edits the world's account and logs its result. The update check skips those checks
 * and writes a preset answer into the caller's record. Unscripted account calls need a successful
 * ZarnCloudClient_Init first, and Reset clears the state held here but leaves the world alone.
 */
#include "skyvale/skyvale.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/world.h"
#include "skyvale/skyvale_control.h"

// Callers hand these records over as raw memory and the calls below copy sizeof bytes from them,
// so a changed field or padding must stop the build instead of shifting the data.
static_assert(sizeof(ZarnUpdateRequest) == ZARN_UPDATE_REQUEST_SIZE, "update request layout");
static_assert(sizeof(ZarnUpdateClientBlock) == ZARN_UPDATE_CLIENT_BLOCK_SIZE, "client block layout");
static_assert(sizeof(ZarnCloudDeviceRecord) == ZARN_CLOUD_DEVICE_RECORD_SIZE, "device record layout");
// The total size alone would not notice two fields of equal length changing places, so the offsets
// are pinned as well.
static_assert(offsetof(ZarnCloudDeviceRecord, LanAddress) == 160 && offsetof(ZarnCloudDeviceRecord, Port) == 192 &&
                  offsetof(ZarnCloudDeviceRecord, UserName) == 224 && offsetof(ZarnCloudDeviceRecord, Password) == 240,
              "device record offsets");
static_assert(sizeof(ZarnCloudDeviceEntry) == ZARN_CLOUD_DEVICE_ENTRY_SIZE, "device entry layout");
static_assert(offsetof(ZarnCloudDeviceEntry, DeviceName) == 20 && offsetof(ZarnCloudDeviceEntry, UserName) == 148 &&
                  offsetof(ZarnCloudDeviceEntry, Password) == 164,
              "device entry offsets");
// 100 entries of 180 bytes make the 18000 bytes of a full list.
static_assert(ZARN_CLOUD_DEVICE_LIST_SIZE == ZARN_CLOUD_DEVICE_LIST_MAX * ZARN_CLOUD_DEVICE_ENTRY_SIZE, "list size");

namespace {

// A positive count is the number of answers left, 0 means spent. Spent entries stay in the map, so
// a lookup has to test the count as well as the key.
struct Scripted {
    int32_t result = 0;
    int count = 0;  // -1: until Reset
};

struct State {
    std::mutex mutex;
    int32_t initResult = 1;
    // Sticky: a later failing Init does not clear it, only Reset does.
    bool inited = false;
    skyvale::UpdateAnswer answer;
    std::vector<skyvale::InitCall> inits;
    std::vector<skyvale::TestUpdateCall> updates;
    // Keyed by the full C function name, the same text that the calls pass as kName.
    std::map<std::string, Scripted> scripted;
    std::vector<skyvale::AccountCall> accountCalls;
};

// Built on the first call, so it is ready even when another file's static initialiser makes that
// call. C++ guarantees that concurrent first calls construct it once.
State &Shared() {
    static State state;
    return state;
}

// Fields of the answer are written like the service's: zero-padded, not necessarily terminated.
template <size_t N>
void Fill(char (&field)[N], const std::string &text) {
    // Zeroing comes first so that no old bytes remain behind a shorter text. A text of N or more
    // characters fills the field with no zero at the end: 16 characters in a 16-byte Password
    // leave no terminator, so readers must bound their scan as FieldText does.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// A text field read the way the service reads it: up to the first zero or the end of the field.
std::string FieldText(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// Null and "" give the same result here, so a caller that must tell them apart tests the pointer
// itself. Text beyond 256 characters is cut, in the log as well as in the comparisons.
std::string ArgText(const char *text) {
    return text != nullptr ? std::string(text, strnlen(text, 256)) : std::string();
}

// The scripted answer for the function, if one is armed (consumed); 0 and false otherwise.
bool TakeScripted(State &s, const std::string &function, int32_t *result) {
    auto it = s.scripted.find(function);
    if (it == s.scripted.end() || it->second.count == 0) return false;
    *result = it->second.result;
    // Only positive counts go down. Armed with 2, the entry answers twice (2 to 1, 1 to 0) and the
    // third call falls through; -1 stays as it is and keeps answering.
    if (it->second.count > 0) --it->second.count;
    return true;
}

// The checks every account call makes before it reads the account: scripted result, client set up,
// credentials. Returns 0 when the call may go on.
int32_t CheckAccount(State &s, const std::string &function, const char *user, const char *password) {
    int32_t scripted = 0;
    // Asked before the set-up and credential tests, so a test can force an error code without an
    // Init or an existing account.
    if (TakeScripted(s, function, &scripted)) return scripted;
    if (!s.inited) return ZARN_CLOUD_ERR_NOT_INIT;
    // Has to precede ArgText, which would turn a null into an empty user name and report a missing
    // account instead of a bad argument.
    if (user == nullptr || password == nullptr) return ZARN_CLOUD_ERR_BAD_ARGUMENT;
    const std::optional<tavro_sim::CloudAccount> account = tavro_sim::World::Instance().FindCloudAccount(ArgText(user));
    if (!account) return ZARN_CLOUD_ERR_NO_ACCOUNT;
    if (account->password != ArgText(password)) return ZARN_CLOUD_ERR_WRONG_PASSWORD;
    return 0;
}

// Logs the call and hands its result back.
int32_t Logged(State &s, skyvale::AccountCall call, int32_t result) {
    // The call arrives by value and is moved into the log, so the caller must have finished with
    // its own copy, including references a lambda holds into it.
    call.result = result;
    s.accountCalls.push_back(std::move(call));
    return result;
}

// Built before any check runs, so refused calls appear in the log with their arguments too.
skyvale::AccountCall NewCall(const char *function, const char *user, const char *password) {
    skyvale::AccountCall call;
    call.function = function;
    call.user = ArgText(user);
    call.password = ArgText(password);
    return call;
}

}  // namespace

extern "C" int32_t ZarnCloudClient_Init(const char *server, int32_t port, int32_t timeoutMs) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Logged before the arguments are judged; a null server shows up as "".
    s.inits.push_back({server != nullptr ? server : "", port, timeoutMs});
    // An empty server still gets the scripted result back but does not set the client up, so
    // account calls go on answering ZARN_CLOUD_ERR_NOT_INIT.
    if (s.initResult > 0 && server != nullptr && *server != 0) s.inited = true;
    return server != nullptr ? s.initResult : ZARN_CLOUD_ERR_BAD_ARGUMENT;
}

extern "C" int32_t ZarnCloudClient_GetDeviceByUserName(const char *userName, const char *password, void *buffer,
                                                       int32_t bufferSize) {
    static const char kName[] = "ZarnCloudClient_GetDeviceByUserName";
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    skyvale::AccountCall call = NewCall(kName, userName, password);
    call.bufferSize = bufferSize;
    if (const int32_t refused = CheckAccount(s, kName, userName, password)) return Logged(s, std::move(call), refused);
    if (buffer == nullptr || bufferSize < 0) return Logged(s, std::move(call), ZARN_CLOUD_ERR_BAD_ARGUMENT);
    const tavro_sim::CloudAccount account = *tavro_sim::World::Instance().FindCloudAccount(call.user);
    // Only whole entries count: 400 bytes / 180 gives 2 entries and leaves the last 40 bytes
    // untouched. Buffers above 18000 bytes still get at most 100.
    const size_t room =
        std::min<size_t>(static_cast<size_t>(bufferSize) / sizeof(ZarnCloudDeviceEntry), ZARN_CLOUD_DEVICE_LIST_MAX);
    const size_t count = std::min(room, account.devices.size());
    auto *entries = static_cast<ZarnCloudDeviceEntry *>(buffer);
    for (size_t i = 0; i < count; ++i) {
        const tavro_sim::CloudDevice &d = account.devices[i];
        ZarnCloudDeviceEntry e;
        // Clears Reserved too, which no Fill below writes.
        std::memset(&e, 0, sizeof e);
        Fill(e.SerialNo, d.serial);
        Fill(e.DeviceName, d.name);
        Fill(e.UserName, d.user);
        Fill(e.Password, d.password);
        std::memcpy(&entries[i], &e, sizeof e);
    }
    // 0 is a success here: the account has no devices, or the buffer is shorter than one entry.
    return Logged(s, std::move(call), static_cast<int32_t>(count));
}

extern "C" int32_t ZarnCloudClient_AddDevice(ZarnCloudDeviceRecord record, const char *userName, const char *password) {
    static const char kName[] = "ZarnCloudClient_AddDevice";
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    skyvale::AccountCall call = NewCall(kName, userName, password);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
    // The full record is logged before the checks. The log is also the only place that keeps
    // LanAddress and Port, since the stored device has neither.
    call.record.assign(bytes, bytes + sizeof record);
    if (const int32_t refused = CheckAccount(s, kName, userName, password)) return Logged(s, std::move(call), refused);
    tavro_sim::CloudDevice device;
    device.serial = FieldText(record.SerialNo, sizeof record.SerialNo);
    device.name = FieldText(record.DeviceName, sizeof record.DeviceName);
    device.user = FieldText(record.UserName, sizeof record.UserName);
    device.password = FieldText(record.Password, sizeof record.Password);
    // The account's list keeps 20-byte serials: longer ones cannot be listed.
    if (device.serial.empty() || device.serial.size() >= sizeof(ZarnCloudDeviceEntry::SerialNo)) {
        // The incoming field holds 32 bytes but the list's only 20: a serial of 19 characters
        // passes, one of 20 is refused.
        return Logged(s, std::move(call), ZARN_CLOUD_ERR_BAD_ARGUMENT);
    }
    // Starts as success; the edit below overwrites it when it refuses the device.
    int32_t result = 1;
    tavro_sim::World::Instance().EditCloudAccount(call.user, [&](tavro_sim::CloudAccount &a) {
        // Duplicates are looked for before the limit, so adding a known serial to a full account
        // answers ZARN_CLOUD_ERR_DEVICE_EXISTS, not ZARN_CLOUD_ERR_ACCOUNT_FULL.
        for (const tavro_sim::CloudDevice &d : a.devices) {
            if (d.serial == device.serial) {
                result = ZARN_CLOUD_ERR_DEVICE_EXISTS;
                return;
            }
        }
        if (a.devices.size() >= tavro_sim::kCloudAccountDeviceLimit) {
            result = ZARN_CLOUD_ERR_ACCOUNT_FULL;
            return;
        }
        a.devices.push_back(device);
    });
    return Logged(s, std::move(call), result);
}

extern "C" int32_t ZarnCloudClient_ChangeDevInfo(const ZarnCloudDeviceEntry *record, const char *userName,
                                                 const char *password) {
    static const char kName[] = "ZarnCloudClient_ChangeDevInfo";
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    skyvale::AccountCall call = NewCall(kName, userName, password);
    // A null record leaves the logged bytes empty. It is refused only after CheckAccount, so a
    // wrong password is reported ahead of it.
    if (record != nullptr) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(record);
        call.record.assign(bytes, bytes + sizeof *record);
    }
    if (const int32_t refused = CheckAccount(s, kName, userName, password)) return Logged(s, std::move(call), refused);
    if (record == nullptr) return Logged(s, std::move(call), ZARN_CLOUD_ERR_BAD_ARGUMENT);
    const std::string serial = FieldText(record->SerialNo, sizeof record->SerialNo);
    // Stays in force unless a device matches; the match sets it to 1.
    int32_t result = ZARN_CLOUD_ERR_NO_DEVICE;
    tavro_sim::World::Instance().EditCloudAccount(call.user, [&](tavro_sim::CloudAccount &a) {
        for (tavro_sim::CloudDevice &d : a.devices) {
            if (d.serial != serial) continue;
            // The three texts are replaced together: an empty field clears the old value instead
            // of keeping it. The serial is the search key and does not change.
            d.name = FieldText(record->DeviceName, sizeof record->DeviceName);
            d.user = FieldText(record->UserName, sizeof record->UserName);
            d.password = FieldText(record->Password, sizeof record->Password);
            result = 1;
            return;
        }
    });
    return Logged(s, std::move(call), result);
}

extern "C" int32_t ZarnCloudClient_DeleteDevice(const char *serialNo, const char *userName, const char *password) {
    static const char kName[] = "ZarnCloudClient_DeleteDevice";
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    skyvale::AccountCall call = NewCall(kName, userName, password);
    call.serial = ArgText(serialNo);
    if (const int32_t refused = CheckAccount(s, kName, userName, password)) return Logged(s, std::move(call), refused);
    if (serialNo == nullptr) return Logged(s, std::move(call), ZARN_CLOUD_ERR_BAD_ARGUMENT);
    // Same pattern as in ChangeDevInfo: only a device actually removed turns this into 1.
    int32_t result = ZARN_CLOUD_ERR_NO_DEVICE;
    tavro_sim::World::Instance().EditCloudAccount(call.user, [&](tavro_sim::CloudAccount &a) {
        auto it = std::find_if(a.devices.begin(), a.devices.end(),
                               [&](const tavro_sim::CloudDevice &d) { return d.serial == call.serial; });
        if (it == a.devices.end()) return;
        a.devices.erase(it);
        result = 1;
    });
    return Logged(s, std::move(call), result);
}

// Looks at neither the Init state nor the scripted account results; SetUpdateAnswer alone decides
// the outcome for valid pointers.
extern "C" int32_t ZarnCloudClient_TestUpdate(void *request, void *clientBlock, int32_t flag) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    skyvale::TestUpdateCall call;
    call.flag = flag;
    if (request != nullptr) {
        const auto *p = static_cast<const uint8_t *>(request);
        // Copied before the answer is written, because the same record carries question and
        // answer. The caller must supply the full structure size.
        call.request.assign(p, p + sizeof(ZarnUpdateRequest));
    }
    if (clientBlock != nullptr) {
        const auto *p = static_cast<const uint8_t *>(clientBlock);
        call.clientBlock.assign(p, p + sizeof(ZarnUpdateClientBlock));
    }
    s.updates.push_back(std::move(call));
    if (request == nullptr || clientBlock == nullptr) return -1;
    // A negative result returns before the first write, so the request keeps the caller's
    // contents.
    if (s.answer.result < 0) return s.answer.result;
    auto *r = static_cast<ZarnUpdateRequest *>(request);
    r->Result = s.answer.word;
    Fill(r->Version, s.answer.version);
    Fill(r->Title, s.answer.title);
    Fill(r->Notes, s.answer.notes);
    return s.answer.result;
}

namespace skyvale {

void Reset() {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initResult = 1;
    s.inited = false;
    // The default result is 0, which counts as success: TestUpdate then writes a zero word and
    // empty texts over the request.
    s.answer = UpdateAnswer();
    s.inits.clear();
    s.updates.clear();
    s.scripted.clear();
    s.accountCalls.clear();
}

void ScriptResult(const std::string &function, int32_t result, int count) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.scripted.find(function);
    if (it != s.scripted.end()) {
        // Arming again replaces what was left and does not add to it: 3 followed by 1 gives one
        // answer. A count of 0 disarms the function.
        it->second = {result, count};
    } else {
        s.scripted.emplace(function, Scripted{result, count});
    }
}

std::vector<AccountCall> AccountCalls() {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A copy made under the lock, so later calls do not alter the list the test is reading.
    return s.accountCalls;
}

std::optional<AccountCall> LastAccountCall(const std::string &function) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Runs from the newest entry backwards, so the first hit is the latest call.
    for (auto it = s.accountCalls.rbegin(); it != s.accountCalls.rend(); ++it) {
        if (it->function == function) return *it;
    }
    return std::nullopt;
}

void SetInitResult(int32_t result) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Affects later Init calls only; a client that is already set up stays so.
    s.initResult = result;
}

void SetUpdateAnswer(const UpdateAnswer &answer) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Not used up by a call: it answers each TestUpdate until it is replaced or Reset.
    s.answer = answer;
}

std::vector<InitCall> InitCalls() {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.inits;
}

std::vector<TestUpdateCall> TestUpdateCalls() {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.updates;
}

}  // namespace skyvale
