// The device session interface: which session serves which vendor type, its creation under the
// life-cycle gate, the stream-callback map, and the fixed answers of the operations a vendor does
// not offer.
#include "device/socket_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/lifecycle.h"
#include "device/dh_connect.h"
#include "device/hk_connect.h"
#include "device/onvif_connect.h"
#include "device/vendor_sessions.h"
#include "device/zarn_connect.h"
#include "support/null_session.h"
#include "support/session_swap.h"

namespace {

// Names the session classes as the tests tell them apart; None stands for no session.
enum class Family { None, Maker, Onvif, Hikvision, Dahua };

// Goes by the dynamic type of the object and not by the number it was requested with, so the
// factory's own mapping is what gets tested. A session of any other class also gives None.
Family FamilyOf(ISocketInterFace *session) {
    if (session == nullptr) return Family::None;
    if (dynamic_cast<CZarnConnect *>(session) != nullptr) return Family::Maker;
    if (dynamic_cast<COnvifConnect *>(session) != nullptr) return Family::Onvif;
    if (dynamic_cast<CHKConnect *>(session) != nullptr) return Family::Hikvision;
    if (dynamic_cast<CDHConnect *>(session) != nullptr) return Family::Dahua;
    return Family::None;
}

// One vendor type for each family. Types 8, 9 and 10 are left out because they share the session
// of type 0.
const int32_t kSessionTypes[] = {0, 1, 2, 3};

void ReleaseAll() {
    // The sessions are shared by the whole process, so releasing them is what keeps stream maps
    // and registered callbacks from leaking into the next test.
    for (int32_t type : kSessionTypes) ReleaseSocketInterFace(0, type);
}

// Every callback a session could be handed; a stub must call none of them.
std::atomic<int> g_callbackCalls{0};

// The running count serves as the return value too, though the tests look only at the counter.
int32_t TAVRO_CALL CountData(int32_t, int32_t, const uint8_t *, int32_t, void *) { return ++g_callbackCalls; }
// A second callback with the same signature but another address, so that a replaced map entry can
// be told from the original. It does not count its calls.
int32_t TAVRO_CALL OtherData(int32_t, int32_t, const uint8_t *, int32_t, void *) { return 0; }
void TAVRO_CALL CountPos(int32_t, int32_t, int32_t, void *) { ++g_callbackCalls; }
void TAVRO_CALL CountTalk(int32_t, const uint8_t *, int32_t, uint8_t, void *) { ++g_callbackCalls; }
void TAVRO_CALL CountMessage(int32_t, int32_t, const uint8_t *, int32_t, void *) { ++g_callbackCalls; }
void TAVRO_CALL CountDisconnect(int32_t, int32_t, void *) { ++g_callbackCalls; }
void TAVRO_CALL CountReconnect(int32_t, int32_t, int32_t, void *) { ++g_callbackCalls; }

// The last report of a record search.
struct SearchReport {
    // Keeps whether entries were passed, not the entries themselves, so nothing here points into
    // the caller's array after the report.
    int calls = 0;
    int32_t deviceId = 0;
    bool withEntries = false;
    int32_t count = 0;
    void *user = nullptr;
};
// Written without a lock, unlike the atomic counter, so it suits a report that arrives on the
// test's own thread before the search returns.
SearchReport g_search;

void TAVRO_CALL RecordSearch(int32_t deviceId, const RecordFileInfo *entries, int32_t count, void *user) {
    // Counts in the shared counter as well, so the stub tests notice a search report without
    // looking at the report itself.
    ++g_callbackCalls;
    ++g_search.calls;
    g_search.deviceId = deviceId;
    g_search.withEntries = entries != nullptr;
    g_search.count = count;
    g_search.user = user;
}

class SocketInterface : public ::testing::Test {
protected:
    // Opens the gate before anything else, since a closed one would make the factory return null
    // for each session that does not exist yet.
    void SetUp() override {
        tavro::Lifecycle::Open();
        g_callbackCalls = 0;
        g_search = SearchReport{};
    }
    void TearDown() override {
        // A test may end, or stop at a failed assertion, with the gate closed. Opening it here
        // keeps that from reaching later tests in the same process.
        tavro::Lifecycle::Open();
        ReleaseAll();
    }
};

// ---- Factory -----------------------------------------------------------------------------------

TEST_F(SocketInterface, EachVendorTypeGetsItsFamilysSession) {
    // Covers the numbers between and beyond the served ones as well as both ends of the range,
    // because a vendor type that is not known must give null and not a default session.
    const struct {
        int32_t vendorType;
        Family family;
    } cases[] = {{0, Family::Maker}, {8, Family::Maker},        {9, Family::Maker},       {10, Family::Maker},
                 {1, Family::Onvif}, {2, Family::Hikvision},    {3, Family::Dahua},       {4, Family::None},
                 {5, Family::None},  {6, Family::None},         {7, Family::None},        {11, Family::None},
                 {-1, Family::None}, {INT32_MAX, Family::None}, {INT32_MIN, Family::None}};
    // Collects the distinct pointers for each family. Types 0, 8, 9 and 10 insert the same pointer
    // four times, which leaves a set of one.
    std::map<Family, std::set<ISocketInterFace *>> seen;
    for (const auto &c : cases) {
        ISocketInterFace *session = GetSocketInterFace(0, c.vendorType);
        EXPECT_EQ(FamilyOf(session), c.family) << c.vendorType;
        if (session != nullptr) seen[c.family].insert(session);
    }
    // One instance per family, four families, four distinct instances.
    ASSERT_EQ(seen.size(), 4u);
    std::set<ISocketInterFace *> all;
    for (const auto &family : seen) {
        EXPECT_EQ(family.second.size(), 1u);
        all.insert(family.second.begin(), family.second.end());
    }
    // The per-family sets alone would not notice two families sharing one object; their union
    // would then have fewer than four members.
    EXPECT_EQ(all.size(), 4u);
    // The unused first argument changes nothing.
    EXPECT_EQ(GetSocketInterFace(12345, 8), GetSocketInterFace(0, 10));
}

// A session's own state tells a fresh instance from an old one (an address may be reused).
bool HasStream(int32_t vendorType, int32_t handle) {
    // Asking for the session creates it if it is missing and the gate is open. After a release
    // this therefore looks at a new session with an empty map and returns false, which is how the
    // tests recognise that the old one is gone.
    DataCallbackEntry entry;
    ISocketInterFace *session = GetSocketInterFace(0, vendorType);
    return session != nullptr && session->GetDataCallBack(handle, &entry) == 0;
}

TEST_F(SocketInterface, ReleaseDeletesOnlyThatFamilysSession) {
    // Marks each of the four sessions with stream handle 7. The mark disappears together with the
    // session that holds it.
    for (int32_t type : kSessionTypes) GetSocketInterFace(0, type)->AddDataCallBack(7, &CountData, nullptr);

    ReleaseSocketInterFace(0, 9);  // any maker type releases the shared maker session
    EXPECT_FALSE(HasStream(0, 7));
    // A release is not final: the next request makes a new session as long as the gate is open.
    EXPECT_NE(GetSocketInterFace(0, 0), nullptr);
    for (int32_t type : {1, 2, 3}) EXPECT_TRUE(HasStream(type, 7)) << type;

    // Types that no family serves must release nothing, so the three remaining marks survive.
    for (int32_t unknown : {4, 5, 6, 7, 11, -1}) ReleaseSocketInterFace(0, unknown);
    for (int32_t type : {1, 2, 3}) EXPECT_TRUE(HasStream(type, 7)) << type;

    // Repeats the check with a family that has a single type, and the sessions on either side of
    // it keep their marks.
    ReleaseSocketInterFace(0, 2);
    EXPECT_FALSE(HasStream(2, 7));
    EXPECT_TRUE(HasStream(1, 7));
    EXPECT_TRUE(HasStream(3, 7));
}

TEST_F(SocketInterface, NothingIsCreatedWhileTheGateIsClosed) {
    // Only the maker's session exists when the gate closes, so the test sees both cases: one
    // session to hand out and three that would have to be made.
    ISocketInterFace *maker = GetSocketInterFace(0, 0);
    ASSERT_NE(maker, nullptr);

    tavro::Lifecycle::Close();
    // An existing session is still handed out; a missing one is not made.
    EXPECT_EQ(GetSocketInterFace(0, 10), maker);
    for (int32_t type : {1, 2, 3}) EXPECT_EQ(GetSocketInterFace(0, type), nullptr) << type;
    // Release still works behind a closed gate, and what it removes stays away until the gate
    // opens, as the null on the next line shows.
    ReleaseSocketInterFace(0, 0);
    EXPECT_EQ(GetSocketInterFace(0, 0), nullptr);

    // The next start of the library opens the gate again.
    tavro::Lifecycle::Open();
    for (int32_t type : kSessionTypes) EXPECT_NE(GetSocketInterFace(0, type), nullptr) << type;
}

// Sixteen threads race for a session that does not exist yet. If the check and the creation were
// not one step, two of them could each make a session and the pointers would differ.
TEST_F(SocketInterface, ConcurrentFirstRequestsShareOneSession) {
    constexpr int kThreads = 16;
    std::atomic<bool> go{false};
    std::vector<ISocketInterFace *> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run; the rest is shared by reference and outlives them until the join.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Each thread writes only its own element and the vector is not resized, so no lock is
            // needed. Types 8 and 10 are different numbers for the same maker session.
            got[i] = GetSocketInterFace(0, i % 2 == 0 ? 8 : 10);
        });
    }
    // The threads spin until this point, so that their first requests fall as close together as
    // possible.
    go = true;
    for (std::thread &t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (ISocketInterFace *session : got) EXPECT_EQ(session, got[0]);
}

// ---- Stream-callback map -----------------------------------------------------------------------

TEST_F(SocketInterface, StreamMapAddsReplacesFindsAndRemoves) {
    ISocketInterFace *session = GetSocketInterFace(0, 0);
    int userA = 0, userB = 0;
    // Differs from the first stored pair in both members, so a lookup that reported success
    // without writing its result would be caught.
    const DataCallbackEntry untouched{&OtherData, &userB};

    EXPECT_EQ(session->AddDataCallBack(5, &CountData, &userA), 0);
    DataCallbackEntry out = untouched;
    ASSERT_EQ(session->GetDataCallBack(5, &out), 0);
    EXPECT_EQ(out.callback, &CountData);
    EXPECT_EQ(out.user, &userA);

    // Vendors reuse handle values after a stop: a second add replaces the pair.
    EXPECT_EQ(session->AddDataCallBack(5, &OtherData, &userB), 0);
    ASSERT_EQ(session->GetDataCallBack(5, &out), 0);
    EXPECT_EQ(out.callback, &OtherData);
    EXPECT_EQ(out.user, &userB);

    // Unknown handles leave the caller's pair as it was.
    for (int32_t unknown : {0, -1, 6, INT32_MAX}) {
        // Refilled on each round, so a write made for one unknown handle cannot hide behind the
        // next.
        out = DataCallbackEntry{&CountData, &userA};
        EXPECT_EQ(session->GetDataCallBack(unknown, &out), -1) << unknown;
        EXPECT_EQ(out.callback, &CountData);
        EXPECT_EQ(out.user, &userA);
    }
    // Handle 5 is in the map at this point, so the refusal is due to the missing output pointer
    // alone.
    EXPECT_EQ(session->GetDataCallBack(5, nullptr), -1);

    // Removing tells a known handle from an unknown one: the first removal of 5 answers 0 and the
    // second -1, just like handle 6, which was never added.
    EXPECT_EQ(session->RemoveDataCallBack(6), -1);
    EXPECT_EQ(session->RemoveDataCallBack(5), 0);
    EXPECT_EQ(session->RemoveDataCallBack(5), -1);
    EXPECT_EQ(session->GetDataCallBack(5, &out), -1);
    // Storing, finding and removing an entry must not call the callback it holds.
    EXPECT_EQ(g_callbackCalls, 0);
}

TEST_F(SocketInterface, EachSessionKeepsItsOwnStreamMap) {
    GetSocketInterFace(0, 0)->AddDataCallBack(3, &CountData, nullptr);
    // The entry was added through type 0 and is found through type 8, since both numbers lead to
    // the same session and so to the same map.
    EXPECT_TRUE(HasStream(8, 3));
    for (int32_t type : {1, 2, 3}) EXPECT_FALSE(HasStream(type, 3)) << type;
}

TEST_F(SocketInterface, StreamMapServesManyThreadsAtOnce) {
    ISocketInterFace *session = GetSocketInterFace(0, 3);
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    // The threads only count what went wrong, and the one expectation runs after the join.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Gives each thread its own range with no handle in common: thread 0 uses 1 to
                // 2000 and thread 7 uses 14001 to 16000. Threads thus compete for the map but
                // never for an entry, and any mismatch is an error of the map itself.
                const int32_t handle = t * kRounds + i + 1;
                // Encodes the handle in the user pointer, so a lookup that returned another
                // thread's entry would not match. The pointer is only compared, never followed.
                void *user = reinterpret_cast<void *>(static_cast<intptr_t>(handle));
                session->AddDataCallBack(handle, &CountData, user);
                DataCallbackEntry out;
                if (session->GetDataCallBack(handle, &out) != 0 || out.user != user) ++mismatches;
                // Removes about as often as it adds, so lookups in one thread run while others
                // both insert into and erase from the map.
                if (i % 2 == 0 && session->RemoveDataCallBack(handle) != 0) ++mismatches;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
    // Odd rounds stayed, even rounds were removed.
    DataCallbackEntry out;
    // The handle is one more than the round, so parity flips: handle 2 of thread 0 comes from
    // round 1 and stayed, handle 1 comes from round 0 and was removed.
    EXPECT_EQ(session->GetDataCallBack(2, &out), 0);
    EXPECT_EQ(session->GetDataCallBack(1, &out), -1);
}

// ---- Fixed answers of the operations a vendor does not offer -----------------------------------

TEST(SessionHandles, OnlyValuesAboveZeroAreHandles) {
    // The values are 64 bits wide like the answers in the stub tables, so one check fits every
    // operation whatever its own return type. Zero is listed because some stubs answer it where a
    // handle would be returned.
    const struct {
        int64_t value;
        bool valid;
    } cases[] = {{TAVRO_NOT_SUPPORTED, false},
                 {-1, false},
                 {0, false},
                 {INT32_MIN, false},
                 {1, true},
                 {4711, true},
                 {INT32_MAX, true}};
    for (const auto &c : cases) EXPECT_EQ(IsValidHandle(c.value), c.valid) << c.value;
}

// Every argument a stub could be handed, filled with a pattern that a write would break.
struct Probe {
    // Holds plain data only: it is filled with memset and compared with memcmp, which a member
    // with a constructor or with memory of its own would not survive.
    DeviceInfo device;
    DeviceInfo live;
    LocalRecordInfo file;
    // Two entries, matching the capacity of 2 passed to the search operations.
    LanDeviceInfo devices[2];
    // Part of the probe because a search that is not offered must leave even the count alone. A
    // stub that set it to zero would fail the comparison.
    int32_t count;
    ModifyIPInfo modify;
    uint8_t buffer[64];
    int32_t bytesReturned;
    char name[kDownloadNameSize];
    PtzParams ptz;
    RecordSearchCond cond;
};

// Uses a nonzero pattern so that a stub clearing its output is noticed too; with a zeroed probe
// such a write would change nothing.
Probe MakeProbe() {
    Probe probe;
    std::memset(&probe, 0x5A, sizeof probe);
    return probe;
}

using SlotCall = std::function<int64_t(ISocketInterFace &, Probe &)>;

// Each operation called with every pointer aimed at the probe and every callback counting.
const std::map<std::string, SlotCall> &Slots() {
    // Built on first use and then shared. The common 64-bit result lets handles, error codes and
    // booleans sit in one table, with false becoming 0. The keys are the names that the answer
    // tables use, so renaming one here means renaming it there.
    static const std::map<std::string, SlotCall> slots = {
        {"ConnectDeviceByCloudID",
         [](ISocketInterFace &s, Probe &p) { return s.ConnectDeviceByCloudID(p.device, &p.live); }},
        {"ConnectDevice", [](ISocketInterFace &s, Probe &p) { return s.ConnectDevice(p.device, &p.live); }},
        {"DisconnectDevice", [](ISocketInterFace &s, Probe &) { return s.DisconnectDevice(1); }},
        {"ConnectChanel",
         [](ISocketInterFace &s, Probe &p) { return s.ConnectChanel(1, 0, StreamType_Main, 0, &CountData, &p); }},
        {"DisconnectChanel", [](ISocketInterFace &s, Probe &) { return s.DisconnectChanel(1, 1, 0); }},
        {"ReservedA", [](ISocketInterFace &s, Probe &) { return s.ReservedA(1, 2, 3, 4, 5, 6, 7, 8, 9); }},
        {"GetDevConfig",
         [](ISocketInterFace &s, Probe &p) {
             // The size passed is that of the whole buffer, so a write anywhere within what the
             // stub was allowed to touch still falls inside the compared probe.
             return s.GetDevConfig(1, 1, 0, -1, p.buffer, sizeof p.buffer, &p.bytesReturned, false);
         }},
        {"GetDevConfigRaw",
         [](ISocketInterFace &s, Probe &p) {
             // The same operation with its last argument turned on. It has a slot of its own
             // because an implementation may branch on that flag.
             return s.GetDevConfig(1, 1, 0, -1, p.buffer, sizeof p.buffer, &p.bytesReturned, true);
         }},
        {"SetDevConfig",
         [](ISocketInterFace &s, Probe &p) { return s.SetDevConfig(1, 1, 0, -1, p.buffer, sizeof p.buffer, false); }},
        {"ReservedB", [](ISocketInterFace &s, Probe &) { return s.ReservedB(1, 2, 3, 4, 5, 6, 7); }},
        {"MakeKeyFrame", [](ISocketInterFace &s, Probe &) { return s.MakeKeyFrame(1, 0, StreamType_Main); }},
        {"PTZControl",
         [](ISocketInterFace &s, Probe &p) {
             // Passes both the PTZ parameters and the raw buffer, so a write through either
             // pointer shows in the probe.
             return s.PTZControl(1, PtzCommand_Up, 0, &p.ptz, p.buffer, sizeof p.buffer, 0);
         }},
        {"StartTalk", [](ISocketInterFace &s, Probe &p) { return s.StartTalk(1, p.buffer, &CountTalk, &p); }},
        {"StopTalk", [](ISocketInterFace &s, Probe &) { return s.StopTalk(1, 0); }},
        {"SendTalkData", [](ISocketInterFace &s, Probe &p) { return s.SendTalkData(1, p.buffer, sizeof p.buffer); }},
        {"SearchRecordFile",
         [](ISocketInterFace &s, Probe &p) { return s.SearchRecordFile(p.cond, &RecordSearch, &p); }},
        {"PlaybackByRecordFile",
         [](ISocketInterFace &s, Probe &p) {
             // Hands over a position and a data callback at once; both raise the same counter, so
             // a call to either is noticed.
             return s.PlaybackByRecordFile(1, 0, &p.file, &CountPos, &CountData, &p, 0);
         }},
        {"DownLoadByTime",
         [](ISocketInterFace &s, Probe &p) {
             // The output name buffer is the probe's, with its true size, so a stub that cleared
             // or filled the name would be seen.
             return s.DownLoadByTime(1, 0, 100, 200, p.name, sizeof p.name, "/tmp", &CountPos, 0, &p);
         }},
        {"DownLoadByRecordFile",
         [](ISocketInterFace &s, Probe &p) { return s.DownLoadByRecordFile(1, 0, &p.file, "/tmp/f", &CountPos, &p); }},
        {"PlaybackByTime",
         [](ISocketInterFace &s, Probe &p) { return s.PlaybackByTime(1, 0, 100, 200, &CountPos, &CountData, &p, 0); }},
        {"PausePlayback", [](ISocketInterFace &s, Probe &) { return s.PausePlayback(1, 0, 0, 1); }},
        {"StopPlayback", [](ISocketInterFace &s, Probe &) { return s.StopPlayback(1, 0, 0); }},
        {"StopDownLoad", [](ISocketInterFace &s, Probe &) { return s.StopDownLoad(1, 0, 0); }},
        {"SeekPlayback", [](ISocketInterFace &s, Probe &) { return s.SeekPlayback(1, 50, 0, 0, 0); }},
        {"FastPlayback", [](ISocketInterFace &s, Probe &) { return s.FastPlayback(1, 0, 1); }},
        {"SlowPlayback", [](ISocketInterFace &s, Probe &) { return s.SlowPlayback(1, 0, 1); }},
        {"SearchDevice", [](ISocketInterFace &s, Probe &p) { return s.SearchDevice(p.devices, 2, &p.count, 10); }},
        {"SearchDeviceByCallback",
         [](ISocketInterFace &s, Probe &p) { return s.SearchDeviceByCallback(p.devices, 2, &p.count, 10, 1); }},
        {"SyncDeviceTime", [](ISocketInterFace &s, Probe &) { return s.SyncDeviceTime(1); }},
        {"ModifyIPWithoutLogin", [](ISocketInterFace &s, Probe &p) { return s.ModifyIPWithoutLogin(&p.modify); }},
        {"EnableAlarmChan", [](ISocketInterFace &s, Probe &) { return s.EnableAlarmChan(1, true); }},
        {"QueryDeviceLog",
         [](ISocketInterFace &s, Probe &p) { return s.QueryDeviceLog(1, p.buffer, p.name, sizeof p.name, 0); }},
        {"RebootDevice", [](ISocketInterFace &s, Probe &) { return s.RebootDevice(1); }},
        {"ClearDevLog", [](ISocketInterFace &s, Probe &) { return s.ClearDevLog(1); }},
        {"RegisterMessage",
         [](ISocketInterFace &s, Probe &p) {
             // Callbacks of different signatures travel through one common pointer type, and the
             // kind beside it tells the session which signature is meant. The two have to agree.
             return s.RegisterCallback(SessionCallback_Message, AsSessionCallback(&CountMessage), &p);
         }},
        {"RegisterDisconnect",
         [](ISocketInterFace &s, Probe &p) {
             // The probe is passed as the user value, so a session that wrote through it would
             // also be noticed.
             return s.RegisterCallback(SessionCallback_Disconnect, AsSessionCallback(&CountDisconnect), &p);
         }},
        {"RegisterUnknown",
         [](ISocketInterFace &s, Probe &p) { return s.RegisterCallback(7, AsSessionCallback(&CountDisconnect), &p); }},
    };
    return slots;
}

// Operations whose answer would be a handle when it succeeded.
const std::set<std::string> kHandleSlots = {"ConnectDeviceByCloudID", "StartTalk",
                                            "PlaybackByRecordFile",   "DownLoadByTime",
                                            "DownLoadByRecordFile",   "PlaybackByTime"};

// One row pairs a vendor type with an operation it answers without doing anything. The slot must
// be a key of Slots(), and false is stored as 0. Operations without a row for a vendor are not
// tried by the table test, so a stub that becomes a real implementation has to lose its row.
struct StubCell {
    int32_t vendorType;
    const char *slot;
    int64_t answer;
};

// Every stub of the four vendor families with its fixed answer.
const StubCell kStubCells[] = {
    // The maker's session serves every operation but the two reserved slots.
    {0, "ReservedA", 0},
    {0, "ReservedB", false},
    // ONVIF (its record search also reports through the callback, tested on its own below).
    {1, "ConnectDeviceByCloudID", 0},
    {1, "ReservedA", 0},
    {1, "GetDevConfig", -25},
    {1, "GetDevConfigRaw", -25},
    {1, "SetDevConfig", -25},
    {1, "ReservedB", false},
    {1, "StartTalk", -25},
    {1, "StopTalk", false},
    {1, "SendTalkData", -25},
    {1, "PlaybackByRecordFile", -25},
    {1, "DownLoadByTime", -1},
    {1, "DownLoadByRecordFile", -25},
    {1, "PlaybackByTime", -25},
    {1, "PausePlayback", false},
    {1, "StopPlayback", false},
    {1, "StopDownLoad", false},
    {1, "SeekPlayback", false},
    {1, "FastPlayback", false},
    {1, "SlowPlayback", false},
    {1, "SearchDeviceByCallback", false},
    {1, "ModifyIPWithoutLogin", 0},
    {1, "QueryDeviceLog", -25},
    // Hikvision.
    {2, "ConnectDeviceByCloudID", 0},
    {2, "ReservedA", 0},
    {2, "GetDevConfig", -25},
    {2, "GetDevConfigRaw", -25},
    {2, "SetDevConfig", -25},
    {2, "ReservedB", false},
    {2, "PTZControl", false},
    {2, "StartTalk", -25},
    {2, "StopTalk", false},
    {2, "SendTalkData", -25},
    {2, "SearchRecordFile", -25},
    {2, "PlaybackByRecordFile", -25},
    {2, "DownLoadByTime", -1},
    {2, "DownLoadByRecordFile", -25},
    {2, "PlaybackByTime", -25},
    {2, "PausePlayback", false},
    {2, "StopPlayback", false},
    {2, "StopDownLoad", false},
    {2, "SeekPlayback", false},
    {2, "FastPlayback", false},
    {2, "SlowPlayback", false},
    {2, "SearchDevice", false},
    {2, "SearchDeviceByCallback", false},
    {2, "SyncDeviceTime", false},
    {2, "ModifyIPWithoutLogin", -25},
    {2, "EnableAlarmChan", false},
    {2, "QueryDeviceLog", -25},
    {2, "ClearDevLog", false},
    // Dahua.
    {3, "ConnectDeviceByCloudID", 0},
    {3, "ReservedA", 0},
    {3, "GetDevConfig", -25},
    {3, "GetDevConfigRaw", -25},
    {3, "SetDevConfig", -25},
    {3, "ReservedB", false},
    {3, "StartTalk", -25},
    {3, "StopTalk", false},
    {3, "SendTalkData", -25},
    {3, "DownLoadByTime", -1},
    {3, "PlaybackByTime", -25},
    {3, "FastPlayback", false},
    {3, "SlowPlayback", false},
    {3, "SearchDeviceByCallback", false},
    {3, "ModifyIPWithoutLogin", -25},
    {3, "QueryDeviceLog", -25},
    {3, "ClearDevLog", false},
};

TEST_F(SocketInterface, StubsAnswerTheirFixedValueAndTouchNothing) {
    for (const StubCell &cell : kStubCells) {
        SCOPED_TRACE(std::string(cell.slot) + " of vendor type " + std::to_string(cell.vendorType));
        // The real session of the family is used here, so the answer may come from its own
        // override or from the interface's default; the table does not distinguish the two.
        ISocketInterFace *session = GetSocketInterFace(0, cell.vendorType);
        ASSERT_NE(session, nullptr);
        auto slot = Slots().find(cell.slot);
        // A misspelt slot name ends the test here, before the end iterator would be followed.
        ASSERT_NE(slot, Slots().end());

        Probe probe = MakeProbe();
        const Probe before = probe;
        // Reset for every row, so a call made by one stub is reported under that stub's trace and
        // not under all the later ones.
        g_callbackCalls = 0;
        EXPECT_EQ(slot->second(*session, probe), cell.answer);
        // Compares all bytes of the probe, which covers every output argument in one step without
        // knowing which of them the slot uses.
        EXPECT_EQ(std::memcmp(&probe, &before, sizeof probe), 0) << "an argument was written";
        EXPECT_EQ(g_callbackCalls, 0) << "a callback was called";
        // Callers tell success from failure by IsValidHandle, so a stub's answer must not pass for
        // a handle. The values used for these slots are 0, -1 and -25, and all of them fail that
        // test.
        if (kHandleSlots.count(cell.slot) != 0) {
            EXPECT_FALSE(IsValidHandle(cell.answer));
        }
    }
}

// The interface's own answer of every operation, which a session that does not override it gives.
const std::map<std::string, int64_t> kInterfaceStubs = {
    {"ConnectDeviceByCloudID", 0},
    {"ConnectDevice", 0},
    {"DisconnectDevice", false},
    {"ConnectChanel", 0},
    {"DisconnectChanel", false},
    {"ReservedA", 0},
    {"GetDevConfig", TAVRO_NOT_SUPPORTED},
    {"GetDevConfigRaw", TAVRO_NOT_SUPPORTED},
    {"SetDevConfig", TAVRO_NOT_SUPPORTED},
    {"ReservedB", false},
    {"MakeKeyFrame", false},
    {"PTZControl", false},
    {"StartTalk", TAVRO_NOT_SUPPORTED},
    {"StopTalk", false},
    {"SendTalkData", TAVRO_NOT_SUPPORTED},
    {"SearchRecordFile", TAVRO_NOT_SUPPORTED},
    {"PlaybackByRecordFile", TAVRO_NOT_SUPPORTED},
    {"DownLoadByTime", TAVRO_FAILED},
    {"DownLoadByRecordFile", TAVRO_NOT_SUPPORTED},
    {"PlaybackByTime", TAVRO_NOT_SUPPORTED},
    {"PausePlayback", false},
    {"StopPlayback", false},
    {"StopDownLoad", false},
    {"SeekPlayback", false},
    {"FastPlayback", false},
    {"SlowPlayback", false},
    {"SearchDevice", false},
    {"SearchDeviceByCallback", false},
    {"SyncDeviceTime", false},
    {"ModifyIPWithoutLogin", TAVRO_NOT_SUPPORTED},
    {"EnableAlarmChan", false},
    {"QueryDeviceLog", TAVRO_NOT_SUPPORTED},
    {"RebootDevice", false},
    {"ClearDevLog", false},
    {"RegisterMessage", TAVRO_NOT_SUPPORTED},
    {"RegisterDisconnect", TAVRO_NOT_SUPPORTED},
    {"RegisterUnknown", TAVRO_NOT_SUPPORTED},
};

TEST_F(SocketInterface, ASessionThatOverridesNothingAnswersEveryStubAndTouchesNothing) {
    // Every operation of the table is covered.
    ASSERT_EQ(kInterfaceStubs.size(), Slots().size());
    // Created directly and not through the factory, so the answers are those of the interface and
    // no vendor code takes part.
    tavro_test::NullSession session;
    for (const auto &slot : Slots()) {
        SCOPED_TRACE(slot.first);
        auto expected = kInterfaceStubs.find(slot.first);
        ASSERT_NE(expected, kInterfaceStubs.end());
        Probe probe = MakeProbe();
        const Probe before = probe;
        g_callbackCalls = 0;
        EXPECT_EQ(slot.second(session, probe), expected->second);
        EXPECT_EQ(std::memcmp(&probe, &before, sizeof probe), 0) << "an argument was written";
        EXPECT_EQ(g_callbackCalls, 0) << "a callback was called";
    }
    // The interface's own record search stays silent, unlike the ONVIF session, which reports its
    // refusal through the callback.
    EXPECT_EQ(g_search.calls, 0);
}

// ---- Sessions swapped in by tests ----------------------------------------------------------------

TEST_F(SocketInterface, ASwapServesTheWholeFamilyAndRestoresWhatWasThere) {
    // Both real sessions are fetched before the swap. The Dahua pointer is compared later to show
    // that a family left out of the swap is not recreated either.
    ISocketInterFace *maker = GetSocketInterFace(0, VendorType_Maker);
    ISocketInterFace *dahua = GetSocketInterFace(0, VendorType_Dahua);
    ASSERT_NE(maker, nullptr);
    // Declared outside the block so that they outlive the swaps that hand out their addresses.
    tavro_test::NullSession first, second;
    {
        tavro_test::SessionSwap swap;
        // Any type of a family stands for all of it, so naming Maker9 also swaps types 0, 8 and
        // 10. A null session is a valid choice and makes the factory answer null for Hikvision
        // even though the gate is open.
        swap.Use(VendorType_Maker9, &first).Use(VendorType_Hikvision, nullptr);
        for (int32_t type : {0, 8, 9, 10}) EXPECT_EQ(GetSocketInterFace(0, type), &first) << type;
        EXPECT_EQ(GetSocketInterFace(0, VendorType_Hikvision), nullptr);
        EXPECT_EQ(GetSocketInterFace(0, VendorType_Dahua), dahua) << "families not named keep their session";
        for (int32_t type : {4, 5, 6, 7, 11}) EXPECT_EQ(GetSocketInterFace(0, type), nullptr) << type;
        {
            // A swap inside a swap gives the family back to the outer one when it ends.
            tavro_test::SessionSwap inner;
            // Covers the families that the outer swap set, including the one set to null, as well
            // as those it left alone.
            inner.UseForAll(&second);
            for (int32_t type : kSessionTypes) EXPECT_EQ(GetSocketInterFace(0, type), &second) << type;
        }
        EXPECT_EQ(GetSocketInterFace(0, VendorType_Maker), &first);
        // The null has to come back as well: restoring must tell a family swapped to null from one
        // that was never swapped.
        EXPECT_EQ(GetSocketInterFace(0, VendorType_Hikvision), nullptr);

        // Releasing a family's session leaves the swapped one in place.
        ReleaseSocketInterFace(0, VendorType_Maker);
        EXPECT_EQ(GetSocketInterFace(0, VendorType_Maker), &first);
    }
    // Only the class is checked, not the earlier pointer, because the maker's session was released
    // while the swap was in place. Dahua was never released, so its old pointer must still be the
    // current one.
    ISocketInterFace *back = GetSocketInterFace(0, VendorType_Maker8);
    EXPECT_NE(back, &first);
    EXPECT_NE(dynamic_cast<CZarnConnect *>(back), nullptr);
    EXPECT_NE(dynamic_cast<CHKConnect *>(GetSocketInterFace(0, VendorType_Hikvision)), nullptr);
    EXPECT_EQ(GetSocketInterFace(0, VendorType_Dahua), dahua);
}

TEST_F(SocketInterface, OnvifRecordSearchReportsNotSupportedThroughTheCallback) {
    ISocketInterFace *onvif = GetSocketInterFace(0, 1);
    RecordSearchCond cond{};
    // Device and user value are distinctive so that the report can be traced to this request; the
    // rest of the condition is zero.
    cond.DeviceID = 42;
    cond.Channel = 3;
    int user = 0;
    // The refusal goes two ways: as the return value and, before the call returns, as a report
    // whose count field carries the same -25. A receiver must therefore check the count for a
    // negative value before it reads entries, even when the entry pointer is set.
    EXPECT_EQ(onvif->SearchRecordFile(cond, &RecordSearch, &user), -25);
    EXPECT_EQ(g_search.calls, 1);
    EXPECT_EQ(g_search.deviceId, 42);
    EXPECT_TRUE(g_search.withEntries) << "one zeroed entry carrying the channel";
    EXPECT_EQ(g_search.count, -25);
    EXPECT_EQ(g_search.user, &user);
    // Without a callback there is no one to tell.
    EXPECT_EQ(onvif->SearchRecordFile(cond, nullptr, &user), -25);
    // The report is not cleared between the two searches, so a count still at 1 means that the
    // second one made no call.
    EXPECT_EQ(g_search.calls, 1);
}

// ---- Callback registration ---------------------------------------------------------------------

struct Registered {
    // Null means that nothing is held for the kind, so a default object describes a session with
    // no registrations.
    void *message = nullptr;
    void *disconnect = nullptr;
    void *reconnect = nullptr;
};

// The user values each family holds for its registered kinds (null where it keeps none).
Registered RegisteredUsers(ISocketInterFace *session) {
    // Reads through the accessors of each concrete class. Kinds that a family does not keep stay
    // null: ONVIF has only the disconnect callback here, and only the maker's session has a
    // reconnect callback. A null session or one of another class gives all nulls.
    Registered r;
    if (auto *z = dynamic_cast<CZarnConnect *>(session)) {
        r = {z->MessageCallback().user, z->DisconnectCallback().user, z->ReconnectCallback().user};
    } else if (auto *o = dynamic_cast<COnvifConnect *>(session)) {
        r.disconnect = o->DisconnectCallback().user;
    } else if (auto *h = dynamic_cast<CHKConnect *>(session)) {
        r = {h->MessageCallback().user, h->DisconnectCallback().user, nullptr};
    } else if (auto *d = dynamic_cast<CDHConnect *>(session)) {
        r = {d->MessageCallback().user, d->DisconnectCallback().user, nullptr};
    }
    return r;
}

// Gives each kind a callback of its own signature. Unknown kinds still get a real one, so that
// their refusal depends on the kind and not on a null pointer.
SessionAnyCallback CallbackFor(int32_t kind) {
    switch (kind) {
        case SessionCallback_Message: return AsSessionCallback(&CountMessage);
        case SessionCallback_Disconnect: return AsSessionCallback(&CountDisconnect);
        case SessionCallback_Reconnect: return AsSessionCallback(&CountReconnect);
        default: return AsSessionCallback(&CountDisconnect);
    }
}

TEST_F(SocketInterface, RegisterCallbackTakesTheKindsEachFamilyOffers) {
    // An answer of 1 means the callback was taken. A kind the session does not know is returned
    // unchanged, so 7 gives 7 and -1 gives -1, while ONVIF answers -25 for kind 0. Kind 1 would be
    // ambiguous under this scheme, but each of the four families takes it.
    const struct {
        int32_t vendorType;
        int32_t kind;
        int32_t answer;
    } cases[] = {
        {0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 3}, {0, 7, 7}, {0, -1, -1}, {1, 0, -25}, {1, 1, 1}, {1, 2, 2},
        {1, 7, 7}, {2, 0, 1}, {2, 1, 1}, {2, 2, 2}, {2, 7, 7}, {3, 0, 1},   {3, 1, 1},   {3, 2, 2}, {3, 7, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("vendor type " + std::to_string(c.vendorType) + " kind " + std::to_string(c.kind));
        // Each row starts with a new session. Otherwise a user value registered by an earlier row
        // would still be held and make a refused kind look as if it had been stored.
        ReleaseAll();
        ISocketInterFace *session = GetSocketInterFace(0, c.vendorType);
        int user = 0;
        EXPECT_EQ(session->RegisterCallback(c.kind, CallbackFor(c.kind), &user), c.answer);

        // A taken kind holds the user value; a refused or unknown kind stores nothing at all.
        Registered expected;
        // Exactly one member is set for a taken kind, so the comparisons below also catch a
        // session that stores the value under the wrong kind.
        if (c.answer == 1) {
            if (c.kind == SessionCallback_Message) expected.message = &user;
            if (c.kind == SessionCallback_Disconnect) expected.disconnect = &user;
            if (c.kind == SessionCallback_Reconnect) expected.reconnect = &user;
        }
        Registered held = RegisteredUsers(session);
        EXPECT_EQ(held.message, expected.message);
        EXPECT_EQ(held.disconnect, expected.disconnect);
        EXPECT_EQ(held.reconnect, expected.reconnect);
    }
    // Registering only stores a callback; none may be called on the spot.
    EXPECT_EQ(g_callbackCalls, 0);
}

TEST_F(SocketInterface, RegisteringANullCallbackClearsTheKind) {
    // The cast is needed because the stored pair is reached through an accessor of the maker's
    // class.
    auto *maker = dynamic_cast<CZarnConnect *>(GetSocketInterFace(0, 0));
    ASSERT_NE(maker, nullptr);
    int user = 0;
    // A callback has to be in place first, or the null found at the end would prove nothing.
    ASSERT_EQ(maker->RegisterCallback(SessionCallback_Reconnect, AsSessionCallback(&CountReconnect), &user), 1);
    EXPECT_EQ(maker->ReconnectCallback().callback, &CountReconnect);
    // Null is accepted like any other callback and answers 1. It clears the user value along with
    // the function, so no pointer to a caller's object is left behind.
    EXPECT_EQ(maker->RegisterCallback(SessionCallback_Reconnect, nullptr, nullptr), 1);
    EXPECT_EQ(maker->ReconnectCallback().callback, nullptr);
    EXPECT_EQ(maker->ReconnectCallback().user, nullptr);
}

}  // namespace
