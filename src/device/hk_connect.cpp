#include "device/hk_connect.h"

#include <arpa/inet.h>

#include <QDebug>
#include <QString>
#include <algorithm>
#include <climits>
#include <cstring>

#include "common/debug_log.h"
#include "common/text_field.h"
#include "device/sdk_error.h"
#include "platform/name_resolver.h"

namespace {

using tavro::FieldString;
using tavro::SetField;

tavro::LazySingleton<CHKConnect> g_instance;

// Login result of a host name that resolves to nothing: the device could not be reached.
constexpr int32_t kUnresolvedResult = DevErr_Unreachable;
// What ConnectChanel answers when no stream was started.
constexpr int32_t kNoStream = -1;
// DeviceType of a device whose login answer reports exactly one analogue channel.
constexpr int32_t kSingleChannelDeviceType = 2;

// The SDK's handle of a handle that the session handed out.
int32_t SdkHandle(int32_t handle) { return handle - 1; }
// The handle the session hands out for an SDK handle (0 or above, below INT32_MAX).
int32_t SessionHandle(int32_t sdkHandle) { return sdkHandle + 1; }
bool IsSdkHandle(int32_t sdkHandle) { return sdkHandle >= 0 && sdkHandle < INT32_MAX; }

}  // namespace

CHKConnect *CHKConnect::Instance() { return g_instance.Get(); }
void CHKConnect::UnInstance() { g_instance.Destroy(); }
CHKConnect *CHKConnect::Existing() { return g_instance.Existing(); }

void CHKConnect::EndSdk() {
    if (!m_sdkEnded.exchange(true)) NET_DVR_Cleanup();
}

CHKConnect::CHKConnect() { NET_DVR_Init(); }

// The clean-up ends every login and stream; no SDK callback runs after it.
CHKConnect::~CHKConnect() { EndSdk(); }

// ---- Login ---------------------------------------------------------------------------------------

int32_t CHKConnect::ConnectDevice(DeviceInfo device, DeviceInfo *live) {
    char address[INET_ADDRSTRLEN] = {};
    if (!tavro::DeviceAddressIPv4(FieldString(device.Address).c_str(), address, sizeof address)) {
        if (live != nullptr) live->LoginResult = kUnresolvedResult;
        return 0;
    }
    SetField(device.Address, address);
    HCNET_LOGIN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    const int32_t handle =
        NET_DVR_Login_V30(FieldString(device.Address).c_str(), static_cast<uint16_t>(device.Port),
                          FieldString(device.UserName).c_str(), FieldString(device.Password).c_str(), &answer);
    if (!IsSdkHandle(handle)) {
        const uint32_t error = NET_DVR_GetLastError();
        // The SDK's failure codes map to 0 or below; none reads as success.
        int32_t result = MapSdkError(static_cast<int32_t>(error), SdkKind_Hik);
        if (result > 0) result = DevErr_ConnectFailed;
        qCDebug(lcTavroDevice).noquote() << QString::asprintf("NET_DVR_Login_V30 failed, ip=%s, port=%d, error=%u",
                                                              FieldString(device.Address).c_str(), device.Port, error);
        if (live != nullptr) live->LoginResult = result;
        if (handle >= 0) NET_DVR_Logout(handle);
        return 0;
    }
    if (live != nullptr) {
        live->LoginResult = DevErr_Success;
        live->DeviceType = answer.analogChannels == 1 ? kSingleChannelDeviceType : 0;
        live->AnalogChan = answer.analogChannels;
        live->DigitalChan = answer.ipChannels;
        live->AlarmChan = answer.alarmInputs;
    }
    return SessionHandle(handle);
}

bool CHKConnect::DisconnectDevice(int32_t loginHandle) {
    if (!IsValidHandle(loginHandle)) return false;
    tavro::MutexLock lock(&m_streamMutex);
    const bool ok = NET_DVR_Logout(SdkHandle(loginHandle)) != 0;
    // The logout ended the login's streams: their handles may come back for other streams.
    m_streamLogins.DropLogin(loginHandle);
    return ok;
}

// ---- Live streams, key frames, reboot -------------------------------------------------------------

void HCNET_CALL CHKConnect::RealDataCallBack(int32_t stream, uint32_t dataType, const uint8_t *data, uint32_t length,
                                             void *user) {
    tavro::LibraryThreadMark mark;
    auto *self = static_cast<CHKConnect *>(user);
    if (self == nullptr || length > static_cast<uint32_t>(INT32_MAX)) return;
    self->OnRealData(stream, static_cast<int32_t>(dataType), data, static_cast<int32_t>(length));
}

int32_t CHKConnect::OnRealData(int32_t sdkStream, int32_t dataType, const uint8_t *data, int32_t length) {
    if (!IsSdkHandle(sdkStream)) return 0;
    const int32_t stream = SessionHandle(sdkStream);
    DataCallbackEntry entry;
    if (GetDataCallBack(stream, &entry) != 0) return 0;
    if (entry.callback == nullptr || entry.user == nullptr) return 0;
    return entry.callback(stream, dataType, data, length, entry.user);
}

int32_t CHKConnect::ConnectChanel(int32_t loginHandle, int32_t channel, int32_t streamType, HWND_T,
                                  SessionDataCallback callback, void *user) {
    if (!IsValidHandle(loginHandle) || channel == INT32_MAX) return kNoStream;
    tavro::MutexLock lock(&m_streamMutex);
    HCNET_PREVIEW_REQUEST request;
    std::memset(&request, 0, sizeof request);
    request.channel = channel + 1;  // the SDK counts channels from 1
    request.streamType = streamType;
    const int32_t sdkStream =
        NET_DVR_RealPlay_V30(SdkHandle(loginHandle), &request, &CHKConnect::RealDataCallBack, this, 0);
    if (!IsSdkHandle(sdkStream)) {
        const uint32_t error = NET_DVR_GetLastError();
        qCDebug(lcTavroDevice).noquote() << QString::asprintf(
            "NET_DVR_RealPlay_V30 failed, loginhandle=%d, channel=%d, stream=%d, error=%u", loginHandle, channel,
            streamType, error);
        if (sdkStream >= 0) NET_DVR_StopRealPlay(sdkStream);
        return kNoStream;
    }
    const int32_t stream = SessionHandle(sdkStream);
    AddDataCallBack(stream, callback, user);
    m_streamLogins.Add(stream, loginHandle);
    return stream;
}

bool CHKConnect::DisconnectChanel(int32_t streamHandle, int32_t, int32_t) {
    if (!IsValidHandle(streamHandle)) return false;
    tavro::MutexLock lock(&m_streamMutex);
    // The stop returns once no frame of the stream is being delivered; the entry goes after it, and
    // before another start can be given the same handle.
    const bool ok = NET_DVR_StopRealPlay(SdkHandle(streamHandle)) != 0;
    m_streamLogins.Erase(streamHandle);
    return ok;
}

bool CHKConnect::MakeKeyFrame(int32_t loginHandle, int32_t channel, int32_t streamType) {
    if (!IsValidHandle(loginHandle) || channel == INT32_MAX) return false;
    const int32_t sdkChannel = channel + 1;
    if (streamType == StreamType_Main) return NET_DVR_MakeKeyFrame(SdkHandle(loginHandle), sdkChannel) != 0;
    return NET_DVR_MakeKeyFrameSub(SdkHandle(loginHandle), sdkChannel) != 0;
}

bool CHKConnect::RebootDevice(int32_t loginHandle) {
    if (!IsValidHandle(loginHandle)) return false;
    return NET_DVR_RebootDVR(SdkHandle(loginHandle)) != 0;
}

bool CHKConnect::ClearDevLog(int32_t) { return false; }

// Kinds 0 and 1 store their pair (a null callback clears it) and answer 1; any other kind answers
// itself.
int32_t CHKConnect::RegisterCallback(int32_t kind, SessionAnyCallback callback, void *user) {
    return m_callbacks.Register(kind, callback, user);
}
