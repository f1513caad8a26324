#include "device/onvif_connect.h"

#include <arpa/inet.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "common/clock.h"
#include "common/text_field.h"
#include "data/md5_hex.h"
#include "device/sdk_error.h"
#include "platform/name_resolver.h"

namespace {

using tavro::FieldBytes;
using tavro::IsDottedIPv4;
using tavro::SetField;

tavro::LazySingleton<COnvifConnect> g_instance;

// Connect time-out (ms) and tries set before each login.
constexpr int32_t kConnectWaitMs = 5000;
constexpr int32_t kConnectTries = 1;
// Login result of a host name that resolves to nothing: the device could not be reached.
constexpr int32_t kUnresolvedResult = DevErr_Unreachable;
// The characters of the device-information serial that the CloudID takes.
constexpr size_t kCloudIdChars = 63;
// Words of a channel-table entry that are summed, in each half.
constexpr size_t kSummedWords = 6;

void SetLoginResult(DeviceInfo *live, int32_t result) {
    if (live != nullptr) live->LoginResult = result;
}

int32_t WordAt(const uint8_t *bytes, size_t offset) {
    int32_t word;
    std::memcpy(&word, bytes + offset, sizeof word);
    return word;
}

// Copies what a successful login reads from the device into *live: each read only when it answered
// success, the CloudID only when the serial is not empty.
void ReadDeviceFacts(int32_t handle, DeviceInfo *live) {
    ONDREL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    int32_t returned = 0;
    const bool infoRead = ONDREL_GetDeviceInfo(handle, ONDREL_INFO_DEVICE, -1, &info, sizeof info, &returned) > 0;
    if (infoRead) {
        const QByteArray serial = FieldBytes(info.serial, kCloudIdChars);
        if (!serial.isEmpty()) SetField(live->CloudID, serial);
    }

    uint8_t alarm[ONDREL_ALARM_BLOCK_SIZE] = {};
    returned = 0;
    if (ONDREL_GetConfig(handle, ONDREL_CONFIG_ALARM, -1, alarm, sizeof alarm, &returned) > 0) {
        live->AlarmChan = WordAt(alarm, ONDREL_ALARM_COUNT_WORD * sizeof(int32_t));
    }

    if (!infoRead) return;
    switch (info.kind) {
        case ONDREL_KIND_CAMERA:
        case ONDREL_KIND_ENCODER: live->DigitalChan = 0; break;
        case ONDREL_KIND_RECORDER: {
            int32_t index = 0;
            returned = 0;
            const bool indexRead =
                ONDREL_GetParameter(handle, ONDREL_PARAM_CHANNEL_INDEX, -1, &index, sizeof index, &returned) > 0;
            std::vector<uint8_t> table(ONDREL_CHANNEL_TABLE_SIZE, 0);
            returned = 0;
            const bool tableRead = ONDREL_GetConfig(handle, ONDREL_CONFIG_CHANNELS, -1, table.data(),
                                                    static_cast<int32_t>(table.size()), &returned) > 0;
            if (indexRead && tableRead) {
                COnvifConnect::ChannelCountsOf(table.data(), table.size(), index, &live->DigitalChan,
                                               &live->AnalogChan);
            }
            break;
        }
        default: break;
    }
}

}  // namespace

COnvifConnect *COnvifConnect::Instance() { return g_instance.Get(); }
void COnvifConnect::UnInstance() { g_instance.Destroy(); }
COnvifConnect *COnvifConnect::Existing() { return g_instance.Existing(); }

void COnvifConnect::EndSdk() {
    if (!m_sdkEnded.exchange(true)) ONDREL_Cleanup();
}

COnvifConnect::COnvifConnect() {
    ONDREL_Init();
    ONDREL_SetDisconnectCallback(&COnvifConnect::DisconnectCallBack, this);
}

COnvifConnect::~COnvifConnect() {
    // The clean-up ends every login and stream and joins the library's threads: no callback runs
    // after it.
    EndSdk();
}

// ---- Login ---------------------------------------------------------------------------------------

int32_t COnvifConnect::ConnectDevice(DeviceInfo device, DeviceInfo *live) {
    ONDREL_SetConnectTime(kConnectWaitMs, kConnectTries);
    QByteArray address = FieldBytes(device.Address);
    if ((device.LoginType == LoginType_Address || device.LoginType == LoginType_LanFound) &&
        !IsDottedIPv4(address.constData())) {
        char resolved[INET_ADDRSTRLEN] = {};
        if (!tavro::ResolveIPv4(address.constData(), resolved, sizeof resolved)) {
            SetLoginResult(live, kUnresolvedResult);
            return 0;
        }
        address = QByteArray(resolved);
    }
    int32_t error = 0;
    const int32_t handle = ONDREL_Login(address.constData(), device.Port, FieldBytes(device.UserName).constData(),
                                        FieldBytes(device.Password).constData(), 0, 0, 0, &error);
    if (!IsValidHandle(handle)) {
        const int32_t code = handle < 0 ? handle : error;
        int32_t result = MapSdkError(code, SdkKind_Onvif);
        // A failure never reads as a handle.
        if (result > 0) result = DevErr_ConnectFailed;
        SetLoginResult(live, result);
        return result;
    }
    if (live != nullptr) {
        ReadDeviceFacts(handle, live);
        live->LoginResult = DevErr_Success;
    }
    return handle;
}

bool COnvifConnect::DisconnectDevice(int32_t loginHandle) {
    tavro::MutexLock lock(&m_streamMutex);
    const bool done = ONDREL_Logout(loginHandle) > 0;
    // The logout ended the login's streams; their handles may be given out again.
    if (done) m_streamLogins.DropLogin(loginHandle);
    return done;
}

// ---- Callbacks -------------------------------------------------------------------------------------
// Each runs what follows on the library's thread as on a library thread (LibraryThreadMark): the
// callbacks it reaches, and the host events they raise, cannot stop the library from inside.

void ONDREL_CALL COnvifConnect::DisconnectCallBack(int32_t loginHandle, int32_t, int32_t, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<COnvifConnect *>(user);
    if (self == nullptr) return;
    self->m_callbacks.Disconnect().Invoke([&](SessionDisconnectCallback fn, void *u) { fn(0, loginHandle, u); });
}

int32_t ONDREL_CALL COnvifConnect::RealDataCallBack(int32_t streamHandle, const ONDREL_FRAME_INFO *info,
                                                    const uint8_t *data, int32_t length, void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<COnvifConnect *>(user);
    if (self == nullptr || info == nullptr) return 0;
    self->OnRealData(streamHandle, DataTypeOf(*info), data, length);
    return 1;
}

int32_t COnvifConnect::OnRealData(int32_t streamHandle, int32_t dataType, const uint8_t *data, int32_t length) {
    DataCallbackEntry entry;
    if (GetDataCallBack(streamHandle, &entry) != 0) return 0;
    if (entry.callback == nullptr || entry.user == nullptr) return 0;
    return entry.callback(streamHandle, dataType, data, length, entry.user);
}

int32_t COnvifConnect::DataTypeOf(const ONDREL_FRAME_INFO &info) {
    if (info.words[0] != ONDREL_FRAME_VIDEO || info.words[13] == 0) return 0;
    const int64_t value = static_cast<int64_t>(info.words[12]) * 10000 / info.words[13];
    return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
}

// Kind 1 stores the disconnect pair (a null callback clears it, after the calls in flight have
// returned) and answers 1; ONVIF devices send no messages, so the message kind is refused; any
// other kind answers itself.
int32_t COnvifConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    return m_callbacks.Register(kind, callback, user);
}

// ---- Live streams and key frames -----------------------------------------------------------------------

int32_t COnvifConnect::ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T,
                                     SessionDataCallback callback, void *user) {
    tavro::MutexLock lock(&m_streamMutex);
    ONDREL_REALPLAY_REQUEST request;
    std::memset(&request, 0, sizeof request);
    request.channel = channel;
    request.streamType = streamType;
    const int32_t stream = ONDREL_StartRealPlay(loginHandle, &request, &COnvifConnect::RealDataCallBack, this);
    // Frames that come before the entry is stored are dropped.
    if (IsValidHandle(stream)) {
        AddDataCallBack(stream, callback, user);
        m_streamLogins.Add(stream, loginHandle);
    }
    return stream;
}

bool COnvifConnect::DisconnectChanel(int32_t streamHandle, int32_t, int32_t) {
    tavro::MutexLock lock(&m_streamMutex);
    // The stop returns when no frame of the stream is being delivered; the entry goes after it.
    // No start can take the handle value meanwhile, as starts wait for the stream mutex.
    const bool stopped = ONDREL_StopRealPlay(streamHandle) > 0;
    m_streamLogins.Erase(streamHandle);
    return stopped;
}

bool COnvifConnect::MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType) {
    return ONDREL_MakeKeyFrame(loginHandle, channel, streamType) > 0;
}

// ---- PTZ --------------------------------------------------------------------------------------------

int32_t COnvifConnect::LibraryPtzCommand(int32_t command) {
    switch (command) {
        case 8: return 9;  // zoom out and zoom in swap
        case 9: return 8;
        case 15:
        case 16:
        case 17:
        case 18:
        case 19: return command - 1;
        case 26: return 25;
        case 27: return 26;
        case 30: return 27;
        case 35: return 34;
        default: return command;
    }
}

bool COnvifConnect::PTZControl(int32_t loginHandle, int32_t command, int32_t channel, const PtzParams *params, void *,
                               int32_t, int32_t) {
    if (params == nullptr) return false;
    ONDREL_PTZ_BLOCK block;
    std::memset(&block, 0, sizeof block);
    block.command = LibraryPtzCommand(command);
    block.value1 = params->p0;
    block.value2 = params->p1;
    const auto stop = static_cast<uint8_t>(params->p3 & 0xFF);
    return ONDREL_PTZControl(loginHandle, channel, &block, stop) > 0;
}

// ---- Record search (not offered) ------------------------------------------------------------------------

int32_t COnvifConnect::SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) {
    if (callback != nullptr) {
        // The one zeroed entry tells the caller which channel's search has ended.
        RecordFileInfo entry;
        std::memset(&entry, 0, sizeof entry);
        entry.Channel = cond.Channel;
        callback(cond.DeviceID, &entry, TAVRO_NOT_SUPPORTED, user);
    }
    return TAVRO_NOT_SUPPORTED;
}

// ---- LAN search ---------------------------------------------------------------------------------------

void COnvifConnect::FillLanDevice(const ONDREL_LAN_ANSWER &answer, LanDeviceInfo *entry) {
    QByteArray id = FieldBytes(answer.serial);
    if (id.isEmpty()) {
        char derived[17] = {};
        if (MacToDeviceId(FieldBytes(answer.mac).constData(), derived, sizeof derived)) id = QByteArray(derived);
    }
    SetField(entry->CloudSn, id);
    entry->VendorValue = answer.profile;
    SetField(entry->Name, FieldBytes(answer.name));
    SetField(entry->IP, FieldBytes(answer.address));
    SetField(entry->Mask, FieldBytes(answer.mask));
    SetField(entry->Gateway, FieldBytes(answer.gateway));
    SetField(entry->MAC, FieldBytes(answer.mac));
    entry->Port = answer.port;
    entry->ReplyValues[0] = answer.httpPort;   // 212
    entry->ReplyValues[1] = answer.httpsPort;  // 216
    entry->VendorType = VendorType_Onvif;
}

bool COnvifConnect::SearchDevice(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t searchTimeMs) {
    if (devices == nullptr || count == nullptr) return false;
    const int32_t wanted = std::min(*count, capacity);
    if (wanted <= 0) return false;
    std::vector<ONDREL_LAN_ANSWER> answers(static_cast<size_t>(wanted));
    std::memset(answers.data(), 0, answers.size() * sizeof(ONDREL_LAN_ANSWER));
    int32_t found = 0;
    if (ONDREL_SearchDevice(answers.data(), wanted, &found, searchTimeMs) == 0 || found <= 0) return false;
    // The library may report more than it was given room for: only the answers it wrote count.
    const int32_t n = std::min(found, wanted);
    for (int32_t i = 0; i < n; ++i) FillLanDevice(answers[static_cast<size_t>(i)], &devices[i]);
    *count = n;
    return true;
}

bool COnvifConnect::ChannelCountsOf(const uint8_t *table, size_t size, int32_t index, int32_t *digital,
                                    int32_t *analog) {
    if (table == nullptr || digital == nullptr || analog == nullptr) return false;
    if (index < 0 || index >= ONDREL_CHANNEL_ENTRIES) return false;
    const size_t at = ONDREL_CHANNEL_TABLE_HEADER + static_cast<size_t>(index) * ONDREL_CHANNEL_ENTRY_SIZE;
    if (size < at + ONDREL_CHANNEL_ENTRY_SIZE) return false;
    int64_t first = 0;
    int64_t second = 0;
    for (size_t i = 0; i < kSummedWords; ++i) {
        first += WordAt(table, at + i * sizeof(int32_t));
        second += WordAt(table, at + ONDREL_CHANNEL_ENTRY_SIZE / 2 + i * sizeof(int32_t));
    }
    if (first < 0 || first > INT32_MAX || second < 0 || second > INT32_MAX) return false;
    *digital = static_cast<int32_t>(first);
    *analog = static_cast<int32_t>(second);
    return true;
}

// ---- Clock, alarm channel, reboot, log clearing ------------------------------------------------------------

void COnvifConnect::ClockBlockOf(const QDateTime &now, int32_t words[ONDREL_CLOCK_BLOCK_SIZE / 4]) {
    std::memset(words, 0, ONDREL_CLOCK_BLOCK_SIZE);
    const QDateTime utc = now.toUTC();
    words[0] = utc.date().year();
    words[1] = utc.date().month();
    words[2] = utc.date().day();
    words[4] = utc.time().hour();
    words[5] = utc.time().minute();
    words[6] = utc.time().second();
    // The offset of that very instant, so that dates on either side of midnight and a change of
    // daylight-saving time give the true distance.
    words[7] = -now.offsetFromUtc() / 60;
}

bool COnvifConnect::SyncDeviceTime(int32_t loginHandle) {
    int32_t words[ONDREL_CLOCK_BLOCK_SIZE / 4];
    ClockBlockOf(tavro::Clock::NowLocal(), words);
    return ONDREL_DeviceControl(loginHandle, ONDREL_CONTROL_SET_TIME, words, ONDREL_CLOCK_BLOCK_SIZE) >= 0;
}

bool COnvifConnect::EnableAlarmChan(int32_t loginHandle, bool on) {
    if (on) return ONDREL_StartAlarm(loginHandle) > 0;
    return ONDREL_StopAlarm(loginHandle) > 0;
}

bool COnvifConnect::RebootDevice(int32_t loginHandle) {
    return ONDREL_DeviceControl(loginHandle, ONDREL_CONTROL_REBOOT, nullptr, 0) >= 0;
}

bool COnvifConnect::ClearDevLog(int32_t loginHandle) {
    return ONDREL_DeviceControl(loginHandle, ONDREL_CONTROL_CLEAR_LOG, nullptr, 0) >= 0;
}

int32_t COnvifConnect::ModifyIPWithoutLogin(const ModifyIPInfo *) { return 0; }
