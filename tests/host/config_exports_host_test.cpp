// A host drives the device configuration and control exports against devices of the simulated
// world, one table row per call: what the export answers, the host event that tells its outcome and
// what that event and the host's buffers then hold.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "host/device_host_fixture.h"
#include "support/stop_library_on_exit.h"

namespace {

using tavro_test::HostEvent;

constexpr int32_t kResultOk = 1;  // the device-side success code of the configuration events
// The length passed for configuration type 41. The encode buffer has this size because the two
// stream-value calls later receive it without any length.
constexpr size_t kEncodeRecord = 3917152;
// Both the size of the host's value buffer and the number of bytes captured from a bit-rate event,
// so the two can be compared on equal terms.
constexpr size_t kValueBlock = 128;

// Copies the four bytes out instead of casting the pointer, because `offset` need not be aligned
// for an int32_t. There is no bounds check: the caller must make sure that offset + 4 lies within
// the block.
int32_t WordAt(const void *block, size_t offset) {
    int32_t v = 0;
    std::memcpy(&v, static_cast<const uint8_t *>(block) + offset, sizeof v);
    return v;
}

// Whether this computer has a network interface that names it in an address change: up, not the
// loopback, with an IPv4 address.
bool HasAddressInterface() {
    ifaddrs *list = nullptr;
    // On failure there is no list to free, so this is the one early return; from here on the
    // function must reach freeifaddrs.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs *i = list; i != nullptr && !found; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so the null test has to come before
        // the family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr != 0;
    }
    freeifaddrs(list);
    return found;
}

// One call of the table: the export's answer, the event of its outcome (category 0: none) and what
// that event, and whatever the call changed, must show.
struct Case {
    const char *name;
    // Deferred, so that Run can take its event mark first and the arguments are read when the
    // row's turn comes, after the earlier rows have filled their buffers.
    std::function<int32_t()> call;
    int32_t answer;
    int32_t category;
    int32_t code;
    // Left null in rows of category 0, where Run moves on before using it.
    std::function<bool(const HostEvent &)> match;  // which event of (category, code) is the outcome
    // Runs after the outcome has arrived, so it may look at buffers that the call filled; null
    // means that the answer alone is tested.
    std::function<void(const HostEvent &)> check;
};

// Logs in the recorder and the fisheye camera for each test and plays tables of calls against
// them. The gate camera is left to the tests that need it, since one of them must add it in a
// different way.
class HostConfigExports : public tavro_host_test::DeviceHost {
protected:
    void SetUp() override {
        DeviceHost::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the logins would be tried on a host that never started.
        if (HasFatalFailure()) return;
        recorder = AddLoggedIn(tavro_host_test::kRecorder);
        fisheye = AddLoggedIn(tavro_host_test::kFisheyeCamera);
        ASSERT_GT(recorder, 0);
        ASSERT_GT(fisheye, 0);
        // Keeps 128 bytes of the block with the event itself, where a check finds them as bytes4
        // and need not follow the event's pointer later.
        events.CaptureBytesFor(EVENT_CONFIG, EVT_CFG_BIT_RATE, kValueBlock);
    }

    // Plays the rows strictly in order and waits for the outcome of one before calling the next,
    // so a row may build on what an earlier one wrote or read. A wrong answer or a missing event
    // ends the table, because the rows after it could depend on it.
    void Run(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Taken before the call: the outcome may be raised before the export returns, and an
            // event of the same code from an earlier row must not pass for this one.
            const size_t mark = c.category != 0 ? Mark(c.category, c.code) : 0;
            ASSERT_EQ(c.call(), c.answer);
            if (c.category == 0) continue;
            const auto outcome = NextEvent(c.category, c.code, mark, c.match);
            ASSERT_TRUE(outcome.has_value()) << "no event (" << c.category << ", " << c.code << ")";
            // A failed ASSERT inside a check leaves just that check; the test is marked as failed,
            // but the next row still runs.
            if (c.check) c.check(*outcome);
        }
    }

    // Holds the id by value, so the predicate outlives this call. The id is fixed when the table
    // is built and must be known by then.
    static std::function<bool(const HostEvent &)> Device(int32_t id) {
        return [id](const HostEvent &e) { return e.v1 == id; };
    }

    int32_t recorder = 0, gate = 0, fisheye = 0;
};

// The row order matters: the settings are written before they are read back, and the encode record
// is read before the two stream-value calls that take it as input.
TEST_F(HostConfigExports, ConfigurationReadsAndWritesReachTheDeviceAndReport) {
    // The 0xEE fill makes bytes that the library did not write recognisable. These buffers are
    // declared ahead of `stop`, so they are destroyed after it and outlive the library's queued
    // writes.
    std::vector<uint8_t> written(1372), readBack(1372, 0xEE), encode(kEncodeRecord, 0xEE), wifi(4484, 0xEE);
    // Gives 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives 6.
    // Neighbouring bytes differ, so a shifted or cut copy shows in the comparison.
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> value(kValueBlock, 0x5A), names(4096, 0xEE), decoder(2048, 0xEE), plate(2048, 0xEE);
    std::vector<uint8_t> command(16, 0x21), format(28, 0), digital(TAVRO_DIGITAL_CHANNEL_CONFIG_SIZE, 0);
    // Copied before any call, to prove later that the library left the host's block as it was.
    const std::vector<uint8_t> valueBefore = value;
    // Queued reads write into the buffers above until the library stops.
    tavro_test::StopLibraryOnExit stop;
    const int32_t rec = recorder;

    Run({
        {"write the record settings of channel 2",
         [&] { return Tavro_Client_SetDeviceConfig(rec, 2, 37, written.data(), 1372); }, 1, EVENT_CONFIG,
         EVT_CFG_WRITTEN, Device(rec),
         [&](const HostEvent &e) {
             EXPECT_EQ(e.v2, 2);
             EXPECT_EQ(e.v3, 37);
             EXPECT_EQ(e.v4, kResultOk);
         }},
        {"read them back", [&] { return Tavro_Client_GetDeviceConfig(rec, 2, 37, readBack.data(), 1372, 0); }, 1,
         EVENT_CONFIG, EVT_CFG_READ, Device(rec),
         [&](const HostEvent &e) {
             EXPECT_EQ(e.v3, 37);
             EXPECT_EQ(e.v4, reinterpret_cast<intptr_t>(readBack.data()));
             EXPECT_EQ(e.v5, 1372);
             EXPECT_EQ(e.v6, kResultOk);
             // The event marks the end of the read, so the buffer can be compared now. Its first
             // byte began as 0xEE and must now be 3, so an untouched buffer cannot pass.
             EXPECT_EQ(readBack, written);
         }},
        {"read the encode record",
         [&] {
             return Tavro_Client_GetDeviceConfig(rec, 0, 41, encode.data(), static_cast<int32_t>(kEncodeRecord), 0);
         },
         1, EVENT_CONFIG, EVT_CFG_STREAM_PART, [&](const HostEvent &e) { return e.v1 == rec && e.v6 == 1; },
         [&](const HostEvent &e) { EXPECT_EQ(e.v3, 41); }},
        {"stream values of the sub stream",
         [&] { return Tavro_Client_GetDeviceEncodeConfigBitRateValue(rec, 0, encode.data(), 0, 1, value.data()); }, 1,
         EVENT_CONFIG, EVT_CFG_BIT_RATE, Device(rec),
         [&](const HostEvent &e) {
             EXPECT_EQ(e.v2, 0);
             EXPECT_EQ(e.v3, 1);
             EXPECT_EQ(e.v6, kResultOk);
             // Must stop the check on a wrong size, since WordAt would read past a shorter block.
             ASSERT_EQ(e.bytes4.size(), kValueBlock);
             // Bytes 24 to 27 of the captured copy. In the host's own block this word would be
             // 0x5A5A5A5A, so a 1 here also shows that the event carried a different block.
             EXPECT_EQ(WordAt(e.bytes4.data(), 24), 1);  // the block the library filled
             EXPECT_EQ(value, valueBefore);              // the host's block was only read
         }},
        {"stream values after a frame change",
         [&] {
             return Tavro_Client_GetDeviceEncodeConfigBitRateValueByFrameChanged(rec, 0, encode.data(), 0,
                                                                                 format.data(), 0, 0);
         },
         1, EVENT_CONFIG, EVT_CFG_READ, [&](const HostEvent &e) { return e.v1 == rec && e.v3 == 53; },
         [&](const HostEvent &e) {
             EXPECT_EQ(e.v4, reinterpret_cast<intptr_t>(encode.data()));
             EXPECT_EQ(e.v5, 0);
             // The stream values came first.
             const auto blocks = events.EventsOf(EVENT_CONFIG, EVT_CFG_BIT_RATE);
             // The count covers the whole test: one block from the previous row and one from this
             // call. It is asserted first because the next line indexes the second block, whose v3
             // is the stream 0 asked for here, against 1 before.
             ASSERT_EQ(blocks.size(), 2u);
             EXPECT_EQ(blocks[1].v3, 0);
         }},
        {"Wi-Fi search", [&] { return Tavro_Client_SearchWifiDevices(rec, 0, wifi.data()); }, 1, EVENT_CONFIG,
         EVT_CFG_READ, [&](const HostEvent &e) { return e.v1 == rec && e.v3 == 22; },
         [&](const HostEvent &e) {
             EXPECT_EQ(e.v4, reinterpret_cast<intptr_t>(wifi.data()));
             // The call takes no length, so the buffer must hold the full 4484 bytes that the
             // event reports.
             EXPECT_EQ(e.v5, 4484);
         }},
        {"channel names", [&] { return Tavro_Client_GetChannelName(rec, names.data()); }, 1, EVENT_CONFIG,
         EVT_CFG_CHANNEL_NAMES, Device(rec),
         [&](const HostEvent &e) {
             EXPECT_EQ(e.v3, kResultOk);
             EXPECT_EQ(e.v4, reinterpret_cast<intptr_t>(names.data()));
             // No 0xEE may remain, so a reply that fills just part of the 4096 bytes fails.
             EXPECT_EQ(std::count(names.begin(), names.end(), 0xEE), 0);
         }},
        {"decoder status", [&] { return Tavro_Client_GetDecoderStatus(rec, decoder.data()); }, 1, EVENT_CONFIG,
         EVT_CFG_DECODER_STATUS, Device(rec),
         [&](const HostEvent &e) {
             EXPECT_EQ(e.v3, kResultOk);
             EXPECT_EQ(e.v4, reinterpret_cast<intptr_t>(decoder.data()));
         }},
        {"OEM status", [&] { return Tavro_Client_GetOemDeviceStatusInfo(rec); }, 1, EVENT_CONFIG, EVT_CFG_OEM_STATUS,
         Device(rec),
         [&](const HostEvent &e) {
             EXPECT_EQ(e.v2, -1);
             EXPECT_EQ(e.v3, kResultOk);
         }},
        {"by function 7 reads without a buffer",
         [&] { return Tavro_Client_GetDeviceConfigByFunction(rec, 1, 7, nullptr, 9, 0, "DeviceResult"); }, 1,
         EVENT_CONFIG, EVT_CFG_READ_BY_FUNCTION, [&](const HostEvent &e) { return e.v1 == rec && e.v3 == 7; },
         [&](const HostEvent &e) { EXPECT_EQ(e.v2, 9); }},
        {"by function 12 reads the plate check",
         [&] { return Tavro_Client_GetDeviceConfigByFunction(rec, 1, 12, plate.data(), 0, 0, "PlateCheck"); }, 1,
         EVENT_CONFIG, EVT_CFG_READ_BY_FUNCTION, [&](const HostEvent &e) { return e.v1 == rec && e.v3 == 12; },
         [&](const HostEvent &e) {
             // For function 12, v2 repeats the call's second argument, 1; in the function 7 row it
             // was the fifth argument, 9.
             EXPECT_EQ(e.v2, 1);
             EXPECT_EQ(e.v6, kResultOk);
             EXPECT_EQ(std::count(plate.begin(), plate.end(), 0xEE), 0);
         }},
        {"by function 12 without a buffer",
         [&] { return Tavro_Client_GetDeviceConfigByFunction(rec, 1, 12, nullptr, 0, 0, nullptr); }, -1, 0, 0, nullptr,
         nullptr},
        {"by function 13 writes 16 bytes",
         [&] { return Tavro_Client_SetDeviceConfigByFunction(rec, 0, 13, command.data(), 0, 0, nullptr); }, 1,
         EVENT_CONFIG, EVT_CFG_WRITTEN_BY_FUNCTION, [&](const HostEvent &e) { return e.v1 == rec && e.v3 == 13; },
         [&](const HostEvent &e) { EXPECT_EQ(e.v6, kResultOk); }},
        {"by function 5 writes nothing and needs no buffer",
         [&] { return Tavro_Client_SetDeviceConfigByFunction(rec, 0, 5, nullptr, 0, 0, nullptr); }, 1, EVENT_CONFIG,
         EVT_CFG_WRITTEN_BY_FUNCTION, [&](const HostEvent &e) { return e.v1 == rec && e.v3 == 5; },
         [&](const HostEvent &e) { EXPECT_EQ(e.v6, 0); }},
        {"by function 13 without a buffer",
         [&] { return Tavro_Client_SetDeviceConfigByFunction(rec, 0, 13, nullptr, 0, 0, nullptr); }, -1, 0, 0, nullptr,
         nullptr},
        {"digital channels, answered at once",
         [&] { return Tavro_Client_GetDeviceConfig_V2(rec, 0, 63, digital.data(), 0, 0); }, 1, 0, 0, nullptr, nullptr},
        {"digital channels written back",
         [&] { return Tavro_Client_SetDeviceConfig_V2(rec, 0, 63, digital.data(), 0); }, 1, 0, 0, nullptr, nullptr},
        // The fisheye mode is written without an event and cannot be read through the exports.
        {"fisheye mode", [&] { return Tavro_Client_SetFishEyeMode(fisheye, 0, 2); }, 1, 0, 0, nullptr, nullptr},
    });
}

TEST_F(HostConfigExports, UpgradesRunToTheirEnd) {
    gate = AddLoggedIn(tavro_host_test::kGateCamera);
    ASSERT_GT(gate, 0);
    const std::string firmware = home.Path() + "/firmware_v7.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before an upgrade opens it.
    std::ofstream(firmware, std::ios::binary) << std::string(200000, 'F');
    DeviceInfo gateRecord;
    // The single upgrade takes the device's record instead of its id, so the record is fetched
    // once the camera is logged in.
    ASSERT_EQ(Tavro_Client_GetDeviceInfo(gate, &gateRecord), 1);
    const int32_t batch[] = {fisheye, recorder};
    // An upgrade raises a series of progress events; those whose v4 is neither 1 nor 0 are passed
    // over until the one that ends it. Failure matches too, so a failed upgrade is reported by
    // `succeeded` with its error instead of as a missing event.
    auto finished = [](int32_t id) {
        return [id](const HostEvent &e) { return e.v1 == id && (e.v4 == 1 || e.v4 == 0); };
    };
    auto succeeded = [](const HostEvent &e) {
        EXPECT_EQ(e.v4, 1) << "error " << e.v5;
        EXPECT_EQ(e.v3, 100);
    };
    Run({
        {"one device", [&] { return Tavro_Client_StartDeviceUpgrade(&gateRecord, firmware.c_str(), 0, 0); }, 1,
         EVENT_CONFIG, EVT_CFG_UPGRADE_PROGRESS, finished(gate), succeeded},
        {"a batch: its end", [&] { return Tavro_Client_StartDeviceBatchUpgrade(firmware.c_str(), 0, batch, 2); }, 1,
         EVENT_CONFIG, EVT_CFG_UPGRADE_PROGRESS, [](const HostEvent &e) { return e.v1 == -1; },
         [&](const HostEvent &e) {
             // The event that closes the batch carries -1 in place of a device id, and v2 equals
             // the number of devices passed.
             EXPECT_EQ(e.v2, 2);
             EXPECT_EQ(e.v6, -1);
             // Both devices were upgraded, one after the other, before the end.
             std::vector<int32_t> done;
             // The list also holds the gate camera's progress from the first row, hence the filter
             // on the two batch ids. A device that failed adds no entry.
             for (const HostEvent &p : events.EventsOf(EVENT_CONFIG, EVT_CFG_UPGRADE_PROGRESS))
                 if (p.v4 == 1 && (p.v1 == fisheye || p.v1 == recorder)) done.push_back(p.v1);
             // Vector equality checks the order of the batch array as well as the two successes; a
             // repeated success event would fail it too.
             EXPECT_EQ(done, (std::vector<int32_t>{fisheye, recorder}));
         }},
    });
}

TEST_F(HostConfigExports, ControlAndAddressChange) {
    // The gate camera is added as a LAN search found it: its record then has the search's key, by
    // which the address change finds it.
    std::vector<LanDeviceInfo> found(64);
    // Goes in as the capacity of the array, 64, and comes back as the number of entries the loop
    // below may read.
    int32_t count = static_cast<int32_t>(found.size());
    ASSERT_EQ(Tavro_Client_SearchDevice(found.data(), &count, 1, 3000, 0), 0);
    static ModifyIPInfo change;  // kept alive until its event, as the header asks
    // A static object keeps its contents when the test is repeated in one process, so the previous
    // run's values are cleared here.
    std::memset(&change, 0, sizeof change);
    bool seen = false;
    for (int32_t i = 0; i < count && !seen; ++i) {
        if (std::strcmp(found[static_cast<size_t>(i)].IP, tavro_host_test::kGateCamera.address) != 0) continue;
        // The whole search record is copied, because the key below is built from its CloudSn and
        // MAC.
        change.LanDevice = found[static_cast<size_t>(i)];
        seen = true;
    }
    ASSERT_TRUE(seen);
    const std::string key = std::string(change.LanDevice.CloudSn) + "_" + change.LanDevice.MAC;
    // Marked before the device is added, as its login can finish before the add returns.
    const size_t logins = Mark(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT);
    gate = Tavro_Client_AddDeviceByID(key.c_str(), "admin", "admin123", VendorType_Maker, "Gate", 0);
    ASSERT_GT(gate, 0) << key;
    ASSERT_TRUE(NextEvent(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, logins,
                          [&](const HostEvent &e) { return e.v1 == gate && e.v3 == 1; }));
    // Turns the found record into the request: the IP now names the address to move to. This has
    // to follow the search loop, which recognises the camera by its old address.
    std::strcpy(change.LanDevice.IP, "127.0.0.71");
    std::strcpy(change.UserName, "admin");
    std::strcpy(change.Password, "admin123");
    const bool canName = HasAddressInterface();
    const int32_t rec = recorder;

    // Talk has to start before it can stop, and the recorder's reboot comes after the rows that
    // use its login.
    Run({
        {"clock", [&] { return Tavro_Client_SycDeviceTime(rec); }, 1, EVENT_DEVICE, EVT_DEV_TIME_SYNC_RESULT,
         Device(rec), [](const HostEvent &e) { EXPECT_EQ(e.v3, 1); }},
        {"talk starts", [&] { return Tavro_Client_StartTalk(rec); }, 1, EVENT_DEVICE, EVT_DEV_TALK_STARTED, Device(rec),
         [](const HostEvent &e) { EXPECT_EQ(e.v2, 0); }},
        {"talk stops", [&] { return Tavro_Client_StopTalk(rec); }, 1, EVENT_DEVICE, EVT_DEV_TALK_STOPPED, Device(rec),
         [](const HostEvent &e) { EXPECT_EQ(e.v2, 1); }},
        {"address change", [&] { return Tavro_Client_ModifyDeviceIP(gate, &change); }, 1, EVENT_DEVICE,
         EVT_DEV_MODIFY_IP_RESULT, Device(gate),
         [&](const HostEvent &e) {
             DeviceInfo moved;
             ASSERT_EQ(Tavro_Client_GetDeviceInfo(gate, &moved), 1);
             // Both results are definite: with a usable interface the change succeeds and the
             // stored address moves, without one the event reports -1 and the record keeps the old
             // address.
             if (canName) {
                 EXPECT_EQ(e.v3, 1);
                 EXPECT_STREQ(moved.Address, "127.0.0.71");
             } else {
                 EXPECT_EQ(e.v3, -1);
                 EXPECT_STREQ(moved.Address, tavro_host_test::kGateCamera.address);
             }
         }},
        {"reboot of an unknown device", [] { return Tavro_Client_RebootDevice(4242); }, 1, EVENT_DEVICE,
         EVT_DEV_REBOOT_RESULT, Device(4242), [](const HostEvent &e) { EXPECT_EQ(e.v3, 0); }},
        {"reboot", [&] { return Tavro_Client_RebootDevice(rec); }, 1, EVENT_DEVICE, EVT_DEV_REBOOT_RESULT, Device(rec),
         [](const HostEvent &e) { EXPECT_EQ(e.v3, 1); }},
    });
}

}  // namespace
