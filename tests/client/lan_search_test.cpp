// The LAN device search of the configuration front: how it splits the capacity and the time over
// the vendors and merges their answers (scripted sessions in place of the vendors'), and end to end
// against the simulated world: results in the LAN caches, a stored device moved to the address it
// answered from, and a stop that waits for every search still running.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "client/configure_handle.h"
#include "common/records.h"
#include "common/text_field.h"
#include "data/data_center.h"
#include "device/icmp_ping.h"
#include "device/sdk_error.h"
#include "device/socket_interface.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/null_session.h"
#include "support/session_swap.h"
#include "support/sim_world.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using tavro_test::EventRecorder;
using tavro_test::HostEvent;

namespace {

// One answer as a scripted session reports it.
struct Answer {
    const char *ip;
    const char *mac;
    const char *sn;
    int32_t vendor;
};

// Starts from MakeLanDeviceInfo, so the fields a script does not name keep the values of an empty
// record.
LanDeviceInfo Lan(const Answer &a) {
    LanDeviceInfo lan = MakeLanDeviceInfo();
    tavro::SetField(lan.IP, a.ip);
    tavro::SetField(lan.MAC, a.mac);
    tavro::SetField(lan.CloudSn, a.sn);
    lan.VendorType = a.vendor;
    return lan;
}

// A vendor session whose LAN search answers a script and records what it was asked.
class ScriptedLan : public tavro_test::NullSession {
public:
    struct Asked {
        int32_t capacity;
        // The count is both input and output; this is the value the caller passed in.
        int32_t countOnEntry;
        int32_t timeMs;
        int32_t mode;
    };
    std::vector<Answer> answers;
    bool ok = true;
    int32_t reportExtra = 0;  // reported beyond what was written
    std::vector<Asked> asked;

    // This entry point has no mode, so -1 is recorded in its place. A maker's search arriving here
    // would fail the mode checks of the capacity test, which expect 0 to 3.
    bool SearchDevice(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t timeMs) override {
        return Answer_(devices, capacity, count, timeMs, -1);
    }
    bool SearchDeviceByCallback(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t timeMs,
                                int32_t mode) override {
        return Answer_(devices, capacity, count, timeMs, mode);
    }

private:
    bool Answer_(LanDeviceInfo *devices, int32_t capacity, int32_t *count, int32_t timeMs, int32_t mode) {
        // Recorded before the count is overwritten below, otherwise the value on entry would be
        // lost.
        asked.push_back({capacity, *count, timeMs, mode});
        // Writing stops at the capacity even when the reported count is made to overstate it: one
        // answer with reportExtra 20 writes one entry and reports 21.
        const int32_t n = std::min<int32_t>(static_cast<int32_t>(answers.size()), capacity);
        for (int32_t i = 0; i < n; ++i) devices[i] = Lan(answers[static_cast<size_t>(i)]);
        *count = n + reportExtra;
        return ok;
    }
};

// Picks one column of the results in their order: 0 is the address, 1 the MAC, anything else the
// serial. The length is bounded by strnlen, so a field filled to its end without a terminator is
// not read past.
std::vector<std::string> Texts(const std::vector<LanDeviceInfo> &found, int which) {
    std::vector<std::string> out;
    for (const LanDeviceInfo &l : found) {
        const char *field = which == 0 ? l.IP : which == 1 ? l.MAC : l.CloudSn;
        out.push_back(std::string(field, strnlen(field, which == 0 ? sizeof l.IP : 32)));
    }
    return out;
}

// The library started with the administrator logged in, so that devices can be stored.
class LanSearch : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_sim::World::Instance().Reset();
        // Simulated waits are divided by 50, so a search of 40000 ms takes about 0.8 s.
        tavro_sim::World::Instance().SetWaitScale(50);
        // A moved device is checked for at its new address: never on the real network.
        tavro::SetPingOutcomeOverrideForTests(&tavro_test::ReplyWhereADeviceIs);
        // The flag is set through the pointer. The teardown also runs when this assertion fails,
        // and the flag tells it whether there is a library to stop.
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, "adm42", &initialised));
        front = CConfigureHandle::Instance();
        dc = CDataCenter::Instance();
        ASSERT_NE(front, nullptr);
    }
    void TearDown() override {
        // Hooks capture locals of the test body by reference, and those are gone by now, so the
        // hook is removed before the stop can raise further events.
        events.SetHook(nullptr);
        // The scripted sessions are members of the fixture or locals of a test, so the library
        // must not be left holding them when it stops.
        swap.Restore();
        if (initialised) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        tavro::SetPingOutcomeOverrideForTests(nullptr);
    }

    // Runs one search on the calling thread and returns just the entries found. The count goes in
    // as the capacity and comes back as the number of results. A negative capacity gets an empty
    // array.
    std::vector<LanDeviceInfo> Search(int32_t capacity, int32_t mode, bool includeAdded = true, bool store = true,
                                      int32_t timeMs = 6000) {
        std::vector<LanDeviceInfo> out(static_cast<size_t>(std::max(capacity, 0)), MakeLanDeviceInfo());
        int32_t count = capacity;
        front->SearchDevice(out.data(), &count, includeAdded, store, timeMs, mode);
        EXPECT_GE(count, 0);
        EXPECT_LE(count, std::max(capacity, 0));
        // Clamped again although the range was checked above: those checks do not end the test,
        // and a count beyond the capacity would otherwise add blank entries to the result.
        out.resize(static_cast<size_t>(std::clamp(count, 0, std::max(capacity, 0))));
        return out;
    }
    // Replaces all three vendor sessions, so that no search in the test reaches the simulated
    // world. Tests that leave this call out search the world itself.
    void Scripted() { swap.Use(VendorType_Maker, &maker).Use(VendorType_Dahua, &dahua).Use(VendorType_Onvif, &onvif); }

    // A device in the device list with this serial and MAC, at an address where it is not.
    int32_t AddStored(const char *name, const char *address, const char *serial, const char *mac, int32_t vendor,
                      int32_t port = 34567, const char *password = "pw") {
        DeviceInfo device;
        // Zeroed first, so that the text fields and numbers not set below are empty.
        std::memset(&device, 0, sizeof device);
        CopyTextField(device.Name, name);
        CopyTextField(device.Address, address);
        CopyTextField(device.UserName, "admin");
        CopyTextField(device.Password, password);
        CopyTextField(device.CloudID, serial);
        CopyTextField(device.MAC, mac);
        device.Port = port;
        device.DeviceType = 2;
        device.RefCount = 1;
        device.Vendor = vendor;
        device.LoginType = LoginType_Address;
        // Callers treat a result above 0 as success and use it as the device's ID, both in events
        // and in the database.
        return dc->AddDevice(&device, true);
    }
    // Asks through the C export, as a host would. The address must match as well, so an entry left
    // under the key by an earlier search with another address does not pass.
    bool InLanCache(const char *key, const char *ip) {
        LanDeviceInfo lan = MakeLanDeviceInfo();
        return Tavro_Client_GetLanDeviceInfo(key, &lan) == 1 && tavro::FieldString(lan.IP) == ip;
    }

    // Declared first and so destroyed last, after everything that may still use files in it.
    tavro_test::TempHome home;
    EventRecorder events;
    bool initialised = false;
    CConfigureHandle *front = nullptr;
    CDataCenter *dc = nullptr;
    tavro_test::SessionSwap swap;
    ScriptedLan maker, dahua, onvif;
};

// Full-length MACs that differ in the last byte only. The length matters: the merge test shows
// that answers with a MAC of another length are told apart by their serial.
constexpr const char *kMacA = "00:11:22:33:44:0a";
constexpr const char *kMacB = "00:11:22:33:44:0b";
constexpr const char *kMacC = "00:11:22:33:44:0c";

}  // namespace

TEST_F(LanSearch, CapacityAndTimeAreSplitOverTheVendors) {
    Scripted();
    // Mode 0 gives the maker half the capacity and half the time, and Dahua and ONVIF a sixth of
    // each: 60 entries and 6000 ms become 30 in 3000 ms, then 10 in 1000 ms twice. The other modes
    // ask the maker alone for the full time, with the whole capacity in mode 1 and half of it in
    // modes 2 and 3. Odd capacities round down, so 7 becomes 3.
    const struct {
        const char *name;
        int32_t capacity;
        int32_t mode;
        ScriptedLan::Asked maker;
        bool others;
    } rows[] = {
        {"mode 0", 60, 0, {30, 30, 3000, 0}, true},  {"mode 0, odd capacity", 13, 0, {6, 6, 3000, 0}, true},
        {"mode 1", 60, 1, {60, 60, 6000, 1}, false}, {"mode 2", 7, 2, {3, 3, 6000, 2}, false},
        {"mode 3", 60, 3, {30, 30, 6000, 3}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The sessions live as long as the test, so each row must forget what the previous one
        // asked.
        maker.asked.clear();
        dahua.asked.clear();
        onvif.asked.clear();
        Search(row.capacity, row.mode);
        ASSERT_EQ(maker.asked.size(), 1u);
        EXPECT_EQ(maker.asked[0].capacity, row.maker.capacity);
        EXPECT_EQ(maker.asked[0].countOnEntry, row.maker.countOnEntry);
        EXPECT_EQ(maker.asked[0].timeMs, row.maker.timeMs);
        EXPECT_EQ(maker.asked[0].mode, row.maker.mode);
        if (!row.others) {
            EXPECT_TRUE(dahua.asked.empty());
            EXPECT_TRUE(onvif.asked.empty());
            continue;
        }
        for (ScriptedLan *s : {&dahua, &onvif}) {
            ASSERT_EQ(s->asked.size(), 1u);
            // Integer division: 60 gives 10 and 13 gives 2.
            EXPECT_EQ(s->asked[0].capacity, row.capacity / 6);
            EXPECT_EQ(s->asked[0].countOnEntry, row.capacity / 6);
            EXPECT_EQ(s->asked[0].timeMs, 1000);
        }
    }
    // No room at all, or no array: nothing is searched and nothing is found.
    LanDeviceInfo one = MakeLanDeviceInfo();
    // Capacity 4 stands for the missing array; 0 and -5 come with a real entry, so there only the
    // capacity can stop the search.
    for (int32_t capacity : {0, -5, 4}) {
        maker.asked.clear();
        int32_t count = capacity;
        front->SearchDevice(capacity == 4 ? nullptr : &one, &count, true, true, 6000, 0);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(maker.asked.empty());
    }
    // Without a count there is nowhere to report a result, so only the absence of a search can be
    // checked.
    front->SearchDevice(&one, nullptr, true, true, 6000, 0);
    EXPECT_TRUE(maker.asked.empty());
}

TEST_F(LanSearch, ResultsAreMergedAndOrderedByTheirAddressText) {
    Scripted();
    const struct {
        const char *name;
        std::vector<Answer> maker, dahua, onvif;
        // Expected columns in result order: the same index in all three describes one device.
        std::vector<std::string> ips, macs, sns;
    } rows[] = {
        {"one MAC from the maker and Dahua stays the maker's",
         {{"10.0.0.5", kMacA, "SNA", VendorType_Maker}},
         {{"10.0.0.6", kMacA, kMacA, VendorType_Dahua}},
         {},
         {"10.0.0.5"},
         {kMacA},
         {"SNA"}},
        {"a later result of one MAC replaces the earlier",
         {{"10.0.0.5", kMacA, "SNA", VendorType_Maker}, {"10.0.0.7", kMacA, "SNA2", VendorType_Maker}},
         {{"10.0.0.8", kMacB, kMacB, VendorType_Dahua}},
         {{"10.0.0.9", kMacB, "ONVB", VendorType_Onvif}},
         {"10.0.0.7", "10.0.0.9"},
         {kMacA, kMacB},
         {"SNA2", "ONVB"}},
        {"an ONVIF answer at a known address loses its identity and goes",
         {{"10.0.0.5", kMacA, "SNA", VendorType_Maker}},
         {{"10.0.0.6", kMacB, kMacB, VendorType_Dahua}},
         {{"10.0.0.5", kMacC, "ONVC", VendorType_Onvif}, {"10.0.0.6", "", "ONVD", VendorType_Onvif}},
         {"10.0.0.5", "10.0.0.6"},
         {kMacA, kMacB},
         {"SNA", kMacB}},
        {"MACs of another length are kept under the serial",
         {{"10.0.0.5", "00:11", "SNS", VendorType_Maker},
          {"10.0.0.6", "", "", VendorType_Maker},
          {"10.0.0.7", "00:11:22:33:44:0a:ff", "SNS", VendorType_Maker}},
         {},
         {},
         {"10.0.0.7"},
         {"00:11:22:33:44:0a:ff"},
         {"SNS"}},
        {"text order, equal addresses all kept",
         {{"10.0.0.9", kMacA, "S1", VendorType_Maker},
          {"10.0.0.10", kMacB, "S2", VendorType_Maker},
          {"10.0.0.9", kMacC, "S3", VendorType_Maker}},
         {},
         {},
         {"10.0.0.10", "10.0.0.9", "10.0.0.9"},
         {kMacB, kMacA, kMacC},
         {"S2", "S1", "S3"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        maker.answers = row.maker;
        dahua.answers = row.dahua;
        onvif.answers = row.onvif;
        // Searched without storing, so that no row leaves cache entries behind for the next.
        const std::vector<LanDeviceInfo> found = Search(60, 0, true, false);
        // All three columns are compared, so an entry keeping the right address with another
        // answer's MAC or serial is noticed.
        EXPECT_EQ(Texts(found, 0), row.ips);
        EXPECT_EQ(Texts(found, 1), row.macs);
        EXPECT_EQ(Texts(found, 2), row.sns);
    }
}

TEST_F(LanSearch, FailedSearchesAndOverstatedCountsAddNothing) {
    Scripted();
    // The maker's search fails after writing: its entries do not count. The Dahua search claims
    // more than it was given room for, the ONVIF one far more.
    maker.answers = {{"10.0.0.1", kMacA, "SNA", VendorType_Maker}};
    maker.ok = false;
    dahua.answers = {{"10.0.0.2", kMacB, kMacB, VendorType_Dahua}};
    dahua.reportExtra = 20;
    onvif.answers = {{"10.0.0.3", kMacC, "ONVC", VendorType_Onvif}};
    onvif.reportExtra = 1000;
    // Of the capacity 12, Dahua and ONVIF get room for 2 each. Both write one entry but report 21
    // and 1001, and only the entries really written may appear in the result.
    const std::vector<LanDeviceInfo> found = Search(12, 0, true, false);
    EXPECT_EQ(Texts(found, 0), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
}

TEST_F(LanSearch, ResultsAreStoredUnderTheirVendorsKeysAndKnownDevicesAreLeftOut) {
    Scripted();
    // The maker's session may answer for several vendors, and the vendor of each entry decides its
    // cache key. The maker types and Hikvision are stored under serial and MAC, vendor 5 and ONVIF
    // under the serial twice. The Dahua answer carries its MAC as its serial, so its key shows the
    // MAC twice.
    maker.answers = {{"10.0.0.1", kMacA, "SNA", VendorType_Maker},
                     {"10.0.0.2", "00:11:22:33:44:1a", "SN8", VendorType_Maker8},
                     {"10.0.0.3", "00:11:22:33:44:2a", "SN10", VendorType_Maker10},
                     {"10.0.0.4", "00:11:22:33:44:3a", "SN5", 5},
                     {"10.0.0.5", "00:11:22:33:44:4a", "SN2", VendorType_Hikvision}};
    dahua.answers = {{"10.0.0.6", kMacB, kMacB, VendorType_Dahua}};
    onvif.answers = {{"10.0.0.7", kMacC, "ONVC", VendorType_Onvif}};
    EXPECT_EQ(Search(60, 0).size(), 7u);
    EXPECT_TRUE(InLanCache("SNA_00:11:22:33:44:0a", "10.0.0.1"));
    EXPECT_TRUE(InLanCache("SN8_00:11:22:33:44:1a", "10.0.0.2"));
    EXPECT_TRUE(InLanCache("SN10_00:11:22:33:44:2a", "10.0.0.3"));
    EXPECT_TRUE(InLanCache("SN5_SN5", "10.0.0.4"));
    EXPECT_TRUE(InLanCache("SN2_00:11:22:33:44:4a", "10.0.0.5"));
    EXPECT_TRUE(InLanCache("00:11:22:33:44:0b_00:11:22:33:44:0b", "10.0.0.6"));
    EXPECT_TRUE(InLanCache("ONVC_ONVC", "10.0.0.7"));

    // A device of the device list under one of those keys: stored again, returned only when asked.
    ASSERT_GT(AddStored("Known", "10.0.0.99", "SNA", kMacA, VendorType_Maker), 0);
    EXPECT_EQ(Texts(Search(60, 0, false, true), 0),
              (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}));
    EXPECT_EQ(Search(60, 0, true, true).size(), 7u);
    // Without the store flag the caches keep what they had.
    maker.answers = {{"10.0.0.11", kMacA, "SNA", VendorType_Maker}};
    Search(60, 0, true, false);
    EXPECT_TRUE(InLanCache("SNA_00:11:22:33:44:0a", "10.0.0.1"));
}

// ---- End to end against the simulated world ------------------------------------------------------------

TEST_F(LanSearch, WorldDevicesOfEveryFamilyLandInTheCachesAndAStoredDeviceMoves) {
    const int32_t recorder =
        AddStored("Lobby", "127.0.0.99", "TVR4A10000000001", "00:12:34:4a:10:01", VendorType_Maker, 34567, "admin123");
    ASSERT_GT(recorder, 0);
    std::mutex mutex;
    std::vector<std::thread::id> moveThreads;
    // The hook runs on whichever thread delivers the event, hence the mutex. Only edits of this
    // one device are kept; the events of other devices and other kinds pass by.
    events.SetHook([&](const HostEvent &e) {
        if (e.category != EVENT_DEVICE || e.code != EVT_DEV_EDITED || e.v1 != recorder) return;
        std::lock_guard<std::mutex> lock(mutex);
        moveThreads.push_back(std::this_thread::get_id());
    });

    // No scripted sessions here: the library's own vendor sessions search the simulated world.
    const std::vector<LanDeviceInfo> found = Search(60, 0);
    EXPECT_EQ(Texts(found, 0), (std::vector<std::string>{"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13",
                                                         "127.0.0.20", "127.0.0.40", "127.0.0.50"}));
    EXPECT_TRUE(InLanCache("TVR4A10000000001_00:12:34:4a:10:01", "127.0.0.10"));
    EXPECT_TRUE(InLanCache("TVR4A13000000004_00:12:34:4a:13:04", "127.0.0.13"));
    // Keyed like the scripted Dahua and ONVIF answers: the MAC twice for the device at .40, the
    // serial twice for the one at .20.
    EXPECT_TRUE(InLanCache("00:12:34:40:00:07_00:12:34:40:00:07", "127.0.0.40"));
    EXPECT_TRUE(InLanCache("ONV2000000000005_ONV2000000000005", "127.0.0.20"));

    // The stored recorder now has the address it answered from, in its row too, and the host
    // heard of it on the thread that searched.
    const QString db = home.File(QStringLiteral("data/users/admin/devices.db"));
    ASSERT_TRUE(QFile::exists(db));
    // Reads the database file itself, so a move made only in memory would not pass.
    EXPECT_EQ(tavro_test::Sqlite3(db, "SELECT Address, Port FROM Devices WHERE ID=" + std::to_string(recorder)),
              "127.0.0.10|34567");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Must hold before the first element is read. The search was called directly from the
        // test, so an event delivered within it carries this thread's id.
        ASSERT_FALSE(moveThreads.empty());
        EXPECT_EQ(moveThreads[0], std::this_thread::get_id());
    }
    // Known devices are left out unless asked for.
    EXPECT_EQ(Texts(Search(60, 0, false), 0), (std::vector<std::string>{"127.0.0.11", "127.0.0.12", "127.0.0.13",
                                                                        "127.0.0.20", "127.0.0.40", "127.0.0.50"}));
}

TEST_F(LanSearch, StopWaitsForEveryOverlappingSearch) {
    // Scaled by the world: about 0.8 s and 0.4 s; the maker's searches take turns.
    std::atomic<int> ended{0};
    std::atomic<int> started{0};
    // Counts itself as started just before entering the search and as ended once it has returned,
    // so the main thread can tell both without joining.
    auto search = [&](int32_t timeMs) {
        std::vector<LanDeviceInfo> out(30, MakeLanDeviceInfo());
        int32_t count = 30;
        started.fetch_add(1);
        front->SearchDevice(out.data(), &count, true, true, timeMs, 0);
        ended.fetch_add(1);
    };
    std::thread longer(search, 40000);
    // Makes sure the longer search is registered before the shorter one starts, so the two
    // overlap.
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return !front->IsIdle(); }));
    std::thread shorter(search, 20000);
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return started.load() == 2; }));
    // The second thread counts itself before it enters the search, and IsIdle is already false
    // because of the first, so a short pause lets it get inside. At 50 ms neither search is near
    // its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ended.load(), 0);
    EXPECT_EQ(Tavro_Client_UnInit(), 0);
    // The library was stopped here, so the teardown must not stop it a second time.
    initialised = false;
    // Read before the joins, which would wait for both threads themselves and hide a stop that
    // came back too early.
    EXPECT_EQ(ended.load(), 2);
    longer.join();
    shorter.join();
}

namespace {

// A maker's session that records the address change it is asked for and answers a set result.
class AddressChange : public tavro_test::NullSession {
public:
    int32_t answer = DevErr_Success;
    // Holds copies, so the requests can still be compared after the calls have returned.
    std::vector<ModifyIPInfo> asked;
    int32_t ModifyIPWithoutLogin(const ModifyIPInfo *info) override {
        asked.push_back(*info);
        return answer;
    }
};

}  // namespace

TEST_F(LanSearch, AddressChangeWithoutLoginGoesToTheMakersSession) {
    AddressChange session;
    swap.Use(VendorType_Maker, &session);
    ModifyIPInfo info = MakeModifyIPInfo();
    CopyTextField(info.LanDevice.IP, "127.0.0.77");
    CopyTextField(info.UserName, "admin");
    // The session's answer must come back unchanged, whether it is success or an error code such
    // as -11.
    for (int32_t answer : {static_cast<int32_t>(DevErr_Success), -11}) {
        session.answer = answer;
        EXPECT_EQ(front->ModifyIPWithoutLogin(&info), answer);
    }
    ASSERT_EQ(session.asked.size(), 2u);
    // Compared byte for byte, so the session must have been given the whole request as the caller
    // filled it, not only the two fields set here.
    EXPECT_EQ(std::memcmp(&session.asked[0], &info, sizeof info), 0);
    // Without a maker's session nothing is done.
    swap.Use(VendorType_Maker, nullptr);
    EXPECT_EQ(front->ModifyIPWithoutLogin(&info), TAVRO_NOTHING);
    // Still the two requests from the loop: the session taken out of use was not asked again.
    EXPECT_EQ(session.asked.size(), 2u);
}
