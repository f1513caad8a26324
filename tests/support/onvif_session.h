// The ONVIF device session against the simulated world, as the ONVIF device tests set it up: the
// default world afresh with short waits, no ONVIF scripts, a name table instead of DNS, and the
// default world's onvif-camera as the device.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "TavroClient.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "device/onvif_connect.h"
#include "platform/name_resolver.h"
#include "sim/onvif_script.h"
#include "sim/world.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"

namespace tavro_test {

constexpr const char *kOnvifCamera = "onvif-camera";

class OnvifSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        FreshWorld(50);
        tavro_sim::ClearOnvifScripts();
        tavro::SetResolverForTests([this](const std::string &name) {
            ++resolverCalls;
            auto it = names.find(name);
            return it == names.end() ? std::string() : it->second;
        });
    }
    void TearDown() override {
        COnvifConnect::UnInstance();
        tavro::SetResolverForTests({});
        tavro_sim::ClearOnvifScripts();
        tavro::Clock::UnpinNowForTests();
    }

    COnvifConnect *Session() {
        COnvifConnect *s = COnvifConnect::Instance();
        EXPECT_NE(s, nullptr);
        return s;
    }

public:
    // A device record as the login module hands it over.
    static DeviceInfo Record(int32_t loginType = LoginType_Address, const std::string &address = "127.0.0.20",
                             int32_t port = 80, const std::string &user = "admin",
                             const std::string &password = "onvif123") {
        DeviceInfo d{};
        d.Vendor = VendorType_Onvif;
        d.LoginType = loginType;
        Put(d.Address, address);
        d.Port = port;
        Put(d.UserName, user);
        Put(d.Password, password);
        return d;
    }

protected:
    // Logs the default world's camera in; the handle.
    int32_t LoginCamera() {
        DeviceInfo d = Record();
        DeviceInfo live = d;
        return Session()->ConnectDevice(d, &live);
    }

    // Calls of an operation the stand-in saw, over all devices.
    static int LibraryCalls(tavro_sim::SdkCall call) { return SdkCalls(call); }

    std::map<std::string, std::string> names;
    int resolverCalls = 0;
};

}  // namespace tavro_test
