// The configuration module on a real bus, reading and writing the configuration of a simulated
// maker's device logged in through the maker's session: every configuration type with the
// library call it makes, the bytes that reach the host's buffer, its single reply and its
// notifications; writes read back; the network write's pause; channel names, decoder and OEM
// status, the by-function requests and the lifetime of a device's configuration session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/configure_mdl.h"
#include "device/configure_settle.h"
#include "device/device_config_session.h"
#include "device/sdk_error.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "sim/world.h"
#include "support/module_bus_setup.h"
#include "support/sim_calls.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "tessel/tessel.h"
#include "tessel/tessel_control.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;
using tavro_tessel::TesselCall;

constexpr const char *kRecorder = "recorder";  // the default world's 4-channel recorder
constexpr uint8_t kMark = 0xEE;                // host bytes the module must not touch

// Every message the bus hands to the host side, in arrival order.
class OrderedSink {
public:
    // The message is copied while the lock is held, so the sink never keeps the bus's pointer
    // beyond the call. Pointers stored in the parameters are copied as plain numbers, so the
    // buffers they name must still be kept alive by the test that posted the request.
    static int32_t Callback(ModuleMsg *msg, void *user) {
        auto *self = static_cast<OrderedSink *>(user);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_msgs.push_back(*msg);
        }
        // Waking the waiter after the lock is released lets it take the mutex at once. A wake for
        // a message other than the awaited reply does no harm, because the predicate scans again
        // and goes back to waiting.
        self->m_cv.notify_all();
        return 0;
    }
    // Waits for the reply with that sequence number; everything that arrived before it, and it.
    bool WaitReply(int32_t seq, std::vector<ModuleMsg> *upTo) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // This predicate changes state, but only when it succeeds: a scan that finds nothing
        // leaves both the list and upTo as they were, so it can run after each wake and once more
        // at the timeout.
        auto found = [&] {
            for (size_t i = 0; i < m_msgs.size(); ++i) {
                if (m_msgs[i].msg.kind == LOT_Kind_Reply && m_msgs[i].msg.seq == seq) {
                    // The matching reply is removed but not handed out. With the match at index 2,
                    // upTo receives messages 0 and 1 and three messages are erased; whatever
                    // arrived later stays for the next wait.
                    upTo->assign(m_msgs.begin(), m_msgs.begin() + static_cast<std::ptrdiff_t>(i));
                    m_msgs.erase(m_msgs.begin(), m_msgs.begin() + static_cast<std::ptrdiff_t>(i + 1));
                    return true;
                }
            }
            return false;
        };
        // The 20 seconds are real time, not the scaled test clock, and bound a hang. On a timeout
        // the result is false and upTo is not written.
        return m_cv.wait_for(lock, std::chrono::seconds(20), found);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ModuleMsg> m_msgs;
};

// What one request produced: its replies and the notifications sent while it ran.
struct Outcome {
    // A vector and not a single message, so that a missing reply and a second reply to the same
    // request both show up as a wrong size.
    std::vector<ModuleMsg> replies;
    std::vector<ModuleMsg> notices;
    // The codes keep their arrival order, so comparing the vector checks the number, the kind and
    // the sequence of the notifications in one step.
    std::vector<int32_t> NoticeCodes() const {
        std::vector<int32_t> codes;
        for (const ModuleMsg &m : notices) codes.push_back(m.msg.code);
        return codes;
    }
};

// Copying the bytes avoids a misaligned read, since the offset is counted in bytes from any kind
// of block. There is no bounds check: the caller must know that offset + 4 still lies inside the
// block.
int32_t WordAt(const void *block, size_t offset) {
    int32_t v = 0;
    std::memcpy(&v, static_cast<const uint8_t *>(block) + offset, sizeof v);
    return v;
}

// Stepping by 31 modulo the prime 251 runs through 251 different values before it repeats, so data
// copied from a wrong offset nearly always shows. The seed moves the start: with seed 9 the first
// bytes are 64, 95 and 126, and byte 7 wraps to 30.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed * 7 + 1) % 251);  // never 0xEE
    return b;
}

std::vector<std::string> Functions(const std::vector<TesselCall> &calls) {
    std::vector<std::string> names;
    for (const TesselCall &c : calls) names.push_back(c.function);
    return names;
}

// Every test gets its own home directory, store, module and bus. A request takes the host's route:
// it is posted on the bus, the module carries it out through the library or the maker's session
// against the simulated device, and replies and notifications come back through the sink. Tests
// then compare three sides: the messages, the host's buffer, and the calls or bytes recorded
// behind the module.
class ConfigureMdlConfig : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        World::Instance().Reset();
        World::Instance().SetWaitScale(50);
        tavro::Clock::SetScaleForTests(1000000);  // the network write's pause takes no time
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        // A failed assertion here ends SetUp and skips the test body, but TearDown still runs, so
        // TearDown has to cope with a fixture that is only partly built.
        ASSERT_TRUE(tavro_test::BindTestUserStore(home.File(QStringLiteral("data/users/tester")), &store));
        cfg = new CConfigureMdl(nullptr);
        CLogicMdl::Probes probes;
        probes.cfg = cfg;
        bus = new CLogicMdl(probes);
        // The sink is connected before the bus is installed and before any request is posted, so
        // no message can be missed. The bus keeps a raw pointer to it; as a fixture member the
        // sink outlives the bus, which is taken down in TearDown.
        bus->SetAppCallback(&OrderedSink::Callback, &sink);
        // From here on the fixture has no delete of its own for the bus or the module; they are
        // taken down through CAppCenter::UnInstance.
        ASSERT_TRUE(CAppCenter::Instance()->InstallLogicMdlForTests(bus));
        deviceId = AddLoggedInRecorder();
        // Taking the calls also empties the library's log. Calls left over from the setup would
        // otherwise appear in the first test's exact comparison.
        tavro_tessel::TakeCalls();
    }
    void TearDown() override {
        // The observer goes first because a test may have installed a lambda that refers to its
        // own local variables, and those are already gone when TearDown runs.
        tavro_configure::SetSettleObserverForTests({});
        CAppCenter::UnInstance();
        CDataCenter::UnInstance();
        for (int32_t family : {VendorType_Maker, VendorType_Onvif, VendorType_Hikvision, VendorType_Dahua})
            ReleaseSocketInterFace(0, family);
        // The clock scale is process-wide, so it is put back to 1; otherwise the next fixture in
        // the same binary would inherit the speed-up by 1000000.
        tavro::Clock::SetScaleForTests(1);
        tavro::Lifecycle::Close();
    }

    // The default world's recorder in the store, logged in through the maker's session and online.
    int32_t AddLoggedInRecorder() { return AddLoggedIn("Lobby Recorder", "127.0.0.10", 4); }
    // A stored device of the default world with `analog` channels, logged in and online.
    int32_t AddLoggedIn(const char *name, const char *address, int32_t analog) {
        const int32_t id = tavro_test::AddStoredDevice(name, address, "admin123");
        EXPECT_GT(id, 0);
        {
            // The store's records are changed only in two short locked sections. The login between
            // them works on a copy and runs without this lock, so a slow connection does not hold
            // up other users of the store.
            CDeviceInfoManager::DeviceLock lock(store);
            dc->GetDeviceInfo(id)->AnalogChan = analog;
            dc->GetDeviceInfo(id)->DigitalChan = 0;
        }
        DeviceInfo copy{};
        EXPECT_TRUE(dc->CopyDevice(id, &copy));
        ISocketInterFace *maker = GetSocketInterFace(0, VendorType_Maker);
        EXPECT_NE(maker, nullptr);
        DeviceInfo live{};
        // Without an interface the login counts as 0, so the check below reports the failure
        // instead of the helper dereferencing null.
        const int32_t login = maker != nullptr ? maker->ConnectDevice(copy, &live) : 0;
        EXPECT_GT(login, 0);
        {
            CDeviceInfoManager::DeviceLock lock(store);
            // The handle is written before the device is marked online, so that nobody who sees
            // the online state finds a record without its login.
            dc->GetDeviceInfo(id)->LoginHandle = login;
        }
        dc->SetDeviceState(id, DeviceState_Online);
        return id;
    }

    // Parameter 6 carries the device id in requests and in the device's notifications alike, which
    // is why the tests compare the same slot on the way back.
    LogicMessage Request(int32_t code, int32_t device) {
        LogicMessage m = MakeLogicMessage(code, LOT_Kind_Request);
        m.param[6] = device;
        return m;
    }
    // The slots of a read are: 0 channel, 1 type, 2 length, 4 the host's buffer and 5 an optional
    // second block. Slot 3 is left alone, and tests of types 50 and 65 fill it themselves. For
    // types 52 and 53 slot 2 carries the stream number instead of a length. The buffers travel as
    // addresses, so they must live until Run returns.
    LogicMessage Get(int32_t type, int32_t channel, int32_t length, void *host, const void *param5 = nullptr) {
        LogicMessage m = Request(LOT_Request_GetDeviceConfig, deviceId);
        m.param[0] = channel;
        m.param[1] = type;
        m.param[2] = length;
        m.param[4] = reinterpret_cast<intptr_t>(host);
        m.param[5] = reinterpret_cast<intptr_t>(param5);
        return m;
    }
    // A write uses the same slots as a read, but its notification differs: the result comes back
    // in parameter 2, whereas a read reports its length in 2 and its result in 3.
    LogicMessage Set(int32_t type, int32_t channel, int32_t length, const void *host) {
        LogicMessage m = Request(LOT_Request_SetDeviceConfig, deviceId);
        m.param[0] = channel;
        m.param[1] = type;
        m.param[2] = length;
        m.param[4] = reinterpret_cast<intptr_t>(host);
        return m;
    }

    // Posts the request, then a release for a device without a session as a fence: everything the
    // request produced has reached the host side when the fence's reply arrives.
    Outcome Run(LogicMessage m) {
        // The message is taken by value and numbered here, so a test can post the same message
        // twice and still tell the replies apart. The first Run uses number 1 for the request and
        // 2 for the fence, the next one 3 and 4.
        m.seq = ++seq;
        // The fence works because requests are answered in the order they were posted and because
        // a release is answered even when the device has no session. It opens no session either,
        // so tests that count sessions are not disturbed by it.
        LogicMessage fence = Request(LOT_Request_ReleaseDeviceConfig, 987654);
        fence.seq = ++seq;
        bus->PostRequest(m);
        bus->PostRequest(fence);
        std::vector<ModuleMsg> before;
        Outcome out;
        if (!sink.WaitReply(fence.seq, &before)) {
            ADD_FAILURE() << "no reply to the fence";
            return out;
        }
        // Replies are matched by sequence number, while notifications are taken whatever their
        // origin. An unexpected notification sent while the request ran therefore ends up in the
        // outcome and breaks the exact comparison of codes.
        for (const ModuleMsg &r : before) {
            if (r.msg.kind == LOT_Kind_Reply && r.msg.seq == m.seq) out.replies.push_back(r);
            if (r.msg.kind == LOT_Kind_Notify) out.notices.push_back(r);
        }
        return out;
    }

    static void ExpectOneReply(const Outcome &o, int32_t result, const std::string &what) {
        // A fatal assertion inside a helper leaves only the helper; the calling test goes on.
        // Tests therefore guard their own indexing, either with an assertion on the notification
        // codes or with at(0), which throws instead of reading past the end.
        ASSERT_EQ(o.replies.size(), 1u) << what;
        EXPECT_EQ(o.replies[0].msg.result, result) << what;
    }

    // The raw block the device keeps for (command, channel).
    void StoreRaw(uint32_t command, int32_t channel, const std::vector<uint8_t> &bytes) {
        // The key is the pair of command and channel, and blocks that belong to no single channel
        // are kept under channel -1. The helper edits the recorder by name, whatever deviceId
        // currently holds.
        ASSERT_TRUE(World::Instance().EditDevice(
            kRecorder, [&](tavro_sim::DeviceProfile &d) { d.config[std::make_pair(command, channel)] = bytes; }));
    }
    // A command the device has never stored gives an empty vector, so comparing it with a
    // non-empty expected block fails instead of passing by chance.
    std::vector<uint8_t> Raw(uint32_t command, int32_t channel) {
        std::vector<uint8_t> bytes;
        World::Instance().EditDevice(kRecorder, [&](tavro_sim::DeviceProfile &d) {
            auto it = d.config.find(std::make_pair(command, channel));
            if (it != d.config.end()) bytes = it->second;
        });
        return bytes;
    }

    tavro_test::TempHome home;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    CConfigureMdl *cfg = nullptr;
    CLogicMdl *bus = nullptr;
    OrderedSink sink;
    // Get and Set read this at the moment they build a message, so a test can point them at
    // another device by assigning a new id.
    int32_t deviceId = 0;
    int32_t seq = 0;
};

// ---- Reads: one row per configuration type ------------------------------------------------------

enum class Mode { Length, Fixed, Straight };

// One row of the read table. The size serves three purposes in the test: it is the length of the
// host's buffer, the length sent in the request and the upper limit for the library's last read.
struct GetCase {
    int32_t type;
    int32_t channel;
    std::vector<std::string> calls;  // the library's typed calls, in order
    size_t size;                     // the type's work block or structure
    Mode mode;
};

const char *const kNet = "TesselApi_GetNetServiceConfigInfo";
const char *const kGeneral = "TesselApi_GetGeneralConfigInfo";

// Some types need more than one library call, and the order in the row is the order expected: 43
// and 63 read the general configuration first, 42 reads it last, and 8 makes two net-service
// calls. Types 9, 41, 50, 52, 53, 65, 340, 500 and 501 are missing here because they have tests of
// their own.
std::vector<GetCase> GetCases() {
    using M = Mode;
    return {
        {0, 0, {"TesselApi_GetSystemFunction"}, 202, M::Length},
        {1, 0, {"TesselApi_GetSystemVirsionInfo"}, 1076, M::Length},
        {2, 0, {"TesselApi_GetNetCommonConfigInfo"}, 3024, M::Length},
        {3, 0, {kNet}, 264, M::Straight},
        {4, 0, {kNet}, 84, M::Straight},
        {5, 0, {kNet}, 716, M::Length},
        {7, 0, {kNet}, 472, M::Length},
        {8, 0, {kNet, kNet}, 2048, M::Length},
        {11, 0, {kNet}, 212, M::Length},
        {12, 0, {"TesselApi_GetNetCommonConfigInfo"}, 3024, M::Straight},
        {13, 0, {kNet}, 516, M::Length},
        {16, 0, {kNet}, 216, M::Length},
        {17, 0, {kNet}, 1720, M::Length},
        {18, 0, {kNet}, 464, M::Length},
        {19, 0, {kNet}, 208, M::Length},
        {20, 0, {kNet}, 16, M::Length},
        {21, 0, {kNet}, 452, M::Length},
        {22, 0, {"TesselApi_SearchWifiDevices"}, 4484, M::Fixed},
        {23, 0, {kNet}, 1380, M::Length},
        {24, 0, {kNet}, 232, M::Fixed},
        {26, 0, {kNet}, 56, M::Fixed},
        {27, 0, {kNet}, 140, M::Fixed},
        {28, 0, {kNet}, 228, M::Fixed},
        {29, 0, {kNet}, 140, M::Fixed},
        {30, 0, {kNet}, 2104, M::Fixed},
        {31, 0, {kNet}, 144, M::Fixed},
        {32, 0, {kNet}, 9064, M::Fixed},
        {33, 0, {kNet}, 212, M::Fixed},
        {34, 0, {kNet}, 168, M::Fixed},
        {35, 0, {kNet}, 392, M::Fixed},
        {36, 0, {"TesselApi_GetDiskInfo"}, 5224, M::Length},
        {37, 2, {"TesselApi_GetRecordConfigInfo"}, 1372, M::Length},
        {38, 1, {"TesselApi_GetSnapshotConfigInfo"}, 1356, M::Length},
        {39, 0, {kGeneral}, 8812, M::Length},
        {40, 0, {"TesselApi_GetDefaultSetInfo"}, 14, M::Length},
        {42, 0, {"TesselApi_GetDisplayConfigInfo", kGeneral}, TESSEL_SIZE_DISPLAY_CONFIG, M::Length},
        {43, 3, {kGeneral, "TesselApi_GetEncodeConfigInfo"}, TESSEL_SIZE_ENCODE_CONFIG, M::Length},
        {44, 0, {"TesselApi_GetPTZConfigInfo"}, 17172, M::Length},
        {45, 1, {"TesselApi_GetCameraParamInfo"}, 90872, M::Length},
        {46, 0, {"TesselApi_GetAbnormalAlarmConfigInfo"}, TESSEL_SIZE_ABNORMAL_ALARM, M::Straight},
        {47, 2, {"TesselApi_GetMotionAlarmConfigInfo"}, 88220, M::Length},
        {48, 1, {"TesselApi_GetShelterAlarmConfigInfo"}, 2584, M::Length},
        {49, 1, {"TesselApi_GetVideoLossAlarmConfigInfo"}, 2580, M::Length},
        {51, 0, {"TesselApi_GetAlarmOutConfigInfo"}, 528, M::Length},
        {54, 0, {"TesselApi_GetUserManagerConfigInfo"}, 721972, M::Length},
        {62, 0, {"TesselApi_GetUserManagerConfigInfo"}, 721972, M::Length},
        {63, 0, {kGeneral, "TesselApi_GetDigChannelInfo"}, TESSEL_SIZE_DIG_CHANNEL, M::Straight},
        {64, 0, {"TesselApi_GetDigRemoteChannelInfo"}, TESSEL_SIZE_DIG_REMOTE_CHANNEL, M::Straight},
        {67, 0, {"TesselApi_GetUartConfigInfo"}, 3308, M::Length},
        {68,
         0,
         {"TesselApi_GetAutoMaintainConfigInfo", "TesselApi_GetUpgradeConfigInfo"},
         TESSEL_SIZE_AUTO_MAINTAIN_SAVE,
         M::Straight},
        {69, 0, {"TesselApi_GetExportConfigInfo"}, TESSEL_SIZE_EXPORT_CONFIG, M::Straight},
        {70, 0, {"TesselApi_GetDecorderChannelState"}, TESSEL_SIZE_DECODER_STATE, M::Straight},
        {71, 0, {"TesselApi_GetChannelModeConfigInfo"}, TESSEL_SIZE_CHANNEL_MODE, M::Straight},
        {72, 1, {"TesselApi_GetPlateCheckAlarmConfigInfo"}, TESSEL_SIZE_PLATE_CHECK, M::Straight},
        {73, 2, {"TesselApi_GetBlurCheckAlarmConfigInfo"}, TESSEL_SIZE_BLUR_CHECK, M::Straight},
        {74, 3, {"TesselApi_GetFaceCheckAlarmConfigInfo"}, TESSEL_SIZE_FACE_CHECK, M::Straight},
        {75, 0, {"TesselApi_GetUserManagerSafeQuestion"}, 4016, M::Length},
        {76, 1, {"TesselApi_GetVideoAnalyseAlarmConfigInfo"}, 14176, M::Length},
        {252, 2, {"TesselApi_GetSnapScheduleConfigInfo"}, 591112, M::Length},
    };
}

// Each typed read makes its library calls, answers once with 0 and reports notification 16 with
// the read's result; the host's buffer is exactly the type's size (overruns show under ASan).
TEST_F(ConfigureMdlConfig, EveryTypedReadMakesItsCallsAndAnswersOnce) {
    for (const GetCase &c : GetCases()) {
        const std::string what = "type " + std::to_string(c.type);
        // The mark is a non-zero filler. As the device answers zeros, any byte the module skipped
        // would keep the mark and be counted at the end of the loop.
        std::vector<uint8_t> host(c.size, kMark);
        const Outcome o = Run(Get(c.type, c.channel, static_cast<int32_t>(c.size), host.data()));
        ExpectOneReply(o, 0, what);
        // This assertion has to be fatal, since the lines below index the first notification.
        ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_GetConfigResult}) << what;
        const LogicMessage &n = o.notices[0].msg;
        EXPECT_EQ(static_cast<int32_t>(n.param[6]), deviceId) << what;
        EXPECT_EQ(static_cast<int32_t>(n.param[0]), c.channel) << what;
        EXPECT_EQ(static_cast<int32_t>(n.param[1]), c.type) << what;
        EXPECT_EQ(static_cast<int32_t>(n.param[2]), static_cast<int32_t>(c.size)) << what;
        EXPECT_EQ(static_cast<int32_t>(n.param[3]), DevErr_Success) << what;
        EXPECT_EQ(n.param[4], reinterpret_cast<intptr_t>(host.data())) << what;
        // The log is emptied in every round, which is what allows an exact comparison of the calls
        // with the row.
        const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
        EXPECT_EQ(Functions(calls), c.calls) << what;
        for (const TesselCall &call : calls) EXPECT_EQ(call.deviceId, deviceId) << what;
        // The type's own read fits the host's buffer (a general read before it has its own block).
        if (!calls.empty()) {
            EXPECT_LE(static_cast<size_t>(calls.back().size), c.size) << what;
        }
        // The device answered zeros: every byte of the host's buffer was written.
        EXPECT_EQ(std::count(host.begin(), host.end(), kMark), 0) << what;
    }
}

// Channel reads pass the request's channel to the library (and the device).
TEST_F(ConfigureMdlConfig, ChannelReadsUseTheRequestsChannel) {
    for (int32_t type : {37, 38, 45, 47, 48, 49, 72, 76, 252}) {
        // Channels 0 and 3 are the first and last of the recorder's four, so a read that ignored
        // the request and used channel 0 would fail in the second round.
        for (int32_t channel : {0, 3}) {
            // The buffer is much larger than the length of 16 in the request, so a type that fills
            // its whole structure regardless of the length still stays inside it. The largest
            // block given as a number for these types is 591112 bytes, for type 252.
            std::vector<uint8_t> host(600000, kMark);
            ExpectOneReply(Run(Get(type, channel, 16, host.data())), 0, std::to_string(type));
            const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
            ASSERT_EQ(calls.size(), 1u) << type;
            EXPECT_EQ(calls[0].channel, channel) << type;
        }
    }
}

// The net-service rows hand the library a block at least as large as its structure.
TEST_F(ConfigureMdlConfig, NetServiceBlocksHoldTheLibrarysStructures) {
    // The first number of each pair is the library's service code, not a configuration type of the
    // module; the second is the size of the block provided for it. Codes 1001 and 2, with 324 and
    // 1680 bytes, are the two halves of the type 8 read.
    const std::pair<int32_t, int32_t> rows[] = {
        {22, 264}, {25, 84},  {3, 716},    {12, 472}, {1001, 324},   {2, 1680}, {6, 212},   {0, 516},
        {5, 216},  {8, 1720}, {9, 464},    {10, 208}, {11, 16},      {13, 452}, {14, 1380}, {29, 232},
        {20, 56},  {21, 140}, {32, 228},   {24, 140}, {-1004, 2104}, {23, 144}, {28, 9064}, {26, 212},
        {45, 168}, {35, 392}, {1006, 716}, {19, 412}, {1005, 4},
    };
    for (const auto &row : rows) {
        const int32_t size = TesselApi_NetServiceSize(row.first);
        // Checked separately because a size of 0 would satisfy the upper limit below without
        // proving anything.
        EXPECT_GT(size, 0) << row.first;
        EXPECT_LE(size, row.second) << row.first;
    }
}

// "Length" types copy min(max(length, 0), block) bytes of what the device answered; fixed-size
// types copy their whole block.
TEST_F(ConfigureMdlConfig, LengthCopiesStopAtTheBlockAndAtTheLength) {
    struct Row {
        int32_t type;
        int32_t channel;
        size_t block;
    };
    for (const Row &r :
         {Row{0, 0, 202}, Row{37, 1, 1372}, Row{47, 2, 88220}, Row{54, 0, 721972}, Row{252, 3, 591112}}) {
        // Learn which raw block the type reads, then give the device a pattern there.
        std::vector<uint8_t> probe(r.block, kMark);
        // The first read only serves to discover the command and channel the library uses. The
        // pattern is then stored under exactly that key, so the test needs no table of raw
        // commands.
        Run(Get(r.type, r.channel, static_cast<int32_t>(r.block), probe.data()));
        const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
        // The rows use types with a single library call, so it is clear which raw block belongs to
        // the type.
        ASSERT_EQ(calls.size(), 1u) << r.type;
        const std::vector<uint8_t> pattern = Pattern(static_cast<size_t>(calls[0].size), r.type);
        StoreRaw(static_cast<uint32_t>(calls[0].command), calls[0].channel, pattern);

        // The lengths lie on both sides of each limit. For the block of 202 bytes they are -5, 0,
        // 1, 199, 202 and 242, which should copy 0, 0, 1, 199, 202 and 202 bytes.
        for (int32_t length : {-5, 0, 1, static_cast<int32_t>(r.block) - 3, static_cast<int32_t>(r.block),
                               static_cast<int32_t>(r.block) + 40}) {
            const std::string what = std::to_string(r.type) + " length " + std::to_string(length);
            // At least 8 bytes are allocated even for lengths of 1 or less, so there is memory
            // behind the copied part in which an extra byte would show.
            const size_t hostSize = std::max<int32_t>(length, 8);
            std::vector<uint8_t> host(hostSize, kMark);
            const Outcome o = Run(Get(r.type, r.channel, length, host.data()));
            ExpectOneReply(o, 0, what);
            const size_t copied = std::min<size_t>(std::max(length, 0), r.block);
            for (size_t i = 0; i < host.size(); ++i) {
                // Three zones are expected: the device's bytes, then zeros where the block is
                // longer than what the library read, then the untouched mark. With length 242 and
                // a block of 202, bytes 202 to 241 must still hold the mark; with length 1 only
                // byte 0 changes.
                const uint8_t expected = i < copied ? (i < pattern.size() ? pattern[i] : 0) : kMark;
                if (host[i] != expected) {
                    ADD_FAILURE() << what << ": byte " << i;
                    // One failure per length is enough; a shifted copy would otherwise report
                    // hundreds of thousands of bytes for the large types.
                    break;
                }
            }
            tavro_tessel::TakeCalls();
        }
    }
}

// Writes store their block on the device; a read of the same type gives it back.
TEST_F(ConfigureMdlConfig, WrittenValuesReadBack) {
    struct Row {
        int32_t type;
        int32_t channel;
        size_t size;
    };
    for (const Row &r : {Row{2, 0, 3024}, Row{5, 0, 716}, Row{37, 2, 1372}, Row{39, 0, 8812}, Row{47, 1, 88220},
                         Row{51, 0, 528}, Row{188, 0, 84}, Row{252, 3, 591112}}) {
        const std::string what = "type " + std::to_string(r.type);
        // A pattern is needed because a device that never stored the write would answer zeros, and
        // a block of zeros would then seem to have been read back correctly.
        const std::vector<uint8_t> value = Pattern(r.size, r.type + 100);
        const Outcome set = Run(Set(r.type, r.channel, static_cast<int32_t>(r.size), value.data()));
        ExpectOneReply(set, 0, what);
        ASSERT_EQ(set.NoticeCodes(), std::vector<int32_t>{LOT_Notify_SetConfigResult}) << what;
        EXPECT_EQ(static_cast<int32_t>(set.notices[0].msg.param[0]), r.channel) << what;
        EXPECT_EQ(static_cast<int32_t>(set.notices[0].msg.param[1]), r.type) << what;
        EXPECT_EQ(static_cast<int32_t>(set.notices[0].msg.param[2]), DevErr_Success) << what;

        // A fresh buffer full of marks is used for the read, so the comparison cannot succeed on
        // bytes left over from the write.
        std::vector<uint8_t> host(r.size, kMark);
        const Outcome get = Run(Get(r.type, r.channel, static_cast<int32_t>(r.size), host.data()));
        ExpectOneReply(get, 0, what);
        EXPECT_TRUE(host == value) << what;
        tavro_tessel::TakeCalls();
    }
}

// Writes by table: the library call and its channel or sub-code, one reply, notification 17.
TEST_F(ConfigureMdlConfig, EveryTypedWriteMakesItsCall) {
    struct Row {
        int32_t type;
        int32_t channel;
        const char *call;
        size_t hostSize;
    };
    const char *const saveNet = "TesselApi_SaveNetServiceConfigInfo";
    // Not every type here can also be read: 6, 25, 55 to 59 and 66 are written by a library call,
    // while reading them fetches nothing. The host size is the amount of memory the module may
    // read for the type.
    const Row rows[] = {
        {2, 0, "TesselApi_SaveNetCommonConfigInfo", 3024},
        {3, 0, saveNet, 264},
        {4, 0, saveNet, 84},
        {5, 0, saveNet, 716},
        {6, 0, saveNet, 716},
        {7, 0, saveNet, 472},
        {8, 0, saveNet, 2048},
        {11, 0, saveNet, 212},
        {12, 0, saveNet, 3020},
        {13, 0, saveNet, 516},
        {16, 0, saveNet, 216},
        {17, 0, saveNet, 1720},
        {18, 0, saveNet, 464},
        {19, 0, saveNet, 208},
        {20, 0, saveNet, 16},
        {21, 0, saveNet, 452},
        {23, 0, saveNet, 1380},
        {24, 0, saveNet, 232},
        {25, 0, saveNet, 4},
        {26, 0, saveNet, 56},
        {30, 0, saveNet, 2104},
        {32, 0, saveNet, 9064},
        {35, 0, saveNet, 392},
        {36, 0, "TesselApi_SetDiskCtlInfo", 5224},
        {37, 3, "TesselApi_SaveRecordConfigInfo", 1372},
        {38, 1, "TesselApi_SaveSnapshotConfigInfo", 1356},
        {39, 0, "TesselApi_SaveGeneralConfigInfo", 8812},
        {40, 0, "TesselApi_ResumeDefault", 14},
        {41, 0, "TesselApi_SaveEncodeConfigInfo", TESSEL_SIZE_ENCODE_CONFIG},
        {42, 0, "TesselApi_SaveDisplayConfigInfo", TESSEL_SIZE_DISPLAY_CONFIG},
        {43, 0, "TesselApi_SaveEncodeConfigInfo", TESSEL_SIZE_ENCODE_CONFIG},
        {44, 0, "TesselApi_SavePTZConfigInfo", 17172},
        {45, 2, "TesselApi_SaveCameraParamInfo", 90872},
        {46, 0, "TesselApi_SaveAbnormalAlarmConfigInfo", 12848},
        {47, 1, "TesselApi_SaveMotionAlarmConfigInfo", 88220},
        {48, 1, "TesselApi_SaveShelterAlarmConfigInfo", 2584},
        {49, 1, "TesselApi_SaveVideoLossAlarmConfigInfo", 2580},
        {51, 0, "TesselApi_SaveAlarmOutConfigInfo", 528},
        {55, 0, "TesselApi_AddUserInfo", 6536},
        {56, 0, "TesselApi_AddGroupInfo", 6468},
        {57, 0, "TesselApi_ModifyUserInfo", 6568},
        {58, 0, "TesselApi_ModifyGroupInfo", 6500},
        {59, 0, "TesselApi_ModifyPassword", 96},
        {63, 0, "TesselApi_SaveDigChannelInfo", TESSEL_SIZE_DIG_CHANNEL},
        {66, 0, "TesselApi_ModifyDeviceCommNetInfo", TESSEL_SIZE_DEVICE_COMM_NET},
        {67, 0, "TesselApi_SaveUartConfigInfo", 3308},
        {68, 0, "TesselApi_SaveAutoMaintainConfigInfo", 3084},
        {69, 0, "TesselApi_SaveImportConfigInfo", TESSEL_SIZE_EXPORT_CONFIG},
        {71, 0, "TesselApi_SaveChannelModeConfigInfo", TESSEL_SIZE_CHANNEL_MODE},
        {72, 1, "TesselApi_SavePlateCheckAlarmConfigInfo", TESSEL_SIZE_PLATE_CHECK},
        {73, 2, "TesselApi_SaveBlurCheckAlarmConfigInfo", TESSEL_SIZE_BLUR_CHECK},
        {74, 3, "TesselApi_SaveFaceCheckAlarmConfigInfo", TESSEL_SIZE_FACE_CHECK},
        {75, 0, "TesselApi_SaveUserManagerSafeQuestion", 4016},
        {76, 1, "TesselApi_SaveVideoAnalyseAlarmConfigInfo", 14176},
        {252, 2, "TesselApi_SaveSnapScheduleConfigInfo", 591112},
    };
    for (const Row &r : rows) {
        const std::string what = "type " + std::to_string(r.type);
        const std::vector<uint8_t> host = Pattern(r.hostSize, r.type);
        // The length sent is 0, and the writes must still succeed: for these types the amount
        // comes from the type and not from parameter 2. The raw writes 93 and 340 behave
        // differently and do use the length.
        const Outcome o = Run(Set(r.type, r.channel, 0, host.data()));
        ExpectOneReply(o, 0, what);
        ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_SetConfigResult}) << what;
        EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[2]), DevErr_Success) << what;
        const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
        ASSERT_FALSE(calls.empty()) << what;
        // Only the last call is compared, so a type may make preparing calls before the save
        // without failing its row.
        EXPECT_EQ(calls.back().function, r.call) << what;
        EXPECT_EQ(calls.back().deviceId, deviceId) << what;
    }
}

// Net-service writes that start inside the host's block: type 8 writes the 1680 bytes at 324,
// type 12 the 412 bytes at 2608; what the device stores is those bytes.
TEST_F(ConfigureMdlConfig, NetworkWritesTakeTheirPartOfTheBlock) {
    struct Row {
        int32_t type;
        size_t hostSize;
        size_t offset;
        size_t size;
    };
    // For type 8 the part ends at 324 + 1680 = 2004, leaving the last 44 bytes of the host's 2048
    // unused. For type 12 it ends at 2608 + 412 = 3020, exactly the end of the block.
    for (const Row &r : {Row{8, 2048, 324, 1680}, Row{12, 3020, 2608, 412}}) {
        const std::vector<uint8_t> host = Pattern(r.hostSize, r.type);
        ExpectOneReply(Run(Set(r.type, 0, 0, host.data())), 0, std::to_string(r.type));
        const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
        // Reading type 8 takes two net-service calls, but writing it takes one: the first 324
        // bytes are not sent.
        ASSERT_EQ(calls.size(), 1u) << r.type;
        EXPECT_EQ(static_cast<size_t>(calls[0].size), r.size) << r.type;
        const std::vector<uint8_t> stored = Raw(static_cast<uint32_t>(calls[0].command), calls[0].channel);
        // The pattern repeats every 251 bytes, and neither offset is a multiple of that: 324
        // leaves 73 and 2608 leaves 98. A write that started at the beginning of the host's block
        // would therefore store different bytes and fail.
        EXPECT_TRUE(stored == std::vector<uint8_t>(host.begin() + r.offset, host.begin() + r.offset + r.size))
            << r.type;
    }
}

// ---- Stream values ---------------------------------------------------------------------------------

// Type 41: the encode structure (whole), notification 16, then 18 for stream 0 and 18 for stream 1,
// each with its value block in text 2.
TEST_F(ConfigureMdlConfig, EncodeReadSendsTheTwoStreamValues) {
    std::vector<uint8_t> host(TESSEL_SIZE_ENCODE_CONFIG, kMark);
    const Outcome o = Run(Get(41, 1, 64, host.data()));
    ExpectOneReply(o, 0, "41");
    ASSERT_EQ(o.NoticeCodes(), (std::vector<int32_t>{LOT_Notify_GetConfigResult, LOT_Notify_StreamConfigResult,
                                                     LOT_Notify_StreamConfigResult}));
    EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[3]), DevErr_Success);
    for (int32_t stream = 0; stream < 2; ++stream) {
        // The result of the read itself comes first at index 0, so stream 0 is at index 1 and
        // stream 1 at index 2.
        const LogicMessage &n = o.notices[1 + stream].msg;
        EXPECT_EQ(static_cast<int32_t>(n.param[6]), deviceId);
        EXPECT_EQ(static_cast<int32_t>(n.param[0]), 1);
        EXPECT_EQ(static_cast<int32_t>(n.param[1]), 41);
        EXPECT_EQ(static_cast<int32_t>(n.param[2]), stream);
        // The value travels inside the message, in text 2, and the pointer slot stays 0; the host
        // has nothing to release or keep alive for it.
        EXPECT_EQ(n.param[4], 0);
        EXPECT_EQ(WordAt(n.text2, 28), 1) << stream;  // the module asks for the extra profile
    }
    EXPECT_EQ(std::count(host.begin(), host.end(), kMark), 0);  // the whole structure, not 64 bytes
    const std::vector<std::string> calls = Functions(tavro_tessel::TakeCalls());
    // Further library calls may follow the first two. Only the start is fixed: the general
    // configuration is read before the encode configuration.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], kGeneral);
    EXPECT_EQ(calls[1], "TesselApi_GetEncodeConfigInfo");
}

// Type 52: only notification 25, with the value block in text 2 (word 24 set); the host's flag word
// asks for the extra profile of stream 1 only; a null parameter 5 is a flag of 0.
TEST_F(ConfigureMdlConfig, BitRateReadSendsOnlyItsValue) {
    std::vector<uint8_t> encode(TESSEL_SIZE_ENCODE_CONFIG, 0);
    struct Row {
        int32_t stream;
        bool withBlock;
        int32_t flag;
    };
    // The rows cover both streams without a block, and with the flag on and off. The row for
    // stream 0 with flag 1 matters most, as it shows that the flag is ignored for that stream; the
    // last row shows that a block with flag 0 acts like no block.
    for (const Row &r : {Row{0, false, 0}, Row{1, false, 0}, Row{1, true, 1}, Row{0, true, 1}, Row{1, true, 0}}) {
        const std::string what = "stream " + std::to_string(r.stream) + " flag " + std::to_string(r.flag);
        std::vector<uint8_t> hostValue(128, 0);
        // The flag sits at byte 28 of the host's value block, the same offset at which the answer
        // in text 2 reports whether the extra profile was asked for.
        std::memcpy(hostValue.data() + 28, &r.flag, 4);
        LogicMessage m = Get(52, 2, r.stream, encode.data(), r.withBlock ? hostValue.data() : nullptr);
        // Type 52 has a request code of its own, so the code that Get filled in is replaced while
        // the parameter slots stay the same.
        m.code = LOT_Request_GetBitRate;
        const Outcome o = Run(m);
        ExpectOneReply(o, 0, what);
        ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_BitRateResult}) << what;
        const LogicMessage &n = o.notices[0].msg;
        EXPECT_EQ(static_cast<int32_t>(n.param[0]), 2) << what;
        // In notification 25 parameter 1 is the stream and parameter 2 the result, unlike
        // notification 16, which has the type in 1 and the result in 3.
        EXPECT_EQ(static_cast<int32_t>(n.param[1]), r.stream) << what;
        EXPECT_EQ(static_cast<int32_t>(n.param[2]), DevErr_Success) << what;
        EXPECT_EQ(n.param[4], 0) << what;
        EXPECT_EQ(WordAt(n.text2, 24), 1) << what;
        EXPECT_EQ(WordAt(n.text2, 28), r.stream == 1 && r.flag == 1 ? 1 : 0) << what;
        tavro_tessel::TakeCalls();
    }
}

// Type 53: notification 25 then 16; without the video format it is refused like a null buffer.
TEST_F(ConfigureMdlConfig, FrameChangeSendsValueThenResult) {
    std::vector<uint8_t> encode(TESSEL_SIZE_ENCODE_CONFIG, 0);
    std::vector<uint8_t> format(TESSEL_SIZE_VIDEO_FORMAT, 0);
    // Here the second block in parameter 5 is the video format and not a value block as for type
    // 52, and it is required.
    LogicMessage m = Get(53, 0, 1, encode.data(), format.data());
    m.code = LOT_Request_GetBitRateByFrame;
    const Outcome o = Run(m);
    ExpectOneReply(o, 0, "53");
    ASSERT_EQ(o.NoticeCodes(), (std::vector<int32_t>{LOT_Notify_BitRateResult, LOT_Notify_GetConfigResult}));
    EXPECT_EQ(WordAt(o.notices[0].msg.text2, 24), 1);
    EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[1]), 1);
    EXPECT_EQ(static_cast<int32_t>(o.notices[1].msg.param[1]), 53);
    // The two notifications are compared with each other and not with a fixed code, so the test
    // demands that they agree, whatever the calculation answers.
    EXPECT_EQ(static_cast<int32_t>(o.notices[1].msg.param[3]), static_cast<int32_t>(o.notices[0].msg.param[2]));

    LogicMessage noFormat = Get(53, 0, 1, encode.data(), nullptr);
    noFormat.code = LOT_Request_GetBitRateByFrame;
    const Outcome refused = Run(noFormat);
    ExpectOneReply(refused, TAVRO_FAILED, "53 without format");
    EXPECT_TRUE(refused.notices.empty());
}

// ---- Operations of their own -----------------------------------------------------------------------

// Type 9: raw command 266 straight into the host's buffer; 1 when the device answered.
TEST_F(ConfigureMdlConfig, RawReadsGoToTheVendorSession) {
    // The request names channel 0, yet the block is stored under channel -1: this raw read
    // addresses the device as a whole and not the requested channel.
    StoreRaw(266, -1, Pattern(48, 9));
    std::vector<uint8_t> host(48, kMark);
    Outcome o = Run(Get(9, 0, 48, host.data()));
    ExpectOneReply(o, 0, "9");
    ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_GetConfigResult});
    EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[3]), 1);
    EXPECT_TRUE(host == Pattern(48, 9));

    StoreRaw(340, -1, {0x12, 0x34});
    std::vector<uint8_t> two(2, kMark);
    o = Run(Get(340, 0, 2, two.data()));
    ExpectOneReply(o, 0, "340");
    EXPECT_EQ(static_cast<int32_t>(o.notices.at(0).msg.param[3]), DevErr_Success);
    EXPECT_EQ(two, (std::vector<uint8_t>{0x12, 0x34}));
    // An empty log after both reads shows that types 9 and 340 bypass the configuration library
    // completely.
    EXPECT_TRUE(tavro_tessel::TakeCalls().empty());

    // Raw writes 93 and 340: the host's bytes of parameter 2 to the request's channel.
    const std::vector<uint8_t> raw = Pattern(20, 93);
    o = Run(Set(93, 1, 20, raw.data()));
    ExpectOneReply(o, 0, "set 93");
    EXPECT_EQ(static_cast<int32_t>(o.notices.at(0).msg.param[2]), DevErr_Success);
    EXPECT_EQ(Raw(93, 1), raw);
    // The host's block has 20 bytes but the length is 2, so exactly the first two must arrive at
    // the device.
    o = Run(Set(340, 2, 2, raw.data()));
    EXPECT_EQ(static_cast<int32_t>(o.notices.at(0).msg.param[2]), DevErr_Success);
    EXPECT_EQ(Raw(340, 2), std::vector<uint8_t>(raw.begin(), raw.begin() + 2));
}

// Type 8: net services 1001 and 2 behind each other in one block.
TEST_F(ConfigureMdlConfig, NetworkReadJoinsTwoServices) {
    std::vector<uint8_t> host(2048, kMark);
    // As in the length test, a first read reveals the commands behind the two services; the
    // patterns stored under them are then fetched by a second read.
    ExpectOneReply(Run(Get(8, 0, 2048, host.data())), 0, "8");
    const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    const std::vector<uint8_t> first = Pattern(static_cast<size_t>(calls[0].size), 1);
    const std::vector<uint8_t> second = Pattern(static_cast<size_t>(calls[1].size), 2);
    StoreRaw(static_cast<uint32_t>(calls[0].command), calls[0].channel, first);
    StoreRaw(static_cast<uint32_t>(calls[1].command), calls[1].channel, second);
    ExpectOneReply(Run(Get(8, 0, 2048, host.data())), 0, "8");
    EXPECT_TRUE(std::equal(first.begin(), first.end(), host.begin()));
    // The second service starts at 324, the size of the first one's block, even if the library's
    // structure for the first is shorter.
    EXPECT_TRUE(std::equal(second.begin(), second.end(), host.begin() + 324));
    // The second block ends at 324 + 1680 = 2004, so the remaining 44 bytes up to 2048 belong to
    // neither service and must be zero.
    EXPECT_TRUE(std::all_of(host.begin() + 2004, host.end(), [](uint8_t b) { return b == 0; }));
}

// Type 50 reads one alarm input only when parameter 3 names one; type 65 reports parameter 3 as
// the length.
TEST_F(ConfigureMdlConfig, AlarmInputAndDeviceListReads) {
    std::vector<uint8_t> host(166692, kMark);
    LogicMessage m = Get(50, 1, 166692, host.data());
    // With -1 no alarm input is named: the request is still answered with 0 and still notified,
    // but the result is 0 and the library is not called.
    m.param[3] = -1;
    Outcome o = Run(m);
    ExpectOneReply(o, 0, "50 none");
    EXPECT_EQ(static_cast<int32_t>(o.notices.at(0).msg.param[3]), 0);
    EXPECT_TRUE(tavro_tessel::TakeCalls().empty());
    m.param[3] = 2;
    o = Run(m);
    EXPECT_EQ(static_cast<int32_t>(o.notices.at(0).msg.param[3]), DevErr_Success);
    EXPECT_EQ(Functions(tavro_tessel::TakeCalls()), std::vector<std::string>{"TesselApi_GetAlarmInConfigInfo"});

    for (int32_t protocol : {-1, 3}) {
        // Both searches share this buffer, so it takes the larger of the two list sizes.
        std::vector<uint8_t> list(std::max(TESSEL_SIZE_LOCAL_DEVICE_LIST, TESSEL_SIZE_DEVICE_LIST), kMark);
        // The length 77 matches neither protocol value, so finding -1 or 3 in the notification's
        // parameter 2 proves that the protocol is reported there in place of the length.
        LogicMessage s = Get(65, 0, 77, list.data());
        s.param[3] = protocol;
        o = Run(s);
        ExpectOneReply(o, 0, "65");
        EXPECT_EQ(static_cast<int32_t>(o.notices.at(0).msg.param[2]), protocol);
        // The protocol also selects the library call: -1 searches the local devices, any other
        // value tested here, that is 3, searches the device list.
        EXPECT_EQ(Functions(tavro_tessel::TakeCalls()),
                  std::vector<std::string>{protocol == -1 ? "TesselApi_SearchLocalDeviceList"
                                                          : "TesselApi_SearchDeviceList"});
    }
}

// Type 501 is written from a buffer the module must not free (a stack block here), and read back
// into the host's 2564-byte block; 343 toggles an alarm output, 188 uses the raw command.
TEST_F(ConfigureMdlConfig, VolumeAlarmOutputAndCommand188) {
    VideoVolumeBlock volume{};
    std::snprintf(volume.audioMode, sizeof volume.audioMode, "%s", "Mic");
    volume.leftVolume = 40;
    volume.rightVolume = 60;
    Outcome o = Run(Set(501, 0, sizeof volume, &volume));
    ExpectOneReply(o, 0, "set 501");
    // For the recorder only the reply and the notification's code are checked, here and for 343
    // and 500; the values and results of a volume round trip are checked with the single-channel
    // camera in the next test.
    ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_SetConfigResult});
    EXPECT_EQ(volume.leftVolume, 40);  // still ours, still readable

    std::vector<uint8_t> host(sizeof(VideoVolumeBlock), kMark);
    o = Run(Get(501, 0, sizeof(VideoVolumeBlock), host.data()));
    ExpectOneReply(o, 0, "get 501");
    ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_GetConfigResult});
    EXPECT_EQ(std::count(host.begin(), host.end(), kMark), 0);  // the module's zeroed block, copied

    std::vector<uint8_t> toggle(528, 0);
    o = Run(Set(343, 0, 528, toggle.data()));
    ExpectOneReply(o, 0, "343");
    ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_SetConfigResult});

    std::vector<uint8_t> motion(TESSEL_SIZE_MOTION_ALARM, kMark);
    o = Run(Get(500, 1, TESSEL_SIZE_MOTION_ALARM, motion.data()));
    ExpectOneReply(o, 0, "500");
    ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_GetConfigResult});
}

// A single-channel camera's volume written from a stack block reads back through the module.
TEST_F(ConfigureMdlConfig, VolumeWrittenFromTheStackReadsBack) {
    // Replacing the id sends the following Set and Get to the camera. StoreRaw and Raw would still
    // work on the recorder, so this test compares only what comes back through the module.
    deviceId = AddLoggedIn("Gate Camera", "127.0.0.11", 1);
    VideoVolumeBlock volume{};
    std::snprintf(volume.audioMode, sizeof volume.audioMode, "%s", "Stereo");
    volume.leftVolume = 20;
    volume.rightVolume = 80;
    Outcome o = Run(Set(501, 0, sizeof volume, &volume));
    ExpectOneReply(o, 0, "set 501");
    ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_SetConfigResult});
    EXPECT_GT(static_cast<int32_t>(o.notices[0].msg.param[2]), 0);

    auto host = std::make_unique<VideoVolumeBlock>();
    // The buffer is filled with the mark first, so the expected 1 in valid and 0 in reserved44 can
    // only have been put there by the read.
    std::memset(host.get(), kMark, sizeof *host);
    o = Run(Get(501, 0, sizeof *host, host.get()));
    ExpectOneReply(o, 0, "get 501");
    ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_GetConfigResult});
    EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[3]), DevErr_Success);
    EXPECT_EQ(host->valid, 1);
    EXPECT_STREQ(host->audioMode, "Stereo");
    EXPECT_EQ(host->leftVolume, 20);
    EXPECT_EQ(host->rightVolume, 80);
    EXPECT_EQ(host->reserved44[0], 0);  // the module's zeroed block, not the host's old bytes
}

// ---- Types outside the tables and missing buffers ----------------------------------------------------

TEST_F(ConfigureMdlConfig, UnknownTypesReadNothingAndWriteNothing) {
    // A read of a type without an entry is not an error for the sender: the reply is 0 and
    // notification 16 still comes, with result 0 instead of a success code, and the host's 32
    // bytes keep the mark.
    for (int32_t type : {6, 10, 14, 15, 25, 55, 56, 57, 58, 59, 60, 61, 66, 77, 9999, -3}) {
        std::vector<uint8_t> host(32, kMark);
        const Outcome o = Run(Get(type, 0, 32, host.data()));
        ExpectOneReply(o, 0, std::to_string(type));
        ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_GetConfigResult}) << type;
        EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[3]), 0) << type;
        EXPECT_EQ(std::count(host.begin(), host.end(), kMark), 32) << type;
    }
    // Several of these types can be read but not written, among them 0, 1, 9 and 22. The refusal
    // appears only in the notification's result; the reply is 0 as for a write that succeeded.
    for (int32_t type : {0, 1, 9, 22, 62, 64, 65, 70, 500, 9999}) {
        std::vector<uint8_t> host(32, kMark);
        const Outcome o = Run(Set(type, 0, 32, host.data()));
        ExpectOneReply(o, 0, std::to_string(type));
        ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_SetConfigResult}) << type;
        EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[2]), TAVRO_NOT_SUPPORTED) << type;
    }
    // The log was not emptied between the two loops, so this one check covers all the reads and
    // writes above.
    EXPECT_TRUE(tavro_tessel::TakeCalls().empty());
}

TEST_F(ConfigureMdlConfig, NullBufferIsRefusedWithNothingSent) {
    // Type 9999 is in the list to show that the buffer is checked before the type: with a buffer,
    // the same type gets reply 0 and a notification, and without one it gets a failed reply and no
    // notification.
    for (int32_t type : {0, 37, 41, 52, 53, 501, 9999}) {
        Outcome o = Run(Get(type, 0, 16, nullptr));
        ExpectOneReply(o, TAVRO_FAILED, "get " + std::to_string(type));
        EXPECT_TRUE(o.notices.empty()) << type;
        o = Run(Set(type, 0, 16, nullptr));
        ExpectOneReply(o, TAVRO_FAILED, "set " + std::to_string(type));
        EXPECT_TRUE(o.notices.empty()) << type;
    }
    EXPECT_TRUE(tavro_tessel::TakeCalls().empty());
    // The refusal happens before the device is given a configuration session, so a bad request
    // leaves nothing behind to release.
    EXPECT_EQ(cfg->SessionCount(), 0u);
}

// ---- The network write (type 10) ---------------------------------------------------------------------

TEST_F(ConfigureMdlConfig, NetworkWritePausesByTheDevicesAnswer) {
    std::mutex mutex;
    std::vector<int64_t> pauses;
    // The observer is called while the bus handles the request, possibly on another thread, so the
    // list is guarded by a mutex. It receives the requested pause in milliseconds; with the clock
    // scale from SetUp almost no real time passes.
    tavro_configure::SetSettleObserverForTests([&](int64_t ms) {
        std::lock_guard<std::mutex> lock(mutex);
        pauses.push_back(ms);
    });
    const std::vector<uint8_t> host = Pattern(2004, 10);
    struct Row {
        int answer;  // 0: the device's own success
        int64_t pause;
    };
    for (const Row &r :
         {Row{601, 3000}, Row{908, 3000}, Row{909, 3000}, Row{910, 3000}, Row{0, 8000}, Row{-1, 8000}, Row{1, 8000}}) {
        const std::string what = "answer " + std::to_string(r.answer);
        // Answer 1 is not forced: in that row the device carries out the write itself, and its own
        // answer is expected to be 1. The other values are queued for the next call only. The
        // codes 601, 908, 909 and 910 lead to the short pause, all the others tried here to the
        // long one.
        if (r.answer != 1) World::Instance().AnswerNext(SdkCall::CorvexSetDevConfig, r.answer, 0);
        const Outcome o = Run(Set(10, 0, 0, host.data()));
        ExpectOneReply(o, 0, what);
        ASSERT_EQ(o.NoticeCodes(), std::vector<int32_t>{LOT_Notify_SetConfigResult}) << what;
        EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[2]), r.answer) << what;  // the device's raw answer
        // The lock is taken only after Run has returned; holding it while the request runs would
        // block the observer and with it the answer.
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(pauses, std::vector<int64_t>{r.pause}) << what;
        pauses.clear();
    }
    // What the device stored: the 1680 bytes at 324 under command 229 of the device.
    EXPECT_TRUE(Raw(229, -1) == std::vector<uint8_t>(host.begin() + 324, host.end()));
    const auto last = tavro_test::LastCall(kRecorder, tavro_sim::SdkCall::CorvexSetDevConfig);
    ASSERT_TRUE(last.has_value());
    EXPECT_NE(last->detail.find("command=229 channel=-1 size=1680"), std::string::npos) << last->detail;

    // No record: no device call, no pause.
    LogicMessage m = Set(10, 0, 0, host.data());
    // The store has no device with this id. The request is still answered with 0, and the
    // notification carries the refusal.
    m.param[6] = 4242;
    const Outcome o = Run(m);
    ExpectOneReply(o, 0, "no record");
    EXPECT_EQ(static_cast<int32_t>(o.notices.at(0).msg.param[2]), TAVRO_NOT_SUPPORTED);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(pauses.empty());
}

// ---- Sessions ----------------------------------------------------------------------------------------

TEST_F(ConfigureMdlConfig, SessionRegistersOnceAndReleaseUnregisters) {
    // Logging in, as SetUp has done, does not register the device with the library; the first
    // configuration request does.
    EXPECT_TRUE(tavro_tessel::RegisteredDevices().empty());
    std::vector<uint8_t> host(202, kMark);
    Run(Get(0, 0, 202, host.data()));
    // The second read must reuse the session of the first, so one registered device and one
    // session are expected afterwards.
    Run(Get(0, 0, 202, host.data()));
    EXPECT_EQ(tavro_tessel::RegisteredDevices(), std::vector<int32_t>{deviceId});
    EXPECT_EQ(cfg->SessionCount(), 1u);

    Outcome o = Run(Request(LOT_Request_ReleaseDeviceConfig, deviceId));
    ExpectOneReply(o, 1, "release");
    EXPECT_TRUE(o.notices.empty());
    EXPECT_TRUE(tavro_tessel::RegisteredDevices().empty());
    EXPECT_EQ(cfg->SessionCount(), 0u);

    // Releasing a device without a session gives the same reply as a real release and creates
    // nothing. Run depends on this for its fence.
    o = Run(Request(LOT_Request_ReleaseDeviceConfig, deviceId));
    ExpectOneReply(o, 1, "release without a session");
    EXPECT_EQ(cfg->SessionCount(), 0u);

    // A new session after the release; the module's end unregisters it.
    Run(Get(0, 0, 202, host.data()));
    EXPECT_EQ(tavro_tessel::RegisteredDevices(), std::vector<int32_t>{deviceId});
    // Taking down the application center here ends the module too, so cfg and bus must not be used
    // after this line. TearDown calls UnInstance once more.
    CAppCenter::UnInstance();
    EXPECT_TRUE(tavro_tessel::RegisteredDevices().empty());
}

// ---- Channel names, decoder and OEM status ---------------------------------------------------------

TEST_F(ConfigureMdlConfig, ChannelNamesDecoderAndOemStatus) {
    // These two devices are only stored, never logged in. They stand for records of other vendor
    // types, which the requests below are expected to leave alone without a library call.
    const int32_t seven = tavro_test::AddStoredDevice("Seven", "127.0.0.50", "admin123", 7);
    const int32_t onvif = tavro_test::AddStoredDevice("Onvif", "127.0.0.51", "admin123", VendorType_Onvif);
    std::vector<uint8_t> names(TESSEL_SIZE_CHANNEL_NAME, kMark);
    std::vector<uint8_t> decoder(TESSEL_SIZE_DECODER_STATE, kMark);
    struct Row {
        int32_t code;
        int32_t device;
        void *buffer;
        std::vector<int32_t> notices;
        int32_t noticeResult;  // parameter 0 of the notification
        int32_t reply;
        const char *call;  // "" for none
    };
    const int32_t none = 4242;
    // The cases differ by request. A null buffer gives reply 0 and silence. A missing record is
    // notified with -1 for names and decoder state, but not for the OEM status, which also needs
    // no buffer. On success only the channel names are answered with 1; the other two reply 0 and
    // report success in the notification alone.
    const Row rows[] = {
        {LOT_Request_GetChannelName, deviceId, nullptr, {}, 0, 0, ""},
        {LOT_Request_GetChannelName, none, names.data(), {LOT_Notify_ChannelNameResult}, -1, 0, ""},
        {LOT_Request_GetChannelName, seven, names.data(), {}, 0, 0, ""},
        {LOT_Request_GetChannelName,
         deviceId,
         names.data(),
         {LOT_Notify_ChannelNameResult},
         1,
         1,
         "TesselApi_GetChannelName"},
        {LOT_Request_GetDecoderStatus, deviceId, nullptr, {}, 0, 0, ""},
        {LOT_Request_GetDecoderStatus, none, decoder.data(), {LOT_Notify_DecoderStatusResult}, -1, 0, ""},
        {LOT_Request_GetDecoderStatus, onvif, decoder.data(), {}, 0, 0, ""},
        {LOT_Request_GetDecoderStatus,
         deviceId,
         decoder.data(),
         {LOT_Notify_DecoderStatusResult},
         1,
         0,
         "TesselApi_GetDecorderChannelState"},
        {LOT_Request_GetOemDeviceStatus, none, nullptr, {}, 0, 0, ""},
        {LOT_Request_GetOemDeviceStatus, onvif, nullptr, {}, 0, 0, ""},
        {LOT_Request_GetOemDeviceStatus,
         deviceId,
         nullptr,
         {LOT_Notify_OemStatusResult},
         1,
         0,
         "TesselApi_GetSystemFunction"},
    };
    for (const Row &r : rows) {
        const std::string what = std::to_string(r.code) + " device " + std::to_string(r.device);
        LogicMessage m = Request(r.code, r.device);
        m.param[4] = reinterpret_cast<intptr_t>(r.buffer);
        const Outcome o = Run(m);
        ExpectOneReply(o, r.reply, what);
        ASSERT_EQ(o.NoticeCodes(), r.notices) << what;
        if (!o.notices.empty()) {
            EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[6]), r.device) << what;
            EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[0]), r.noticeResult) << what;
        }
        const std::vector<TesselCall> calls = tavro_tessel::TakeCalls();
        if (std::string(r.call).empty()) {
            EXPECT_TRUE(calls.empty()) << what;
        } else {
            ASSERT_FALSE(calls.empty()) << what;
            // The first call is compared, so a request may make further library calls after it.
            EXPECT_EQ(calls[0].function, r.call) << what;
        }
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), kMark), 0);  // the library cleared and filled it
}

// ---- By function name --------------------------------------------------------------------------------

TEST_F(ConfigureMdlConfig, ConfigByFunction) {
    std::vector<uint8_t> host(TESSEL_SIZE_PLATE_CHECK, kMark);
    struct Row {
        int32_t code;
        int32_t function;
        int32_t device;
        std::vector<int32_t> notices;
        int32_t channelInNotice;
        int32_t reply;
    };
    // The expected channel is normally parameter 0 of the request, here 1. For function 7 the
    // notification carries parameter 2 instead, here 9. A device without a record gets reply 0 and
    // no notification.
    const Row rows[] = {
        {LOT_Request_GetConfigByFunction, 0, deviceId, {LOT_Notify_GetConfigByFunctionResult}, 1, 1},
        {LOT_Request_GetConfigByFunction, 7, deviceId, {LOT_Notify_GetConfigByFunctionResult}, 9, 1},
        {LOT_Request_GetConfigByFunction, 12, deviceId, {LOT_Notify_GetConfigByFunctionResult}, 1, 1},
        {LOT_Request_GetConfigByFunction, 0, 4242, {}, 0, 0},
        {LOT_Request_SetConfigByFunction, 5, deviceId, {LOT_Notify_SetConfigByFunctionResult}, 1, 1},
        {LOT_Request_SetConfigByFunction, 13, deviceId, {LOT_Notify_SetConfigByFunctionResult}, 1, 1},
        {LOT_Request_SetConfigByFunction, 13, 4242, {}, 0, 0},
    };
    for (const Row &r : rows) {
        const std::string what = std::to_string(r.code) + " function " + std::to_string(r.function);
        LogicMessage m = Request(r.code, r.device);
        // Parameters 0 and 2 are given different values on purpose, so the number in the
        // notification reveals which of the two the module used.
        m.param[0] = 1;
        m.param[1] = r.function;
        m.param[2] = 9;
        m.param[4] = reinterpret_cast<intptr_t>(host.data());
        const Outcome o = Run(m);
        ExpectOneReply(o, r.reply, what);
        ASSERT_EQ(o.NoticeCodes(), r.notices) << what;
        if (!o.notices.empty()) {
            EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[0]), r.channelInNotice) << what;
            EXPECT_EQ(static_cast<int32_t>(o.notices[0].msg.param[1]), r.function) << what;
        }
    }
    // Write 13: the first 16 bytes of the host's block as raw command 235.
    EXPECT_EQ(Raw(235, -1), std::vector<uint8_t>(host.begin(), host.begin() + 16));
}

}  // namespace
