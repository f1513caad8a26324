#include "device/zarn_connect.h"

#include <arpa/inet.h>

#include <QDebug>
#include <QString>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/app_paths.h"
#include "common/debug_log.h"
#include "common/ini_file.h"
#include "common/text_field.h"
#include "device/sdk_error.h"
#include "platform/name_resolver.h"

namespace {

using tavro::FieldBytes;
using tavro::SetField;

tavro::LazySingleton<CZarnConnect> g_instance;

// The SDK's code for a refused built-in account; it maps to the wrong-credentials result.
constexpr int32_t kRefusedAccountCode = -11314;
// Login result of a host name that resolves to nothing: the device could not be reached.
constexpr int32_t kUnresolvedResult = DevErr_Unreachable;

// Connect time-out (ms) and tries set before each login.
struct ConnectTime {
    int32_t waitMs;
    int32_t tries;
};
constexpr ConnectTime kAddressConnect = {5000, 2};
constexpr ConnectTime kSerialConnect = {15000, 3};
constexpr ConnectTime kAlarmLinkConnect = {10000, 1};

constexpr int32_t kLanguageWaitMs = 15000;

// The device's code for each user-interface language name of config.ini; any other name is 0.
struct LanguageCode {
    const char *name;
    int32_t code;
};
constexpr LanguageCode kLanguageCodes[] = {
    {"English", 0},   {"SimpChinese", 1}, {"TradChinese", 2}, {"Italian", 3},  {"Spanish", 4}, {"Japanese", 5},
    {"Russian", 6},   {"French", 7},      {"German", 8},      {"Portugal", 9}, {"Turkey", 10}, {"Poland", 11},
    {"Romanian", 12}, {"Hungarian", 13},  {"Suomi", 14},      {"Korean", 16},  {"Farsi", 17},  {"Thai", 19},
    {"Greek", 20},    {"Brazilian", 23},  {"Hebrew", 24},     {"Arabic", 26},  {"Czech", 28},  {"Bulgarian", 29},
};

int32_t LanguageCodeOf(const QString &name) {
    for (const LanguageCode &entry : kLanguageCodes) {
        if (name == QLatin1String(entry.name)) return entry.code;
    }
    return 0;
}

// The alarm kind that the message callback receives for each event code of an alarm block; any
// other code is kOtherAlarmKind.
struct AlarmKindOfEvent {
    int32_t event;
    int32_t kind;
};
constexpr AlarmKindOfEvent kAlarmKinds[] = {
    {CORVEX_EVENT_LOCAL_ALARM, 1}, {CORVEX_EVENT_NET_ALARM, 1},       {CORVEX_EVENT_MANUAL_ALARM, 1},
    {CORVEX_EVENT_MOTION, 2},      {CORVEX_EVENT_VIDEO_LOSS, 0},      {CORVEX_EVENT_BLIND, 4},
    {CORVEX_EVENT_ANALYSIS, 3},    {CORVEX_EVENT_STORAGE_FAILURE, 6}, {CORVEX_EVENT_STORAGE_LOW_SPACE, 5},
    {CORVEX_EVENT_PERSON, 7},
};
constexpr int32_t kOtherAlarmKind = 8;
constexpr int32_t kDeviceMessageKind = 9;

int32_t AlarmKindOf(int32_t event) {
    for (const AlarmKindOfEvent &entry : kAlarmKinds) {
        if (entry.event == event) return entry.kind;
    }
    return kOtherAlarmKind;
}

// Which of the SDK's three PTZ operations serves a command.
enum class PtzForm { Basic, Values, Extended };
constexpr int32_t kLastBasicPtzCommand = 13;  // moves, zoom, focus and iris
constexpr int32_t kValuesPtzCommand = 31;

PtzForm PtzFormOf(int32_t command) {
    if (command >= 0 && command <= kLastBasicPtzCommand) return PtzForm::Basic;
    if (command == kValuesPtzCommand) return PtzForm::Values;
    return PtzForm::Extended;
}

QByteArray AddressPortText(const DeviceInfo &device) {
    return "ip=" + FieldBytes(device.Address) + ",port=" + QByteArray::number(device.Port);
}

void SetLoginResult(DeviceInfo *live, int32_t result) {
    if (live != nullptr) live->LoginResult = result;
}

QString ConfigPath() { return tavro::AppDir() + QStringLiteral("/config.ini"); }

void SetConnectTime(const ConnectTime &time) { CORVEX_SetConnectTime(time.waitMs, time.tries); }

const char kCloudLoginText[] = "-->login type = cloud sn \r\n";
const char kAddressLoginText[] = "-->login type = ip login \r\n";

}  // namespace

CZarnConnect *CZarnConnect::Instance() { return g_instance.Get(); }
void CZarnConnect::UnInstance() { g_instance.Destroy(); }
CZarnConnect *CZarnConnect::Existing() { return g_instance.Existing(); }

void CZarnConnect::EndSdk() {
    if (!m_sdkEnded.exchange(true)) CORVEX_Cleanup();
}

CZarnConnect::CZarnConnect() : m_searchPool(std::make_unique<CRecordSearchPool>(kSearchWorkers)) { InitSdk(); }

CZarnConnect::~CZarnConnect() {
    // The record searches end first: none reports after the session is gone. The clean-up then ends
    // every login, stream, talk and transfer; no SDK callback runs after it.
    m_searchPool->Stop();
    EndSdk();
}

void CZarnConnect::InitSdk() {
    const QString server = tavro::IniFile(ConfigPath())->value(QStringLiteral("SeverSet/SeverIp")).toString();
    if (!server.isEmpty()) CORVEX_SetServerAddress(server.toLocal8Bit().constData());
    CORVEX_Init(&CZarnConnect::DisconnectCallBack, this);
    CORVEX_SetMessageCallback(&CZarnConnect::MessageCallBack, this);
    CORVEX_SetReconnectCallback(&CZarnConnect::ReconnectCallBack, this);
}

void CZarnConnect::WriteDeviceLog(const QByteArray &text) {
    const QByteArray path = (tavro::AppDir() + QStringLiteral("/ZarnConnectDeviceLog.txt")).toLocal8Bit();
    FILE *file = std::fopen(path.constData(), "a+");
    if (file == nullptr) return;
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), file);
    std::fclose(file);
}

bool CZarnConnect::IsRefusedAccount(const char *userName) const {
    char name[sizeof(DeviceInfo::UserName) + 1] = {};
    std::memcpy(name, userName, sizeof(DeviceInfo::UserName));
    for (const char *refused : kRefusedAccounts) {
        if (std::strcmp(name, refused) == 0) return true;
    }
    return false;
}

// ---- Login ---------------------------------------------------------------------------------------

int32_t CZarnConnect::ConnectDevice(DeviceInfo device, DeviceInfo *live) {
    if (IsRefusedAccount(device.UserName)) {
        const int32_t result = MapSdkError(kRefusedAccountCode, SdkKind_Maker);
        SetLoginResult(live, result);
        return result;
    }
    SetConnectTime(device.LoginType == LoginType_CloudSerial ? kSerialConnect : kAddressConnect);

    CORVEX_LOGIN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    int32_t error = 0;
    int32_t kind = CORVEX_LOGIN_ADDRESS;
    const QByteArray user = FieldBytes(device.UserName);
    const QByteArray password = FieldBytes(device.Password);
    QByteArray target;

    switch (device.LoginType) {
        case LoginType_CloudSerial:
            WriteDeviceLog(kCloudLoginText);
            kind = CORVEX_LOGIN_SERIAL;
            target = FieldBytes(device.CloudID);
            break;
        case LoginType_CloudId:
            kind = CORVEX_LOGIN_CLOUD_ID;
            target = FieldBytes(device.CloudID);
            break;
        case LoginType_Literal:
            WriteDeviceLog("before login, " + AddressPortText(device));
            target = FieldBytes(device.Address);
            break;
        default: {
            WriteDeviceLog(kAddressLoginText);
            char address[INET_ADDRSTRLEN] = {};
            if (!tavro::DeviceAddressIPv4(FieldBytes(device.Address).constData(), address, sizeof address)) {
                SetLoginResult(live, kUnresolvedResult);
                return 0;
            }
            SetField(device.Address, address);
            WriteDeviceLog("before login, " + AddressPortText(device));
            target = FieldBytes(device.Address);
            break;
        }
    }
    const uint16_t port = kind == CORVEX_LOGIN_ADDRESS ? static_cast<uint16_t>(device.Port) : 0;
    const int32_t handle =
        CORVEX_Login(target.constData(), port, user.constData(), password.constData(), &answer, &error, kind);
    return FinishLogin(handle, error, answer, device, kind, false, live);
}

int32_t CZarnConnect::ConnectDeviceByCloudID(DeviceInfo device, DeviceInfo *live) {
    // Only the cloud-serial form is served here.
    if (device.LoginType != LoginType_CloudSerial) {
        SetLoginResult(live, DevErr_BadArgument);
        return 0;
    }
    SetConnectTime(kAlarmLinkConnect);
    CORVEX_LOGIN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    int32_t error = 0;
    WriteDeviceLog(kCloudLoginText);
    const QByteArray target = FieldBytes(device.CloudID);
    const int32_t handle = CORVEX_Login(target.constData(), 0, FieldBytes(device.UserName).constData(),
                                        FieldBytes(device.Password).constData(), &answer, &error, CORVEX_LOGIN_SERIAL);
    return FinishLogin(handle, error, answer, device, CORVEX_LOGIN_SERIAL, true, live);
}

int32_t CZarnConnect::FinishLogin(int32_t handle, int32_t error, const CORVEX_LOGIN_ANSWER &answer,
                                  const DeviceInfo &device, int32_t kind, bool byCloudId, DeviceInfo *live) {
    const QByteArray where = AddressPortText(device);
    if (!IsValidHandle(handle)) {
        const QByteArray text = where + ",error=" + QByteArray::number(error) + ", login failed";
        WriteDeviceLog(text);
        qCDebug(lcTavroDevice).noquote() << "----->>>" << QString::fromLocal8Bit(text)
                                         << QString::fromLocal8Bit(FieldBytes(answer.diagnostic));
        // A failure never reads as success: codes the SDK counts as success become a failed
        // connection.
        int32_t result = MapSdkError(error, SdkKind_Maker);
        if (result > 0) result = DevErr_ConnectFailed;
        SetLoginResult(live, result);
        return result;
    }
    qCDebug(lcTavroDevice).noquote() << "login id = " << handle;
    SetLoginResult(live, DevErr_Success);

    if (!byCloudId) {
        const QString name = tavro::IniFile(ConfigPath())->value(QStringLiteral("Local/Language")).toString();
        const int32_t code = LanguageCodeOf(name);
        const int32_t result =
            CORVEX_SetDevConfig(handle, CORVEX_CMD_LANGUAGE, -1, &code, sizeof code, kLanguageWaitMs);
        qCDebug(lcTavroDevice).noquote() << " ChangeLanguage nRet = " << result << "Language:" << name;
    }

    WriteDeviceLog(where + ", login succeed,device type = " + QByteArray::number(answer.deviceType));
    if (live == nullptr) return handle;
    live->DeviceType = answer.deviceType;
    live->AnalogChan = answer.videoChannels;
    live->DigitalChan = answer.digitalChannels;
    live->AlarmInputChan = answer.alarmInputs;
    live->AlarmChan = answer.alarmOutputs;
    const QByteArray serial = FieldBytes(answer.serial);
    if (kind == CORVEX_LOGIN_CLOUD_ID) {
        SetField(live->CloudID, FieldBytes(device.CloudID));
    } else if (!serial.isEmpty()) {
        SetField(live->CloudID, serial);
    }
    const QByteArray text = FieldBytes(answer.deviceText);
    if (byCloudId || !text.isEmpty()) SetField(live->DeviceText, text);
    return handle;
}

bool CZarnConnect::DisconnectDevice(int32_t loginHandle) {
    tavro::MutexLock lock(&m_streamMutex);
    const bool done = CORVEX_Logout(loginHandle) != 0;
    // The logout ended the login's playbacks and downloads: their routes go, so that the stops that
    // follow (which the SDK answers false) leave none behind.
    if (done) m_transfers.DropLogin(loginHandle);
    return done;
}

// ---- SDK callbacks ---------------------------------------------------------------------------------
// Each runs what follows on the SDK's thread as on a library thread (LibraryThreadMark): the
// callbacks it reaches, and the host events they raise, cannot stop the library from inside.

void CORVEX_CALL CZarnConnect::DisconnectCallBack(int32_t loginHandle, const char *, int32_t, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CZarnConnect *>(user);
    if (self == nullptr) return;
    self->m_callbacks.Disconnect().Invoke([&](SessionDisconnectCallback fn, void *u) { fn(0, loginHandle, u); });
}

void CORVEX_CALL CZarnConnect::ReconnectCallBack(int32_t loginHandle, int32_t event, int32_t value, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CZarnConnect *>(user);
    if (self == nullptr || event != CORVEX_RECONNECT_RESTORED) return;
    self->m_reconnectCallback.Invoke([&](SessionReconnectCallback fn, void *u) { fn(loginHandle, 1, value, u); });
}

int32_t CORVEX_CALL CZarnConnect::MessageCallBack(int32_t loginHandle, const char *data, uint32_t length, void *user,
                                                  int32_t type) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CZarnConnect *>(user);
    if (self != nullptr) {
        const int32_t size = length > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(length);
        self->TranslateAlarm(loginHandle, data, size, type);
    }
    return 1;
}

void CZarnConnect::TranslateAlarm(int32_t loginHandle, const char *data, int32_t length, int32_t type) {
    if (type != CORVEX_MSG_ALARM && type != CORVEX_MSG_DEVICE) return;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    m_callbacks.Message().Invoke([&](SessionMessageCallback fn, void *user) {
        if (type == CORVEX_MSG_DEVICE) {
            fn(loginHandle, kDeviceMessageKind, bytes, length, user);
            return;
        }
        // Only what the SDK delivered is read; a block too short for its whole event code reads as
        // code 0.
        CORVEX_ALARM_BLOCK block;
        std::memset(&block, 0, sizeof block);
        size_t copied = 0;
        if (data != nullptr && length > 0) {
            copied = std::min(static_cast<size_t>(length), sizeof block);
            std::memcpy(&block, data, copied);
        }
        const int32_t event = copied >= offsetof(CORVEX_ALARM_BLOCK, event) + sizeof block.event ? block.event : 0;
        fn(loginHandle, AlarmKindOf(event), bytes, length, user);
    });
}

int32_t CORVEX_CALL CZarnConnect::RealDataCallBack(int32_t streamHandle, int32_t dataType, const unsigned char *data,
                                                   int32_t length, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CZarnConnect *>(user);
    return self != nullptr ? self->OnRealData(streamHandle, dataType, data, length) : 0;
}

int32_t CZarnConnect::OnRealData(int32_t streamHandle, int32_t dataType, const uint8_t *data, int32_t length) {
    DataCallbackEntry entry;
    if (GetDataCallBack(streamHandle, &entry) != 0) return 0;
    if (entry.callback == nullptr || entry.user == nullptr) return 0;
    return entry.callback(streamHandle, dataType, data, length, entry.user);
}

// ---- Live streams, key frames, talk, PTZ ---------------------------------------------------------------

int32_t CZarnConnect::ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T,
                                    SessionDataCallback callback, void *user) {
    CORVEX_REALPLAY_REQUEST request;
    std::memset(&request, 0, sizeof request);
    request.channel = channel;
    request.streamType = streamType;
    const int32_t stream = CORVEX_StartRealPlay(loginHandle, &request);
    if (!IsValidHandle(stream)) {
        qCDebug(lcTavroDevice).noquote() << QString::asprintf(
            "Start RealPlay Error,loginhandle=%d, channel=%d,stream = %d, error = %d", loginHandle, channel, streamType,
            CORVEX_GetLastError());
        return 0;
    }
    // The entry exists before the SDK may deliver the first frame.
    AddDataCallBack(stream, callback, user);
    CORVEX_SetRealDataCallback(stream, &CZarnConnect::RealDataCallBack, this);
    return stream;
}

bool CZarnConnect::DisconnectChanel(int32_t streamHandle, int32_t, int32_t) {
    tavro::MutexLock lock(&m_streamMutex);
    CORVEX_SetRealDataCallback(streamHandle, nullptr, nullptr);
    // Erased before the stop releases the handle: the SDK may give the same value to a stream that
    // another thread starts right after the stop, and that stream's entry must survive.
    RemoveDataCallBack(streamHandle);
    return CORVEX_StopRealPlay(streamHandle) != 0;
}

bool CZarnConnect::MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType) {
    return CORVEX_MakeKeyFrame(loginHandle, channel, streamType) != 0;
}

void CORVEX_CALL CZarnConnect::TalkCallBack(int32_t talkHandle, const char *data, int32_t length, char kind,
                                            void *user) {
    tavro::LibraryThreadMark mark;
    const auto *route = static_cast<const TalkRoute *>(user);
    if (route == nullptr || route->callback == nullptr) return;
    route->callback(talkHandle, reinterpret_cast<const uint8_t *>(data), length, static_cast<uint8_t>(kind),
                    route->user);
}

int32_t CZarnConnect::StartTalk(int32_t loginHandle, void *, TalkDataCallback callback, void *user) {
    auto route = std::make_unique<TalkRoute>();
    route->callback = callback;
    route->user = user;
    // The talk lock is held across the start, so that the route is filed before a StopTalk of the
    // new handle can look for it.
    tavro::MutexLock lock(&m_talkMutex);
    const int32_t talk = CORVEX_StartTalk(loginHandle, &CZarnConnect::TalkCallBack, route.get());
    if (IsValidHandle(talk)) m_talks[talk] = std::move(route);
    return talk;
}

bool CZarnConnect::StopTalk(int32_t talkHandle, int32_t) {
    // The stop returns only when the talk's callback has ended; the route can go after it.
    const int32_t result = CORVEX_StopTalk(talkHandle);
    tavro::MutexLock lock(&m_talkMutex);
    if (result != 0) m_talks.erase(talkHandle);
    return result != 0;
}

int32_t CZarnConnect::SendTalkData(int32_t talkHandle, const uint8_t *data, int32_t length) {
    const int32_t sent = CORVEX_SendTalkData(talkHandle, reinterpret_cast<const char *>(data), length);
    return static_cast<uint8_t>(sent & 0xFF);
}

bool CZarnConnect::PTZControl(int32_t loginHandle, int32_t command, int32_t channel, const PtzParams *params, void *,
                              int32_t, int32_t) {
    if (params == nullptr) return false;
    const int32_t stop = params->p3 & 0xFF;
    switch (PtzFormOf(command)) {
        case PtzForm::Basic: return CORVEX_PTZControl(loginHandle, channel, command, stop, params->p0) != 0;
        case PtzForm::Values: {
            const int32_t values[4] = {params->p0, params->p1, params->p2, stop};
            return CORVEX_PTZControlValues(loginHandle, channel, values) != 0;
        }
        case PtzForm::Extended:
            return CORVEX_PTZControlEx(loginHandle, channel, command, params->p0, params->p1, params->p2, stop) != 0;
    }
    return false;
}

// Kinds 0, 1 and 2 store their pair (a null callback clears it, after the calls in flight have
// returned) and answer 1; any other kind answers itself and stores nothing. The message kind also
// registers the session's message callback with the SDK again.
int32_t CZarnConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    if (kind == SessionCallback_Reconnect) {
        m_reconnectCallback.Set(FromSessionCallback<SessionReconnectCallback>(callback), user);
        return 1;
    }
    const int32_t taken = m_callbacks.Register(kind, callback, user);
    if (kind == SessionCallback_Message) CORVEX_SetMessageCallback(&CZarnConnect::MessageCallBack, this);
    return taken;
}
