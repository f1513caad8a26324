// The Corvex stand-in: the C interface of corvex.h over the simulated world. This file holds the
// life cycle, logins, alarms, configuration, device control, logs, PTZ and talk; the state they all
// share is in corvex_state.h, and live streams, recordings, LAN search and upgrades have files of
// their own.
#include "corvex/corvex.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvex/corvex_state.h"
#include "sim/sdk_call.h"

// Turns calls of the C interface into reads and edits of simulated devices. A call opens a Call
// for its operation, finds a device through a login or talk handle held by the Sdk singleton,
// checks its arguments, and then works on the DeviceProfile, either inside World::EditDevice or on
// a copy. CORVEX_Init has to come before CORVEX_Login, whose handle the configuration, log, PTZ
// and talk calls take. Changes to a device are also written to its log, which CORVEX_FindDevLog
// pages through. CORVEX_StartTalk is the one call here that starts a thread, and CORVEX_StopTalk
// ends it.
static_assert(sizeof(CORVEX_LOGIN_ANSWER) == CORVEX_LOGIN_ANSWER_SIZE, "login answer size");
static_assert(sizeof(CORVEX_ALARM_BLOCK) == CORVEX_ALARM_BLOCK_SIZE, "alarm block size");
static_assert(sizeof(CORVEX_FILE_RECORD) == CORVEX_FILE_RECORD_SIZE, "file record size");
static_assert(sizeof(CORVEX_LOG_RESULT) == CORVEX_LOG_RESULT_SIZE, "log result size");
static_assert(sizeof(CORVEX_LAN_ANSWER) == CORVEX_LAN_ANSWER_SIZE, "LAN answer size");
static_assert(sizeof(CORVEX_NET_BLOCK) == CORVEX_NET_BLOCK_SIZE, "network block size");
static_assert(sizeof(CORVEX_TIME_CONDITION) == 96, "time condition size");
// The begin and end times take eight 32-bit words each, 64 bytes together; the log type and the
// position fill the other 8 of the 72.
static_assert(sizeof(CORVEX_LOG_CONDITION) == 72, "log condition size");

using namespace tavro_corvex::internal;

namespace {

// One frame of 320 samples every 40 ms makes 8000 samples a second. A sample is one byte, since
// the talk thread copies kTalkSamples bytes of the tone into each frame.
constexpr int kTalkFrameMs = 40;
constexpr int kTalkSamples = 320;

// Accepts the whole 127.x.x.x range, not just 127.0.0.1. The array b is read only after ParseIpv4
// succeeds, so the order of the two tests matters.
bool IsLoopbackText(const std::string &text) {
    uint8_t b[4];
    return ParseIpv4(text, b) && b[0] == 127;
}

std::string Ipv4Text(const uint8_t b[4]) { return Format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]); }

// Drops words 3 and 7 of the eight-word time, which TimeOf6 has no place for: {2024, 5, 17, x, 8,
// 30, 0, y} becomes {2024, 5, 17, 8, 30, 0}.
time_t TimeOf8(const int32_t in[8]) {
    const int32_t six[6] = {in[0], in[1], in[2], in[4], in[5], in[6]};
    return TimeOf6(six);
}

// The category numbers of log types (the log condition's filter).
int LogCategory(const std::string &type) {
    // Built once, on the first call, and read-only afterwards, so concurrent log searches can
    // share it. No type may get category 0, because CORVEX_FindDevLog takes 0 as "no filter".
    static const std::map<std::string, int> kCategories = {
        {"ShutDown", 1},
        {"TimeChanged", 1},
        {"ModifyTime", 1},
        {"RecoverTime", 1},
        {"NTP", 1},
        {"ClearLog", 1},
        {"Reboot", 1},
        {"Upgrade", 1},
        {"Update", 1},
        {"SetTime", 1},
        {"NatServer", 1},
        {"SaveSystemState", 1},
        {"SaveConfig", 2},
        {"SetDriverType", 3},
        {"ClearDriver", 3},
        {"DiskOver", 3},
        {"DiskChanged", 3},
        {"StorageDeviceError", 3},
        {"EventStart", 4},
        {"EventStop", 4},
        {"EventLatch", 4},
        {"Record", 5},
        {"LogIn", 6},
        {"LogOut", 6},
        {"AccountRestore", 6},
        {"AddUser", 6},
        {"ModifyUser", 6},
        {"DeleteUser", 6},
        {"ModifyPassword", 6},
        {"AddGroup", 6},
        {"DeleteGroup", 6},
        {"ModifyGroup", 6},
        {"FileAccessError", 7},
        {"FileSearch", 7},
        {"FileAccess", 7},
    };
    // A type that is not in the table falls into category 8, so a search for 8 returns the entries
    // no other category claims.
    auto it = kCategories.find(type);
    return it == kCategories.end() ? 8 : it->second;
}

// ---- Account checks
// ---------------------------------------------------------------------------------------------------

int32_t CheckAccount(const std::string &deviceId, const std::string &user, const std::string &password,
                     std::string *why) {
    // Gives 0 for an accepted account and otherwise an error code. The text in why is written only
    // on a refusal, so callers pass a fresh string and read it only after a nonzero result.
    // CORVEX_Login hands the exact code on, while CORVEX_SetConfigNoLogin folds the refusals into
    // one code.
    switch (TheWorld().CheckAccount(deviceId, user, password)) {
        case World::AccountCheck::Accepted: return 0;
        case World::AccountCheck::NoUser: *why = "no account " + user; return CORVEX_ERR_NO_USER;
        case World::AccountCheck::Blacklisted:
            *why = "account " + user + " is blacklisted";
            return CORVEX_ERR_BLACKLISTED;
        case World::AccountCheck::Locked: *why = "account " + user + " is locked"; return CORVEX_ERR_LOCKED;
        case World::AccountCheck::WrongPassword: *why = "wrong password for " + user; return CORVEX_ERR_PASSWORD;
    }
    return 0;
}
// ---- JSON answers
// -------------------------------------------------------------------------------------------------------

// The answer as the world's JSON answer controls make it (World::SetNextJsonAnswer).
int32_t FaultyJsonAnswer(World::JsonAnswerFault fault, const std::string &text, char *buffer, int32_t size,
                         int32_t *bytes) {
    // The size must be positive: a negative one would turn into a huge room here. Both exported
    // calls that lead to this point refuse size <= 0 first.
    const size_t room = static_cast<size_t>(size);
    switch (fault) {
        case World::JsonAnswerFault::Malformed: {
            // Half of the object is never closed by the added ",,]", so no parser can accept it. A
            // text of 40 characters gives 20 + 3 = 23 bytes, and needs 24 with the terminator. The
            // answer still counts as a success, so only parsing reveals the fault.
            const std::string bad = text.substr(0, text.size() / 2) + ",,]";
            if (bad.size() + 1 > room) return CORVEX_ERR_BAD_ARGUMENT;
            std::memcpy(buffer, bad.c_str(), bad.size() + 1);
            if (bytes) *bytes = static_cast<int32_t>(bad.size());
            return 0;
        }
        case World::JsonAnswerFault::Oversized: {
            // The text without its closing brace, then one long member that runs past the buffer's end.
            std::string cut = text.substr(0, text.size() - 1) + ",\"Padding\":\"";
            while (cut.size() < room) cut += "0123456789abcdef";
            // Fills the buffer to its last byte and leaves no terminator. With a text of 30
            // characters and a size of 64, cut starts at 29 + 12 = 41, grows to 57 and then 73,
            // and its first 64 bytes are copied. The reported length is the full 64.
            std::memcpy(buffer, cut.data(), room);
            if (bytes) *bytes = size;
            return 0;
        }
        case World::JsonAnswerFault::Unterminated: {
            // Leaves out the closing brace and pads with spaces up to the end, again without a
            // terminator: 30 characters in a buffer of 64 give 29 bytes of text and 35 spaces. The
            // subtraction cannot wrap, since JsonAnswer passes a written object of at least two
            // characters.
            const size_t n = std::min(text.size() - 1, room);
            std::memcpy(buffer, text.data(), n);
            std::memset(buffer + n, ' ', room - n);
            if (bytes) *bytes = size;
            return 0;
        }
        // JsonAnswer deals with None before calling, so this case only completes the switch.
        case World::JsonAnswerFault::None: break;
    }
    return 0;
}

int32_t JsonAnswer(int32_t login, const DeviceProfile &d, const std::string &name, int32_t channel, char *buffer,
                   int32_t size, int32_t *bytes) {
    // An unknown name returns before TakeJsonAnswerFault is asked, so such a call does not meet
    // the fault set for the next answer.
    if (!d.json.isMember(name)) return CORVEX_ERR_UNKNOWN_NAME;
    Json::Value value = d.json[name];
    // A valid channel narrows an array to that one element but keeps it an array, so the caller
    // parses the same shape. With four elements, channel 2 gives an array of one, while -1 or 6
    // gives all four. A value that is not an array is returned whole. The test for channel >= 0
    // must come before the cast to the unsigned index type.
    if (channel >= 0 && value.isArray() && static_cast<Json::ArrayIndex>(channel) < value.size()) {
        Json::Value one(Json::arrayValue);
        one.append(value[static_cast<Json::ArrayIndex>(channel)]);
        value = one;
    }
    Json::Value root(Json::objectValue);
    root["Name"] = name;
    root["Ret"] = TheWorld().JsonRet(d.id);
    // The session id is the login handle as eight hex digits: handle 26 gives "0x0000001A".
    root["SessionID"] = Format("0x%08X", static_cast<unsigned>(login));
    root[name] = value;
    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer put the whole answer on one line.
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, root);
    const World::JsonAnswerFault fault = TheWorld().TakeJsonAnswerFault(d.id);
    if (fault != World::JsonAnswerFault::None) return FaultyJsonAnswer(fault, text, buffer, size, bytes);
    // One byte more is needed for the terminator: a text of 99 characters fits a size of 100, one
    // of 100 does not. A text that does not fit is refused as a whole, never cut. The length
    // reported below leaves the terminator out.
    if (static_cast<int64_t>(text.size()) + 1 > size) return CORVEX_ERR_BAD_ARGUMENT;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    if (bytes) *bytes = static_cast<int32_t>(text.size());
    return 0;
}

}  // namespace

// ==== The C interface
// ======================================================================================================

extern "C" {

// The counter grows on repeated calls as well, since nothing here asks whether the SDK was already
// initialised.
int32_t CORVEX_CALL CORVEX_Init(CorvexDisconnectCallback callback, void *user) {
    Call call(SdkCall::CorvexInit);
    Sdk::Get().Init(callback, user);
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.initCalls; });
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_Cleanup(void) {
    Call call(SdkCall::CorvexCleanup);
    Sdk::Get().Cleanup();
    TheWorld().UpdateSdk(kSdkName, [](tavro_sim::SdkCounters &c) { ++c.cleanupCalls; });
    return call.Ok(1);
}

// The address is recorded in the counters without any check of its form. It changes nothing in the
// Sdk object, and CORVEX_Login does not consult it.
int32_t CORVEX_CALL CORVEX_SetServerAddress(const char *address) {
    Call call(SdkCall::CorvexSetServerAddress);
    const std::string text = TextOf(address, 256);
    call.Detail(text);
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) { c.serverAddress = text; });
    return call.Ok(1);
}

// Does not ask for Inited, so a callback may be set before CORVEX_Init. The same holds for the
// reconnect callback below.
int32_t CORVEX_CALL CORVEX_SetMessageCallback(CorvexMessageCallback callback, void *user) {
    Call call(SdkCall::CorvexSetMessageCallback);
    Sdk::Get().MessageSlot().Set(callback, user);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetReconnectCallback(CorvexReconnectCallback callback, void *user) {
    Call call(SdkCall::CorvexSetReconnectCallback);
    Sdk::Get().ReconnectSlot().Set(callback, user);
    return call.Ok(1);
}

// Both values must be positive; a refused pair leaves the earlier setting in force. Their product
// is how long a login to a silent device waits: 3000 ms and 2 tries make 6000 ms before the world
// scales it.
int32_t CORVEX_CALL CORVEX_SetConnectTime(int32_t waitMs, int32_t tries) {
    Call call(SdkCall::CorvexSetConnectTime);
    call.Detail(Format("wait=%d tries=%d", waitMs, tries));
    if (waitMs <= 0 || tries <= 0) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    Sdk::Get().SetConnectTime(waitMs, tries);
    TheWorld().UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        c.connectWaitMs = waitMs;
        c.connectTries = tries;
    });
    return call.Ok(1);
}

// Opens no Call, unlike the other exported functions, so asking for the last error is not itself
// recorded as an operation.
int32_t CORVEX_CALL CORVEX_GetLastError(void) { return t_lastError; }

// Returns the new login's handle. The order of the checks decides which error the caller sees when
// several apply: arguments, device lookup, armed failure, unknown device, refusal by the device,
// dead link, account, and last the limit on logins. No login is registered until all of them have
// passed.
int32_t CORVEX_CALL CORVEX_Login(const char *address, uint16_t port, const char *user, const char *password,
                                 CORVEX_LOGIN_ANSWER *answer, int32_t *error, int32_t kind) {
    Call call(tavro_sim::SdkCall::CorvexLogin);
    World &world = TheWorld();
    Sdk &sdk = Sdk::Get();
    // Reports a failure in every place the caller may look: the optional error word, the
    // diagnostic text of the answer block when there is one, and the call's own result. Failures
    // go through it from the first check on, so it has to cope with a null answer.
    auto fail = [&](int32_t code, const std::string &why) {
        if (error) *error = code;
        if (answer) CopyText(answer->diagnostic, sizeof answer->diagnostic, why);
        return call.FailZero(code);
    };
    if (!sdk.Inited()) return fail(CORVEX_ERR_NOT_INIT, "the SDK is not initialised");
    const std::string target = TextOf(address, 256);
    const std::string name = TextOf(user, 64);
    const std::string pass = TextOf(password, 64);
    // Read once, so that the recorded detail, the wait for a silent device and the value kept in
    // the login agree even if CORVEX_SetConnectTime runs meanwhile.
    const std::pair<int, int> connect = sdk.ConnectTime();
    const int32_t option = answer ? answer->loginOption : 0;
    call.Detail(Format("kind=%d target=%s port=%u user=%s wait=%d tries=%d option=%d", kind, target.c_str(),
                       static_cast<unsigned>(port), name.c_str(), connect.first, connect.second, option));
    if (target.empty() || !answer) return fail(CORVEX_ERR_BAD_ARGUMENT, "no address or no answer block");

    std::string deviceId;
    const bool byAddress = kind == CORVEX_LOGIN_ADDRESS || kind == CORVEX_LOGIN_SECOND;
    if (byAddress) {
        // An address outside 127.x.x.x is not looked up at all. The id stays empty, and the login
        // ends below as unreachable, just like a loopback address where no device is found.
        if (IsLoopbackText(target)) deviceId = world.FindByAddress(target, port);
    } else if (kind == CORVEX_LOGIN_SERIAL) {
        deviceId = world.FindBySerial(target);
    } else if (kind == CORVEX_LOGIN_CLOUD_ID) {
        deviceId = world.FindByCloudId(target);
    } else {
        return fail(CORVEX_ERR_BAD_ARGUMENT, "unknown login kind");
    }
    // The device is set before Armed is asked, so the question is put with the device known. It
    // also comes before the existence check, so an armed failure wins over "nothing answers".
    call.SetDevice(deviceId);
    if (const int32_t armed = call.Armed()) return fail(armed, "refused");
    std::optional<DeviceProfile> device;
    if (!deviceId.empty()) device = world.Device(deviceId);
    // A device of a vendor that is not a maker vendor is treated as if it were not there. The test
    // for an empty optional must stay first, as the next one reads the profile.
    if (!device || !tavro_sim::IsMakerVendor(device->vendor)) {
        if (byAddress) return fail(CORVEX_ERR_UNREACHABLE, "nothing answers at " + target);
        return fail(CORVEX_ERR_NO_SUCH_DEVICE, "the cloud knows no device " + target);
    }
    if (const int32_t refused = world.TakeLoginRefusal(deviceId)) return fail(refused, "the device refused the login");
    if (!world.LinkUp(deviceId)) {
        // The product is taken in 64 bits because both factors are caller-chosen 32-bit values:
        // 100000 ms times 30000 tries is 3,000,000,000, more than an int32_t holds.
        WaitUnlessCleanedUp(world.ScaledWaitMs(static_cast<int64_t>(connect.first) * connect.second));
        return fail(CORVEX_ERR_TIMEOUT, "the device did not answer");
    }
    std::string why;
    if (const int32_t code = CheckAccount(deviceId, name, pass, &why)) return fail(code, why);
    // Checked after the account, so a wrong password is reported as such even when the device is
    // full. With maxLogins at 2, the third login is refused.
    if (sdk.LoginsOf(deviceId) >= device->maxLogins) return fail(CORVEX_ERR_TOO_MANY_LOGINS, "too many logins");

    auto login = std::make_shared<Login>();
    // Address and port come from the device's profile rather than from the caller's target, so a
    // login by serial number or cloud id has them too.
    login->deviceId = deviceId;
    login->address = device->address;
    login->port = device->port;
    login->user = name;
    login->connectWaitMs = connect.first;
    const int32_t handle = sdk.AddLogin(login);

    // The block is input and output at once. Clearing it would lose the caller's loginOption,
    // which is why it was saved at the start and is put back here. Clearing also removes any
    // diagnostic text left by an earlier failed attempt in the same block.
    std::memset(answer, 0, sizeof *answer);
    answer->loginOption = option;
    CopyText(answer->serial, sizeof answer->serial, device->serial);
    answer->videoChannels = device->channels;
    answer->alarmInputs = device->alarmInputs;
    answer->alarmOutputs = device->alarmOutputs;
    answer->digitalChannels = device->digitalChannels;
    answer->deviceType = device->deviceType;
    CopyText(answer->deviceText, sizeof answer->deviceText, device->deviceText);
    if (error) *error = 0;
    world.EditDevice(deviceId, [&](DeviceProfile &d) { AddLog(d, "LogIn", name, name + ",127.0.0.1"); });
    return call.Ok(handle);
}

int32_t CORVEX_CALL CORVEX_Logout(int32_t login) {
    Call call(tavro_sim::SdkCall::CorvexLogout);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Login> l = sdk.FindLogin(login);
    if (!l) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(l->deviceId);
    // An armed failure returns before the login is removed, so the handle stays valid and the
    // caller can log out again.
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    // Finding and removing are separate steps. If another thread removes the same login in
    // between, this call fails here and writes no second log entry.
    if (!sdk.RemoveLogin(login)) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    // An unreachable device cannot note the logout, so its log stays as it was, though the logout
    // itself succeeds. The shared pointer l keeps the login's data readable after its removal.
    if (Sdk::Reachable(*l)) {
        TheWorld().EditDevice(l->deviceId,
                              [&](DeviceProfile &d) { AddLog(d, "LogOut", l->user, l->user + ",127.0.0.1"); });
    }
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_StartAlarmListen(int32_t login) {
    Call call(tavro_sim::SdkCall::CorvexStartAlarmListen);
    std::shared_ptr<Login> l;
    // Enter gives 0 or an error code, and l may be used only after a 0. The other calls that take
    // a login and go through Enter follow the same pattern.
    if (const int32_t code = Enter(call, login, 3000, &l)) return call.FailZero(code);
    l->listening = true;
    return call.Ok(1);
}

// Goes through neither Enter nor Armed and does not test the link, so listening can be stopped
// while the device is offline. It does not ask whether listening had been started.
int32_t CORVEX_CALL CORVEX_StopAlarmListen(int32_t login) {
    Call call(SdkCall::CorvexStopAlarmListen);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Login> l = sdk.FindLogin(login);
    if (!l) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(l->deviceId);
    sdk.StopListening(*l);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_GetDevConfig(int32_t login, uint32_t command, int32_t channel, void *buffer, uint32_t size,
                                        int32_t *bytesReturned, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexGetDevConfig);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    call.Detail(Format("command=%u channel=%d size=%u wait=%d", command, channel, size, waitMs));
    if (!buffer || size == 0) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    int32_t code = 0;
    uint32_t bytes = 0;
    // The lambda cannot return from the exported function, so it passes its outcome out through
    // code and bytes. A false result from EditDevice means the device was not found, which the
    // caller sees as a timeout.
    const bool found = TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
        // Channel -1 is a valid key of its own beside the real channels: a device with 4 channels
        // in total accepts -1 to 3.
        if (channel < -1 || channel >= d.TotalChannels()) {
            code = CORVEX_ERR_CHANNEL;
            return;
        }
        auto it = d.config.find(std::make_pair(command, channel));
        // A block that was never set is not an error: the caller gets its whole buffer zeroed and
        // a returned length equal to size.
        if (it == d.config.end()) {
            std::memset(buffer, 0, size);
            bytes = size;
        } else if (it->second.size() > size) {
            code = CORVEX_ERR_BAD_ARGUMENT;
        } else {
            // A block larger than the buffer was refused above instead of being cut. A smaller one
            // leaves the rest of the buffer as it was: 40 stored bytes read into 100 change the
            // first 40, and bytesReturned says 40.
            std::memcpy(buffer, it->second.data(), it->second.size());
            bytes = static_cast<uint32_t>(it->second.size());
        }
    });
    if (!found) return call.FailCode(CORVEX_ERR_TIMEOUT);
    if (code) return call.FailCode(code);
    if (bytesReturned) *bytesReturned = static_cast<int32_t>(bytes);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetDevConfig(int32_t login, uint32_t command, int32_t channel, const void *buffer,
                                        uint32_t size, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexSetDevConfig);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    call.Detail(Format("command=%u channel=%d size=%u wait=%d", command, channel, size, waitMs));
    // The upper limit is 4,194,304 bytes (1 << 22), which bounds what a single call can store in a
    // profile.
    if (!buffer || size == 0 || size > (1u << 22)) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    // Only the clock command has its content checked. It needs 32 bytes, eight words, copied out
    // because the caller's buffer need not be aligned for int32_t. Words 3 and 7 are not checked,
    // and the day is held to 1 to 31 whatever the month.
    if (command == CORVEX_CMD_CLOCK) {
        int32_t t[8];
        if (size < sizeof t) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
        std::memcpy(t, buffer, sizeof t);
        if (t[0] < 2000 || t[0] > 2099 || t[1] < 1 || t[1] > 12 || t[2] < 1 || t[2] > 31 || t[4] < 0 || t[4] > 23 ||
            t[5] < 0 || t[5] > 59 || t[6] < 0 || t[6] > 59) {
            return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
        }
    }
    int32_t code = 0;
    const bool found = TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
        if (channel < -1 || channel >= d.TotalChannels()) {
            code = CORVEX_ERR_CHANNEL;
            return;
        }
        const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
        // Replaces the whole stored block, length included, so a later CORVEX_GetDevConfig returns
        // exactly these bytes. A bad channel has returned before this, with nothing stored or
        // logged.
        d.config[std::make_pair(command, channel)].assign(bytes, bytes + size);
        // The entry type decides which log filter finds it: SetTime is in category 1, SaveConfig
        // in category 2.
        AddLog(d, command == CORVEX_CMD_CLOCK ? "SetTime" : "SaveConfig", l->user, Format("Command:%u", command));
    });
    if (!found) return call.FailCode(CORVEX_ERR_TIMEOUT);
    if (code) return call.FailCode(code);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_GetDevConfig_JsonV2(int32_t login, const char *name, uint32_t command, int32_t channel,
                                               char *buffer, int32_t size, int32_t *bytesReturned, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexGetDevConfigJsonV2);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    const std::string key = TextOf(name, 256);
    call.Detail(Format("name=%s command=%u channel=%d", key.c_str(), command, channel));
    if (key.empty() || !buffer || size <= 0) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    // Works on a copy of the profile, so the answer is built outside any edit of the world. The
    // command is only recorded; the name alone selects the value.
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailCode(CORVEX_ERR_TIMEOUT);
    if (const int32_t code = JsonAnswer(login, *d, key, channel, buffer, size, bytesReturned)) {
        return call.FailCode(code);
    }
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SetDevConfig_JsonV2(int32_t login, const char *name, uint32_t command, int32_t channel,
                                               const char *text, int32_t length, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexSetDevConfigJsonV2);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    const std::string key = TextOf(name, 256);
    call.Detail(Format("name=%s command=%u channel=%d length=%d", key.c_str(), command, channel, length));
    if (key.empty() || !text || length <= 0) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The length is an upper limit, and a terminator inside it ends the text earlier: with a
    // length of 100 and a zero byte at offset 40, 40 bytes are parsed. The text therefore needs no
    // terminator.
    const size_t n = strnlen(text, static_cast<size_t>(length));
    // Parsing comes before the edit, so malformed text leaves the stored value and the log
    // untouched.
    if (!reader->parse(text, text + n, &value, nullptr)) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    if (!TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
            d.json[key] = value;
            AddLog(d, "SaveConfig", l->user, key);
        })) {
        return call.FailCode(CORVEX_ERR_TIMEOUT);
    }
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_GetChannelAbility_Json(int32_t login, const char *name, int32_t channel, char *buffer,
                                                  int32_t size, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexGetChannelAbilityJson);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailCode(code);
    const std::string key = TextOf(name, 256);
    call.Detail(Format("name=%s channel=%d", key.c_str(), channel));
    if (key.empty() || !buffer || size <= 0) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailCode(CORVEX_ERR_TIMEOUT);
    // Refuses a channel out of range, whereas CORVEX_GetDevConfig_JsonV2 leaves the channel to
    // JsonAnswer, which then returns the whole array.
    if (channel < -1 || channel >= d->TotalChannels()) return call.FailCode(CORVEX_ERR_CHANNEL);
    // Passes no place for the length, so a caller learns where a normal answer ends from its
    // terminator.
    if (const int32_t code = JsonAnswer(login, *d, key, channel, buffer, size, nullptr)) return call.FailCode(code);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_QueryDevState(int32_t login, void *buffer, int32_t subCode, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexQueryDevState);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailZero(code);
    call.Detail(Format("subCode=%d wait=%d", subCode, waitMs));
    if (!buffer) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    auto it = d->queries.find(subCode);
    if (it == d->queries.end()) return call.FailZero(CORVEX_ERR_UNKNOWN_COMMAND);
    const int32_t word = it->second;
    // Writes four bytes. The function takes no buffer size, so the caller must provide at least
    // that much room.
    std::memcpy(buffer, &word, sizeof word);
    // A stored 0 is a valid answer: it has been written to the buffer and goes through Ok. A
    // result of 0 alone therefore does not prove that the query failed.
    return call.Ok(word != 0 ? 1 : 0);
}

int32_t CORVEX_CALL CORVEX_SetConfigNoLogin(int32_t type, int32_t reserved, void *block, int32_t size, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexSetConfigNoLogin);
    (void)reserved;
    if (!Sdk::Get().Inited()) return call.FailCode(CORVEX_ERR_NOT_INIT);
    if (type != CORVEX_NOLOGIN_NETWORK) return call.FailCode(CORVEX_ERR_UNKNOWN_COMMAND);
    // A longer block is accepted. Only the leading CORVEX_NET_BLOCK is interpreted, but all size
    // bytes are kept in the counters below.
    if (!block || size < static_cast<int32_t>(sizeof(CORVEX_NET_BLOCK))) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    CORVEX_NET_BLOCK net;
    std::memcpy(&net, block, sizeof net);
    World &world = TheWorld();
    // Recorded before the device is looked up, so the counters also hold blocks that are refused
    // further down.
    world.UpdateSdk(kSdkName, [&](tavro_sim::SdkCounters &c) {
        const uint8_t *bytes = static_cast<const uint8_t *>(block);
        c.lastBlocks["CORVEX_SetConfigNoLogin"].assign(bytes, bytes + size);
    });
    const std::string mac = TextOf(net.mac, sizeof net.mac);
    uint8_t ip[4], mask[4], gateway[4];
    // Copying the bytes keeps them in memory order, so the first byte in the block is the first
    // octet of the address. Shifting the word instead would depend on the machine's byte order.
    std::memcpy(ip, &net.address, 4);
    std::memcpy(mask, &net.mask, 4);
    std::memcpy(gateway, &net.gateway, 4);
    const std::string address = Ipv4Text(ip);
    call.Detail(Format("mac=%s address=%s port=%d hostMac=%s", mac.c_str(), address.c_str(), net.port,
                       TextOf(net.hostMac, sizeof net.hostMac).c_str()));
    const std::string deviceId = world.FindByMac(mac);
    call.SetDevice(deviceId);
    if (const int32_t armed = call.Armed()) return call.FailCode(armed);
    std::optional<DeviceProfile> d;
    if (!deviceId.empty()) d = world.Device(deviceId);
    // An unknown MAC address, another vendor's device and a dead link look the same to the caller:
    // the scaled wait passes and the call times out.
    if (!d || !tavro_sim::IsMakerVendor(d->vendor) || !world.LinkUp(deviceId)) {
        WaitUnlessCleanedUp(world.ScaledWaitMs(waitMs));
        return call.FailCode(CORVEX_ERR_TIMEOUT);
    }
    std::string why;
    if (CheckAccount(deviceId, TextOf(net.user, sizeof net.user), TextOf(net.password, sizeof net.password), &why)) {
        return call.FailCode(CORVEX_ERR_NET_PASSWORD);
    }
    // A port outside 1 to 65535 keeps the device's present one: 0 or 70000 leaves it alone, 8000
    // replaces it.
    const int port = net.port > 0 && net.port <= 65535 ? net.port : d->port;
    const std::string other = world.FindByAddress(address, port);
    // The new address must be a loopback one and must not belong to another device on that port.
    // Finding the device itself is allowed, so sending it its present address again succeeds.
    if (ip[0] != 127 || (!other.empty() && other != deviceId)) return call.FailCode(CORVEX_ERR_BAD_ARGUMENT);
    world.EditDevice(deviceId, [&](DeviceProfile &dev) {
        dev.address = address;
        dev.port = port;
        dev.lan.mask = Ipv4Text(mask);
        dev.lan.gateway = Ipv4Text(gateway);
        dev.lan.httpPort = net.httpPort;
        dev.lan.sslPort = net.sslPort;
        dev.lan.udpPort = net.udpPort;
        dev.lan.maxConnections = net.maxConnections;
        dev.lan.netMode = net.netMode;
        dev.lan.dhcp = net.dhcp != 0;
        AddLog(dev, "SaveConfig", TextOf(net.user, sizeof net.user), "NetCommon:" + address);
    });
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_ControlDevice(int32_t login, int32_t action, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexControlDevice);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailZero(code);
    call.Detail(Format("action=%d wait=%d", action, waitMs));
    if (action != CORVEX_CONTROL_REBOOT && action != CORVEX_CONTROL_CLEAR_LOG) {
        return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    }
    const bool found = TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
        // Clearing comes before the new entry is added, so the log of a cleared device starts with
        // the ClearLog entry.
        if (action == CORVEX_CONTROL_CLEAR_LOG) d.logs.clear();
        AddLog(d, action == CORVEX_CONTROL_REBOOT ? "Reboot" : "ClearLog", l->user,
               action == CORVEX_CONTROL_REBOOT ? "Reboot" : l->user);
    });
    if (!found) return call.FailZero(CORVEX_ERR_TIMEOUT);
    // Called after the edit has returned, so the Reboot entry and the account that asked for it
    // are in the log before the reboot begins.
    if (action == CORVEX_CONTROL_REBOOT) TheWorld().Reboot(l->deviceId);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_FindDevLog(int32_t login, const CORVEX_LOG_CONDITION *condition, CORVEX_LOG_RESULT *result,
                                      int32_t size, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexFindDevLog);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, waitMs, &l)) return call.FailZero(code);
    if (!condition || !result || size < static_cast<int32_t>(sizeof(CORVEX_LOG_RESULT))) {
        return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    }
    call.Detail(Format("type=%d position=%d size=%d wait=%d", condition->logType, condition->position, size, waitMs));
    std::optional<DeviceProfile> d = DeviceOf(*l);
    if (!d) return call.FailZero(CORVEX_ERR_TIMEOUT);
    // A year of 0 leaves that end of the range open. With both years 0, entries of any time match.
    const bool fromOpen = condition->begin[0] == 0;
    const bool toOpen = condition->end[0] == 0;
    const time_t from = fromOpen ? 0 : TimeOf8(condition->begin);
    const time_t to = toOpen ? 0 : TimeOf8(condition->end);
    // Also sets count to 0, which the loop uses as the index of the next free entry.
    std::memset(result, 0, sizeof *result);
    // The position is an index into the whole log, not into the matches, and a negative one counts
    // as 0. A start beyond the end gives an empty page and still succeeds.
    for (size_t i = static_cast<size_t>(std::max(0, condition->position)); i < d->logs.size(); ++i) {
        const tavro_sim::LogEntry &e = d->logs[i];
        if (condition->logType != 0 && LogCategory(e.type) != condition->logType) continue;
        // Both ends are inclusive: an entry stamped exactly at begin or end is returned.
        if ((!fromOpen && e.time < from) || (!toOpen && e.time > to)) continue;
        CORVEX_LOG_ENTRY &out = result->entries[result->count];
        CopyText(out.type, sizeof out.type, e.type);
        CopyText(out.user, sizeof out.user, e.user);
        CopyText(out.data, sizeof out.data, e.data);
        PutTime8(out.time, e.time);
        out.time[7] = 0;
        // Lets the caller resume: if the last entry of a page has position 7, the next call passes
        // 8. Entries skipped by the filter still count, so positions within a page may jump, from
        // 2 to 7 for example.
        out.position = static_cast<int32_t>(i);
        // The increment and the test together keep count from passing the size of a page, and so
        // keep the index above in range.
        if (++result->count == CORVEX_LOG_PAGE) break;
    }
    return call.Ok(1);
}

// ---- PTZ

namespace {

// What a call does to the channel's simulated PTZ state (sim/device.h names the commands).
enum class PtzKind { Basic, Values, Extended };

// Changes only the simulated state. Commands it does not know are ignored without an error, so the
// exported call still succeeds for them.
void ApplyPtz(tavro_sim::PtzChannel &c, PtzKind kind, int32_t command, int32_t p0, int32_t p1, int32_t stop) {
    if (kind == PtzKind::Values) return;
    if (kind == PtzKind::Basic) {
        // Only the starting call moves the camera. The matching stop call changes nothing, so a
        // start and stop pair counts as one step.
        if (stop != 0) return;
        // Tilt and pan steps of the moves 0-7, in command order.
        static const int kTilt[8] = {1, -1, 0, 0, 1, -1, 1, -1};
        // The two tables are read together: command 4 has tilt 1 and pan -1, so with p0 at 5 it
        // adds 5 to the tilt and takes 5 from the pan. The range check that follows keeps the
        // index within the eight entries.
        static const int kPan[8] = {0, 0, -1, 1, -1, -1, 1, 1};
        if (command >= 0 && command < 8) {
            c.position.tilt += kTilt[command] * p0;
            c.position.pan += kPan[command] * p0;
        } else if (command == 8) {
            c.position.zoom -= p0;
        } else if (command == 9) {
            c.position.zoom += p0;
        }
        return;
    }
    switch (command) {
        case 17: c.presets[p0] = c.position; break;
        case 18:
            // Erasing a preset also takes out every occurrence of it in every tour, so no tour
            // goes on pointing at the erased one.
            c.presets.erase(p0);
            for (auto &tour : c.tours)
                tour.second.erase(std::remove(tour.second.begin(), tour.second.end(), p0), tour.second.end());
            break;
        case 19: {
            // Looked up with find, because operator[] would create an empty preset for an unknown
            // number and move the camera there. An unknown preset leaves the position as it is.
            auto it = c.presets.find(p0);
            if (it != c.presets.end()) c.position = it->second;
            break;
        }
        // The first point creates the tour. Repeats are kept, so a tour can be 1, 2, 1; command 27
        // with p1 at 1 then removes both and leaves 2.
        case 26: c.tours[p0].push_back(p1); break;
        case 27: {
            auto it = c.tours.find(p0);
            if (it != c.tours.end())
                it->second.erase(std::remove(it->second.begin(), it->second.end(), p1), it->second.end());
            break;
        }
        case 28: c.runningTour = p0; break;
        // The value -1 stands for no running tour.
        case 29: c.runningTour = -1; break;
        case 30: c.tours.erase(p0); break;
        default: break;
    }
}

// Common path of the three PTZ calls: enter the login, record the detail, then apply the command
// inside one edit of the device.
int32_t Ptz(tavro_sim::SdkCall operation, int32_t login, int32_t channel, const std::string &detail, PtzKind kind,
            int32_t command, int32_t p0, int32_t p1, int32_t stop) {
    Call call(operation);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 3000, &l)) return call.FailZero(code);
    call.Detail(detail);
    int32_t failure = 0;
    const bool found = TheWorld().EditDevice(l->deviceId, [&](DeviceProfile &d) {
        // A failure code set on the device comes before the channel check, so it is returned even
        // for a channel that does not exist. Unlike in the configuration calls, channel -1 is
        // refused here.
        if (d.ptz.failCode != 0) {
            failure = d.ptz.failCode;
        } else if (channel < 0 || channel >= d.TotalChannels()) {
            failure = CORVEX_ERR_CHANNEL;
        } else {
            ApplyPtz(d.ptz.channels[channel], kind, command, p0, p1, stop);
        }
    });
    if (!found) return call.FailZero(CORVEX_ERR_TIMEOUT);
    if (failure != 0) return call.FailZero(failure);
    return call.Ok(1);
}
}  // namespace

int32_t CORVEX_CALL CORVEX_PTZControl(int32_t login, int32_t channel, int32_t command, int32_t stop, int32_t speed) {
    // The speed travels as p0, which ApplyPtz uses as the size of the step.
    return Ptz(tavro_sim::SdkCall::CorvexPTZControl, login, channel,
               Format("channel=%d command=%d stop=%d speed=%d", channel, command, stop, speed), PtzKind::Basic, command,
               speed, 0, stop);
}

int32_t CORVEX_CALL CORVEX_PTZControlValues(int32_t login, int32_t channel, const int32_t values[4]) {
    // Must be tested before Ptz is called, since building the detail text already reads the four
    // values. The Call lives only inside this branch, so the normal path opens just the one in
    // Ptz.
    if (!values) {
        Call call(tavro_sim::SdkCall::CorvexPTZControlValues);
        return call.FailZero(Sdk::Get().Inited() ? CORVEX_ERR_BAD_ARGUMENT : CORVEX_ERR_NOT_INIT);
    }
    // The third value appears only in the recorded text. The Values kind leaves the simulated
    // position unchanged, so a test can check such a call only by its record and result.
    return Ptz(tavro_sim::SdkCall::CorvexPTZControlValues, login, channel,
               Format("channel=%d values=%d,%d,%d stop=%d", channel, values[0], values[1], values[2], values[3]),
               PtzKind::Values, 31, values[0], values[1], values[3]);
}

int32_t CORVEX_CALL CORVEX_PTZControlEx(int32_t login, int32_t channel, int32_t command, int32_t p0, int32_t p1,
                                        int32_t p2, int32_t stop) {
    // Of the parameters, p2 goes into the recorded detail only, and the Extended kind does not
    // look at stop.
    return Ptz(tavro_sim::SdkCall::CorvexPTZControlEx, login, channel,
               Format("channel=%d command=%d values=%d,%d,%d stop=%d", channel, command, p0, p1, p2, stop),
               PtzKind::Extended, command, p0, p1, stop);
}

// ---- Talk

int32_t CORVEX_CALL CORVEX_StartTalk(int32_t login, CorvexTalkCallback callback, void *user) {
    Call call(tavro_sim::SdkCall::CorvexStartTalk);
    std::shared_ptr<Login> l;
    if (const int32_t code = Enter(call, login, 3000, &l)) return call.FailZero(code);
    auto talk = std::make_shared<Talk>();
    // Holding the login by shared pointer keeps it readable for the thread even after
    // CORVEX_Logout has removed it from the Sdk.
    talk->login = l;
    talk->callback.Set(callback, user);
    // Registered before the thread starts, because the thread hands t->handle to the callback with
    // every frame.
    const int32_t handle = Sdk::Get().Add(Sdk::Get().Talks(), talk);
    // The thread captures its own shared pointer, so the Talk outlives its removal from the table
    // for as long as the loop runs.
    talk->thread = std::thread([t = talk] {
        tavro_sim::NameThisThread("talk");
        const std::vector<uint8_t> &tone = tavro_sim::AlawTone();
        std::vector<char> frame(8 + kTalkSamples);
        // The last two bytes carry the payload length, low byte first: 320 is 0x0140, so they are
        // 0x40 and 0x01. The header stays the same for all frames, and only the 320 bytes after it
        // are rewritten.
        const char header[8] = {0,
                                0,
                                1,
                                static_cast<char>(0xFA),
                                0x0E,
                                0x02,
                                static_cast<char>(kTalkSamples & 0xFF),
                                static_cast<char>(kTalkSamples >> 8)};
        std::memcpy(frame.data(), header, 8);
        size_t pos = 0;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            // The deadline advances from the previous deadline, not from the current time, so the
            // time spent in callbacks does not add up to a drift. After a slow callback the
            // following frames come at once until the schedule is met.
            next += std::chrono::milliseconds(kTalkFrameMs);
            {
                std::unique_lock<std::mutex> lock(t->mutex);
                // A true result means stop was set and ends the thread at once; a timeout means
                // the next frame is due. The lock is released before any callback runs, so a stop
                // can be requested while one is in progress.
                if (t->cv.wait_until(lock, next, [&] { return t->stop; })) return;
            }
            // While the device is unreachable no frame is sent, but the clock keeps running, so
            // frames resume at their normal pace once it is back.
            if (!Sdk::Reachable(*t->login)) continue;
            // Starts the tone again when a full frame no longer fits. A tone of 1000 bytes would
            // be used at 0, 320 and 640, and its last 40 bytes skipped.
            if (pos + kTalkSamples > tone.size()) pos = 0;
            std::memcpy(frame.data() + 8, tone.data() + pos, kTalkSamples);
            pos += kTalkSamples;
            t->callback.Call([&](CorvexTalkCallback fn, void *u) {
                // The frame buffer is reused, so a callback that needs the samples later must copy
                // them before it returns.
                fn(t->handle, frame.data(), static_cast<int32_t>(frame.size()), 14, u);
            });
            // Blocks a test put into the world go out with the frame, under the handle it chose.
            for (const World::TalkInjection &injected : TheWorld().TakeTalkInjections(t->login->deviceId)) {
                const auto *bytes = reinterpret_cast<const char *>(injected.block.data());
                // An injected block with talk 0 is delivered under this talk's own handle; another
                // number lets the callback see a handle that may differ from it.
                const int32_t handle = injected.talk != 0 ? injected.talk : t->handle;
                t->callback.Call([&](CorvexTalkCallback fn, void *u) {
                    fn(handle, bytes, static_cast<int32_t>(injected.block.size()), 14, u);
                });
            }
        }
    });
    return call.Ok(handle);
}

int32_t CORVEX_CALL CORVEX_SendTalkData(int32_t talk, const char *data, int32_t length) {
    Call call(tavro_sim::SdkCall::CorvexSendTalkData);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    // Works from the talk handle alone. The login behind it need not be registered any longer,
    // only its device reachable.
    std::shared_ptr<Talk> t = sdk.Find(sdk.Talks(), talk);
    if (!t) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    call.Detail(Format("length=%d", length));
    if (!data || length <= 0) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    if (!Sdk::Reachable(*t->login)) return call.FailZero(CORVEX_ERR_TIMEOUT);
    TheWorld().RecordTalkFrame(t->login->deviceId, talk, reinterpret_cast<const uint8_t *>(data),
                               static_cast<size_t>(length));
    // Success returns the number of bytes taken, which is always the whole length.
    return call.Ok(length);
}

int32_t CORVEX_CALL CORVEX_StopTalk(int32_t talk) {
    Call call(tavro_sim::SdkCall::CorvexStopTalk);
    Sdk &sdk = Sdk::Get();
    if (!sdk.Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::shared_ptr<Talk> t = sdk.Find(sdk.Talks(), talk);
    if (!t) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    call.SetDevice(t->login->deviceId);
    // An armed failure leaves the talk running.
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    // Remove decides which caller stops the talk: of two threads stopping the same handle, one
    // gets the object and the other an empty pointer. Once removed, the talk can no longer be
    // found by CORVEX_SendTalkData.
    t = sdk.Remove(sdk.Talks(), talk);
    if (!t) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    StopThread(*t);
    return call.Ok(1);
}

}  // extern "C"
