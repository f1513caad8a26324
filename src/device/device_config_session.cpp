// CDeviceConfigSession: the raw exchanges of the configuration library, the JSON abilities, the
// typed wrapper family and the operations that talk to the device directly.
#include "device/device_config_session.h"

#include <json/json.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QDebug>
#include <QString>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TavroClient.h"
#include "common/debug_log.h"
#include "corvex/corvex.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/sdk_error.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"

namespace {

// ---- Values of the maker's devices --------------------------------------------------------------

constexpr int32_t kVendorWithoutConfig = 7;  // raw reads of this vendor type answer 0, no device call
constexpr int32_t kLongSetCommand = 29;      // the one save the device takes with a long wait
// Five minutes. The vendor session's SetDevConfig takes no wait time, which is why the long save
// goes to CORVEX_SetDevConfig directly and passes this value itself.
constexpr int32_t kLongSetWaitMs = 300000;
constexpr int32_t kStatusCommand = 275;
// Passed as the read size and checked against sizeof(DeviceStatusInfo) below. The version text
// fills the tail of the block: 168 + 64 = 232, so a change of one of the three numbers must keep
// that sum within the block.
constexpr int32_t kStatusSize = 232;
constexpr size_t kStatusVersionOffset = 168;
constexpr size_t kStatusVersionSize = 64;

// Bytes of the system-function block the session looks at.
constexpr size_t kFuncAlarmOutputs = 16;
// A zero byte stops the operation that depends on it, but the answer differs: motion and volume
// give DevErr_BadArgument, the alarm outputs DevErr_NotSupported, and the status refresh plain 0.
constexpr size_t kFuncMotion = 34;
constexpr size_t kFuncStatusBlock = 178;
constexpr size_t kFuncVolume = 201;

// JSON abilities and the volume setting.
constexpr size_t kJsonAnswerSize = 307200;
constexpr int32_t kJsonWaitMs = 20000;
// The same number as kVolumeReadCommand. The two exchanges differ in the name text sent along with
// the command, so name and command have to be kept together as a pair.
constexpr int32_t kVoiceTipCommand = 1042;
constexpr int32_t kRuleLimitCommand = 1360;
constexpr char kVolumeName[] = "fVideo.Volume";
constexpr int32_t kVolumeReadCommand = 1042;
constexpr int32_t kVolumeWriteCommand = 1040;
constexpr size_t kVolumeAnswerSize = 1024;
constexpr int32_t kVolumeReadWaitMs = 8000;
constexpr int32_t kVolumeWriteWaitMs = 5000;
constexpr int kRetOk = 100;

// Indexed directly by the ability code in JsonCallBack, so the order must follow the
// TESSEL_ABILITY_ codes. Too many names do not compile, but too few leave empty names at the end
// without any complaint.
constexpr char kAbilityNames[TESSEL_ABILITY_COUNT][120] = {
    "ChannelCameraAbility",
    "ChannelSystemFunction@SoftPhotoSensitiveMask",
    "ChannelSystemFunction@SmartH264",
    "ChannelSystemFunction@SmartH264V2",
    "ChannelSystemFunction@SupportPeaInHumanPed",
    "NetUse.DigitalHumanAbility",
    "Ability.VoiceTipType",
    "HumanRuleLimit",
    "ChannelHumanRuleLimit",
};

// Alarm outputs: 8-byte entries from offset 16 of the 528-byte block, the index at offset 12 of
// the caller's block.
constexpr size_t kAlarmOutIndexOffset = 12;
constexpr size_t kAlarmOutEntriesOffset = 16;
constexpr size_t kAlarmOutEntrySize = 8;
// (528 - 16) / 8 = 64, so indexes 0 to 63 are usable; entry 63 starts at 16 + 8 * 63 = 520 and
// ends exactly at the end of the block.
constexpr int32_t kAlarmOutEntries = (TESSEL_SIZE_ALARM_OUT - kAlarmOutEntriesOffset) / kAlarmOutEntrySize;
static_assert(kAlarmOutEntries == 64, "the alarm-out block holds 64 entries");

static_assert(sizeof(DeviceStatusInfo) == kStatusSize, "status block");
static_assert(offsetof(VideoVolumeBlock, audioMode) == 4 && offsetof(VideoVolumeBlock, leftVolume) == 36 &&
                  offsetof(VideoVolumeBlock, rightVolume) == 40,
              "volume block members");

// ---- The device behind a session ----------------------------------------------------------------

// What the checks read of the device record, copied under the device lock.
struct DeviceView {
    // Zero or below counts as not logged in.
    int32_t loginHandle = 0;
    int32_t vendor = 0;
    int32_t analog = 0;
    int32_t digital = 0;
};

enum class Check {
    Full,        // login handle above 0, online, a vendor session
    LoginOnly,   // login handle above 0 (the JSON abilities)
    RecordOnly,  // the record exists
};

// The common start of every exchange: 0 with the record's view (and the vendor session for a full
// check), else -1 no session, -2 no device record, -3 not logged in, offline or no vendor session.
int32_t Reach(const CSessionBase *session, Check check, DeviceView *view, ISocketInterFace **vendor) {
    // The tests run from the outside in, and the first that fails decides the code. A null session
    // is answered here, so callbacks may pass their cast pointer on without testing it first.
    if (session == nullptr) return -1;
    CDataCenter *dc = CDataCenter::Existing();
    if (dc == nullptr) return -2;
    const int32_t id = session->GetDeviceID();
    DeviceInfo *record = dc->GetDeviceInfo(id);
    if (record == nullptr) return -2;
    {
        // One lock spans the four copies so that the login handle and vendor type belong to the
        // same moment. It ends with the block, before the state query and the vendor lookup, and
        // callers then make their slow device calls on the copy without holding it.
        CDeviceInfoManager::DeviceLock lock(CDeviceInfoManager::Existing());
        view->loginHandle = record->LoginHandle;
        view->vendor = record->Vendor;
        view->analog = record->AnalogChan;
        view->digital = record->DigitalChan;
    }
    // The view is already filled at this point, so a record-only caller gets a login handle that
    // may be zero and must not take it as proof of a login.
    if (check == Check::RecordOnly) return 0;
    if (view->loginHandle <= 0) return -3;
    if (check == Check::LoginOnly) return 0;
    if (dc->GetDeviceState(id) != DeviceState_Online) return -3;
    // Success with *vendor left as the caller set it. Callers must start from nullptr and then
    // test either the vendor type or the pointer before using it.
    if (view->vendor == kVendorWithoutConfig) return 0;  // no session; the callers answer for it
    ISocketInterFace *s = GetSocketInterFace(0, view->vendor);
    if (s == nullptr) return -3;
    if (vendor != nullptr) *vendor = s;
    return 0;
}

// The code with which one of this thread's session callbacks refused its exchange (no device
// record, not logged in, offline, no vendor session) during the typed call running on the thread;
// 0 when none refused. The configuration library calls the callbacks on the calling thread, inside
// the typed call, and hands their answer on as a code of its own, which maps to "unknown": the
// typed call answers the refusal itself instead, so that a device that is not logged in gives -3.
thread_local int32_t t_refused = 0;

// Returns its argument so that a callback can record and answer the refusal in one return
// statement.
int32_t Refused(int32_t code) {
    t_refused = code;
    return code;
}

// One typed call of the configuration library, from its start to its result.
class TypedCall {
public:
    // Clearing at the start matters because RefreshDeviceStatus calls the library without a
    // TypedCall: a refusal recorded there would otherwise be taken for the result of the next
    // typed call. Objects of this class must not be nested on one thread, since the inner one
    // wipes the refusal the outer one still needs.
    TypedCall() { t_refused = 0; }
    ~TypedCall() { t_refused = 0; }
    TypedCall(const TypedCall &) = delete;
    TypedCall &operator=(const TypedCall &) = delete;

    // The library's answer mapped, or the callbacks' refusal when it failed because of one.
    int32_t Result(int32_t answer) const {
        // A positive answer wins over a recorded refusal. With a refusal of -3, a library answer
        // of 0 or below gives -3, while an answer of 1 is mapped as usual; without a refusal the
        // answer is mapped whatever it is.
        return answer <= 0 && t_refused != 0 ? t_refused : MapSdkError(answer, SdkKind_Maker);
    }
};

// Takes the library function and its complete argument list, device id included. The TypedCall is
// built before the function runs and read after it, so refusals made by callbacks inside the call
// fall within its life.
template <class Fn, class... Args>
int32_t RunTyped(Fn fn, Args... args) {
    const TypedCall call;
    return call.Result(fn(args...));
}

// ---- Device texts and numbers ------------------------------------------------------------------

// Copies a text into a fixed field, cut to fit and zero-terminated.
void PutText(char *field, size_t size, const std::string &text) {
    // Without this test size - 1 would wrap around to the largest size_t and the copy would run
    // past the field.
    if (size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    // Clears the whole rest of the field, not just one byte: "abc" in a field of 8 gives three
    // characters and five zero bytes, so no remains of an earlier text stay behind.
    std::memset(field + n, 0, size - n);
}

// A number or a missing member becomes an empty text. The type test is needed because asString
// converts numbers and throws on arrays and objects.
std::string TextOf(const Json::Value &v) { return v.isString() ? v.asString() : std::string(); }

// A JSON number (or boolean) as a 32-bit integer; 0 for anything else or a number out of range.
int32_t IntOf(const Json::Value &v) {
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isInt()) return v.asInt();
    // Reached only by values above the signed range: 4294967295 becomes -1, which keeps all 32
    // bits for members used as masks.
    if (v.isUInt()) return static_cast<int32_t>(v.asUInt());  // the device's bit pattern
    if (v.isDouble()) {
        const double d = v.asDouble();
        // In jsoncpp isDouble also holds for integers, so 5000000000 arrives here, fails the range
        // test and ends as 0. The test must precede the cast, which is undefined for values that
        // do not fit. Fractions are cut towards zero: 12.7 gives 12.
        if (d >= -2147483648.0 && d <= 2147483647.0) return static_cast<int32_t>(d);
    }
    return 0;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "0x%08X": the prefix "0x" (or "0X"), then the value of up to eight hexadecimal digits (at least
// one); what follows them is not read. False, and *out unchanged, when the text does not match.
bool ParsePrefixedHex(const std::string &text, uint32_t *out) {
    // Three characters are the shortest match: the prefix and one digit.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    const char *begin = text.data() + 2;
    size_t n = 0;
    while (n < 8 && 2 + n < text.size() && IsHexDigit(begin[n])) ++n;
    // Catches a text such as "0xZZ", whose prefix is right but which has no digit after it.
    if (n == 0) return false;
    // At most eight digits are handed over, so the value cannot overflow 32 bits: "0x123456789" is
    // read as 0x12345678 and the ninth digit ignored.
    uint32_t value = 0;
    const auto r = std::from_chars(begin, begin + n, value, 16);
    if (r.ec != std::errc() || r.ptr != begin + n) return false;
    *out = value;
    return true;
}

// A "Speeds" text: hexadecimal digits, with or without "0x", that fit 32 bits and nothing else.
bool ParseHexNumber(const std::string &text, uint32_t *out) {
    const char *begin = text.data();
    const char *end = text.data() + text.size();
    // std::from_chars does not accept a "0x" prefix for base 16 and would stop at the "x", so the
    // prefix is stepped over by hand.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) begin += 2;
    if (begin == end) return false;
    uint32_t value = 0;
    const auto r = std::from_chars(begin, end, value, 16);
    // Stricter than ParsePrefixedHex: "12 " fails because the parse stops before the end, and
    // "123456789" fails because nine digits overflow 32 bits.
    if (r.ec != std::errc() || r.ptr != end) return false;
    *out = value;
    return true;
}

// Parses the text of a device's JSON answer: the buffer up to its first zero byte, and no further
// than `bytes` when the SDK reported how many it wrote.
bool ParseAnswer(const char *buffer, size_t size, int32_t bytes, Json::Value *root) {
    size_t limit = size;
    // A count of 0 or below means that none was reported, and the whole buffer is searched for the
    // zero byte. With a 1024-byte buffer and a count of 300, nothing beyond the first 300 bytes is
    // looked at.
    if (bytes > 0 && static_cast<size_t>(bytes) < size) limit = static_cast<size_t>(bytes);
    const size_t n = strnlen(buffer, limit);
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Insisting on an object lets the callers use root["..."] freely: jsoncpp throws when a member
    // is looked up by name in an array or a plain value.
    return reader->parse(buffer, buffer + n, root, &errors) && root->isObject();
}

// ---- JSON ability cases --------------------------------------------------------------------------

void FillHeader(const Json::Value &root, TESSEL_ABILITY_HEADER *h) {
    // Looking up a missing member of a const value yields a null value and inserts nothing, so an
    // answer without these members gives empty texts and a zero code.
    PutText(h->name, sizeof h->name, TextOf(root["Name"]));
    h->ret = IntOf(root["Ret"]);
    PutText(h->sessionId, sizeof h->sessionId, TextOf(root["SessionID"]));
}

// The value the answer carries under its own "Name"; null when it has none.
const Json::Value &NamedValue(const Json::Value &root) {
    // Static because the function returns a reference, which must still be valid after the return.
    static const Json::Value kNull;
    const std::string name = TextOf(root["Name"]);
    // The key is the name the device wrote into the answer, not the one that was asked for. In
    // {"Name":"HumanRuleLimit","HumanRuleLimit":{...}} the result is the inner object. The null
    // result fails the callers' isArray and isObject tests, so they need no separate check.
    if (name.empty() || !root.isMember(name)) return kNull;
    return root[name];
}

void FillCameraElement(const Json::Value &v, TESSEL_ABILITY_CAMERA_ELEMENT *e) {
    // An entry that is no object leaves its element untouched but still takes up its place in the
    // list.
    if (!v.isObject()) return;
    e->count = IntOf(v["Count"]);
    e->elecLevel = IntOf(v["ElecLevel"]);
    e->luminace = IntOf(v["Luminace"]);
    const Json::Value &speeds = v["Speeds"];
    if (speeds.isArray()) {
        const Json::ArrayIndex n = std::min<Json::ArrayIndex>(speeds.size(), TESSEL_ABILITY_CAMERA_SPEEDS);
        for (Json::ArrayIndex k = 0; k < n; ++k) {
            uint32_t value = 0;
            // A speed that does not parse leaves its slot as it was and does not shift the later
            // ones: "10", "x", "20" set slot 0 to 0x10 and slot 2 to 0x20.
            if (ParseHexNumber(TextOf(speeds[k]), &value)) e->speeds[k] = value;
        }
    }
    e->status = IntOf(v["Status"]);
    e->supportIntellDoubleLight = IntOf(v["SupportIntellDoubleLight"]);
    e->supportPreventOverExpo = IntOf(v["SupportPreventOverExpo"]);
    PutText(e->version, sizeof e->version, TextOf(v["Version"]));
}

void FillCamera(const Json::Value &root, int32_t channel, TESSEL_ABILITY_CAMERA_INFO *s) {
    const Json::Value &list = NamedValue(root);
    if (!list.isArray()) return;
    // The channel decides which member of the union is filled: -1 fills u.all with its count,
    // anything else fills u.one from the first entry. Whoever reads the structure must choose the
    // member by the same channel value.
    if (channel == -1) {
        const Json::ArrayIndex n = std::min<Json::ArrayIndex>(list.size(), TESSEL_ABILITY_CAMERA_MAX);
        for (Json::ArrayIndex m = 0; m < n; ++m) FillCameraElement(list[m], &s->u.all.elements[m]);
        s->u.all.count = static_cast<int32_t>(n);
    } else if (list.size() > 0) {
        FillCameraElement(list[0], &s->u.one);
    }
}

void FillFlags(const Json::Value &root, TESSEL_ABILITY_FLAGS *s) {
    const Json::Value &list = NamedValue(root);
    if (!list.isArray()) return;
    const Json::ArrayIndex n = std::min<Json::ArrayIndex>(list.size(), TESSEL_ABILITY_FLAGS_MAX);
    // Only a JSON true gives 1; a number or text, even 1 or "true", gives 0. Entries are never
    // skipped, so the index of a flag is its position in the device's list.
    for (Json::ArrayIndex k = 0; k < n; ++k) s->flags[k] = list[k].isBool() && list[k].asBool() ? 1 : 0;
    s->count = static_cast<int32_t>(n);
}

void FillVoiceTips(const Json::Value &root, TESSEL_ABILITY_VOICE_TIPS *s) {
    const Json::Value &value = NamedValue(root);
    if (!value.isObject()) return;
    const Json::Value &tips = value["VoiceTip"];
    if (!tips.isArray()) return;
    const Json::ArrayIndex n = std::min<Json::ArrayIndex>(tips.size(), TESSEL_ABILITY_VOICE_TIPS_MAX);
    for (Json::ArrayIndex i = 0; i < n; ++i) {
        TESSEL_ABILITY_VOICE_TIP_ENTRY &e = s->entries[i];
        const Json::Value &tip = tips[i];
        // The entry keeps its index and is still included in the count below, so a reader can meet
        // entries that were not filled.
        if (!tip.isObject()) continue;
        e.voiceEnum = IntOf(tip["VoiceEnum"]);
        const std::string text = TextOf(tip["VoiceText"]);
        // The JSON text is UTF-8 while the structure carries the local encoding. The returned bool
        // is not used, so a text that was cut or could not be converted fully is kept as far as it
        // goes.
        CDeviceConfigSession::Utf8ToLocal(e.voiceText, sizeof e.voiceText, text.c_str(), text.size());
    }
    s->count = static_cast<int32_t>(n);
}

void FillRuleLimit(const Json::Value &root, TESSEL_ABILITY_RULE_LIMIT *s) {
    const Json::Value *value = &NamedValue(root);
    // A pointer rather than a reference, because it has to be moved from the list to its first
    // element. An empty list becomes nullptr and ends the function on the next line.
    if (value->isArray()) value = value->size() > 0 ? &(*value)[0] : nullptr;  // a channel's answer
    if (value == nullptr || !value->isObject()) return;
    const Json::Value &v = *value;
    // The mask members change only when their text parses, whereas LineNum and AreaNum are always
    // assigned and become 0 when the answer lacks them.
    ParsePrefixedHex(TextOf(v["dwLowObjectType"]), &s->lowObjectType);
    ParsePrefixedHex(TextOf(v["dwHighObjectType"]), &s->highObjectType);
    ParsePrefixedHex(TextOf(v["dwAreaLine"]), &s->areaLine);
    s->lineNum = IntOf(v["LineNum"]);
    ParsePrefixedHex(TextOf(v["dwLineDirect"]), &s->lineDirect);
    s->areaNum = IntOf(v["AreaNum"]);
    ParsePrefixedHex(TextOf(v["dwAreaDirect"]), &s->areaDirect);
}

}  // namespace

// ---- CSessionBase ---------------------------------------------------------------------------------

CSessionBase::CSessionBase(std::string name, int32_t deviceId, int32_t a, int32_t b)
    : m_name(std::move(name)), m_deviceId(deviceId), m_a(a), m_b(b) {}

// ---- Life ----------------------------------------------------------------------------------------

CDeviceConfigSession::CDeviceConfigSession(const std::string &name, int32_t deviceId, int32_t a, int32_t b)
    : CSessionBase(name, deviceId, a, b) {
    // The library hands this pointer back to the static callbacks as their session argument, so
    // the object must stay at its address while it is registered. The registration is filed under
    // the device id, which the destructor uses to take it back.
    TesselApi_init(&CDeviceConfigSession::GetConfigCallBack, &CDeviceConfigSession::SetConfigCallBack,
                   &CDeviceConfigSession::JsonCallBack, this, deviceId);
}

CDeviceConfigSession::~CDeviceConfigSession() { TesselApi_UnInit(GetDeviceID()); }

// ---- The library's callbacks -------------------------------------------------------------------------

int32_t TESSEL_CALL CDeviceConfigSession::GetConfigCallBack(int32_t command, int32_t channel, void *buffer,
                                                            int32_t size, void *session, int32_t *bytesReturned) {
    auto *self = static_cast<CDeviceConfigSession *>(session);
    DeviceView view;
    ISocketInterFace *vendor = nullptr;
    if (const int32_t code = Reach(self, Check::Full, &view, &vendor)) return Refused(code);
    // The vendor pointer is still null for this type, so the answer has to be given before the
    // call below.
    if (view.vendor == kVendorWithoutConfig) return 0;
    int32_t bytes = 0;
    const int32_t result =
        vendor->GetDevConfig(view.loginHandle, self->GetDeviceID(), command, channel, buffer, size, &bytes, true);
    // Passed on whether or not the read succeeded; it is 0 when the vendor session did not set it.
    if (bytesReturned != nullptr) *bytesReturned = bytes;
    return result;
}

int32_t TESSEL_CALL CDeviceConfigSession::SetConfigCallBack(int32_t command, int32_t channel, const void *buffer,
                                                            int32_t size, void *session, int32_t) {
    auto *self = static_cast<CDeviceConfigSession *>(session);
    DeviceView view;
    ISocketInterFace *vendor = nullptr;
    if (const int32_t code = Reach(self, Check::Full, &view, &vendor)) return Refused(code);
    // Reads of this vendor type answer 0 above, but a save is refused, so that the typed call
    // reports -3 rather than a save that never took place.
    if (vendor == nullptr) return Refused(-3);  // vendor type 7 has no session to write through
    if (command == kLongSetCommand) {
        // The size is converted to unsigned below, where -1 would turn into 4294967295. The check
        // therefore has to come before the cast.
        if (buffer == nullptr || size <= 0) return CORVEX_ERR_BAD_ARGUMENT;
        return CORVEX_SetDevConfig(view.loginHandle, static_cast<uint32_t>(command), channel, buffer,
                                   static_cast<uint32_t>(size), kLongSetWaitMs);
    }
    return vendor->SetDevConfig(view.loginHandle, self->GetDeviceID(), command, channel, buffer, size, true);
}

int32_t TESSEL_CALL CDeviceConfigSession::JsonCallBack(int32_t ability, int32_t channel, void *structure, int32_t,
                                                       void *session, int32_t) {
    auto *self = static_cast<CDeviceConfigSession *>(session);
    DeviceView view;
    // Needs a login only: the exchanges below go to the SDK by login handle, so neither the online
    // state nor a vendor session is asked for.
    if (const int32_t code = Reach(self, Check::LoginOnly, &view, nullptr)) return Refused(code);
    // The range test guards the index into kAbilityNames, and the null test the casts further
    // down.
    if (ability < 0 || ability >= TESSEL_ABILITY_COUNT || structure == nullptr) return DevErr_BadArgument;
    // Answered as a success without asking the device, and the structure stays as it is. Since
    // this stands after the login check, a device that is not logged in still gives the refusal.
    if (ability == TESSEL_ABILITY_DIGITAL_HUMAN) return 1;
    const char *name = kAbilityNames[ability];
    // 300 KB, which is why the buffer lives on the heap and not on the stack of the calling
    // thread. The zero fill also provides the end mark ParseAnswer looks for.
    std::vector<char> answer(kJsonAnswerSize, 0);
    const int32_t size = static_cast<int32_t>(answer.size());
    int32_t bytes = 0;
    int32_t result = 0;
    switch (ability) {
        case TESSEL_ABILITY_VOICE_TIP:
            result = CORVEX_GetDevConfig_JsonV2(view.loginHandle, name, kVoiceTipCommand, channel, answer.data(), size,
                                                &bytes, kJsonWaitMs);
            break;
        case TESSEL_ABILITY_HUMAN_RULE:
            // Sends -1 whatever channel the library passed; the limits of a single channel are a
            // separate ability that takes the default branch with its channel.
            result = CORVEX_GetDevConfig_JsonV2(view.loginHandle, name, kRuleLimitCommand, -1, answer.data(), size,
                                                &bytes, kJsonWaitMs);
            break;
        default:
            // This call reports no byte count, so bytes stays 0 and ParseAnswer relies on the zero
            // byte alone.
            result = CORVEX_GetChannelAbility_Json(view.loginHandle, name, channel, answer.data(), size, kJsonWaitMs);
            break;
    }
    // Only an answer of exactly 1 is parsed; every other one goes back to the library with the
    // structure untouched.
    if (result != 1) return result;
    Json::Value root;
    if (!ParseAnswer(answer.data(), answer.size(), bytes, &root)) return result;
    // The same pointer is used as the header here and as the full structure below, so each ability
    // structure has to begin with TESSEL_ABILITY_HEADER.
    FillHeader(root, static_cast<TESSEL_ABILITY_HEADER *>(structure));
    switch (ability) {
        case TESSEL_ABILITY_CAMERA:
            FillCamera(root, channel, static_cast<TESSEL_ABILITY_CAMERA_INFO *>(structure));
            break;
        case TESSEL_ABILITY_VOICE_TIP: FillVoiceTips(root, static_cast<TESSEL_ABILITY_VOICE_TIPS *>(structure)); break;
        case TESSEL_ABILITY_HUMAN_RULE:
        case TESSEL_ABILITY_CHANNEL_HUMAN_RULE:
            FillRuleLimit(root, static_cast<TESSEL_ABILITY_RULE_LIMIT *>(structure));
            break;
        // Every ability without a case of its own is read as a list of flags. A new ability whose
        // answer has another shape needs its own case here.
        default: FillFlags(root, static_cast<TESSEL_ABILITY_FLAGS *>(structure)); break;
    }
    return result;
}

// ---- The wrapper family --------------------------------------------------------------------------------

int32_t CDeviceConfigSession::Get(DeviceGet fn, void *out, size_t size) {
    if (fn == nullptr || out == nullptr) return DevErr_BadArgument;
    // Cleared before the call so that a failed read leaves zeros and not the caller's old data.
    // The size must be the real size of the buffer behind out.
    std::memset(out, 0, size);
    return RunTyped(fn, out, GetDeviceID());
}

int32_t CDeviceConfigSession::Get(ChannelGet fn, void *out, size_t size, int32_t channelOrSubCode) {
    if (fn == nullptr || out == nullptr) return DevErr_BadArgument;
    std::memset(out, 0, size);
    return RunTyped(fn, out, channelOrSubCode, GetDeviceID());
}

int32_t CDeviceConfigSession::Save(DeviceSave fn, const void *in) {
    if (fn == nullptr || in == nullptr) return DevErr_BadArgument;
    return RunTyped(fn, in, GetDeviceID());
}

int32_t CDeviceConfigSession::Save(ChannelSave fn, const void *in, int32_t channelOrSubCode) {
    if (fn == nullptr || in == nullptr) return DevErr_BadArgument;
    return RunTyped(fn, in, channelOrSubCode, GetDeviceID());
}

int32_t CDeviceConfigSession::GetAlarmIn(void *out, size_t size, int32_t channel, int32_t index) {
    if (out == nullptr) return DevErr_BadArgument;
    std::memset(out, 0, size);
    // Alarm inputs are addressed by channel and index together, which fits neither Get signature,
    // so the clearing and the typed call are repeated here.
    return RunTyped(TesselApi_GetAlarmInConfigInfo, out, channel, index, GetDeviceID());
}

int32_t CDeviceConfigSession::SaveAlarmIn(const void *in, int32_t channel, int32_t index) {
    if (in == nullptr) return DevErr_BadArgument;
    return RunTyped(TesselApi_SaveAlarmInConfigInfo, in, channel, index, GetDeviceID());
}

int32_t CDeviceConfigSession::DeleteUser(const char *name) {
    if (name == nullptr) return DevErr_BadArgument;
    return RunTyped(TesselApi_DeleteUserInfo, name, GetDeviceID());
}

int32_t CDeviceConfigSession::DeleteGroup(const char *name) {
    if (name == nullptr) return DevErr_BadArgument;
    return RunTyped(TesselApi_DeleteGroupInfo, name, GetDeviceID());
}

int32_t CDeviceConfigSession::GetCodeStreamValue(const void *encode, int32_t channel, int32_t stream, void *value) {
    if (encode == nullptr || value == nullptr) return DevErr_BadArgument;
    // Unlike the Get functions this does not clear the output first, since the caller passes no
    // size for it.
    return RunTyped(TesselApi_GetCodeStreamValue, encode, channel, stream, value, GetDeviceID());
}

int32_t CDeviceConfigSession::FrameChange(const void *encode, int32_t channel, const void *format, int32_t stream,
                                          void *value) {
    if (encode == nullptr || format == nullptr || value == nullptr) return DevErr_BadArgument;
    return RunTyped(TesselApi_FrameChange, encode, channel, format, stream, value, GetDeviceID());
}

// ---- Operations that look at the device first ---------------------------------------------------------

int32_t CDeviceConfigSession::ReadSystemFunction(void *out) {
    // The buffer must hold TESSEL_SIZE_SYSTEM_FUNCTION bytes. As this goes through Get, a device
    // that cannot be reached gives its refusal code here, and the operations below pass that on
    // before they look at a function byte.
    return Get(&TesselApi_GetSystemFunction, out, TESSEL_SIZE_SYSTEM_FUNCTION);
}

int32_t CDeviceConfigSession::GetMotionAlarmChecked(int32_t channel, void *out) {
    uint8_t functions[TESSEL_SIZE_SYSTEM_FUNCTION] = {};
    const int32_t read = ReadSystemFunction(functions);
    if (read < 0) return read;
    // The null test comes after the device read, so an unreachable device reports its own code
    // even when out is null.
    if (out == nullptr || functions[kFuncMotion] == 0) return DevErr_BadArgument;
    return Get(&TesselApi_GetMotionAlarmConfigInfo, out, TESSEL_SIZE_MOTION_ALARM, channel);
}

int32_t CDeviceConfigSession::GetVideoVolume(VideoVolumeBlock *out) {
    if (out == nullptr) return DevErr_BadArgument;
    DeviceView view;
    if (const int32_t code = Reach(this, Check::Full, &view, nullptr)) return code;
    // Volume is offered only for a device with exactly one analog and no digital channel; a device
    // with 1 and 1, or with 4 and 0, is turned away before anything is sent.
    if (view.analog != 1 || view.digital != 0) return DevErr_BadArgument;
    uint8_t functions[TESSEL_SIZE_SYSTEM_FUNCTION] = {};
    const int32_t read = ReadSystemFunction(functions);
    // Stricter than the motion check, which goes on with any code that is not negative: here only
    // DevErr_Success continues.
    if (read != DevErr_Success) return read;
    if (functions[kFuncVolume] == 0) return DevErr_BadArgument;
    std::vector<char> answer(kVolumeAnswerSize, 0);
    int32_t bytes = 0;
    const int32_t result =
        CORVEX_GetDevConfig_JsonV2(view.loginHandle, kVolumeName, kVolumeReadCommand, -1, answer.data(),
                                   static_cast<int32_t>(answer.size()), &bytes, kVolumeReadWaitMs);
    // The SDK's own code is returned unmapped, while an answer that arrives but cannot be used
    // gives DevErr_Unknown.
    if (result <= 0) return result;
    Json::Value root;
    if (!ParseAnswer(answer.data(), answer.size(), bytes, &root)) return DevErr_Unknown;
    if (IntOf(root["Ret"]) != kRetOk) return DevErr_Unknown;
    // The dot is part of the member's name: jsoncpp's operator[] looks the text up as one key and
    // not as a path.
    const Json::Value &list = root[kVolumeName];
    if (!list.isArray() || list.size() == 0 || !list[0].isObject()) return DevErr_Unknown;
    const Json::Value &first = list[0];
    // The caller's block is first written here, after all checks have passed, so a failed read
    // leaves it unchanged.
    PutText(out->audioMode, sizeof out->audioMode, TextOf(first["AudioMode"]));
    out->leftVolume = IntOf(first["LeftVolume"]);
    out->rightVolume = IntOf(first["RightVolume"]);
    out->valid = 1;
    return DevErr_Success;
}

int32_t CDeviceConfigSession::SetVideoVolume(const VideoVolumeBlock *block) {
    if (block == nullptr) return DevErr_BadArgument;
    DeviceView view;
    if (const int32_t code = Reach(this, Check::Full, &view, nullptr)) return code;
    // The same conditions as in GetVideoVolume, function byte included, so a device that refuses
    // the read refuses the write too. Changes belong in both places.
    if (view.analog != 1 || view.digital != 0) return DevErr_BadArgument;
    uint8_t functions[TESSEL_SIZE_SYSTEM_FUNCTION] = {};
    const int32_t read = ReadSystemFunction(functions);
    if (read != DevErr_Success) return read;
    if (functions[kFuncVolume] == 0) return DevErr_BadArgument;
    Json::Value setting(Json::objectValue);
    // The field may be filled to its last byte without a terminator, so the length is bounded by
    // the field size.
    setting["AudioMode"] = std::string(block->audioMode, strnlen(block->audioMode, sizeof block->audioMode));
    setting["LeftVolume"] = block->leftVolume;
    setting["RightVolume"] = block->rightVolume;
    // A list with a single object, the same shape GetVideoVolume expects under the setting's name.
    Json::Value list(Json::arrayValue);
    list.append(setting);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "   ";
    const std::string text = Json::writeString(writer, list);
    // The length leaves out the terminating zero, and the SDK's answer goes back unmapped.
    return CORVEX_SetDevConfig_JsonV2(view.loginHandle, kVolumeName, kVolumeWriteCommand, -1, text.c_str(),
                                      static_cast<int32_t>(text.size()), kVolumeWriteWaitMs);
}

int32_t CDeviceConfigSession::ToggleAlarmOutput(const void *block) {
    uint8_t functions[TESSEL_SIZE_SYSTEM_FUNCTION] = {};
    const int32_t read = ReadSystemFunction(functions);
    if (read < 0) return read;
    if (functions[kFuncAlarmOutputs] == 0) return DevErr_NotSupported;
    // With a null block the call only tells whether the device has alarm outputs: 0 here when it
    // does, DevErr_NotSupported above when it does not.
    if (block == nullptr) return 0;
    // Created only after ReadSystemFunction, whose own TypedCall resets the refusal when it ends.
    // This one spans both the read and the save, so a refusal during either reaches the result.
    const TypedCall call;
    uint8_t outputs[TESSEL_SIZE_ALARM_OUT] = {};
    int32_t result = TesselApi_GetAlarmOutConfigInfo(outputs, GetDeviceID());
    if (result > 0) {
        int32_t n = 0;
        // Copied byte by byte because the caller's block comes as a bare pointer with no promise
        // of alignment; the index occupies bytes 12 to 15.
        std::memcpy(&n, static_cast<const uint8_t *>(block) + kAlarmOutIndexOffset, sizeof n);
        if (n < 0 || n >= kAlarmOutEntries) return DevErr_BadArgument;
        // Index 3 gives 16 + 8 * 3 = 40, so bytes 40 to 47 of the block just read are changed.
        uint8_t *entry = outputs + kAlarmOutEntriesOffset + kAlarmOutEntrySize * static_cast<size_t>(n);
        int32_t state = 0;
        std::memcpy(&state, entry, sizeof state);
        // 1 becomes 2, and everything else, 0 included, becomes 1, so two calls in a row alternate
        // between 1 and 2.
        state = state == 1 ? 2 : 1;
        const int32_t zero = 0;
        std::memcpy(entry, &state, sizeof state);
        std::memcpy(entry + sizeof state, &zero, sizeof zero);
        // The whole block is sent back, the other outputs as they were read just before. That is
        // why the save is made only after a successful read.
        result = TesselApi_SaveAlarmOutConfigInfo(outputs, GetDeviceID());
    }
    return call.Result(result);
}

int32_t CDeviceConfigSession::RefreshDeviceStatus() {
    DeviceView view;
    // A record is enough to go on. Every reason to give up early in this function answers 0, so
    // the caller cannot tell them apart.
    if (Reach(this, Check::RecordOnly, &view, nullptr) != 0) return 0;
    uint8_t functions[TESSEL_SIZE_SYSTEM_FUNCTION] = {};
    // Called without RunTyped because only the sign of the answer is used; a refusal recorded by
    // the callback is cleared by the next TypedCall on this thread.
    const int32_t read = TesselApi_GetSystemFunction(functions, GetDeviceID());
    if (read < 0 || functions[kFuncStatusBlock] == 0) return 0;
    ISocketInterFace *vendor = GetSocketInterFace(0, view.vendor);
    if (vendor == nullptr) return 0;
    DeviceStatusInfo status{};
    int32_t bytes = 0;
    const int32_t result =
        vendor->GetDevConfig(view.loginHandle, GetDeviceID(), kStatusCommand, -1, &status, kStatusSize, &bytes, false);
    if (result > 0) {
        // The record is looked up again because the device exchange above ran without the lock,
        // and the record may have been removed meanwhile.
        CDataCenter *dc = CDataCenter::Existing();
        DeviceInfo *record = dc != nullptr ? dc->GetDeviceInfo(GetDeviceID()) : nullptr;
        if (record != nullptr) {
            CDeviceInfoManager::DeviceLock lock(CDeviceInfoManager::Existing());
            // The store allocates the block with the record; a record without one keeps none.
            if (record->StatusBlock != nullptr) std::memcpy(record->StatusBlock, &status, sizeof status);
        }
        // Taken from the local copy, so the log line appears even when the record is gone. The
        // text may fill all 64 bytes without a terminator, hence the bounded length.
        const char *version = reinterpret_cast<const char *>(status.bytes) + kStatusVersionOffset;
        qCDebug(lcTavroDevice).noquote() << "CDeviceConfigSession DeviceStatusInfo --->>> Version:" +
                                                QString::fromLocal8Bit(
                                                    version, static_cast<int>(strnlen(version, kStatusVersionSize)));
    }
    return MapSdkError(result, SdkKind_Maker);
}

bool CDeviceConfigSession::Utf8ToLocal(char *out, size_t outSize, const char *utf8, size_t length) {
    if (out == nullptr || outSize == 0) return false;
    // From here on a false return still leaves a terminated text in out, at least an empty one.
    out[0] = '\0';
    if (utf8 == nullptr) return false;
    const QByteArrayView input(utf8, static_cast<qsizetype>(strnlen(utf8, length)));
    const QString text = QString::fromUtf8(input);
    const QByteArray local = text.toLocal8Bit();
    // Cut to fit without splitting a character of a multi-byte local encoding.
    size_t n = std::min(static_cast<size_t>(local.size()), outSize - 1);
    // The loop below moves back while the first dropped byte is a UTF-8 continuation byte. With
    // UTF-8 as the local encoding, "ab€" is 5 bytes; outSize 4 gives n = 3, byte 3 is a
    // continuation byte, byte 2 starts the character, so n ends at 2 and "ab" remains.
    const bool cut = n < static_cast<size_t>(local.size());
    while (cut && n > 0 && (static_cast<unsigned char>(local[static_cast<qsizetype>(n)]) & 0xC0) == 0x80) --n;
    std::memcpy(out, local.constData(), n);
    std::memset(out + n, 0, outSize - n);
    // True only when nothing was lost: no cut, valid input, and a local text that converts back to
    // the same string. Characters the local encoding lacks come back different and give false.
    return !cut && input.isValidUtf8() && QString::fromLocal8Bit(local) == text;
}

// ---- Raw commands ---------------------------------------------------------------------------------------

namespace {

// A raw read or write of the device session (raw flag off), after the common checks. *called
// tells whether the device session was asked (the check codes are returned as they are).
struct RawCommand {
    // The size belongs to the command: it is the number of bytes the caller's buffer must hold,
    // and nothing checks that buffer against it.
    int32_t command;
    int32_t size;
};
constexpr RawCommand kCommand188{188, 84};
constexpr RawCommand kCommand340{340, 2};
constexpr RawCommand kCommand235{235, 16};

int32_t ReadRaw(const CSessionBase *session, const RawCommand &c, void *out, bool *called) {
    *called = false;
    if (out == nullptr) return DevErr_BadArgument;
    DeviceView view;
    ISocketInterFace *vendor = nullptr;
    if (const int32_t code = Reach(session, Check::Full, &view, &vendor)) return code;
    // Vendor type 7 passes Reach without a session. Here that is a refusal, unlike in
    // GetConfigCallBack, where a read of this type answers 0.
    if (vendor == nullptr) return -3;
    int32_t bytes = 0;
    *called = true;
    return vendor->GetDevConfig(view.loginHandle, session->GetDeviceID(), c.command, -1, out, c.size, &bytes, false);
}

int32_t WriteRaw(const CSessionBase *session, const RawCommand &c, const void *in, bool *called) {
    *called = false;
    if (in == nullptr) return DevErr_BadArgument;
    DeviceView view;
    ISocketInterFace *vendor = nullptr;
    if (const int32_t code = Reach(session, Check::Full, &view, &vendor)) return code;
    if (vendor == nullptr) return -3;
    *called = true;
    return vendor->SetDevConfig(view.loginHandle, session->GetDeviceID(), c.command, -1, in, c.size, false);
}

}  // namespace

int32_t CDeviceConfigSession::ReadCommand188(void *out84) {
    bool called = false;
    const int32_t r = ReadRaw(this, kCommand188, out84, &called);
    // The flag is needed because the numbers alone do not tell a check code from a device answer:
    // a -3 from the checks must stay -3, while a -3 from the device session has to be mapped.
    return called ? MapSdkError(r, SdkKind_Maker) : r;
}

int32_t CDeviceConfigSession::WriteCommand188(const void *in84) {
    bool called = false;
    const int32_t r = WriteRaw(this, kCommand188, in84, &called);
    return called ? MapSdkError(r, SdkKind_Maker) : r;
}

int32_t CDeviceConfigSession::ReadCommand340(void *out2) {
    bool called = false;
    // The flag is only there to satisfy ReadRaw: this command hands on the device session's answer
    // unmapped, in contrast to the other raw commands.
    return ReadRaw(this, kCommand340, out2, &called);
}

int32_t CDeviceConfigSession::WriteCommand235(const void *in16) {
    bool called = false;
    const int32_t r = WriteRaw(this, kCommand235, in16, &called);
    return called ? MapSdkError(r, SdkKind_Maker) : r;
}

// ---- Configuration by function type ----------------------------------------------------------------------

namespace {
constexpr int32_t kFunctionDeviceResult = 7;  // read: the mapped code 0 when the record exists
constexpr int32_t kFunctionPlateCheck = 12;   // read and write: the plate-check alarm of a channel
constexpr int32_t kFunctionCommand235 = 13;   // write: raw command 235, the first 16 bytes
}  // namespace

int32_t CDeviceConfigSession::GetConfigByFunction(int32_t functionType, int32_t channel, void *buffer) {
    switch (functionType) {
        case kFunctionDeviceResult: {
            DeviceView view;
            // The device is not asked and the buffer is not touched; a missing record gives 0.
            return Reach(this, Check::RecordOnly, &view, nullptr) == 0 ? MapSdkError(0, SdkKind_Maker) : 0;
        }
        case kFunctionPlateCheck:
            return Get(&TesselApi_GetPlateCheckAlarmConfigInfo, buffer, TESSEL_SIZE_PLATE_CHECK, channel);
        // An unknown type is no error: it answers 0 and leaves the buffer as it was, so callers
        // who need data must know that their type is handled.
        default: return 0;
    }
}

int32_t CDeviceConfigSession::SetConfigByFunction(int32_t functionType, int32_t channel, const void *buffer) {
    switch (functionType) {
        case kFunctionPlateCheck: return Save(&TesselApi_SavePlateCheckAlarmConfigInfo, buffer, channel);
        // The channel is ignored, since the raw command always goes out with -1. The buffer must
        // provide at least 16 readable bytes.
        case kFunctionCommand235: return WriteCommand235(buffer);
        default: return 0;
    }
}
