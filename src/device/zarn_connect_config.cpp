// CZarnConnect: raw configuration, the clock push, alarm listening, the device log, reboot and log
// clearing, the two LAN searches and the network change without login.
//
// Results. With the raw flag set the configuration slots return the SDK's own answer. Otherwise an
// SDK answer above 0 is success (1), a negative answer is mapped as the SDK code it is, and an
// answer of 0 is a failure too: its code is the SDK's last error, or -1 when that holds no negative
// code. Only the state queries behind the commands 65534 to 65536 keep their documented mapped
// result of 1 whatever they answer; callers that need their answer pass the raw flag.
#include <arpa/inet.h>

#include <QDateTime>
#include <QDebug>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/clock.h"
#include "common/debug_log.h"
#include "data/md5_hex.h"
#include "device/lan_answer.h"
#include "device/sdk_error.h"
#include "device/zarn_connect.h"

namespace {

// ---- Layouts the session relies on ------------------------------------------------------------

// The clock block of command 244: the PC's time in UTC.
struct ClockBlock {
    int32_t year;
    int32_t month;  // 1-12
    int32_t day;
    int32_t reserved1;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t reserved2;
};
static_assert(sizeof(ClockBlock) == 32, "clock block size");

static_assert(sizeof(CORVEX_LAN_ANSWER) == 560, "LAN answer size");
static_assert(offsetof(CORVEX_LAN_ANSWER, address) == 64 && offsetof(CORVEX_LAN_ANSWER, mask) == 68 &&
                  offsetof(CORVEX_LAN_ANSWER, gateway) == 72,
              "LAN answer addresses");
static_assert(offsetof(CORVEX_LAN_ANSWER, model) == 76 && offsetof(CORVEX_LAN_ANSWER, firmware) == 108 &&
                  offsetof(CORVEX_LAN_ANSWER, buildDate) == 172,
              "LAN answer search texts");
static_assert(offsetof(CORVEX_LAN_ANSWER, httpPort) == 236 && offsetof(CORVEX_LAN_ANSWER, port) == 240 &&
                  offsetof(CORVEX_LAN_ANSWER, sslPort) == 244 && offsetof(CORVEX_LAN_ANSWER, udpPort) == 248 &&
                  offsetof(CORVEX_LAN_ANSWER, maxConnections) == 252 && offsetof(CORVEX_LAN_ANSWER, netMode) == 260 &&
                  offsetof(CORVEX_LAN_ANSWER, deviceKind) == 264 && offsetof(CORVEX_LAN_ANSWER, dhcp) == 268,
              "LAN answer reply words");
static_assert(offsetof(CORVEX_LAN_ANSWER, mac) == 269 && offsetof(CORVEX_LAN_ANSWER, serial) == 301,
              "LAN answer identity");

static_assert(sizeof(CORVEX_NET_BLOCK) == 400, "network block size");
static_assert(offsetof(CORVEX_NET_BLOCK, address) == 64 && offsetof(CORVEX_NET_BLOCK, mask) == 68 &&
                  offsetof(CORVEX_NET_BLOCK, gateway) == 72,
              "network block addresses");
static_assert(offsetof(CORVEX_NET_BLOCK, httpPort) == 76 && offsetof(CORVEX_NET_BLOCK, port) == 80 &&
                  offsetof(CORVEX_NET_BLOCK, sslPort) == 84 && offsetof(CORVEX_NET_BLOCK, udpPort) == 88 &&
                  offsetof(CORVEX_NET_BLOCK, maxConnections) == 92 && offsetof(CORVEX_NET_BLOCK, reserved96) == 96 &&
                  offsetof(CORVEX_NET_BLOCK, netMode) == 100 && offsetof(CORVEX_NET_BLOCK, dhcp) == 108,
              "network block words");
static_assert(offsetof(CORVEX_NET_BLOCK, mac) == 109 && offsetof(CORVEX_NET_BLOCK, user) == 141 &&
                  offsetof(CORVEX_NET_BLOCK, password) == 205 && offsetof(CORVEX_NET_BLOCK, hostMac) == 269 &&
                  offsetof(CORVEX_NET_BLOCK, flag) == 304,
              "network block texts");

static_assert(offsetof(LanDeviceInfo, Port) == 208 && offsetof(LanDeviceInfo, ReplyValues) == 212 &&
                  offsetof(LanDeviceInfo, ReplyFlag) == 240 && offsetof(LanDeviceInfo, VendorValue) == 248,
              "LanDeviceInfo reply block");
static_assert(offsetof(LanDeviceInfo, SearchText1) == 256 && offsetof(LanDeviceInfo, SearchText2) == 288 &&
                  offsetof(LanDeviceInfo, SearchText3) == 352,
              "LanDeviceInfo search texts");

// The reply word of a LanDeviceInfo at a byte offset (212 to 236).
constexpr size_t Reply(size_t offset) { return (offset - offsetof(LanDeviceInfo, ReplyValues)) / sizeof(int32_t); }

// ---- Commands and waits ------------------------------------------------------------------------

struct CommandWait {
    int32_t command;
    int32_t waitMs;
};
constexpr CommandWait kReadWaits[] = {{134, 15000}, {192, 15000}, {51, 10000}, {129, 10000}};
constexpr int32_t kDefaultReadWaitMs = 3000;
constexpr CommandWait kWriteWaits[] = {{52, 15000}, {134, 15000}, {161, 15000}};
constexpr int32_t kDefaultWriteWaitMs = 5000;

int32_t WaitOf(const CommandWait *table, size_t size, int32_t command, int32_t fallback) {
    for (size_t i = 0; i < size; ++i) {
        if (table[i].command == command) return table[i].waitMs;
    }
    return fallback;
}

// The pseudo-commands that read one state word through the SDK's other query.
struct StateQuery {
    int32_t command;
    int32_t subCode;
    int32_t waitMs;
};
constexpr StateQuery kStateQueries[] = {
    {0xFFFE, CORVEX_QUERY_LINK, 10000},
    {0xFFFF, CORVEX_QUERY_CLOUD, 30000},
    {0x10000, CORVEX_QUERY_STORAGE, 30000},
};

const StateQuery *StateQueryOf(int32_t command) {
    for (const StateQuery &query : kStateQueries) {
        if (query.command == command) return &query;
    }
    return nullptr;
}

constexpr int32_t kControlWaitMs = 4000;
constexpr int32_t kLogWaitMs = 4000;
constexpr int32_t kNoLoginWaitMs = 7000;
// The SDK refuses the credentials of a change without login with this code; it stands for the
// wrong-credentials code of the maker's accounts, which maps to DevErr_BadPassword.
constexpr int32_t kNoLoginRefused = -11404;
constexpr int32_t kNoLoginRefusedAsAccount = -11315;

// ---- Results -----------------------------------------------------------------------------------

// The SDK code of a failed call that answered `answer` (0 or below): the answer itself when it is
// negative, else the SDK's last error; 0 when neither names a failure.
int32_t FailureCode(int32_t answer) {
    if (answer < 0) return answer;
    const int32_t last = CORVEX_GetLastError();
    return last < 0 ? last : 0;
}

// The library code of an SDK answer that counts as success above 0.
int32_t MapAnswer(int32_t answer) {
    if (answer > 0) return DevErr_Success;
    const int32_t code = FailureCode(answer);
    return code < 0 ? MapSdkError(code, SdkKind_Maker) : DevErr_BadArgument;
}

// ---- Texts -------------------------------------------------------------------------------------

// The text of a fixed-size field, up to its first zero byte.
QByteArray Text(const char *field, size_t size) { return QByteArray(field, static_cast<int>(strnlen(field, size))); }

template <size_t N>
QByteArray Text(const char (&field)[N]) {
    return Text(field, N);
}

// Copies a text into a fixed-size field: cut to fit on a UTF-8 character boundary, terminated and
// zero-filled.
template <size_t N>
void Put(char (&field)[N], const QByteArray &text) {
    size_t n = std::min(static_cast<size_t>(text.size()), N - 1);
    if (n < static_cast<size_t>(text.size())) {
        while (n > 0 && (static_cast<unsigned char>(text[static_cast<int>(n)]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text.constData(), n);
    std::memset(field + n, 0, N - n);
}

template <size_t N>
void PutIPv4(char (&field)[N], const uint8_t (&octets)[4]) {
    std::snprintf(field, N, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
}

// A strict dotted IPv4 text ("a.b.c.d", nothing else) in network order.
template <size_t N>
bool ParseIPv4(const char (&field)[N], uint32_t *out) {
    const QByteArray text = Text(field);
    in_addr address{};
    if (inet_pton(AF_INET, text.constData(), &address) != 1) return false;
    *out = address.s_addr;
    return true;
}

}  // namespace

// ---- Configuration -------------------------------------------------------------------------------

int32_t CZarnConnect::GetDevConfig(int32_t loginHandle, int32_t, int32_t command, int32_t channel, void *buffer,
                                   int32_t bufferSize, int32_t *bytesReturned, bool raw) {
    const StateQuery *query = StateQueryOf(command);
    const int32_t needed = query != nullptr ? static_cast<int32_t>(sizeof(int32_t)) : 1;
    if (buffer == nullptr || bufferSize < needed) return DevErr_BadArgument;
    int32_t bytes = 0;
    int32_t result;
    if (query != nullptr) {
        result = CORVEX_QueryDevState(loginHandle, buffer, query->subCode, query->waitMs);
    } else {
        const int32_t waitMs = WaitOf(kReadWaits, std::size(kReadWaits), command, kDefaultReadWaitMs);
        result = CORVEX_GetDevConfig(loginHandle, static_cast<uint32_t>(command), channel, buffer,
                                     static_cast<uint32_t>(bufferSize), &bytes, waitMs);
    }
    qCDebug(lcTavroDevice).nospace() << "Get Dev Config Type = " << command << " lRet=" << result;
    if (bytesReturned != nullptr) *bytesReturned = query != nullptr ? 0 : bytes;
    if (raw) return result;
    // The state queries answer 0 or 1, both of which stand for a query that was made.
    if (query != nullptr) return DevErr_Success;
    return MapAnswer(result);
}

int32_t CZarnConnect::SetDevConfig(int32_t loginHandle, int32_t, int32_t command, int32_t channel, const void *buffer,
                                   int32_t size, bool raw) {
    if (buffer == nullptr || size <= 0) return DevErr_BadArgument;
    const int32_t waitMs = WaitOf(kWriteWaits, std::size(kWriteWaits), command, kDefaultWriteWaitMs);
    const int32_t result = CORVEX_SetDevConfig(loginHandle, static_cast<uint32_t>(command), channel, buffer,
                                               static_cast<uint32_t>(size), waitMs);
    qCDebug(lcTavroDevice).nospace() << "Set Dev Config Type = " << command << " lRet=" << result;
    return raw ? result : MapAnswer(result);
}

bool CZarnConnect::SyncDeviceTime(int32_t loginHandle) {
    const QDateTime now = tavro::Clock::NowLocal().toUTC();
    ClockBlock block{};
    block.year = now.date().year();
    block.month = now.date().month();
    block.day = now.date().day();
    block.hour = now.time().hour();
    block.minute = now.time().minute();
    block.second = now.time().second();
    return SetDevConfig(loginHandle, 0, CORVEX_CMD_CLOCK, -1, &block, sizeof block, false) == DevErr_Success;
}

// Alarms of a logged-in device reach the message callback only while the device is listened to.
bool CZarnConnect::EnableAlarmChan(int32_t loginHandle, bool on) {
    if (on) return CORVEX_StartAlarmListen(loginHandle) != 0;
    return CORVEX_StopAlarmListen(loginHandle) != 0;
}

// The result buffer must hold a whole log page (CORVEX_LOG_RESULT_SIZE bytes); its size argument
// is not used.
int32_t CZarnConnect::QueryDeviceLog(int32_t loginHandle, const void *condition, void *result, int32_t, int32_t) {
    if (condition == nullptr || result == nullptr) return DevErr_BadArgument;
    const int32_t answer =
        CORVEX_FindDevLog(loginHandle, static_cast<const CORVEX_LOG_CONDITION *>(condition),
                          static_cast<CORVEX_LOG_RESULT *>(result), CORVEX_LOG_RESULT_SIZE, kLogWaitMs);
    if (answer != 0) return DevErr_Success;
    const int32_t code = FailureCode(0);
    return code < 0 ? MapSdkError(code, SdkKind_Maker) : DevErr_BadArgument;
}

bool CZarnConnect::RebootDevice(int32_t loginHandle) {
    return CORVEX_ControlDevice(loginHandle, CORVEX_CONTROL_REBOOT, kControlWaitMs) != 0;
}

bool CZarnConnect::ClearDevLog(int32_t loginHandle) {
    return CORVEX_ControlDevice(loginHandle, CORVEX_CONTROL_CLEAR_LOG, kControlWaitMs) != 0;
}

// ---- LAN search ------------------------------------------------------------------------------------

void tavro::FillLanDeviceInfo(CORVEX_LAN_ANSWER *answer, LanDeviceInfo *entry, bool searchTexts) {
    if (Text(answer->serial).isEmpty()) {
        char id[17] = {};
        if (MacToDeviceId(Text(answer->mac).constData(), id, sizeof id)) Put(answer->serial, QByteArray(id));
    }
    entry->VendorType = 0;
    entry->VendorValue = 0;
    Put(entry->Name, Text(answer->name));
    PutIPv4(entry->IP, answer->address);
    PutIPv4(entry->Mask, answer->mask);
    PutIPv4(entry->Gateway, answer->gateway);
    entry->ReplyValues[Reply(216)] = answer->httpPort;
    entry->Port = answer->port;
    entry->ReplyValues[Reply(220)] = answer->sslPort;
    entry->ReplyValues[Reply(212)] = answer->udpPort;
    entry->ReplyValues[Reply(224)] = answer->maxConnections;
    entry->ReplyValues[Reply(232)] = answer->netMode;
    entry->ReplyValues[Reply(236)] = answer->deviceKind;
    entry->ReplyFlag = answer->dhcp;
    Put(entry->MAC, Text(answer->mac));
    Put(entry->CloudSn, Text(answer->serial));
    if (searchTexts) {
        Put(entry->SearchText1, Text(answer->model));
        Put(entry->SearchText2, Text(answer->firmware));
        Put(entry->SearchText3, Text(answer->buildDate));
    }
}

bool CZarnConnect::SearchDevice(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs) {
    if (devices == nullptr || count == nullptr || capacity < 0) return false;
    std::vector<char> buffer(CORVEX_LAN_BUFFER_SIZE);
    int32_t bytes = 0;
    if (CORVEX_SearchDevice(buffer.data(), CORVEX_LAN_BUFFER_SIZE, &bytes, searchTimeMs) == 0 || bytes <= 0) {
        return false;
    }
    // Whole answers only; a part of one at the end is ignored.
    const int32_t answers = std::min(bytes, CORVEX_LAN_BUFFER_SIZE) / CORVEX_LAN_ANSWER_SIZE;
    const int32_t n = std::min(answers, capacity);
    for (int32_t i = 0; i < n; ++i) {
        CORVEX_LAN_ANSWER answer;
        std::memcpy(&answer, buffer.data() + static_cast<size_t>(i) * CORVEX_LAN_ANSWER_SIZE, sizeof answer);
        tavro::FillLanDeviceInfo(&answer, &devices[i], false);
    }
    *count = n;
    return true;
}

bool CZarnConnect::SearchDeviceByCallback(LanDeviceInfo *devices, int32_t capacity, int32_t *count,
                                          int32_t searchTimeMs, int32_t mode) {
    if (devices == nullptr || count == nullptr || capacity < 0) return false;
    tavro::MutexLock search(&m_lanSearchMutex);
    {
        tavro::MutexLock lock(&m_lanSlotMutex);
        m_lanMode = mode;
        m_lanFound = 0;
        m_lanCapacity = capacity;
        m_lanDevices = devices;
        m_lanActive = true;
    }
    const bool found = CORVEX_SearchDeviceByCallback(&CZarnConnect::SearchDeviceCallBack, this, searchTimeMs) != 0;
    int32_t entries = 0;
    {
        // The caller's array is let go of before the call returns: a late answer finds no search.
        tavro::MutexLock lock(&m_lanSlotMutex);
        entries = m_lanFound;
        m_lanActive = false;
        m_lanDevices = nullptr;
        m_lanCapacity = 0;
    }
    if (found) *count = entries;
    return found;
}

void CORVEX_CALL CZarnConnect::SearchDeviceCallBack(CORVEX_LAN_ANSWER *answer, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CZarnConnect *>(user);
    if (self != nullptr && answer != nullptr) self->OnSearchAnswer(answer);
}

void CZarnConnect::OnSearchAnswer(CORVEX_LAN_ANSWER *answer) {
    tavro::MutexLock lock(&m_lanSlotMutex);
    if (!m_lanActive || m_lanDevices == nullptr || m_lanFound >= m_lanCapacity) return;
    const bool searchTexts = m_lanMode == 1;
    // The mode-1 search lists only devices that report the text at 108.
    if (searchTexts && Text(answer->firmware).isEmpty()) return;
    tavro::FillLanDeviceInfo(answer, &m_lanDevices[m_lanFound], searchTexts);
    ++m_lanFound;
}

// ---- Network change without login ---------------------------------------------------------------------

int32_t CZarnConnect::ModifyIPWithoutLogin(const ModifyIPInfo *info) {
    if (info == nullptr) return DevErr_BadArgument;
    const LanDeviceInfo &lan = info->LanDevice;
    CORVEX_NET_BLOCK block;
    std::memset(&block, 0, sizeof block);
    if (!ParseIPv4(lan.IP, &block.address) || !ParseIPv4(lan.Mask, &block.mask) ||
        !ParseIPv4(lan.Gateway, &block.gateway)) {
        return DevErr_BadArgument;
    }
    Put(block.name, Text(lan.Name));
    block.httpPort = lan.ReplyValues[Reply(216)];
    block.port = lan.Port;
    block.sslPort = lan.ReplyValues[Reply(220)];
    block.udpPort = lan.ReplyValues[Reply(212)];
    block.maxConnections = lan.ReplyValues[Reply(224)];
    block.reserved96 = lan.ReplyValues[Reply(228)];
    block.netMode = lan.ReplyValues[Reply(232)];
    block.dhcp = lan.ReplyFlag;
    Put(block.mac, Text(lan.MAC));
    Put(block.user, Text(info->UserName));
    Put(block.password, Text(info->Password));
    Put(block.hostMac, Text(info->LocalMAC));
    block.flag = info->Flag;
    const int32_t answer = CORVEX_SetConfigNoLogin(CORVEX_NOLOGIN_NETWORK, -1, &block, sizeof block, kNoLoginWaitMs);
    // The password does not stay on the stack.
    explicit_bzero(block.password, sizeof block.password);
    if (answer > 0) return DevErr_Success;
    int32_t code = FailureCode(answer);
    if (code == kNoLoginRefused) code = kNoLoginRefusedAsAccount;
    return code < 0 ? MapSdkError(code, SdkKind_Maker) : DevErr_BadArgument;
}
