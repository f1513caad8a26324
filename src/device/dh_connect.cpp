/*
 * Turns the session interface's calls into calls of the Dahua network SDK, and the SDK's answers
 * into the interface's records. The constructor starts the SDK and the clean-up ends it; in
 * between, a login yields the handle that stream, PTZ, search and playback calls need. Live
 * streams are tied to their login in a table changed under one mutex, while playbacks and
 * downloads run through routes that carry the SDK's callbacks to the caller. A search builds a
 * name from a file's data, and a download reads the SDK's file record back out of that name.
 */
#include "device/dh_connect.h"

#include <arpa/inet.h>

#include <QDateTime>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/text_field.h"
#include "device/record_time.h"
#include "device/sdk_error.h"
#include "platform/name_resolver.h"

namespace {

using tavro::FieldString;
using tavro::SetField;

// Holds the one session of the process; Instance, UnInstance and Existing all go through it, so
// the constructor and destructor, and with them the SDK's start and end, follow its lifetime.
tavro::LazySingleton<CDHConnect> g_instance;

// Upper wait of the record query, which runs on the caller's thread: SearchRecordFile can hold
// that thread for about this long.
constexpr int32_t kQueryWaitMs = 5000;
constexpr int32_t kConnectWaitMs = 5000;
constexpr int32_t kConnectTries = 2;
// Wait, connect time, connect tries and sub-connection spacing (ms) of the SDK's connections.
constexpr DHNET_NET_PARAM kNetParam = {8000, 3000, 3, 100, {0, 0, 0, 0, 0, 0, 0, 0}};
// Login result of a host name that resolves to nothing: the device could not be reached.
constexpr int32_t kUnresolvedResult = DevErr_Unreachable;
// The SDK's failure codes carry this bit.
constexpr uint32_t kSdkErrorBase = 0x80000000u;

// Gives the local wall-clock reading of an instant. The result carries no zone, so the search and
// playback spans built from it follow the time zone of this computer.
DHNET_TIME DhTimeOf(time_t t) {
    const tavro::LocalDateTime l = tavro::LocalDateTimeOf(t);
    return DHNET_TIME{l.year, l.month, l.day, l.hour, l.minute, l.second};
}

// Value-initialises the record first, so a field that the SDK's time does not supply reads as
// zero.
RecordDateTime RecordTimeOf(const DHNET_TIME &t) {
    RecordDateTime out{};
    out.Year = t.year;
    out.Month = t.month;
    out.Day = t.day;
    out.Hour = t.hour;
    out.Minute = t.minute;
    out.Second = t.second;
    return out;
}

// The caller may pass no live record; login then reports through its return value alone.
void SetLoginResult(DeviceInfo *live, int32_t result) {
    if (live != nullptr) live->LoginResult = result;
}

// The SDK's failure code without its marker bit, as the debug texts show it.
int32_t SdkErrorNumber(int32_t code) { return static_cast<int32_t>(static_cast<uint32_t>(code) - kSdkErrorBase); }

// ---- PTZ ---------------------------------------------------------------------------------------------------

// Where a PTZ parameter comes from.
enum class PtzArg { Zero, P0, P1, P2, Value76, Value96 };

// Describes how PTZControl translates one command. For example, command 4 becomes SDK command 32
// with p0 as both first and second argument. The third argument is used by extended rows only;
// basic rows leave it at Zero because the basic call passes a fixed 0 in that place.
struct PtzRow {
    int32_t command;  // PtzCommand
    bool basic;       // the basic operation (else the extended one)
    int32_t dahua;    // the SDK's command
    PtzArg arg1, arg2, arg3;
};

// The rows of the commands that are not passed on by number with zeros.
constexpr PtzRow kPtzRows[] = {
    {0, true, 0, PtzArg::Zero, PtzArg::P0, PtzArg::Zero},
    {1, true, 1, PtzArg::Zero, PtzArg::P0, PtzArg::Zero},
    {2, true, 2, PtzArg::Zero, PtzArg::P0, PtzArg::Zero},
    {3, true, 3, PtzArg::Zero, PtzArg::P0, PtzArg::Zero},
    {4, true, 32, PtzArg::P0, PtzArg::P0, PtzArg::Zero},
    {5, true, 34, PtzArg::P0, PtzArg::P0, PtzArg::Zero},
    {6, true, 33, PtzArg::P0, PtzArg::P0, PtzArg::Zero},
    {7, true, 35, PtzArg::P0, PtzArg::P0, PtzArg::Zero},
    {8, true, 5, PtzArg::Zero, PtzArg::P1, PtzArg::Zero},
    {9, true, 4, PtzArg::Zero, PtzArg::P1, PtzArg::Zero},
    {10, true, 7, PtzArg::Zero, PtzArg::P1, PtzArg::Zero},
    {11, true, 6, PtzArg::Zero, PtzArg::P1, PtzArg::Zero},
    {12, true, 8, PtzArg::Zero, PtzArg::P1, PtzArg::Zero},
    {13, true, 9, PtzArg::Zero, PtzArg::P1, PtzArg::Zero},
    {17, false, 11, PtzArg::Zero, PtzArg::P0, PtzArg::Zero},
    {18, false, 12, PtzArg::Zero, PtzArg::P0, PtzArg::Zero},
    {19, false, 10, PtzArg::Zero, PtzArg::P0, PtzArg::Zero},
    {26, false, 36, PtzArg::P0, PtzArg::P1, PtzArg::P2},
    {27, false, 37, PtzArg::P0, PtzArg::P1, PtzArg::P2},
    {28, false, 13, PtzArg::P0, PtzArg::Zero, PtzArg::Value76},
    {29, false, 13, PtzArg::P0, PtzArg::Zero, PtzArg::Value96},
    {30, false, 38, PtzArg::P0, PtzArg::Zero, PtzArg::Zero},
};

// Picks the number behind one table entry. The return after the switch covers a value outside the
// enumerators; there is no default case, so a compiler that checks switches can report an
// enumerator added without a case.
int32_t PtzValue(PtzArg arg, const PtzParams &p) {
    switch (arg) {
        case PtzArg::Zero: return 0;
        case PtzArg::P0: return p.p0;
        case PtzArg::P1: return p.p1;
        case PtzArg::P2: return p.p2;
        case PtzArg::Value76: return 76;
        case PtzArg::Value96: return 96;
    }
    return 0;
}

// ---- Record file names -------------------------------------------------------------------------------------

// A strict reader of one name: each field must be written exactly as the formatter writes it.
class NameReader {
public:
    // Keeps the pointer and copies nothing: the text must be null-terminated and outlive the
    // reader.
    explicit NameReader(const char *text) : m_p(text) {}

    // Moves on only after a full match. The comparison ends at the name's terminator, so a name
    // shorter than the literal fails without reading past its end.
    bool Literal(const char *text) {
        const size_t n = std::strlen(text);
        if (std::strncmp(m_p, text, n) != 0) return false;
        m_p += n;
        return true;
    }
    // A decimal field written with "%0<width>d".
    bool Decimal(int width, int32_t *out) {
        // Works in two steps: collect a sign and digits, at most 12 characters, then print the
        // value again and compare. The position and *out change only when both steps succeed.
        const char *start = m_p;
        const char *q = m_p;
        if (*q == '-') ++q;
        // Requires a digit after the optional sign, so an empty field or a lone "-" is refused
        // before the conversion.
        if (*q < '0' || *q > '9') return false;
        while (*q >= '0' && *q <= '9' && q - start < 12) ++q;
        // The terminated copy keeps the conversion inside the field. Its 12 characters at most fit
        // a long long, so a number too large for 32 bits is caught by the range check instead of
        // wrapping.
        const std::string token(start, static_cast<size_t>(q - start));
        errno = 0;
        char *end = nullptr;
        const long long value = std::strtoll(token.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
        char canonical[16];
        std::snprintf(canonical, sizeof canonical, "%0*d", width, static_cast<int>(value));
        // Refuses other spellings of the same value. With width 2, "07" passes, while "7" and
        // "007" both print back as "07" and fail, and "-0" fails because it prints back as "00".
        if (token != canonical) return false;
        *out = static_cast<int32_t>(value);
        m_p = q;
        return true;
    }
    // A hexadecimal field written with "%x".
    bool Hex(uint32_t *out) {
        // Scans up to 9 digits although 8 are the limit, so that a ninth digit is noticed and the
        // field refused; 8 hexadecimal digits are what 32 bits can hold. Capital letters end the
        // field, since "%x" writes small ones.
        const char *start = m_p;
        const char *q = m_p;
        while (((*q >= '0' && *q <= '9') || (*q >= 'a' && *q <= 'f')) && q - start < 9) ++q;
        if (q == start || q - start > 8) return false;
        const std::string token(start, static_cast<size_t>(q - start));
        const unsigned long value = std::strtoul(token.c_str(), nullptr, 16);
        char canonical[16];
        std::snprintf(canonical, sizeof canonical, "%x", static_cast<unsigned>(value));
        // Catches leading zeros: "0a" has the value 10, prints back as "a" and is refused, while a
        // plain "0" passes.
        if (token != canonical) return false;
        *out = static_cast<uint32_t>(value);
        m_p = q;
        return true;
    }
    // Needed as the last check of a name, since the other readers accept a prefix and say nothing
    // about what follows it.
    bool AtEnd() const { return *m_p == '\0'; }

private:
    // The first character not yet read. A read that fails leaves it where it was.
    const char *m_p;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly; callers check it first.
int32_t DaysInMonth(int32_t year, int32_t month) {
    static const int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The order matters: the month is tested before DaysInMonth is called, and the short-circuit keeps
// a month such as 13 from indexing past the table.
bool IsDate(int32_t year, int32_t month, int32_t day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

// A leap second written as 60 is refused.
bool IsTimeOfDay(int32_t hour, int32_t minute, int32_t second) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// The calendar day after a date (no time zone involved).
void NextDay(DHNET_TIME *t) {
    // Expects a date that IsDate accepts. 2024-02-28 becomes the 29th, 2023-02-28 becomes 1 March,
    // and 31 December passes through both rollovers to 1 January of the next year. The time fields
    // are left alone.
    if (t->day < DaysInMonth(t->year, t->month)) {
        ++t->day;
        return;
    }
    t->day = 1;
    if (t->month < 12) {
        ++t->month;
        return;
    }
    t->month = 1;
    ++t->year;
}

// Ranges from 0 to 86399 for a valid time. It ignores the date, so comparing two results only
// makes sense for times taken as being on the same day.
int32_t SecondsOfDay(const DHNET_TIME &t) { return t.hour * 3600 + t.minute * 60 + t.second; }

// ---- LAN answers -------------------------------------------------------------------------------------------

// Offsets and widths of the texts of one 156-byte answer.
constexpr size_t kLanIp = 0, kLanIpSize = 16;
// The port is a 4-byte binary number between the IP and mask texts, not a text itself, so it has
// an offset but no text width.
constexpr size_t kLanPort = 16;
constexpr size_t kLanMask = 20, kLanMaskSize = 16;
constexpr size_t kLanGateway = 36, kLanGatewaySize = 16;
constexpr size_t kLanMac = 52, kLanMacSize = 40;
// An IP text of this length or shorter names no device.
constexpr size_t kLanShortIp = 5;

// Stops at the first null or at the field's width, whichever comes first, so a text that fills its
// field without a terminator does not run on into the next field.
std::string AnswerText(const char *answer, size_t offset, size_t size) {
    return std::string(answer + offset, strnlen(answer + offset, size));
}

}  // namespace

CDHConnect *CDHConnect::Instance() { return g_instance.Get(); }
void CDHConnect::UnInstance() { g_instance.Destroy(); }
CDHConnect *CDHConnect::Existing() { return g_instance.Existing(); }

// The atomic exchange lets one caller through, so an early EndSdk followed by the destructor
// cleans up once. A second caller returns at once and does not wait for a clean-up still running
// on another thread.
void CDHConnect::EndSdk() {
    if (!m_sdkEnded.exchange(true)) DHNET_Cleanup();
}

// The SDK gets this object as the user value of its disconnect callback. The members are built
// before this body runs, so the callback pairs already exist if a disconnect is reported straight
// after the start.
CDHConnect::CDHConnect() {
    DHNET_Init(&CDHConnect::DisconnectCallBack, this);
    DHNET_SetAutoReconnect(nullptr, nullptr);
}

CDHConnect::~CDHConnect() {
    // The clean-up ends every login, stream and transfer and joins the SDK's threads; no SDK
    // callback runs after it. The pairs go with the session.
    EndSdk();
    // Comes after the SDK's end because DisconnectCallBack reads these pairs on the SDK's threads.
    m_callbacks.Clear();
}

// A static function, since the SDK takes a plain function pointer; the session comes back through
// the user value. The registered callback gets 0 as its first argument and the login handle as its
// second, and the device's address and port are not passed on.
void DHNET_CALL CDHConnect::DisconnectCallBack(int32_t loginHandle, const char *, int32_t, void *user) {
    // Declared first so that the mark covers the whole callback, the registered user callback
    // included.
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CDHConnect *>(user);
    if (self == nullptr) return;
    self->m_callbacks.Disconnect().Invoke([&](SessionDisconnectCallback fn, void *u) { fn(0, loginHandle, u); });
}

// Kinds 0 and 1 store their pair and answer 1; any other kind answers itself.
int32_t CDHConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    return m_callbacks.Register(kind, callback, user);
}

// ---- Login -----------------------------------------------------------------------------------------------

int32_t CDHConnect::ConnectDevice(DeviceInfo device, DeviceInfo *live) {
    // The cloud login is not offered: nothing reaches the SDK.
    if (device.LoginType == LoginType_CloudSerial) {
        SetLoginResult(live, DevErr_NotSupported);
        return DevErr_NotSupported;
    }
    // The time-outs must be in place before the login below, which runs under them.
    DHNET_SetConnectTime(kConnectWaitMs, kConnectTries);
    DHNET_NET_PARAM param = kNetParam;
    DHNET_SetNetworkParam(&param);

    // Room for the longest dotted IPv4 text, 15 characters, and its terminator.
    char address[INET_ADDRSTRLEN] = {};
    if (!tavro::DeviceAddressIPv4(FieldString(device.Address).c_str(), address, sizeof address)) {
        // The reason goes into the live record alone, as the return value here is 0 and not a
        // negative code. A caller therefore has to test for a handle of 2 or more, not just for a
        // negative result.
        SetLoginResult(live, kUnresolvedResult);
        return 0;
    }
    DHNET_LOGIN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    int32_t error = 0;
    // The texts made by FieldString are temporaries that live until the end of this full
    // statement, so the pointers stay valid for the whole login call but not beyond it.
    const int32_t handle =
        DHNET_Login(address, static_cast<uint16_t>(device.Port), FieldString(device.UserName).c_str(),
                    FieldString(device.Password).c_str(), &answer, &error);
    if (handle <= 1) {
        // A failure never reads as success, whatever the last error says.
        const int32_t result = MapSdkFailure(DHNET_GetLastError(), SdkKind_Dahua, DevErr_ConnectFailed);
        SetLoginResult(live, result);
        return result;
    }
    // The live record is filled from the login answer. A device with exactly one channel gets
    // DeviceType 2, any other count 0, and the channels are all entered as analog ones.
    if (live != nullptr) {
        live->LoginResult = DevErr_Success;
        live->DeviceType = answer.channels == 1 ? 2 : 0;
        live->AnalogChan = answer.channels;
        live->DigitalChan = 0;
        live->AlarmChan = answer.alarmInputs;
    }
    // The result is ignored on purpose of keeping the login: a device that refuses the new time
    // still yields its handle.
    SyncDeviceTime(handle);
    return handle;
}

bool CDHConnect::DisconnectDevice(int32_t loginHandle) {
    // Held across the logout and the removal of entries, so no stream can start or stop in between
    // and have its entry mixed up with those being dropped.
    tavro::MutexLock lock(&m_streamMutex);
    const bool done = DHNET_Logout(loginHandle) != 0;
    // The logout ended the login's playbacks and downloads: their routes go, so that the stop that
    // follows (which the SDK answers false) leaves none behind.
    if (done) m_transfers.DropLogin(loginHandle);
    // It ended the login's streams too; their entries go with them.
    m_streamLogins.DropLogin(loginHandle);
    return done;
}

// ---- Live streams, key frames, PTZ ------------------------------------------------------------------

int32_t CDHConnect::ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T,
                                  SessionDataCallback callback, void *user) {
    // Covers everything from the SDK's start to the new entry, so a stop or logout on another
    // thread cannot come between them and miss the stream.
    tavro::MutexLock lock(&m_streamMutex);
    const int32_t type = streamType == 0 ? DHNET_RTYPE_MAIN : streamType == 1 ? DHNET_RTYPE_SUB : DHNET_RTYPE_REALPLAY;
    const int32_t stream = DHNET_RealPlay(loginHandle, channel, 0, type);
    if (!IsValidHandle(stream)) {
        std::printf("NTDC !IsRealPlay() failed \n");
        std::fflush(stdout);
        return 0;
    }
    if (callback == nullptr || user == nullptr) {
        // Frames of a stream without a user have nowhere to go.
        m_streamLogins.Add(stream, loginHandle);
        return stream;
    }
    // The caller's callback takes the SDK's frames directly, on the SDK's stream thread.
    if (DHNET_SetRealDataCallback(stream, callback, user) == 0) {
        std::printf("NTDC SetRealDataCallBack failed, error %d\n", SdkErrorNumber(DHNET_GetLastError()));
        std::fflush(stdout);
        // Without this stop the stream would keep running in the SDK while the caller, who gets 0,
        // has no handle to end it with.
        DHNET_StopRealPlay(stream);
        return 0;
    }
    // Done only after the SDK has accepted the callback, so a refused stream leaves no entry
    // behind.
    AddDataCallBack(stream, callback, user);
    m_streamLogins.Add(stream, loginHandle);
    return stream;
}

bool CDHConnect::DisconnectChanel(int32_t streamHandle, int32_t, int32_t) {
    tavro::MutexLock lock(&m_streamMutex);
    // The stop returns when no callback of the stream runs or can start; the entry goes after it,
    // under the same lock as the starts, so that a start that gets the handle value again keeps
    // its own entry.
    const bool stopped = DHNET_StopRealPlay(streamHandle) != 0;
    // Erased whatever the stop answered, so a failed stop does not keep a stale entry for this
    // handle.
    m_streamLogins.Erase(streamHandle);
    return stopped;
}

bool CDHConnect::MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType) {
    return DHNET_MakeKeyFrame(loginHandle, channel, streamType) != 0;
}

bool CDHConnect::PTZControl(int32_t loginHandle, int32_t command, int32_t channel, const PtzParams *params, void *,
                            int32_t, int32_t) {
    if (params == nullptr) return false;
    const PtzRow *row = nullptr;
    // Looks up the command's row; a command without one, such as 14 or 20, leaves the pointer null
    // and takes the extended path below.
    for (const PtzRow &r : kPtzRows) {
        if (r.command == command) row = &r;
    }
    bool result;
    const char *what;
    if (row != nullptr && row->basic) {
        // The stop flag is the low byte of p3: 1 gives 1, and 0x100 gives 0.
        const int32_t stop = params->p3 & 0xFF;
        // The basic call takes byte arguments, so larger values lose their upper bits: 300 becomes
        // 44. Command 8 with p1 = 5 reaches the SDK as command 5 with the arguments 0 and 5.
        result = DHNET_PTZControl(loginHandle, channel, row->dahua, static_cast<uint8_t>(PtzValue(row->arg1, *params)),
                                  static_cast<uint8_t>(PtzValue(row->arg2, *params)), 0, stop, 0) != 0;
        what = "CLIENT_PTZControl result";
    } else {
        // Command 28 with p0 = 3 goes out as SDK command 13 with 3, 0 and 76. Command 20 has no
        // row and goes out as 20 with three zeros.
        const int32_t dahua = row != nullptr ? row->dahua : command;
        const int32_t p1 = row != nullptr ? PtzValue(row->arg1, *params) : 0;
        const int32_t p2 = row != nullptr ? PtzValue(row->arg2, *params) : 0;
        const int32_t p3 = row != nullptr ? PtzValue(row->arg3, *params) : 0;
        result = DHNET_PTZControlEx(loginHandle, channel, dahua, p1, p2, p3, 0) != 0;
        what = "CLIENT_DHPTZControlEx result";
    }
    // The last error is read only after a failure, because a successful call is logged with error
    // 0.
    std::printf("%s %d error %d\n", what, result ? 1 : 0, result ? 0 : SdkErrorNumber(DHNET_GetLastError()));
    std::fflush(stdout);
    return result;
}

// ---- Record file names -------------------------------------------------------------------------------

std::string CDHConnect::RecordFileName(const DHNET_FILE_RECORD &f) {
    // The buffer size enforces the length limit: snprintf cuts a longer name and still terminates
    // it. A file on 2024-03-05, channel 2, from 08:00:00 to 08:30:00, drive 1, cluster 31 and
    // zeros for the rest, becomes "/idea0/2024-03-05/002/08.00.00-08.30.00[1 1f][0 0][0].h264".
    // The end date and the file size are not part of the name, so the parser infers the first and
    // the download supplies the second.
    char name[kRecordNameMax + 1];
    std::snprintf(name, sizeof name, "/idea0/%04d-%02d-%02d/%03d/%02d.%02d.%02d-%02d.%02d.%02d[%x %x][%x %x][%x].h264",
                  f.begin.year, f.begin.month, f.begin.day, f.channel, f.begin.hour, f.begin.minute, f.begin.second,
                  f.end.hour, f.end.minute, f.end.second, static_cast<unsigned>(f.drive),
                  static_cast<unsigned>(f.startCluster), static_cast<unsigned>(f.recordType),
                  static_cast<unsigned>(f.importance), static_cast<unsigned>(f.hint));
    return std::string(name);
}

bool CDHConnect::ParseRecordFileName(const char *name, DHNET_FILE_RECORD *file) {
    // The bounded length check looks at no more than 108 characters, so an overlong or
    // unterminated name is refused before the reader walks it.
    if (name == nullptr || file == nullptr || strnlen(name, kRecordNameMax + 1) > kRecordNameMax) return false;
    // Fields are read into this local record, and the caller's record is assigned only after the
    // last check.
    DHNET_FILE_RECORD f{};
    uint32_t drive = 0, cluster = 0, type = 0, importance = 0, hint = 0;
    NameReader r(name);
    // Mirrors the format in RecordFileName piece by piece; a change to one needs the same change
    // in the other. The chain stops at the first mismatch.
    const bool read = r.Literal("/idea0/") && r.Decimal(4, &f.begin.year) && r.Literal("-") &&
                      r.Decimal(2, &f.begin.month) && r.Literal("-") && r.Decimal(2, &f.begin.day) && r.Literal("/") &&
                      r.Decimal(3, &f.channel) && r.Literal("/") && r.Decimal(2, &f.begin.hour) && r.Literal(".") &&
                      r.Decimal(2, &f.begin.minute) && r.Literal(".") && r.Decimal(2, &f.begin.second) &&
                      r.Literal("-") && r.Decimal(2, &f.end.hour) && r.Literal(".") && r.Decimal(2, &f.end.minute) &&
                      r.Literal(".") && r.Decimal(2, &f.end.second) && r.Literal("[") && r.Hex(&drive) &&
                      r.Literal(" ") && r.Hex(&cluster) && r.Literal("][") && r.Hex(&type) && r.Literal(" ") &&
                      r.Hex(&importance) && r.Literal("][") && r.Hex(&hint) && r.Literal("].h264") && r.AtEnd();
    if (!read) return false;
    // The decimal reader accepts a sign, so a channel written "-01" reads as -1 and is refused
    // here. The last three numbers are read as 32 bits but must fit the record's byte fields, or
    // the casts below would cut them.
    if (f.channel < 0 || type > 0xFF || importance > 0xFF || hint > 0xFF) return false;
    // Must come before the midnight step, as NextDay relies on a valid month to look up its
    // length.
    if (!IsDate(f.begin.year, f.begin.month, f.begin.day) ||
        !IsTimeOfDay(f.begin.hour, f.begin.minute, f.begin.second) ||
        !IsTimeOfDay(f.end.hour, f.end.minute, f.end.second)) {
        return false;
    }
    // The name holds one date, so the end starts out on the begin date. For 23.50.00-00.10.00 the
    // end is second 600 and the begin second 85800, so the end moves to the next day.
    f.end.year = f.begin.year;
    f.end.month = f.begin.month;
    f.end.day = f.begin.day;
    // A recording over midnight ends on the next day.
    if (SecondsOfDay(f.end) < SecondsOfDay(f.begin)) NextDay(&f.end);
    f.drive = static_cast<int32_t>(drive);
    f.startCluster = static_cast<int32_t>(cluster);
    f.recordType = static_cast<uint8_t>(type);
    f.importance = static_cast<uint8_t>(importance);
    f.hint = static_cast<uint8_t>(hint);
    *file = f;
    return true;
}

// ---- Record search, playback and download ---------------------------------------------------------------

int32_t CDHConnect::SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) {
    if (callback == nullptr) return TAVRO_FAILED;
    // A MaxCount of 0 or less still asks for one file, so the buffer below is never empty.
    const int32_t limit = std::clamp(cond.MaxCount, 1, kRecordSearchMaxResults);
    const DHNET_TIME begin = DhTimeOf(cond.StartTime);
    const DHNET_TIME end = DhTimeOf(cond.EndTime);
    std::vector<DHNET_FILE_RECORD> files(static_cast<size_t>(limit));
    int32_t count = 0;
    const int32_t result =
        DHNET_QueryRecordFile(cond.LoginHandle, cond.Channel, cond.RecordType, &begin, &end, nullptr, files.data(),
                              limit * static_cast<int32_t>(sizeof(DHNET_FILE_RECORD)), &count, kQueryWaitMs, 0);
    // No files and a failure report one zeroed entry that carries the channel.
    RecordFileInfo none{};
    // Serves both the failed and the empty case; the count passed with it, -1 or 0, tells them
    // apart.
    none.Channel = cond.Channel;
    if (result != 1) {
        callback(cond.DeviceID, &none, -1, user);
        return 1;
    }
    // The SDK's count is not trusted beyond the buffer it was given.
    count = std::clamp(count, 0, limit);
    if (count == 0) {
        callback(cond.DeviceID, &none, 0, user);
        return 1;
    }
    // The new entries start zeroed. The name copy below relies on that for its terminator, as it
    // writes at most one byte less than the field holds.
    std::vector<RecordFileInfo> entries(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const DHNET_FILE_RECORD &f = files[static_cast<size_t>(i)];
        RecordFileInfo &e = entries[static_cast<size_t>(i)];
        e.Channel = f.channel;
        e.FileSize = f.size;
        const std::string name = RecordFileName(f);
        std::memcpy(e.FileName, name.data(), std::min(name.size(), sizeof e.FileName - 1));
        e.Start = RecordTimeOf(f.begin);
        e.End = RecordTimeOf(f.end);
    }
    // The entries are freed when this function returns, so a callback that needs them later has to
    // copy them.
    callback(cond.DeviceID, entries.data(), count, user);
    return 1;
}

// The user value here is the PlaybackRoute given at the start of the transfer, not the caller's
// own value, which was handed to the route table.
void DHNET_CALL CDHConnect::TransferPosCallBack(int32_t handle, int32_t total, int32_t position, void *user) {
    PlaybackRoute::Position(handle, total, position, user);
}

// Passes the route's answer back to the SDK unchanged.
int32_t DHNET_CALL CDHConnect::TransferDataCallBack(int32_t handle, int32_t dataType, const uint8_t *data,
                                                    int32_t length, void *user) {
    return PlaybackRoute::Data(handle, dataType, data, length, user);
}

int32_t CDHConnect::PlaybackByRecordFile(int32_t loginHandle, int32_t channel, const LocalRecordInfo *file,
                                         SessionPosCallback pos, SessionDataCallback data, void *user, int32_t) {
    if (file == nullptr) return 0;
    const DHNET_TIME begin = DhTimeOf(static_cast<time_t>(file->StartTime));
    const DHNET_TIME end = DhTimeOf(static_cast<time_t>(file->EndTime));
    // The route must exist before the SDK starts, since both callbacks receive it as their user
    // value; hence the start is a function that is given the route. Only the file's times select
    // what is played, not its name.
    const int32_t handle = m_transfers.Open(loginHandle, pos, data, user, [&](PlaybackRoute *route) {
        return DHNET_PlayBackByTime(loginHandle, channel, &begin, &end, 0, &CDHConnect::TransferPosCallBack, route,
                                    &CDHConnect::TransferDataCallBack, route);
    });
    return IsValidHandle(handle) ? handle : 0;
}

int32_t CDHConnect::DownLoadByRecordFile(int32_t loginHandle, int32_t, const LocalRecordInfo *file,
                                         const char *localPath, SessionPosCallback pos, void *user) {
    if (file == nullptr || localPath == nullptr) return 0;
    DHNET_FILE_RECORD record{};
    // One byte longer than the path field and zeroed, so a path that fills its field completely
    // still ends in a null for the parser.
    char name[sizeof file->FilePath + 1] = {};
    std::memcpy(name, file->FilePath, strnlen(file->FilePath, sizeof file->FilePath));
    if (!ParseRecordFileName(name, &record)) return 0;
    // The name does not carry the size, so it is taken from the caller's file entry.
    record.size = static_cast<int32_t>(file->FileSize);
    // No data callback is registered: the SDK gets the local path for the content, and the caller
    // hears of progress only.
    const int32_t handle = m_transfers.Open(loginHandle, pos, nullptr, user, [&](PlaybackRoute *route) {
        return DHNET_DownloadByRecordFile(loginHandle, &record, localPath, &CDHConnect::TransferPosCallBack, route);
    });
    return IsValidHandle(handle) ? handle : 0;
}

bool CDHConnect::PausePlayback(int32_t playHandle, int32_t, int32_t, int32_t pause) {
    return DHNET_PausePlayBack(playHandle, static_cast<uint8_t>(pause)) != 0;
}

bool CDHConnect::SeekPlayback(int32_t playHandle, int32_t position, int32_t arg3, int32_t, int32_t) {
    return DHNET_SeekPlayBack(playHandle, position, arg3) != 0;
}

bool CDHConnect::StopPlayback(int32_t playHandle, int32_t, int32_t) {
    if (!IsValidHandle(playHandle)) return false;
    // The SDK's stop is handed to the route table, which holds the route its callbacks use.
    // Downloads go the same way but need their own SDK stop function.
    return m_transfers.Close(playHandle, [](int32_t handle) { return DHNET_StopPlayBack(handle) != 0; });
}

bool CDHConnect::StopDownLoad(int32_t downloadHandle, int32_t, int32_t) {
    if (!IsValidHandle(downloadHandle)) return false;
    return m_transfers.Close(downloadHandle, [](int32_t handle) { return DHNET_StopDownload(handle) != 0; });
}

// ---- LAN search, clock, alarm channel, reboot --------------------------------------------------------------

int32_t CDHConnect::ConvertLanAnswers(const char *buffer, size_t bufferSize, int32_t bytesOut, LanDeviceInfo *devices,
                                      int32_t room) {
    if (buffer == nullptr || devices == nullptr || bytesOut <= 0 || room <= 0) return 0;
    // Limits the SDK's byte count to the real buffer and drops an incomplete last answer: 400
    // bytes hold 2 answers of 156, and the remaining 88 are ignored.
    const size_t answers = std::min(static_cast<size_t>(bytesOut), bufferSize) / DHNET_LAN_ANSWER_SIZE;
    int32_t filled = 0;
    for (size_t i = 0; i < answers && filled < room; ++i) {
        const char *answer = buffer + i * DHNET_LAN_ANSWER_SIZE;
        const std::string ip = AnswerText(answer, kLanIp, kLanIpSize);
        if (ip.size() <= kLanShortIp) continue;
        const std::string mac = AnswerText(answer, kLanMac, kLanMacSize);
        const std::string mask = AnswerText(answer, kLanMask, kLanMaskSize);
        const std::string gateway = AnswerText(answer, kLanGateway, kLanGatewaySize);
        int32_t port = 0;
        // Copied bytewise because the buffer is plain characters, which may not be read through an
        // integer pointer; the value is taken in this machine's byte order.
        std::memcpy(&port, answer + kLanPort, sizeof port);
        LanDeviceInfo &e = devices[filled++];
        e.VendorType = VendorType_Dahua;
        e.VendorValue = 0;
        SetField(e.IP, ip);
        SetField(e.MAC, mac);
        SetField(e.CloudSn, mac);
        e.Port = port;
        SetField(e.Mask, mask);
        SetField(e.Gateway, gateway);
        std::printf("DH Search---->>> IP:%s Mac:%s CloudSn%s Port:%d Mask:%s GateWay:%s\n", e.IP, e.MAC, e.CloudSn,
                    e.Port, e.Mask, e.Gateway);
    }
    std::fflush(stdout);
    return filled;
}

bool CDHConnect::SearchDevice(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs) {
    // The capacity limit keeps the buffer's byte size within the 32-bit length given to the SDK:
    // at 156 bytes an answer, 13765920 is the largest capacity accepted.
    if (devices == nullptr || count == nullptr || capacity <= 0 || capacity > INT32_MAX / DHNET_LAN_ANSWER_SIZE) {
        return false;
    }
    // *count is an input as well: the caller sets it to the entries it has room for, and 0 or less
    // ends the call here.
    const int32_t room = std::min(*count, capacity);
    if (room <= 0) return false;
    // Sized by the capacity and not by the room, so answers that are skipped for lack of an IP do
    // not use up places for real devices.
    std::vector<char> buffer(static_cast<size_t>(capacity) * DHNET_LAN_ANSWER_SIZE, 0);
    int32_t bytes = 0;
    if (DHNET_SearchDevices(buffer.data(), static_cast<int32_t>(buffer.size()), &bytes, searchTimeMs, nullptr) == 0 ||
        bytes <= 0) {
        return false;
    }
    *count = ConvertLanAnswers(buffer.data(), buffer.size(), bytes, devices, room);
    // True can come with a count of 0, when the search answered but its answers held no usable IP
    // text.
    return true;
}

// Takes the instant as an argument instead of reading a clock, so the result depends only on that
// instant and the local time zone.
DHNET_TIME CDHConnect::LocalClock(const QDateTime &now) {
    const QDateTime local = now.toLocalTime();
    return DHNET_TIME{local.date().year(), local.date().month(),  local.date().day(),
                      local.time().hour(), local.time().minute(), local.time().second()};
}

bool CDHConnect::SyncDeviceTime(int32_t loginHandle) {
    const DHNET_TIME now = LocalClock(tavro::Clock::NowLocal());
    return DHNET_SetDeviceTime(loginHandle, &now) != 0;
}

bool CDHConnect::EnableAlarmChan(int32_t loginHandle, bool on) {
    // Both branches give an SDK answer where nonzero means success, so false is a failed call, not
    // the state of the channel.
    return (on ? DHNET_StartListen(loginHandle) : DHNET_StopListen(loginHandle)) != 0;
}

bool CDHConnect::RebootDevice(int32_t loginHandle) { return DHNET_RebootDevice(loginHandle) != 0; }

bool CDHConnect::ClearDevLog(int32_t) { return false; }
