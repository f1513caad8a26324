/*
 * Carries one live stream from a device into the decode channel of a window. An open finds the
 * vendor's session and the window's channel, prepares the channel, connects with this object as
 * the callback's user and keeps the handles. A record-plan client only gets a frame parser, while
 * other clients also open the decoder and draw. Data then arrives on the stream thread, which
 * finds the channel through the current window, so that window and the last picture size are
 * atomics. Closing disconnects over the kept handles, shuts the channel and resets the session;
 * the remaining controls act on the current window's channel and fail without one.
 */
#include "media/real_session.h"

#include <QDebug>
#include <QDir>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/live_front.h"
#include "common/play_window.h"
#include "common/records.h"
#include "common/text_utils.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "media/decode_channel.h"
#include "media/decode_channel_manager.h"

namespace {

// Sizes of the two configuration blocks of the stream-parameter step.
constexpr int32_t kSystemFunctionCommand = 9;
constexpr int32_t kSystemFunctionSize = 202;
// A zero in this byte of the first block means that the second block is not asked for.
constexpr int32_t kSystemFunctionFisheyeByte = 170;
constexpr int32_t kStreamParamCommand = 145;
constexpr int32_t kStreamParamSize = 264;
// Position of the 32-bit play parameter in the second block, bytes 32 to 35 of its 264.
constexpr int32_t kStreamParamOffset = 32;

// The extra login used by windows 320-383 (second) and 384-447 (third), or null for other windows.
int32_t *ExtraLoginSlot(DeviceInfo *device, int32_t window) {
    if (tavro::IsSecondLoginWindow(window)) return &device->SecondLoginHandle;
    if (tavro::IsThirdLoginWindow(window)) return &device->ThirdLoginHandle;
    return nullptr;
}

CDeviceInfoManager *Store() { return CDeviceInfoManager::Existing(); }

// The alarm linkage may bind a window on another thread just before it opens it.
constexpr int kWindowLookupTries = 5;
constexpr int64_t kWindowLookupPauseMs = 5;

// Tries five times with four pauses of 5 ms between them, so a window that never appears costs
// about 20 ms. Without a host link it gives up at once.
CPlayWindow *LookUpLiveWindow(int32_t window) {
    IHostLink *hub = tavro::HostLink().Existing();
    if (hub == nullptr) return nullptr;
    for (int i = 0; i < kWindowLookupTries; ++i) {
        if (CPlayWindow *wnd = hub->GetLiveWindow(window)) return wnd;
        if (i + 1 < kWindowLookupTries) tavro::Clock::SleepMs(kWindowLookupPauseMs);
    }
    return nullptr;
}

}  // namespace

ISocketInterFace *CRealSession::SessionFor(int32_t vendorType) { return GetSocketInterFace(0, vendorType); }

CRealSession::CRealSession(int32_t deviceId, int32_t channel, int32_t window)
    : m_deviceId(deviceId), m_channel(channel), m_window(window) {}

CRealSession::~CRealSession() {
    // The stream calls back into this object, so it must be closed before the object goes.
    if (HasStream()) CloseVideo();
}

void CRealSession::Raise(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4) {
    // Under the module's session-map mutex the event waits for the mutex to go.
    tavro::RaiseAfterLocks(category, code, v1, v2, v3, v4);
}

// Looked up anew at each call instead of being kept, so a window reset to -1 or a released channel
// gives no stale pointer from here.
CDecodeChannel *CRealSession::CurrentChannel() const {
    const int32_t window = CurrentWindow();
    if (window < 0) return nullptr;
    return CDecodeChannelManager::Instance()->GetChannel(window);
}

// Takes down what StartDrawing set up, in reverse: the region is switched off, then the preview
// stops, then the decoder closes. A null channel is accepted.
void CRealSession::ShutChannel(CDecodeChannel *channel, HWND_T hwnd) {
    if (channel == nullptr) return;
    channel->DisplayRegion(hwnd, DecodePoint{0, 0}, DecodePoint{0, 0}, 0, 0, false);
    channel->StopPreview();
    channel->close();
}

// Reads the play parameter from the device and hands it to the channel. The answer 0 covers every
// early exit (another vendor, no session, a failed read, a zero fisheye byte) as well as a
// parameter that is itself 0; none of them makes the open fail.
int32_t CRealSession::ApplyStreamParam(DeviceInfo *device, int32_t loginHandle, CDecodeChannel *channel) {
    if (!IsMakerOrOnvifVendor(device->Vendor)) return 0;
    ISocketInterFace *socket = SessionFor(device->Vendor);
    if (socket == nullptr) return 0;
    uint8_t system[kSystemFunctionSize];
    std::memset(system, 0, sizeof system);
    int32_t returned = 0;
    const int32_t systemRead =
        socket->GetDevConfig(loginHandle, 0, kSystemFunctionCommand, -1, system, kSystemFunctionSize, &returned, false);
    if (systemRead < 1 || system[kSystemFunctionFisheyeByte] == 0) return 0;
    uint8_t block[kStreamParamSize];
    std::memset(block, 0, sizeof block);
    returned = 0;
    if (socket->GetDevConfig(loginHandle, 0, kStreamParamCommand, 0, block, kStreamParamSize, &returned, false) < 1)
        return 0;
    int32_t value = 0;
    // Copied bytewise because the block is a plain byte array with no promise of alignment for an
    // int32_t.
    std::memcpy(&value, block + kStreamParamOffset, sizeof value);
    channel->SetPlayParam(value);
    return value;
}

bool CRealSession::OpenVideo(HWND_T hwnd, int32_t window) {
    // Set before the connect, because the data callback finds its channel through this value and
    // data may arrive before ConnectChanel returns.
    m_currentWindow.store(window, std::memory_order_release);
    m_hwnd = hwnd;
    DeviceInfo *device =
        CDataCenter::Instance() != nullptr ? CDataCenter::Instance()->GetDeviceInfo(m_deviceId) : nullptr;
    if (device == nullptr) return false;
    // The login module rewrites the record (vendor, login handle) under the device lock at each
    // relogin: the open works from a copy taken under it.
    DeviceInfo record;
    {
        CDeviceInfoManager::DeviceLock lock(Store());
        record = *device;
    }
    const int32_t vendor = record.Vendor;
    ISocketInterFace *socket = SessionFor(vendor);
    CDecodeChannel *channel = CDecodeChannelManager::Instance()->GetChannel(window);
    if (socket == nullptr || channel == nullptr) return false;

    CDataCenter *dc = CDataCenter::Instance();
    if (dc->GetClientType() == TavroClientType_RecordPlan) {
        // This path never calls the channel's open, which is where the drawing path passes the
        // vendor, so the decoder type is set here.
        channel->SetDecoderType(vendor);
        if (!ConnectUndrawn(socket, channel, vendor, record.LoginHandle, m_channel, window)) return false;
        ApplyStreamParam(&record, m_loginHandle, channel);
        return true;
    }

    // Drawing starts before the login is known, so a failure from here on must shut the channel
    // again; ConnectDrawn does that itself.
    if (!StartDrawing(channel, vendor, hwnd)) return false;
    const int32_t loginHandle = LoginOfWindow(socket, device, window, record.LoginHandle);
    // Without its own login the window has nothing to connect over.
    if (!IsValidHandle(loginHandle)) {
        ShutChannel(channel, hwnd);
        return false;
    }
    if (!ConnectDrawn(socket, channel, vendor, loginHandle, m_channel, hwnd)) {
        DropStaleExtraLogin(socket, device, window, loginHandle);
        return false;
    }
    const int32_t param = ApplyStreamParam(&record, loginHandle, channel);
    // Raised only once the stream is connected and the parameter applied. The second value is 1
    // when the device gave a non-zero parameter. The record-plan path above returns without this
    // event.
    Raise(EVENT_WINDOW, EVT_WND_STREAM_OPENED, m_deviceId, param != 0 ? 1 : 0, Window());
    return true;
}

bool CRealSession::ConnectUndrawn(ISocketInterFace *socket, CDecodeChannel *channel, int32_t vendor,
                                  int32_t loginHandle, int32_t channelNo, int32_t window) {
    // On a reopen the old stream stops before its parser is released, so that the new stream
    // starts with a fresh parser.
    if (HasStream()) {
        DisconnectStream();
        channel->ReleaseFrameParser();
    }
    // The parser has to exist before the connect, since the first data may come while
    // ConnectChanel is still running.
    channel->CreateFrameParser();
    const int32_t result =
        socket->ConnectChanel(loginHandle, channelNo, m_stream, m_hwnd, &CRealSession::RealDataCallBack, this);
    qCInfo(lcTavroMedia) << "record-plan pSocket->ConnectChanel() result = " << result << " decoder type "
                         << channel->GetDecoderType();
    if (!IsValidHandle(result)) {
        channel->DisplayRegion(m_hwnd, DecodePoint{0, 0}, DecodePoint{0, 0}, 0, 0, false);
        // A failed connect gives up the window's whole channel, so the callers return at once and
        // do not touch their channel pointer again.
        CDecodeChannelManager::Instance()->ReleaseChannel(window);
        return false;
    }
    KeepStream(vendor, loginHandle, result);
    return true;
}

bool CRealSession::StartDrawing(CDecodeChannel *channel, int32_t vendor, HWND_T hwnd) {
    channel->SetHwnd(hwnd);
    // Any non-zero mode counts as 1 for the channel.
    channel->SetPlayMode(m_playMode != 0 ? 1 : 0);
    const bool opened = channel->open(vendor, true);
    qCInfo(lcTavroMedia) << "pChannel->open() result = " << opened;
    if (!opened) return false;
    const bool previewing = channel->StartPreview();
    qCInfo(lcTavroMedia) << "pChannel->StartPreview() result = " << previewing;
    // The preview never started, so only the region and the decoder are undone here, without the
    // StopPreview of ShutChannel.
    if (!previewing) {
        channel->DisplayRegion(hwnd, DecodePoint{0, 0}, DecodePoint{0, 0}, 0, 0, false);
        channel->close();
        return false;
    }
    return true;
}

// Ordinary windows use the device's own login. A window of an extra range reuses the login in its
// slot, or logs in and stores the handle there: the first window opened in the second range logs
// in, and later ones share that handle while it is valid. The answer is 0 when the extra login
// fails.
int32_t CRealSession::LoginOfWindow(ISocketInterFace *socket, DeviceInfo *device, int32_t window, int32_t deviceLogin) {
    int32_t *extraSlot = ExtraLoginSlot(device, window);
    if (extraSlot == nullptr) return deviceLogin;
    DeviceInfo copy;
    {
        CDeviceInfoManager::DeviceLock lock(Store());
        if (IsValidHandle(*extraSlot)) return *extraSlot;
        copy = *device;
    }
    // The login runs without the lock, on copies, so the store is not held while the device
    // answers. What ConnectDevice writes goes into this local record; only the handle reaches the
    // shared one.
    DeviceInfo live = copy;
    const int32_t extra = socket->ConnectDevice(copy, &live);
    CDeviceInfoManager::DeviceLock lock(Store());
    // A failed login leaves no handle behind: the next open of the range tries again.
    *extraSlot = IsValidHandle(extra) ? extra : 0;
    return *extraSlot;
}

void CRealSession::DropStaleExtraLogin(ISocketInterFace *socket, DeviceInfo *device, int32_t window,
                                       int32_t loginHandle) {
    int32_t *extraSlot = ExtraLoginSlot(device, window);
    if (extraSlot == nullptr) return;
    // A stale extra login (the device dropped and came back) must not block later opens: drop it so
    // that the next open logs in afresh.
    socket->DisconnectDevice(loginHandle);
    CDeviceInfoManager::DeviceLock lock(Store());
    // The lock was free during the disconnect, so the slot is cleared only if it still holds the
    // dropped handle and not a newer login.
    if (*extraSlot == loginHandle) *extraSlot = 0;
}

bool CRealSession::ConnectDrawn(ISocketInterFace *socket, CDecodeChannel *channel, int32_t vendor, int32_t loginHandle,
                                int32_t channelNo, HWND_T hwnd) {
    // The old stream goes first, over the login and channel number it was connected with, so the
    // callers must not change m_channel before this.
    DisconnectStream();
    // Relies on the data centre being there: OpenVideo has already taken the device from it, and
    // OpenVideoByLogin checks it for null.
    channel->SetFluencylevel(CDataCenter::Instance()->GetFluencyLevel());
    const int32_t result =
        socket->ConnectChanel(loginHandle, channelNo, m_stream, hwnd, &CRealSession::RealDataCallBack, this);
    qCInfo(lcTavroMedia) << "pSocket->ConnectChanel() result = " << result;
    if (!IsValidHandle(result)) {
        ShutChannel(channel, hwnd);
        return false;
    }
    KeepStream(vendor, loginHandle, result);
    return true;
}

// The window is read here and passed on by value, because CloseOver ends in Reset, which sets it
// to -1.
int32_t CRealSession::CloseVideo() { return CloseOver(CurrentWindow(), m_hwnd); }

// Together with m_channel these are what DisconnectStream needs, so they are stored only after a
// successful connect and always as a set.
void CRealSession::KeepStream(int32_t vendor, int32_t loginHandle, int32_t streamHandle) {
    m_vendor = vendor;
    m_loginHandle = loginHandle;
    m_streamHandle = streamHandle;
}

// True when there was nothing to disconnect or the vendor's session confirmed it.
bool CRealSession::DisconnectStream() {
    if (!HasStream()) return true;
    const int32_t stream = m_streamHandle;
    // Cleared before the attempt, so a second close does nothing even if this one fails.
    m_streamHandle = 0;
    // The stream is closed over what it was connected with, whatever the device's record says now
    // or whether it still has one. Without its vendor's session (gone at the stop, whose SDK
    // clean-up ended every stream) there is nothing left to disconnect.
    ISocketInterFace *socket = SessionFor(m_vendor);
    if (socket == nullptr) return false;
    // A logout of the login ends the streams of some vendors and erases their entries, and those
    // SDKs give a handle out again at once: an entry of another user under the handle is a stream
    // that another session started since (live streams start on the live module's thread only, so
    // none can start between the look and the stop), and not this session's to stop.
    DataCallbackEntry entry;
    // A result of 0 means an entry was found. If handle 7 now belongs to another session, its user
    // differs and the stream is left alone; with no entry at all the disconnect is still tried.
    if (socket->GetDataCallBack(stream, &entry) == 0 && entry.user != this) return false;
    return socket->DisconnectChanel(stream, m_loginHandle, m_channel);
}

// Answers 0, or -100 when the disconnect failed. Either way the channel is shut and the session
// reset, so a failure leaves nothing half open here. The stream is stopped first so that data does
// not run into a channel being closed.
int32_t CRealSession::CloseOver(int32_t window, HWND_T hwnd) {
    const int32_t result = DisconnectStream() ? 0 : -100;
    if (window >= 0) {
        if (CDecodeChannel *channel = CDecodeChannelManager::Instance()->GetChannel(window)) {
            ShutChannel(channel, hwnd);
            channel->ReleaseFrameParser();
        }
    }
    Reset();
    return result;
}

// Opens a stream over a login that the caller supplies, always with the maker's session, without a
// device record. It therefore reads no stream parameter and raises no opened event.
bool CRealSession::OpenVideoByLogin(int32_t window, int32_t channelNo, int32_t loginHandle, int32_t stream) {
    m_currentWindow.store(window, std::memory_order_release);
    CPlayWindow *wnd = LookUpLiveWindow(window);
    if (wnd == nullptr) return false;
    // A live window may already be showing a preview, which has to end before its channel is used
    // again.
    if (wnd->GetWndType() == PlayWndType_Live) {
        if (ILiveFront *front = tavro::LiveFrontLink().Instance()) front->StopPreviewByWnd(window, 0);
    }
    const HWND_T hwnd = wnd->GetWndHandle();
    ISocketInterFace *socket = SessionFor(VendorType_Maker);
    CDecodeChannel *channel = CDecodeChannelManager::Instance()->GetChannel(window);
    CDataCenter *dc = CDataCenter::Instance();
    if (socket == nullptr || channel == nullptr || dc == nullptr) return false;
    m_hwnd = hwnd;
    // Set before the connect, as both connect helpers pass m_stream on to the device.
    m_stream = stream;

    // The old stream, if any, is disconnected on its own channel number before the new one is kept.
    if (dc->GetClientType() == TavroClientType_RecordPlan) {
        if (!ConnectUndrawn(socket, channel, VendorType_Maker, loginHandle, channelNo, window)) return false;
    } else if (!StartDrawing(channel, VendorType_Maker, hwnd) ||
               !ConnectDrawn(socket, channel, VendorType_Maker, loginHandle, channelNo, hwnd)) {
        return false;
    }
    // Changed only after success, because the disconnect of the old stream inside the helpers
    // still needed the former number.
    m_channel = channelNo;
    return true;
}

// Disconnects this session's own stream but shuts the channel of the given window. If the host no
// longer has that window, the channel is shut with a window handle of 0.
int32_t CRealSession::CloseVideoInWindow(int32_t window) {
    IHostLink *hub = tavro::HostLink().Existing();
    CPlayWindow *wnd = hub != nullptr ? hub->GetLiveWindow(window) : nullptr;
    return CloseOver(window, wnd != nullptr ? wnd->GetWndHandle() : 0);
}

// Device, channel number, vendor and window handle stay. The zeroed picture size makes the next
// stream report its first picture, and window -1 makes CurrentChannel null, so data arriving late
// is dropped.
void CRealSession::Reset() {
    m_streamHandle = 0;
    m_loginHandle = 0;
    m_stream = 0;
    m_manualRecording = false;
    m_playMode = 0;
    m_sounding = false;
    m_lastWidth.store(0);
    m_lastHeight.store(0);
    m_currentWindow.store(-1, std::memory_order_release);
}

bool CRealSession::SetHwnd(HWND_T hwnd) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || !channel->IsOpened()) return false;
    // Kept only while the channel is open, so that a later close clears the region on the window
    // last drawn to.
    m_hwnd = hwnd;
    return channel->SetHwnd(hwnd);
}

bool CRealSession::SetColorInfo(int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || !channel->IsOpened()) return false;
    return channel->SetColorInfo(brightness, contrast, saturation, hue);
}

bool CRealSession::Capture(const char *path) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || path == nullptr) return false;
    const QString text = QString::fromLocal8Bit(path);
    const int cut = std::max(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\')));
    // Creates the missing folders: "/tmp/shots/a.jpg" is cut at 10 and gives "/tmp/shots". A bare
    // name (-1) or a file in the root (0) needs none.
    if (cut > 0) QDir().mkpath(text.left(cut));
    return channel->Capture(path);
}

bool CRealSession::HasPicture() {
    CDecodeChannel *channel = CurrentChannel();
    int32_t width = 0;
    int32_t height = 0;
    // The channel must both report a size and give a width above 0.
    return channel != nullptr && channel->GetVideoSize(&width, &height) && width > 0;
}

bool CRealSession::OpenSound() {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr) return false;
    // A failed open also clears the flag, whereas CloseSound leaves it set when the close fails.
    m_sounding = channel->OpenSound();
    return m_sounding;
}

bool CRealSession::CloseSound() {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr) return false;
    const bool closed = channel->CloseSound();
    if (closed) m_sounding = false;
    return closed;
}

bool CRealSession::DisplayRegion(HWND_T hwnd, const DecodePoint &first, const DecodePoint &second, int32_t valueA,
                                 int32_t valueB, bool on) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || !channel->IsOpened()) return false;
    return channel->DisplayRegion(hwnd, first, second, valueA, valueB, on);
}

bool CRealSession::SetVolume(int32_t level) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr) return false;
    // Maps the steps 0 to 10 onto the 16-bit range: 5 gives 327675 / 10 = 32767, and 10 gives
    // 65535. The level must stay in that range to fit the cast.
    return channel->SetVolume(static_cast<uint16_t>(level * 0xFFFF / 10));
}

bool CRealSession::GetVolume(int32_t *level) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || level == nullptr) return false;
    // Undoes SetVolume with integer division: 32767 gives 327670 / 65535 = 4, which the step below
    // raises back to 5, while 65535 gives exactly 10 and stays.
    int32_t value = channel->GetVolume() * 10 / 0xFFFF;
    // A raw volume that rounds down below the top step reads one step higher (0 reads as 1).
    if (value < 10) ++value;
    *level = value;
    return true;
}

bool CRealSession::SetPlayRenderStatus(bool on) {
    CDecodeChannel *channel = CurrentChannel();
    return channel != nullptr && channel->SetPlayRenderStatus(on);
}

bool CRealSession::SetFluencylevel(int32_t level) {
    CDecodeChannel *channel = CurrentChannel();
    return channel != nullptr && channel->SetFluencylevel(level);
}

// Static, since the vendor session takes a plain function; the user pointer is the session that
// was handed to ConnectChanel.
int32_t TAVRO_CALL CRealSession::RealDataCallBack(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length,
                                                  void *user) {
    if (user != nullptr) static_cast<CRealSession *>(user)->OnRealData(handle, dataType, data, length);
    return 0;
}

void CRealSession::OnRealData(int32_t, int32_t dataType, const uint8_t *data, int32_t length) {
    CDecodeChannel *channel = CurrentChannel();
    if (channel == nullptr || data == nullptr || length <= 0) return;
    channel->InputData(data, static_cast<uint32_t>(length), dataType, 0, 0, false);
    int32_t width = 0;
    int32_t height = 0;
    // No size is available until the channel knows one, so early data ends here.
    if (!channel->GetVideoSize(&width, &height)) return;
    // The host hears only of changes: a stream going from 1920x1080 to 1280x720 notifies once, not
    // with each block of data.
    if (width == m_lastWidth.load() && height == m_lastHeight.load()) return;
    m_lastWidth.store(width);
    m_lastHeight.store(height);
    // Raised on the stream thread, which holds no lock of the module.
    if (IHostLink *hub = tavro::HostLink().Existing())
        hub->NotifyHost(EVENT_WINDOW, EVT_WND_PICTURE_SIZE, Window(), width, height);
}
