/*
 * Adapts the client's singletons to the interfaces that the lower layers call upwards. Each pair
 * of small functions returns one singleton as its interface, in an Existing form, which may be
 * null, and an Instance form. RegisterLayerLinks passes on their addresses only, so registering
 * runs none of them. BusDeviceLink keeps no state: it looks up the hub, bus or login module anew
 * on each call that needs one.
 */
#include "client/layer_links.h"

#include <string>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "client/monitor_handle.h"
#include "data/device_link.h"
#include "device/icmp_ping.h"
#include "device/login_device_mdl.h"
#include "device/relogin_worker.h"
#include "device/socket_interface.h"
#include "device/talk_audio.h"
#include "device/vendor_sessions.h"
#include "media/decode_channel_manager.h"

namespace {

IHostLink *ExistingHub() { return CAppCenter::Existing(); }
IHostLink *HubInstance() { return CAppCenter::Instance(); }
ILiveFront *ExistingFront() { return CMonitorHandle::Existing(); }
ILiveFront *FrontInstance() { return CMonitorHandle::Instance(); }
ITalkAudio *TalkPool() { return CDecodeChannelManager::Instance(); }

// Null both without a hub and with a hub that has no bus yet, so callers need one check.
CLogicMdl *ExistingBus() {
    CAppCenter *hub = CAppCenter::Existing();
    return hub != nullptr ? hub->ExistingLogicMdl() : nullptr;
}

// Also null on a bus built over supplied modules, where LoginDeviceMdl() has no typed module to
// return.
CLoginDeviceMdl *LoginModule() {
    CLogicMdl *bus = ExistingBus();
    return bus != nullptr ? bus->LoginDeviceMdl() : nullptr;
}

// The data centre's calls into the modules, made on the bus that exists at the time of each call.
class BusDeviceLink final : public IDeviceLink {
public:
    void QueueLoginByPing(int32_t deviceId, const char *address, std::function<void(bool)> checked) override {
        if (CLoginDeviceMdl *login = LoginModule()) {
            login->QueueLoginByPing(deviceId, address, std::move(checked));
            return;
        }
        // Without the login module there is no queue to choose; the check is still made and told.
        const bool reply = Ping(address, CReachabilityQueue::kPingTimeoutMs);
        // Runs on the calling thread before this method returns, unlike a callback handed to the
        // queue; an empty one is skipped.
        if (checked) checked(reply);
    }

    void LogoutDevice(int32_t deviceId, int32_t handle) override {
        if (CLoginDeviceMdl *login = LoginModule()) login->LogoutDevice(deviceId, handle);
    }

    void ClearLoginQueues() override {
        if (CLoginDeviceMdl *login = LoginModule()) login->ClearLoginQueues();
    }

    void EndLoginsOf(const std::vector<int32_t> &deviceIds) override {
        if (CLoginDeviceMdl *login = LoginModule())
            for (int32_t id : deviceIds) login->EndLoginsOf(id);
    }

    void Relogin(int32_t deviceId) override {
        if (CLogicMdl *bus = ExistingBus()) bus->Relogin(deviceId);
    }

    void StartLinkCheckThread() override {
        CAppCenter *hub = CAppCenter::Existing();
        if (CLogicMdl *bus = hub != nullptr ? hub->GetLogicMdl() : nullptr) bus->StartLinkCheckThread();
    }

    void StartStorageThread() override {
        if (CLogicMdl *bus = ExistingBus()) bus->StartStorageThread();
    }

    void DisconnectLogins(int32_t vendorType, const int32_t *handles, size_t count) override {
        // One session object serves the whole list, since the handles share a vendor type. Handles
        // of zero or below are passed over: {5, 0, -1} disconnects 5 alone.
        ISocketInterFace *session = GetSocketInterFace(0, vendorType);
        for (size_t i = 0; i < count; ++i)
            if (handles[i] > 0 && session != nullptr) session->DisconnectDevice(handles[i]);
    }
};

IDeviceLink *DeviceLinkObject() {
    // Built on the first call and shared by later ones; having no fields, it needs no lock.
    static BusDeviceLink link;
    return &link;
}

}  // namespace

namespace tavro {

void RegisterLayerLinks() {
    HostLink().Register(&ExistingHub, &HubInstance);
    LiveFrontLink().Register(&ExistingFront, &FrontInstance);
    DeviceLink().Register(&DeviceLinkObject);
    TalkAudioLink().Register(&TalkPool);
}

}  // namespace tavro
