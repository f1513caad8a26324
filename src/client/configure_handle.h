// CConfigureHandle: the configuration front. Turns configuration calls into bus messages for the
// configuration module (and, for the address changes, the login module), answers the digital-channel
// configuration and the address change without login itself, merges the LAN search results of the
// vendor sessions and drives batch firmware upgrades one device after the other.
//
// Posting operations answer TAVRO_FAILED, posting nothing, when a pointer that the request's layout
// uses is null or a buffer is shorter than what the module would touch; otherwise they post and
// answer TAVRO_SUCCESS. The device id goes into parameter 6.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "TavroClient.h"
#include "common/logic_message.h"
#include "common/mutex.h"

class CConfigureHandle {
public:
    static CConfigureHandle *Instance();
    static CConfigureHandle *Existing();
    static void UnInstance();

    // ---- Requests of the configuration module ------------------------------------------------------
    // 263: channel p0, type p1, buffer p4, length p2, extra p3. A length below what the type writes
    // into the buffer (configure_mdl_config.h) is refused, as is type 53, whose video format this
    // request cannot carry.
    int32_t GetDeviceConfig(int32_t deviceId, int32_t channel, int32_t type, void *buffer, int32_t length,
                            int32_t extra);
    // 264: channel p0, type p1, buffer p4, length p2. A length below what the type reads from the
    // buffer is refused.
    int32_t SetDeviceConfig(int32_t deviceId, int32_t channel, int32_t type, const void *buffer, int32_t length);
    // 265: encode info p4, channel p0, stream p2, value block p5; type 52 in p1. Neither may be
    // null: the module reads the host's value block for its extra-profile word (offset 28) and
    // reports the stream values in a block of its own.
    int32_t GetDeviceEncodeConfigBitRateValue(int32_t deviceId, void *encodeInfo, int32_t channel, int32_t stream,
                                              void *valueBlock);
    // 266: encode info p4, channel p0, video format p5, stream p2; type 53 in p1.
    int32_t GetDeviceEncodeConfigBitRateValueByFrameChanged(int32_t deviceId, void *encodeInfo, int32_t channel,
                                                            void *videoFormat, int32_t stream);
    // 263 with type 22 and length 4484: channel p0, buffer p4.
    int32_t SearchWifiDevices(int32_t deviceId, int32_t channel, void *buffer);
    // 267 / 268: buffer p4.
    int32_t GetChannelName(int32_t deviceId, void *buffer);
    int32_t GetDecoderStatus(int32_t deviceId, void *buffer);
    // 269.
    int32_t GetOemDeviceStatusInfo(int32_t deviceId);
    // 270 / 271: channel p0, function type p1, buffer p4, extras p2 and p3, the name (when given) in
    // text 1. A null buffer is refused only for the function types that use one.
    int32_t GetDeviceConfigByFunction(int32_t deviceId, int32_t channel, int32_t type, void *buffer, int32_t extra1,
                                      int32_t extra2, const char *name);
    int32_t SetDeviceConfigByFunction(int32_t deviceId, int32_t channel, int32_t type, void *buffer, int32_t extra1,
                                      int32_t extra2, const char *name);
    // 272: the path (local 8-bit) in text 1, the values in p0 (mode) and p1 (start form). A path that
    // text 1 cannot hold whole answers TAVRO_FAILED.
    int32_t StartDeviceUpgrade(int32_t deviceId, const char *path, int32_t value0, int32_t value1);
    // 273: the device id in p6, the values in p0 and p1.
    int32_t SetFishEyeMode(int32_t deviceId, int32_t value0, int32_t value1);
    // 274: the device's configuration session is released.
    void ReleaseDeviceConfig(int32_t deviceId);
    // 276: values 1, 2, 3, 5 and 7 into p0, p1, p7, p8 and p2; values 4 and 6 are not used.
    int32_t QueryDeviceLogInfo(int32_t deviceId, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5, int32_t v6,
                               int32_t v7);
    // Notifications 209 / 210 to the login module with the host's record in p4. The host keeps the
    // record alive until the matching result event.
    int32_t GetAutoGetAddress(int32_t deviceId, ModifyIPInfo *info);
    int32_t ModifyDeviceIP(int32_t deviceId, ModifyIPInfo *info);

    // ---- Answered here -------------------------------------------------------------------------------
    // Type 63 only (else TAVRO_FAILED, as for a null record): the record (TESSEL_SIZE_DIG_CHANNEL
    // bytes) through the configuration library, on the calling thread, whose result is returned. A
    // device that the configuration module has no session for fails there.
    int32_t GetDeviceConfig_V2(int32_t deviceId, int32_t type, void *record);
    int32_t SetDeviceConfig_V2(int32_t deviceId, int32_t type, const void *record);
    // The maker's session's address change without login; 0 without a session.
    int32_t ModifyIPWithoutLogin(const ModifyIPInfo *info);
    // A host's login or logout of a device, handed to the live-video front.
    void LoginDevice(int32_t deviceId);
    void LogoutDevice(int32_t deviceId);
    // The LAN search over the vendor sessions on the calling thread; *count is the capacity of
    // `devices` on entry and the number of results copied on return (0 for a capacity below 1 or a
    // null array).
    // Results are stored in the LAN caches when `store` is set; a device of the device list is
    // copied out only when `includeAdded` is set. Mode 0 searches the maker's (half the capacity,
    // half the time), the Dahua and the ONVIF devices (a sixth of each); any other mode the
    // maker's devices only, for the whole time, with the whole capacity in mode 1 and half of it
    // in every other mode.
    void SearchDevice(LanDeviceInfo *devices, int32_t *count, bool includeAdded, bool store, int32_t searchTimeMs,
                      int32_t mode);

    // ---- Batch upgrade -------------------------------------------------------------------------------
    // Keeps the ids (copied), the path and the mode and starts the first device; TAVRO_FAILED (a
    // running batch left alone) for a null path or id array, a count below 1 or a path too long
    // for request 272. A new batch replaces a running one.
    int32_t StartDeviceBatchUpgrade(const char *path, int32_t mode, const int32_t *deviceIds, int32_t count);
    // Called by the dispatcher for every upgrade progress report with its device id, mode (p0) and
    // state (p2): a terminal report of the device the batch started moves it on.
    void OnUpgradeReport(int32_t deviceId, int32_t mode, int32_t state);

    // ---- Dispatcher side -----------------------------------------------------------------------------
    void OnReply(const LogicMessage &request, const LogicMessage &reply);
    void OnNotify(const LogicMessage &msg);

    // True while no LAN device search runs. SearchDevice counts itself in and out; overlapping
    // searches keep the front busy until the last one has ended.
    bool IsIdle() const { return m_runningSearches.load(std::memory_order_acquire) == 0; }
    void BeginSearch() { m_runningSearches.fetch_add(1, std::memory_order_acq_rel); }
    void EndSearch() { m_runningSearches.fetch_sub(1, std::memory_order_acq_rel); }

private:
    int32_t PostBatchDevice(int32_t deviceId, const std::string &path, int32_t mode);

    std::atomic<int32_t> m_runningSearches{0};

    tavro::Mutex m_batchMutex;
    std::deque<int32_t> m_batchIds GUARDED_BY(m_batchMutex);
    std::string m_batchPath GUARDED_BY(m_batchMutex);  // local 8-bit
    int32_t m_batchMode GUARDED_BY(m_batchMutex) = 0;
    int32_t m_batchCurrent GUARDED_BY(m_batchMutex) = 0;  // the device the batch started last, 0 when none
};
