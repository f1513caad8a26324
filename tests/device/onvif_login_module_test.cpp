// An ONVIF device through the login module on a bus, against the simulated world: the login and
// its record, and a lost link reported as the device's disconnection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/login_device_mdl.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "sim/onvif_script.h"
#include "sim/world.h"
#include "support/app_sink.h"
#include "support/event_recorder.h"
#include "support/module_bus_setup.h"
#include "support/store_setup.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using tavro_test::EventRecorder;

// Runs a stored ONVIF device through CLoginDeviceMdl on a real bus. SetUp resets the simulated
// world, adds a camera that matches the device the tests store, and then builds the store, the
// module and the bus on top. A test posts a login request, waits for its reply in the sink, and
// then compares the module's state, the stored record and the world's call log. TearDown takes the
// app and data centers down before it releases the vendor sessions and closes the lifecycle.
class OnvifLoginModule : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_sim::World &world = tavro_sim::World::Instance();
        world.Reset();
        world.SetWaitScale(50);
        tavro_sim::ClearOnvifScripts();
        // An ONVIF camera at the address and port a stored test device gets.
        tavro_sim::DeviceProfile camera;
        camera.id = "onvif-stored";
        camera.vendor = tavro_sim::kVendorOnvif;
        camera.address = "127.0.0.21";
        camera.port = TAVRO_DEFAULT_DEVICE_PORT;
        camera.password = "device-pass";
        camera.serial = "ONVSTORED0001";
        camera.alarmOutputs = 2;
        std::string error;
        ASSERT_TRUE(world.AddDevice(camera, &error)) << error;

        CAppCenter::Instance()->SetHostCallback(&EventRecorder::Callback, &events);
        ASSERT_NE(CDataCenter::Instance(), nullptr);
        ASSERT_TRUE(tavro_test::BindTestUserStore(home.File(QStringLiteral("data/users/tester")), &store));
        mdl = new CLoginDeviceMdl(nullptr);
        CLogicMdl::Probes probes;
        probes.logDev = mdl;
        ASSERT_TRUE(tavro_test::InstallTestBus(probes, &sink, &bus));
    }
    void TearDown() override {
        CAppCenter::UnInstance();
        CDataCenter::UnInstance();
        for (int32_t family : {VendorType_Maker, VendorType_Onvif, VendorType_Hikvision, VendorType_Dahua})
            ReleaseSocketInterFace(0, family);
        tavro_sim::ClearOnvifScripts();
        tavro::Lifecycle::Close();
    }

    // Posts the request and polls the sink for the reply that carries the same sequence number,
    // for about five seconds (500 turns of 10 ms). Replies to other logins are passed over by that
    // number.
    int32_t Login(int32_t deviceId) {
        // Static, so the numbers go on rising from 501 across the tests of the process and two
        // logins do not share one.
        static std::atomic<int32_t> seq{500};
        const int32_t s = ++seq;
        LogicMessage m = MakeLogicMessage(LOT_Request_LoginDevice, LOT_Kind_Request);
        m.seq = s;
        m.param[6] = deviceId;
        bus->PostRequest(m);
        for (int turn = 0; turn < 500; ++turn) {
            for (const ModuleMsg &r : sink.Of(LOT_Kind_Reply, LOT_Request_LoginDevice))
                if (r.msg.seq == s) return r.msg.result;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no reply to the login";
        // No login result used here has this value, so a missing reply fails the caller's
        // comparison too.
        return INT32_MIN;
    }

    tavro_test::TempHome home;
    EventRecorder events;
    CDeviceInfoManager *store = nullptr;
    CLoginDeviceMdl *mdl = nullptr;
    CLogicMdl *bus = nullptr;
    tavro_test::AppSink sink;
};

TEST_F(OnvifLoginModule, ALostLinkMarksTheDeviceDisconnected) {
    const int32_t id = tavro_test::AddStoredDevice("Onvif", "127.0.0.21", "device-pass", VendorType_Onvif);
    ASSERT_GT(id, 0);
    ASSERT_EQ(Login(id), 100);
    EXPECT_EQ(mdl->GetDeviceState(id), DeviceState_Online);
    // A copy taken while the link is up; its login handle is compared with the one in the
    // notification after the link is gone.
    DeviceInfo now;
    ASSERT_TRUE(store->CopyDeviceInfo(id, &now));
    ASSERT_GT(now.LoginHandle, 0);
    EXPECT_EQ(now.LoginResult, 1);
    EXPECT_STREQ(now.CloudID, "ONVSTORED0001");
    EXPECT_EQ(now.AlarmChan, 2);
    // The login switched the device's alarm channel on.
    EXPECT_EQ(tavro_sim::World::Instance().CallCount("onvif-stored", tavro_sim::SdkCall::OndrelStartAlarm), 1);

    // The login may have caused status notifications of its own. Counting them first makes the
    // wait below ask for one more than there were.
    const size_t before = sink.Of(LOT_Kind_Notify, LOT_Notify_DeviceStatus).size();
    tavro_sim::World::Instance().DropLink("onvif-stored");
    // Waits until the world's callbacks have run, so the loss has left the library before the bus
    // is watched for it.
    ASSERT_TRUE(tavro_sim::World::Instance().WaitCallbacksDrained());
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_DeviceStatus, before + 1));
    const ModuleMsg lost = sink.Of(LOT_Kind_Notify, LOT_Notify_DeviceStatus).back();
    EXPECT_EQ(lost.msg.param[6], id);
    // The notification names the login that was lost, not just the device.
    EXPECT_EQ(lost.msg.param[7], now.LoginHandle);
    EXPECT_EQ(mdl->GetDeviceState(id), DeviceState_Disconnected);
}

TEST_F(OnvifLoginModule, AWrongPasswordIsRecordedAsSuch) {
    const int32_t id = tavro_test::AddStoredDevice("Onvif", "127.0.0.21", "wrong", VendorType_Onvif);
    ASSERT_GT(id, 0);
    EXPECT_EQ(Login(id), -7);
    DeviceInfo now;
    ASSERT_TRUE(store->CopyDeviceInfo(id, &now));
    // A refused login leaves no handle; the reason stays in the record's login result.
    EXPECT_EQ(now.LoginHandle, 0);
    EXPECT_EQ(now.LoginResult, -7);
    // The state after a refused password is still the logging-in one, not the disconnected state
    // that a lost link gives.
    EXPECT_EQ(mdl->GetDeviceState(id), DeviceState_LoggingIn);
}

}  // namespace
