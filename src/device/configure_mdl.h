// CConfigureMdl: bus module 4. Reads and writes the configuration of the maker's devices through one
// configuration session per device, and runs the other configuration-side requests of the host:
// PTZ presets, tours and moves, the device log, firmware upgrades, the fisheye mode and the LAN
// search. Every handler runs on the module thread; only the upgrade progress arrives on an SDK
// thread.
//
// The handlers live in one file per group: configure_mdl_config.cpp (typed reads and writes, channel
// names, decoder and OEM status, by-function requests, session release), configure_mdl_ptz.cpp,
// configure_mdl_log.cpp and configure_mdl_upgrade.cpp (upgrade, fisheye mode, LAN search).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/bus_msg_config.h"
#include "common/mutex.h"
#include "common/process_base.h"
#include "corvex/corvex.h"

class CDeviceConfigSession;
struct DeviceInfo;
class CDeviceLogPages;  // configure_log.h
class CUpgradeTracker;  // configure_upgrade.h
namespace tavro {
struct DeviceLogItem;  // device_log_parser.h
}

class CConfigureMdl : public CProcessBase {
public:
    explicit CConfigureMdl(CProcessBase *owner);
    // Ends every running upgrade (each releases what it holds once), then deletes every session.
    ~CConfigureMdl() override;

    int32_t HandleRequest(ModuleMsg *msg) override;
    // Notification 275 runs the LAN search; any other code gives -1.
    int32_t HandleNotify(ModuleMsg *msg) override;
    // The reply to a login request 202 that a waiting request sent.
    int32_t HandleResponse(ModuleMsg *reply, ModuleMsg *request) override;

    // The session of the device (by name when one is given, else by device id), created and
    // registered with the configuration library when there is none.
    CDeviceConfigSession *GetConfigSession(const std::string &name, int32_t deviceId, int32_t a, int32_t b);
    size_t SessionCount();

    // The online state of a device (DeviceOnlineState); the data centre's unless replaced. An empty
    // function restores the default.
    using DeviceStateSource = std::function<int32_t(int32_t deviceId)>;
    void SetDeviceStateSourceForTests(DeviceStateSource source);

    // Upgrade progress from the maker's SDK, on its thread; the user value is the module.
    static void CORVEX_CALL UpgradeProgressCallBack(int32_t login, int32_t upgrade, int32_t total, int32_t sent,
                                                    void *user);

private:
    // ---- configure_mdl_config.cpp -----------------------------------------------------------------
    // Typed reads (263, 265, 266) and writes (264) by configuration type. Each request gets exactly
    // one reply: 0 from the handler, or -1 from the loop when the request has no buffer (and for
    // type 53 no video format in parameter 5); nothing is sent then.
    //
    // What the host's buffer (parameter 4) must hold:
    // - a read of a "length" type: `length` bytes (parameter 2); the module copies
    //   min(max(length, 0), work block) bytes of its work block into it;
    // - a read of a fixed-size type (22, 24, 26-35, 41) or of a type the library writes straight
    //   into the host's buffer (3, 4, 12, 46, 63-65, 68-74, 340): the whole structure of the type;
    //   9 writes `length` bytes straight;
    // - 52 and 53: an encode structure (TESSEL_SIZE_ENCODE_CONFIG bytes) read before; parameter 5 is
    //   the host's 128-byte value block (52, may be null) or its 28-byte video format (53);
    // - a write: the type's whole work block (type 12: 3020 bytes, its block starts at offset 2608;
    //   type 10: 2004 bytes, the 1680 written start at offset 324; 93 and 340: `length` bytes).
    // The module never frees a request's buffer. Notifications 18 and 25 carry their 128-byte value
    // block in text 2 (parameter 4 stays 0).
    int32_t HandleGetConfig(ModuleMsg *msg);
    int32_t HandleSetConfig(ModuleMsg *msg);
    int32_t HandleGetChannelName(ModuleMsg *msg);
    int32_t HandleGetDecoderStatus(ModuleMsg *msg);
    int32_t HandleGetOemStatus(ModuleMsg *msg);
    int32_t HandleGetConfigByFunction(ModuleMsg *msg);
    int32_t HandleSetConfigByFunction(ModuleMsg *msg);
    // Deletes the device's session (which unregisters it from the library); 1, also when there is
    // none.
    int32_t HandleReleaseConfigSession(ModuleMsg *msg);
    // Notification 16 for a read: device, channel, type, `length`, result, the host's buffer.
    void NotifyGetResult(const bus::GetConfigRequest &request, int32_t length, int32_t result);
    // Notification 18 or 25 with a 128-byte value block in text 2.
    void PostValueBlock(LogicMessage m, const void *value);
    // A reply of 0 sent by the handler, or `result` left to the loop: exactly one reply either way.
    int32_t Finish(const ModuleMsg &msg, int32_t result);
    using HostBufferRead =
        std::function<bool(CDeviceConfigSession *session, const DeviceInfo &record, void *host, int32_t *result)>;
    int32_t ReadIntoHostBuffer(ModuleMsg *msg, int32_t code, bool replyWithResult, const HostBufferRead &read);

    // ---- configure_mdl_ptz.cpp ----------------------------------------------------------------------
    int32_t HandleSetPreset(ModuleMsg *msg);
    int32_t HandleDeletePreset(ModuleMsg *msg);
    int32_t HandleGotoPreset(ModuleMsg *msg);
    int32_t HandleAddTourPoint(ModuleMsg *msg);
    int32_t HandleRemoveTourPoint(ModuleMsg *msg);
    int32_t HandleClearTour(ModuleMsg *msg);
    int32_t HandlePtzMove(ModuleMsg *msg);
    int32_t HandlePtzLens(ModuleMsg *msg);
    // `rerun`: the request comes back after its device's login; it never waits again.
    int32_t HandleTourControl(ModuleMsg *msg, bool rerun = false);

    // ---- configure_mdl_log.cpp ----------------------------------------------------------------------
    int32_t HandleQueryDeviceLog(ModuleMsg *msg);
    int32_t HandleDeviceLogPrevPage(ModuleMsg *msg);
    int32_t HandleDeviceLogNextPage(ModuleMsg *msg);
    // Reads the next page of the running query from its device, sends its entries (276) and keeps
    // it; the device session's result (1: entries read), -1 without a logged-in device or session.
    // `count` receives the page's entry count.
    int32_t FetchDeviceLogPage(int32_t *count);
    // Sends the entries of a kept page again (re-sent flag 1).
    void ResendDeviceLogPage(int32_t page);
    void NotifyDeviceLogItem(int32_t deviceId, const tavro::DeviceLogItem &item, int32_t count);
    void NotifyDeviceLogEnd(int32_t deviceId, int32_t earlier, int32_t later);

public:
    // Fills category, subtype, prefix and detail of a log entry from its type and data texts, each
    // read within its field of `typeSize` and `dataSize` bytes.
    static void ParseDeviceLogItem(const char *typeText, size_t typeSize, const char *dataText, size_t dataSize,
                                   tavro::DeviceLogItem *item);

private:
    // ---- configure_mdl_upgrade.cpp ------------------------------------------------------------------
    int32_t HandleStartUpgrade(ModuleMsg *msg);
    // The start of request 272: every outcome is told by notification 32.
    void StartUpgrade(const LogicMessage &request);
    int32_t HandleSetFishEyeMode(ModuleMsg *msg);
    int32_t HandleSearchDevice(ModuleMsg *msg);
    void OnUpgradeProgress(int32_t login, int32_t upgrade, int32_t total, int32_t sent);
    void NotifyUpgradeProgress(int32_t deviceId, int32_t upgrade, int32_t mode, int32_t percent, int32_t state,
                               int32_t error);

    // ---- configure_mdl.cpp: what every group uses ----------------------------------------------------
    // Sends the reply to `request` with `result`.
    void Reply(const ModuleMsg &request, int32_t result);
    // Sends a notification to the host side (kind 2, source 4, destination 6).
    void PostToApp(LogicMessage &m);
    int32_t DeviceState(int32_t deviceId);
    // Parks the request and asks the login module to log its device in (request 202); 0.
    int32_t WaitForLogin(const ModuleMsg &msg);

    tavro::Mutex m_sessionMutex;
    std::map<std::string, std::unique_ptr<CDeviceConfigSession>> m_sessions GUARDED_BY(m_sessionMutex);

    // The device-log query's state, made with the module and used by the module thread only.
    std::unique_ptr<CDeviceLogPages> m_logPages OWNED_BY_THREAD("tavro-config");
    std::unique_ptr<CUpgradeTracker> m_upgrades;

    tavro::Mutex m_stateSourceMutex;
    DeviceStateSource m_stateSource GUARDED_BY(m_stateSourceMutex);
};
