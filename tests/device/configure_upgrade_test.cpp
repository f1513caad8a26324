// The configuration module's firmware upgrade, fisheye mode and LAN search on a real bus with the
// real login module, against maker's devices of the simulated world that are logged in for real:
// start failures, progress reports by table, an upgrade that installs the firmware, failures and a
// logout during one (nothing left held), the module destroyed during an upgrade, the fisheye mode
// table and a LAN search with more answers than it keeps.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QLoggingCategory>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/logic_mdl.h"
#include "common/bus_codes.h"
#include "common/lifecycle.h"
#include "common/records.h"
#include "corvex/corvex.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/configure_mdl.h"
#include "device/login_device_mdl.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "sim/world.h"
#include "support/app_sink.h"
#include "support/module_bus_setup.h"
#include "support/null_session.h"
#include "support/session_swap.h"
#include "support/sim_world.h"
#include "support/store_setup.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_sim::SdkCall;
using tavro_sim::UpgradeReport;
using tavro_sim::World;
using tavro_test::AppSink;
using tavro_test::TempDir;
using tavro_test::WaitUntil;

// Divides the waits of the simulated world: a scripted pause of 2500 ms takes 50 ms and one of
// 20000 ms takes 400 ms. Pauses in the scripts below are chosen with this factor in mind.
constexpr int kWaitScale = 50;
// The names under which the simulated world knows its devices. They differ from the names of the
// stored records, such as "Lobby Recorder"; the two are tied together by the address.
constexpr const char *kRecorder = "recorder";
constexpr const char *kFisheye = "fisheye-camera";

World &world() { return World::Instance(); }

// One notification 32 as the host reads it.
struct Progress {
    int32_t device = 0;
    int32_t upgrade = 0;
    int32_t mode = 0;
    int32_t percent = 0;
    int32_t state = 0;
    int32_t error = 0;
};

// Gives the notification's parameters names. Parameter 7 is the SDK's upgrade handle, or -1 in a
// report about the start, where the host has no handle to refer to yet.
Progress ProgressOf(const ModuleMsg &m) {
    Progress p;
    p.device = static_cast<int32_t>(m.msg.param[6]);
    p.upgrade = static_cast<int32_t>(m.msg.param[7]);
    p.mode = static_cast<int32_t>(m.msg.param[0]);
    p.percent = static_cast<int32_t>(m.msg.param[1]);
    p.state = static_cast<int32_t>(m.msg.param[2]);
    p.error = static_cast<int32_t>(m.msg.param[3]);
    return p;
}

// The reports of an upgrade handle, in order, without the start report (handle -1, state 2),
// which the module thread sends while the first reports may already come on the SDK's thread.
std::vector<Progress> WithoutStart(const std::vector<Progress> &all) {
    std::vector<Progress> out;
    for (const Progress &p : all)
        if (!(p.upgrade == -1 && p.state == 2)) out.push_back(p);
    return out;
}

// The result of the latest call of `operation` on the device (the SDK's handle for a login).
int32_t LastResult(const std::string &device, tavro_sim::SdkCall operation) {
    int32_t result = 0;
    for (const tavro_sim::CallRecord &r : world().CallLog(device))
        if (r.call == operation) result = r.result;
    return result;
}

// Whether the SDK still knows the login: a configuration read on an unknown login fails with
// a bad argument.
bool LoginKnown(int32_t login) {
    char block[4];
    const int32_t result = CORVEX_GetDevConfig(login, 164, -1, block, sizeof block, nullptr, 1000);
    return !(result <= 0 && CORVEX_GetLastError() == CORVEX_ERR_BAD_ARGUMENT);
}

// Fixture with the real login and configuration modules on one bus. An upgrade runs from
// StartUpgrade() through the module to the simulated SDK, and comes back as notifications that
// Reports() turns into Progress values. Its own login, apart from the device's main one, is kept
// in the record's UpgradeHandle while it runs.
class ConfigureUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::FreshWorld(kWaitScale);
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        ASSERT_TRUE(tavro_test::BindTestUserStore(home.File(QStringLiteral("data/users/tester")), &store));
        login = new CLoginDeviceMdl(nullptr);
        cfg = new CConfigureMdl(nullptr);
        CLogicMdl::Probes probes;
        // From here on the bus owns both modules and deletes them; the fixture's pointers just
        // point to them.
        probes.logDev = login;
        probes.cfg = cfg;
        ASSERT_TRUE(tavro_test::InstallTestBus(probes, &sink, &bus));
    }
    // The bus goes first, so that an upgrade still running in a test is ended by its module while
    // the data centre and the sessions exist.
    void TearDown() override {
        CAppCenter::UnInstance();
        CDataCenter::UnInstance();
        sessions.Restore();
        for (int32_t family : tavro_test::SessionSwap::kFamilies) ReleaseSocketInterFace(0, family);
        tavro::Lifecycle::Close();
    }

    // Stores a record and does not log in, so its login handle stays clear until Login() has run.
    int32_t AddDevice(const char *name, const char *address, const char *password, int32_t vendor = VendorType_Maker) {
        const int32_t id = tavro_test::AddStoredDevice(name, address, password, vendor);
        EXPECT_GT(id, 0) << name;
        return id;
    }
    int32_t AddRecorder() { return AddDevice("Lobby Recorder", "127.0.0.10", "admin123"); }
    int32_t AddFisheye() { return AddDevice("Fisheye", "127.0.0.12", "fish1234", VendorType_Maker10); }

    // Logs the device in through the login module; the login's result.
    int32_t Login(int32_t deviceId) {
        LogicMessage m = MakeLogicMessage(LOT_Request_LoginDevice, LOT_Kind_Request);
        m.param[6] = deviceId;
        return Request(m);
    }
    // Checks the record's handle besides the reply, since the handle is what the configuration
    // module needs.
    int32_t LoggedInRecorder() {
        const int32_t id = AddRecorder();
        EXPECT_EQ(Login(id), 100);
        EXPECT_GT(Record(id).LoginHandle, 0);
        return id;
    }

    // Posts a request and returns its reply's result (INT32_MIN when none came).
    int32_t Request(LogicMessage m) {
        m.kind = LOT_Kind_Request;
        m.seq = ++seq;
        bus->PostRequest(m);
        return sink.ReplyResult(m.code, m.seq);
    }

    // Request 272; its reply's result.
    int32_t StartUpgrade(int32_t deviceId, int32_t mode, const std::string &path) {
        LogicMessage m = MakeLogicMessage(LOT_Request_StartDeviceUpgrade, LOT_Kind_Request);
        m.param[6] = deviceId;
        m.param[1] = mode;
        std::snprintf(m.text1, sizeof m.text1, "%s", path.c_str());
        return Request(m);
    }

    // Filters by device and keeps the order of arrival. The list begins at the last sink.Clear(),
    // so positions in it depend on when that was called.
    std::vector<Progress> Reports(int32_t deviceId) {
        std::vector<Progress> out;
        for (const ModuleMsg &m : sink.Of(LOT_Kind_Notify, LOT_Notify_UpdateDeviceUpgradeProgress)) {
            const Progress p = ProgressOf(m);
            if (p.device == deviceId) out.push_back(p);
        }
        return out;
    }
    // Waits for the device's n-th report.
    bool WaitReports(int32_t deviceId, size_t n) {
        return WaitUntil([&] { return Reports(deviceId).size() >= n; });
    }
    // Waits for the device's report that ends the upgrade (state 0 or 1 of an upgrade handle).
    bool WaitEnd(int32_t deviceId) {
        return WaitUntil([&] {
            for (const Progress &p : Reports(deviceId))
                if (p.upgrade != -1 && (p.state == 0 || p.state == 1)) return true;
            return false;
        });
    }

    // Works on a copy, so no store lock has to be held while a test looks at the fields. A record
    // that is not found fails the test and comes back zeroed.
    DeviceInfo Record(int32_t deviceId) {
        DeviceInfo d{};
        EXPECT_TRUE(dc->CopyDevice(deviceId, &d));
        return d;
    }

    // A firmware file of `size` bytes in the test's folder.
    std::string Firmware(const std::string &name, size_t size) {
        const std::string path = dir.File(name);
        std::ofstream f(path, std::ios::binary);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
        f << bytes;
        return path;
    }

    // Nothing of the upgrade is held any more: its handle was closed once, its login is gone and
    // the record's upgrade field is clear.
    void ExpectReleased(int32_t deviceId, const char *device, int32_t secondLogin) {
        EXPECT_EQ(world().CallCount(device, tavro_sim::SdkCall::CorvexCloseUpgradeHandle), 1);
        EXPECT_FALSE(LoginKnown(secondLogin)) << "the upgrade's login is still there";
        EXPECT_EQ(Record(deviceId).UpgradeHandle, 0);
    }

    tavro_test::TempHome home;
    TempDir dir;
    AppSink sink;
    CLogicMdl *bus = nullptr;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    CLoginDeviceMdl *login = nullptr;
    CConfigureMdl *cfg = nullptr;
    tavro_test::SessionSwap sessions;
    int32_t seq = 0;
};

// ---- Start failures -----------------------------------------------------------------------------

TEST_F(ConfigureUpgradeTest, StartFailuresReportStateZeroWithTheirError) {
    const std::string firmware = Firmware("V9.0.0.0.bin", 1000);
    struct Row {
        const char *name;
        int32_t mode;
        // Called inside the loop and not while the table is built, because the faults it sets
        // apply to the next calls and must not be used up by an earlier row.
        std::function<int32_t()> setUp;  // the device id to upgrade
        int32_t error;
        int logins;   // second logins tried
        int logouts;  // second logins logged out again
    };
    // The rows share one recorder, logged in when the first of them needs it; the rows after that
    // get the same id.
    int32_t recorder = 0;
    auto loggedIn = [&] {
        if (recorder == 0) recorder = LoggedInRecorder();
        return recorder;
    };
    // How far each start gets shows in the last two numbers. The first three fail before a second
    // login is tried. A refused login counts as tried but leaves nothing to log out. The last two
    // get the login, fail in the start call of their mode and must log out again, with the SDK's
    // error passed on unchanged. A missing record is the one failure reported with error 0.
    const std::vector<Row> rows = {
        {"no record", 0, [] { return 9999; }, 0, 0, 0},
        {"not logged in", 0, [&] { return AddDevice("Idle", "127.0.0.11", "admin123"); }, TAVRO_FAILED, 0, 0},
        {"unknown mode", 3, loggedIn, TAVRO_FAILED, 0, 0},
        {"second login refused", 2,
         [&] {
             const int32_t id = loggedIn();
             world().RefuseLogins(kRecorder, CORVEX_ERR_TOO_MANY_LOGINS, 1);
             return id;
         },
         TAVRO_FAILED, 1, 0},
        {"start refused", 0,
         [&] {
             const int32_t id = loggedIn();
             world().FailNext(SdkCall::CorvexUpgrade, -12345, kRecorder);
             return id;
         },
         -12345, 1, 1},
        {"second form refused", 1,
         [&] {
             const int32_t id = loggedIn();
             world().FailNext(SdkCall::CorvexUpgradeEx, -12346, kRecorder);
             return id;
         },
         -12346, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Comes before the counts are taken, so the recorder's main login, which the first row
        // needing it makes here, is not counted as an upgrade's second login.
        const int32_t id = row.setUp();
        sink.Clear();
        const int logins = world().SdkCallCount(tavro_sim::SdkCall::CorvexLogin);
        const int logouts = world().SdkCallCount(tavro_sim::SdkCall::CorvexLogout);
        EXPECT_EQ(StartUpgrade(id, row.mode, firmware), 0);
        ASSERT_TRUE(WaitReports(id, 1));
        const std::vector<Progress> reports = Reports(id);
        // A failed start sends one report and no start report before it, so a host sees no upgrade
        // begin that never ran.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].upgrade, -1);
        EXPECT_EQ(reports[0].mode, row.mode);
        EXPECT_EQ(reports[0].percent, 0);
        EXPECT_EQ(reports[0].state, 0);
        EXPECT_EQ(reports[0].error, row.error);
        EXPECT_EQ(world().SdkCallCount(tavro_sim::SdkCall::CorvexLogin) - logins, row.logins);
        // A second login that was made is logged out again; the record keeps no upgrade login.
        EXPECT_EQ(world().SdkCallCount(tavro_sim::SdkCall::CorvexLogout) - logouts, row.logouts);
        // Error 0 belongs to the row with id 9999, which has no record whose field could be read.
        if (row.error != 0) {
            EXPECT_EQ(Record(id).UpgradeHandle, 0);
        }
    }
    // None of these starts got an upgrade handle, so there was nothing to close in any row.
    EXPECT_EQ(world().SdkCallCount(tavro_sim::SdkCall::CorvexCloseUpgradeHandle), 0);
}

TEST_F(ConfigureUpgradeTest, AFileThatCannotBeReadFailsTheStart) {
    const int32_t id = LoggedInRecorder();
    // A missing file, a folder and an empty file are treated alike: the start fails with the SDK's
    // bad-argument code and not with the module's own TAVRO_FAILED.
    for (const std::string &path : {dir.File("missing.bin"), dir.Path(), Firmware("empty.bin", 0)}) {
        SCOPED_TRACE(path);
        sink.Clear();
        EXPECT_EQ(StartUpgrade(id, 0, path), 0);
        ASSERT_TRUE(WaitReports(id, 1));
        const Progress p = Reports(id)[0];
        EXPECT_EQ(p.state, 0);
        EXPECT_EQ(p.error, CORVEX_ERR_BAD_ARGUMENT);
        EXPECT_EQ(Record(id).UpgradeHandle, 0);
    }
}

// ---- Progress by table --------------------------------------------------------------------------

struct ProgressRow {
    const char *name;
    // The first pause is overwritten by the test, so the value given for it in a row has no
    // effect.
    std::vector<UpgradeReport> script;  // (state, total, sent, pause)
    // Mode and handle are left out here; the test compares them with the mode it asked for and
    // with the handle the SDK returned.
    std::vector<Progress> expected;     // (percent, state, error) of the reports after the start
    // 1 for a script that ends the upgrade and 0 for one that leaves it running. In the second
    // case the login must still be held, and the module lets go of it when the bus is taken down.
    int closes;                         // upgrade closes once the reports are in
    const char *failedLine = nullptr;   // the debug line of a failure
};

// Used by GoogleTest to print the parameter; without it a failure would show the raw bytes of the
// row.
void PrintTo(const ProgressRow &row, std::ostream *os) { *os << row.name; }

Progress P(int32_t percent, int32_t state, int32_t error) {
    Progress p;
    p.percent = percent;
    p.state = state;
    p.error = error;
    return p;
}

// 52428800 bytes, large enough that a percentage worked out in 32 bits would go wrong: half of it
// times 100 is 2621440000, which is more than INT32_MAX (2147483647).
constexpr int32_t k50MB = 50 * 1024 * 1024;

// The lines of the device category of the library's debug output while one lives.
class DeviceDebugLines {
public:
    DeviceDebugLines() {
        QLoggingCategory::setFilterRules(QStringLiteral("tavro.device.debug=true"));
        s_previous = qInstallMessageHandler(&DeviceDebugLines::Handler);
    }
    // Puts the old handler back before clearing the lines, so that no new line is added after the
    // clearing and the next test starts with an empty list.
    ~DeviceDebugLines() {
        qInstallMessageHandler(s_previous);
        QLoggingCategory::setFilterRules(QString());
        std::lock_guard<std::mutex> lock(s_mutex);
        s_lines.clear();
    }
    // Returns a copy, as other threads may go on logging while the test searches the lines.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_lines;
    }

private:
    // Qt calls this on whichever thread logs, here also the SDK's upgrade thread, hence the lock.
    // Messages of other categories are dropped and not passed on to the previous handler.
    static void Handler(QtMsgType, const QMessageLogContext &context, const QString &text) {
        if (context.category == nullptr || std::strcmp(context.category, "tavro.device") != 0) return;
        std::lock_guard<std::mutex> lock(s_mutex);
        s_lines.push_back(text.toStdString());
    }
    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

class UpgradeProgressTest : public ConfigureUpgradeTest, public ::testing::WithParamInterface<ProgressRow> {
protected:
    // Built with the fixture object and so before SetUp(), and destroyed after TearDown(); lines
    // logged while the bus starts or stops are caught as well.
    DeviceDebugLines debugLines;
};

TEST_P(UpgradeProgressTest, ReportsAsTheTableSays) {
    const ProgressRow &row = GetParam();
    const int32_t id = LoggedInRecorder();
    // The first report waits 50 ms: the module thread's start report comes first.
    std::vector<UpgradeReport> script = row.script;
    // 2500 ms divided by the wait scale of 50 gives the 50 ms.
    script.front().pauseMs = 2500;
    ASSERT_TRUE(world().ScriptUpgrade(kRecorder, script));
    EXPECT_EQ(StartUpgrade(id, 2, Firmware("V2.0.0.0.bin", 4096)), 0);
    ASSERT_TRUE(WaitReports(id, 1 + row.expected.size()));
    // The main login is already in the log from LoggedInRecorder(), so the latest one is the login
    // made for the upgrade. It is read now, before the checks that ask whether it is still there.
    const int32_t secondLogin = LastResult(kRecorder, tavro_sim::SdkCall::CorvexLogin);
    // Every script ends with a report that the table expects, or ends the upgrade: give a wrong
    // extra report the time to show.
    std::this_thread::sleep_for(30ms);
    const std::vector<Progress> all = Reports(id);
    // An exact count, where the wait above was content with at least as many; this is what catches
    // a report too many after the end or for a step that should be silent.
    ASSERT_EQ(all.size(), 1 + row.expected.size());
    const std::vector<Progress> reports = WithoutStart(all);
    ASSERT_EQ(reports.size(), row.expected.size()) << "one start report";
    const int32_t upgrade = LastResult(kRecorder, tavro_sim::SdkCall::CorvexUpgrade);
    for (size_t i = 0; i < row.expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Progress &got = reports[i];
        EXPECT_EQ(got.upgrade, upgrade);
        EXPECT_EQ(got.mode, 2);
        EXPECT_EQ(got.percent, row.expected[i].percent);
        EXPECT_EQ(got.state, row.expected[i].state);
        EXPECT_EQ(got.error, row.expected[i].error);
    }
    // Every report leaves its status line; a failure one line more.
    const std::vector<std::string> lines = debugLines.Lines();
    // Made from the numbers of the script's first step as the SDK gave them, before they were
    // turned into a percentage or limited. The odd spacing is part of the line and must match.
    const std::string status =
        "Upgrade  nStatus:" + std::to_string(script.front().state) + "   lUpgradechannel:" + std::to_string(upgrade) +
        "  nTotalSize:" + std::to_string(script.front().total) + "  nSendSize:" + std::to_string(script.front().sent);
    EXPECT_NE(std::find(lines.begin(), lines.end(), status), lines.end()) << status;
    // A failure line is recognised by its beginning, so one with an unexpected code still counts
    // and does not go unnoticed.
    const long failures = std::count_if(lines.begin(), lines.end(),
                                        [](const std::string &l) { return l.rfind("Upgrade Failed :", 0) == 0; });
    if (row.failedLine != nullptr) {
        EXPECT_EQ(failures, 1);
        EXPECT_NE(std::find(lines.begin(), lines.end(), row.failedLine), lines.end()) << row.failedLine;
    } else {
        EXPECT_EQ(failures, 0);
    }
    EXPECT_EQ(world().CallCount(kRecorder, tavro_sim::SdkCall::CorvexCloseUpgradeHandle), row.closes);
    if (row.closes == 1) {
        ExpectReleased(id, kRecorder, secondLogin);
    } else {
        // The upgrade has not ended, so the record must still name the second login and the SDK
        // must still know it.
        EXPECT_EQ(Record(id).UpgradeHandle, secondLogin);
        EXPECT_TRUE(LoginKnown(secondLogin));
    }
    // The reports came on the stand-in's upgrade thread, not on the module thread that started it.
    std::thread::id starter, reporter;
    // The log keeps the thread of each call. The start call marks the module's thread, the state
    // read marks the thread on which the SDK delivered the report.
    for (const tavro_sim::CallRecord &r : world().CallLog(kRecorder)) {
        if (r.call == tavro_sim::SdkCall::CorvexUpgrade) starter = r.thread;
        if (r.call == tavro_sim::SdkCall::CorvexGetUpgradeState) reporter = r.thread;
    }
    if (!row.expected.empty()) {
        // Makes sure that a state read was logged at all. Without it, an id that was never set
        // would differ from the other two and let the next checks pass for nothing.
        EXPECT_NE(reporter, std::thread::id());
        EXPECT_NE(reporter, starter);
        EXPECT_NE(reporter, std::this_thread::get_id());
    }
}

// Script steps are (state, total, sent, pause). In a running step 250 of 1000 gives 25 percent;
// 1500 of 1000 is limited to 100, -5 to 0, and one byte short of the total gives 99. A sent value
// of -1 means 100 percent with state 6, and -2 an end without error. With total 0 the sent value
// is the error. Totals -1 and -2 pass the sent value on in place of the percentage, with states 5
// and 3; total -3 and device state 5 give no report, so that row expects two reports from four
// steps.
INSTANTIATE_TEST_SUITE_P(
    Table, UpgradeProgressTest,
    ::testing::Values(
        ProgressRow{"quarter_full_done",
                    {{2, 1000, 250, 0}, {2, 1000, 1000, 0}, {1, 1000, 1000, 0}},
                    {P(25, 4, 0), P(100, 4, 0), P(100, 1, 0)},
                    1},
        ProgressRow{"total_zero_fails", {{2, 0, -7, 0}}, {P(0, 0, -7)}, 1, "Upgrade Failed :-7"},
        ProgressRow{"fifty_megabytes",
                    {{2, k50MB, 1, 0}, {2, k50MB, k50MB / 2, 0}, {2, k50MB, k50MB - 1, 0}, {2, k50MB, k50MB, 0}},
                    {P(0, 4, 0), P(50, 4, 0), P(99, 4, 0), P(100, 4, 0)},
                    0},
        ProgressRow{"sent_above_total", {{2, 1000, 1500, 0}, {2, 1000, -5, 0}}, {P(100, 4, 0), P(0, 4, 0)}, 0},
        ProgressRow{"largest_sizes", {{2, INT32_MAX, INT32_MAX - 1, 0}}, {P(99, 4, 0)}, 0},
        ProgressRow{"whole_file_sent", {{2, 1000, -1, 0}}, {P(100, 6, 0)}, 0},
        ProgressRow{"sizes_unknown",
                    {{2, -1, 4096, 0}, {2, -2, 8192, 0}, {2, -3, 5, 0}, {5, 1000, 10, 0}},
                    {P(4096, 5, 0), P(8192, 3, 0)},
                    0},
        ProgressRow{"running_ended", {{2, 1000, -2, 0}}, {P(0, 0, 0)}, 1},
        ProgressRow{"ended_with_error", {{3, 0, -9, 0}}, {P(0, 0, -9)}, 1, "Upgrade Failed :-9"},
        ProgressRow{"ended", {{3, 1000, 10, 0}}, {P(0, 0, 0)}, 1},
        ProgressRow{"ended_sent_minus_two", {{3, 1000, -2, 0}}, {P(0, 0, 0)}, 1},
        ProgressRow{"nothing_after_the_end", {{1, 1000, 1000, 0}, {2, 1000, 500, 0}}, {P(100, 1, 0)}, 1}),
    [](const ::testing::TestParamInfo<ProgressRow> &info) { return std::string(info.param.name); });

// ---- Whole upgrades -----------------------------------------------------------------------------

TEST_F(ConfigureUpgradeTest, AnUpgradeToTheEndInstallsTheFirmware) {
    // The reboot time is taken away because the second run starts on the same device right after
    // the first.
    world().EditDevice(kRecorder, [](tavro_sim::DeviceProfile &d) { d.rebootMs = 0; });
    const int32_t id = LoggedInRecorder();
    struct Run {
        int32_t mode;
        const char *file;
        const char *version;
        tavro_sim::SdkCall operation;
    };
    // Mode 0 must go through the first start call of the SDK and mode 1 through the second. Each
    // run has its own version, so the second cannot pass on what the first installed.
    for (const Run &run : {Run{0, "V3.1.0.0.bin", "V3.1.0.0", tavro_sim::SdkCall::CorvexUpgrade},
                           Run{1, "V3.2.0.0.img", "V3.2.0.0", tavro_sim::SdkCall::CorvexUpgradeEx}}) {
        SCOPED_TRACE(run.file);
        sink.Clear();
        // ExpectReleased() wants one close and LastResult() the latest login, so each run needs a
        // log of its own.
        world().ClearCallLogs();
        EXPECT_EQ(StartUpgrade(id, run.mode, Firmware(run.file, 65536 + 17)), 0);
        ASSERT_TRUE(WaitEnd(id));
        const std::vector<Progress> all = Reports(id);
        const std::vector<Progress> reports = WithoutStart(all);
        EXPECT_EQ(all.size(), reports.size() + 1) << "one start report";
        // The last two reports are "file sent" and "done", so three is the least that leaves a
        // progress report to look at.
        ASSERT_GE(reports.size(), 3u);
        const int32_t upgrade = LastResult(kRecorder, run.operation);
        ASSERT_GT(upgrade, 0);
        // Starts below 0, so that a first report of 0 percent counts as growth.
        int32_t percent = -1;
        // Stops before the last two reports, which have states of their own. Adding 2 to the index
        // avoids subtracting from an unsigned size.
        for (size_t i = 0; i + 2 < reports.size(); ++i) {
            EXPECT_EQ(reports[i].state, 4);
            EXPECT_GT(reports[i].percent, percent) << "the percentage grows";
            EXPECT_LE(reports[i].percent, 100);
            percent = reports[i].percent;
        }
        EXPECT_EQ(percent, 100);
        const Progress &sent = reports[reports.size() - 2];
        const Progress &done = reports.back();
        EXPECT_EQ(sent.percent, 100);
        EXPECT_EQ(sent.state, 6);
        EXPECT_EQ(done.percent, 100);
        EXPECT_EQ(done.state, 1);
        EXPECT_EQ(done.error, 0);
        for (const Progress &p : all) EXPECT_EQ(p.mode, run.mode);
        for (const Progress &p : reports) EXPECT_EQ(p.upgrade, upgrade);
        // The device runs the new firmware and reports it in its status block.
        const std::optional<tavro_sim::DeviceProfile> device = world().Device(kRecorder);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->firmware, run.version);
        // The version is read a second time from the status block of command 275, at byte 168, so
        // the device's configuration has to agree with its profile.
        const std::vector<uint8_t> &status = device->config.at({275u, -1});
        EXPECT_STREQ(reinterpret_cast<const char *>(status.data() + 168), run.version);
        ExpectReleased(id, kRecorder, LastResult(kRecorder, tavro_sim::SdkCall::CorvexLogin));
    }
}

TEST_F(ConfigureUpgradeTest, AFailedTransferReleasesEverything) {
    const int32_t id = LoggedInRecorder();
    // The start itself works and the fault strikes during the transfer, so the report carries a
    // real upgrade handle and, unlike a failed start, there is a handle to close.
    world().FailNext(SdkCall::CorvexUpgradeTransfer, -11111, kRecorder);
    EXPECT_EQ(StartUpgrade(id, 0, Firmware("V4.0.0.0.bin", 5000)), 0);
    ASSERT_TRUE(WaitEnd(id));
    const Progress last = Reports(id).back();
    EXPECT_EQ(last.state, 0);
    EXPECT_EQ(last.error, -11111);
    EXPECT_EQ(world().Device(kRecorder)->firmware, "V1.0.0.0");
    ExpectReleased(id, kRecorder, LastResult(kRecorder, tavro_sim::SdkCall::CorvexLogin));
}

TEST_F(ConfigureUpgradeTest, ALostLinkFailsTheUpgradeAndReleasesEverything) {
    const int32_t id = LoggedInRecorder();
    EXPECT_EQ(StartUpgrade(id, 0, Firmware("V4.1.0.0.bin", 5000)), 0);
    // Two reports mean the transfer is running; dropping the link any earlier could hit the start
    // instead.
    ASSERT_TRUE(WaitReports(id, 2));
    // Read before the link drops, so that a login made afterwards could not be mistaken for the
    // upgrade's.
    const int32_t secondLogin = LastResult(kRecorder, tavro_sim::SdkCall::CorvexLogin);
    world().DropLink(kRecorder);
    ASSERT_TRUE(WaitEnd(id));
    const Progress last = Reports(id).back();
    EXPECT_EQ(last.state, 0);
    EXPECT_EQ(last.error, CORVEX_ERR_TIMEOUT);
    ExpectReleased(id, kRecorder, secondLogin);
}

TEST_F(ConfigureUpgradeTest, ALogoutDuringAnUpgradeLeavesNothingHeld) {
    const int32_t id = LoggedInRecorder();
    // The last step waits long enough (20 s / the wait scale) for the logout to come first.
    ASSERT_TRUE(world().ScriptUpgrade(kRecorder, {{2, 1000, 250, 0}, {2, 1000, 500, 20000}, {1, 1000, 1000, 0}}));
    EXPECT_EQ(StartUpgrade(id, 0, Firmware("V5.0.0.0.bin", 100)), 0);
    ASSERT_TRUE(WaitReports(id, 2));
    const int32_t secondLogin = LastResult(kRecorder, tavro_sim::SdkCall::CorvexLogin);
    // Kept now, because the logout clears it in the record and the test still has to ask the SDK
    // about it.
    const int32_t mainLogin = Record(id).LoginHandle;
    EXPECT_EQ(Record(id).UpgradeHandle, secondLogin);

    LogicMessage logout = MakeLogicMessage(LOT_Notify_LogoutDevice, LOT_Kind_Notify);
    logout.param[6] = id;
    // The logout is a notification and gets no reply, so the test watches the record until the
    // handle is cleared.
    bus->PostRequest(logout);
    ASSERT_TRUE(WaitUntil([&] { return Record(id).LoginHandle == 0; }));
    EXPECT_FALSE(LoginKnown(mainLogin));

    // The upgrade goes on on its own login to its end, and then lets go of everything.
    ASSERT_TRUE(WaitEnd(id));
    const Progress last = Reports(id).back();
    EXPECT_EQ(last.state, 1);
    ExpectReleased(id, kRecorder, secondLogin);
}

TEST_F(ConfigureUpgradeTest, TheModuleDestroyedDuringAnUpgradeReleasesItAndHearsNoMore) {
    const int32_t id = LoggedInRecorder();
    // 600000 ms is 12 seconds after scaling, far longer than the test runs, so the upgrade cannot
    // end by itself before the module is destroyed.
    ASSERT_TRUE(world().ScriptUpgrade(kRecorder, {{2, 1000, 250, 0}, {2, 1000, 500, 600000}, {1, 1000, 1000, 0}}));
    EXPECT_EQ(StartUpgrade(id, 0, Firmware("V6.0.0.0.bin", 100)), 0);
    ASSERT_TRUE(WaitReports(id, 2));
    const int32_t secondLogin = LastResult(kRecorder, tavro_sim::SdkCall::CorvexLogin);
    const int32_t upgrade = LastResult(kRecorder, tavro_sim::SdkCall::CorvexUpgrade);
    EXPECT_EQ(Record(id).UpgradeHandle, secondLogin);

    // The bus deletes its modules: the configuration module ends the upgrade first.
    CAppCenter::UnInstance();
    // The objects were deleted with the bus, so the pointers are cleared and a use by mistake
    // fails at once.
    cfg = nullptr;
    login = nullptr;
    bus = nullptr;
    // Asks the SDK directly, since there is no module left to ask; a handle that has been closed
    // is a bad argument to it.
    EXPECT_EQ(CORVEX_GetUpgradeState(upgrade), CORVEX_ERR_BAD_ARGUMENT) << "the upgrade handle is closed";
    ExpectReleased(id, kRecorder, secondLogin);
    const size_t reports = Reports(id).size();
    // A report after the module's end would touch freed memory; give one the time to come.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Reports(id).size(), reports);
    // The one read belongs to the 25 percent report that came before the end. The test's own read
    // above used a closed handle and does not add to the recorder's count.
    EXPECT_EQ(world().CallCount(kRecorder, tavro_sim::SdkCall::CorvexGetUpgradeState), 1);
}

TEST_F(ConfigureUpgradeTest, ASecondUpgradeOfTheSameDeviceWaitsForTheFirstToEnd) {
    const int32_t id = LoggedInRecorder();
    // A single running step and no end, so the first upgrade is still going when the second is
    // asked for, however slow the test is.
    ASSERT_TRUE(world().ScriptUpgrade(kRecorder, {{2, 1000, 250, 2500}}));
    EXPECT_EQ(StartUpgrade(id, 2, Firmware("V7.0.0.0.bin", 100)), 0);
    ASSERT_TRUE(WaitReports(id, 2));
    const int32_t secondLogin = LastResult(kRecorder, tavro_sim::SdkCall::CorvexLogin);
    // Taken after the first upgrade has its login; the second must be turned down before it tries
    // one of its own.
    const int logins = world().CallCount(kRecorder, tavro_sim::SdkCall::CorvexLogin);
    EXPECT_EQ(StartUpgrade(id, 0, Firmware("V7.0.0.1.bin", 100)), 0);
    ASSERT_TRUE(WaitReports(id, 3));
    // Index 0 is the start report, 1 the first progress report and 2 the refusal. The refusal
    // carries the mode of the second request, so the host can tell which of the two failed.
    const Progress refused = Reports(id)[2];
    EXPECT_EQ(refused.upgrade, -1);
    EXPECT_EQ(refused.mode, 0);
    EXPECT_EQ(refused.state, 0);
    EXPECT_EQ(refused.error, TAVRO_FAILED);
    EXPECT_EQ(world().CallCount(kRecorder, tavro_sim::SdkCall::CorvexLogin), logins);
    // The running one keeps its login and its mode.
    EXPECT_EQ(Record(id).UpgradeHandle, secondLogin);
    EXPECT_EQ(Reports(id)[1].mode, 2);
}

// ---- Fisheye mode ---------------------------------------------------------------------------------

// A display-mode block: mount and mode code, then bytes the module must pass through.
std::vector<uint8_t> FishEyeBlock(int32_t mount, int32_t code) {
    std::vector<uint8_t> b(64);
    for (size_t i = 8; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    std::memcpy(b.data(), &mount, 4);
    std::memcpy(b.data() + 4, &code, 4);
    return b;
}

// Reads the block from the device's own configuration and not through the SDK, so it leaves no
// call in the logs. The key is the command with channel -1.
std::vector<uint8_t> FishEyeBlockOf(const char *device) {
    return world().Device(device)->config.at({static_cast<uint32_t>(CORVEX_CMD_FISHEYE_MODE), -1});
}

void SetFishEyeBlock(const char *device, const std::vector<uint8_t> &block) {
    world().EditDevice(device, [&](tavro_sim::DeviceProfile &d) {
        d.config[{static_cast<uint32_t>(CORVEX_CMD_FISHEYE_MODE), -1}] = block;
    });
}

TEST_F(ConfigureUpgradeTest, FishEyeModesWriteTheirCodes) {
    const int32_t id = AddFisheye();
    ASSERT_EQ(Login(id), 100);
    struct Row {
        int32_t requested;
        int32_t mount;
        int32_t code;  // written
    };
    // Not among the codes the known modes write in the table, so an unchanged block cannot be
    // confused with a written one.
    constexpr int32_t kBefore = 5;  // the code on the device before
    // Mode 0 depends on the mount: mount 0 gives code 9 and mount 2 gives code 2. Mode 1 gives 10
    // and mode 4 gives 3 for both mounts. Modes 5, 7 and -1 are unknown and leave the code as it
    // was.
    const Row rows[] = {{0, 0, 9}, {0, 2, 2}, {1, 0, 10},      {1, 2, 10},      {2, 0, 6},       {3, 2, 0},
                        {4, 0, 3}, {4, 2, 3}, {5, 0, kBefore}, {7, 2, kBefore}, {-1, 0, kBefore}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << row.requested << " mount " << row.mount);
        // Set again for each row, because the row before may have changed the code.
        SetFishEyeBlock(kFisheye, FishEyeBlock(row.mount, kBefore));
        LogicMessage m = MakeLogicMessage(LOT_Request_SetFishEyeMode, LOT_Kind_Request);
        m.param[6] = id;
        m.param[1] = row.requested;
        // An unknown mode is answered with 0 like a known one; that nothing was changed shows in
        // the block alone.
        EXPECT_EQ(Request(m), 0);
        EXPECT_EQ(FishEyeBlockOf(kFisheye), FishEyeBlock(row.mount, row.code));
    }
}

TEST_F(ConfigureUpgradeTest, AFishEyeReadOrWriteThatFailsAnswersMinusOne) {
    const int32_t id = AddFisheye();
    ASSERT_EQ(Login(id), 100);
    // Code 9 differs from the 10 that mode 1 would write, so a write that went through in spite of
    // the error would be seen.
    const std::vector<uint8_t> before = FishEyeBlock(0, 9);
    SetFishEyeBlock(kFisheye, before);
    LogicMessage m = MakeLogicMessage(LOT_Request_SetFishEyeMode, LOT_Kind_Request);
    m.param[6] = id;
    m.param[1] = 1;

    // The mode is changed by reading the block, altering it and writing it back. After a failed
    // read there is nothing valid to write, so the write must not be tried.
    world().FailNext(SdkCall::CorvexGetDevConfig, CORVEX_ERR_TIMEOUT, kFisheye);
    const int writes = world().CallCount(kFisheye, tavro_sim::SdkCall::CorvexSetDevConfig);
    EXPECT_EQ(Request(m), TAVRO_FAILED);
    EXPECT_EQ(world().CallCount(kFisheye, tavro_sim::SdkCall::CorvexSetDevConfig), writes) << "nothing is written";
    EXPECT_EQ(FishEyeBlockOf(kFisheye), before);

    // The fault for the read was used up by the request before, so this time the read works and
    // the write is what fails.
    world().FailNext(SdkCall::CorvexSetDevConfig, CORVEX_ERR_TIMEOUT, kFisheye);
    EXPECT_EQ(Request(m), TAVRO_FAILED);
    EXPECT_EQ(FishEyeBlockOf(kFisheye), before);
}

TEST_F(ConfigureUpgradeTest, FishEyeOfAnotherVendorOrAnOfflineDeviceDoesNothing) {
    const int32_t offline = AddFisheye();
    // A record of another vendor at the camera's address with a login handle of its own.
    const int32_t other = AddDevice("Other", "127.0.0.12", "fish1234", VendorType_Onvif);
    {
        CDeviceInfoManager::DeviceLock lock(store);
        // A handle is put in by hand so that the vendor is the one thing that can stop the request
        // for this record.
        dc->GetDeviceInfo(other)->LoginHandle = 77;
    }
    world().ClearCallLogs();
    for (int32_t id : {offline, other, 9999}) {
        SCOPED_TRACE(id);
        LogicMessage m = MakeLogicMessage(LOT_Request_SetFishEyeMode, LOT_Kind_Request);
        m.param[6] = id;
        m.param[1] = 1;
        // All three are answered with 0 although nothing is done; a caller cannot tell this from a
        // mode that was set.
        EXPECT_EQ(Request(m), 0);
    }
    EXPECT_TRUE(world().CallLog(kFisheye).empty());
    // The total over all devices is checked too, since a call with the invented login 77 belongs
    // to no device and need not show in the camera's log.
    EXPECT_EQ(world().SdkCallCount(tavro_sim::SdkCall::CorvexGetDevConfig), 0);
}

// ---- LAN search -------------------------------------------------------------------------------------

// A maker's session that answers a LAN search with a scripted count and keeps what it was asked.
class SearchSession : public tavro_test::NullSession {
public:
    bool answer = true;
    int32_t claimed = 150;  // the count it reports, more than it may write
    // -1 means the search was not called; the test expects the values the module passed.
    int32_t capacity = -1;
    int32_t searchMs = -1;
    bool defaults = false;  // every entry it was handed was in its default state

    // Fills no more than the capacity it was given but reports 150, so a module that trusted the
    // count would read past its array. The bus calls it and the test reads the fields after the
    // "done" notification, when the search is over.
    bool SearchDevice(LanDeviceInfo *devices, int32_t cap, int32_t *count, int32_t ms) override {
        capacity = cap;
        searchMs = ms;
        const LanDeviceInfo fresh = MakeLanDeviceInfo();
        defaults = true;
        for (int32_t i = 0; i < cap; ++i) {
            // Compared before the entry is written to. The comparison is byte by byte, so every
            // entry has to be set up in full and not just in its first fields.
            defaults = defaults && std::memcmp(&devices[i], &fresh, sizeof fresh) == 0;
            std::snprintf(devices[i].IP, sizeof devices[i].IP, "127.0.1.%d", i % 256);
        }
        *count = claimed;
        return answer;
    }
};

TEST_F(ConfigureUpgradeTest, LanSearchOverTheMakersSessionKeepsAtMostAHundred) {
    // 150 devices answer besides the world's own.
    Json::Value root;
    std::string error;
    std::istringstream text(World::DefaultWorldJson());
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &root, &error)) << error;
    for (int i = 0; i < 150; ++i) {
        Json::Value lan(Json::objectValue);
        lan["vendor"] = 0;
        lan["name"] = "Lan " + std::to_string(i);
        lan["address"] = "127.0.2." + std::to_string(i + 1);
        lan["port"] = 34567;
        char mac[32];
        // Splits the index over two bytes so that each device gets its own address; 149 gives
        // 00:95.
        std::snprintf(mac, sizeof mac, "00:12:34:77:%02x:%02x", i / 256, i % 256);
        lan["mac"] = mac;
        lan["serial"] = "LAN" + std::to_string(100000 + i);
        root["lan"].append(lan);
    }
    ASSERT_TRUE(world().LoadJson(Json::writeString(Json::StreamWriterBuilder(), root), &error)) << error;
    // Set again because the world has just been loaded anew, after FreshWorld() had given it the
    // scale.
    world().SetWaitScale(kWaitScale);

    // A search is asked for by a notification, which gets no reply; its end is told by a
    // notification of its own with the result in it.
    LogicMessage m = MakeLogicMessage(LOT_Notify_LanSearch, LOT_Kind_Notify);
    bus->PostRequest(m);
    ModuleMsg done;
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_LanSearchDone, 1, &done));
    EXPECT_EQ(done.msg.result, 0);
    EXPECT_EQ(done.src, MDL_ID_CONFIGURE);
    EXPECT_EQ(done.dst, MDL_ID_APP);
    // One search call is enough to cover the whole network; the module does not repeat it when
    // more devices answer than it keeps.
    EXPECT_EQ(world().SdkCallCount(tavro_sim::SdkCall::CorvexSearchDevice), 1);
}

TEST_F(ConfigureUpgradeTest, LanSearchHandsDefaultRecordsAndKeepsWithinThem) {
    SearchSession search;
    // Swaps the maker's family alone, the one this search is expected to go through.
    sessions.Use(VendorType_Maker, &search);
    LogicMessage m = MakeLogicMessage(LOT_Notify_LanSearch, LOT_Kind_Notify);
    bus->PostRequest(m);
    ModuleMsg done;
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_LanSearchDone, 1, &done));
    EXPECT_EQ(done.msg.result, 0);
    // 100 is the room the module offers, and it must hold to that although the session reports
    // 150.
    EXPECT_EQ(search.capacity, 100);
    EXPECT_EQ(search.searchMs, 3000);
    EXPECT_TRUE(search.defaults);

    search.answer = false;
    bus->PostRequest(m);
    // Asks for the second "done", because the first is still in the sink and would be found at
    // once with the old result.
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_LanSearchDone, 2, &done));
    EXPECT_EQ(done.msg.result, TAVRO_FAILED);
    // `search` is a local object and is gone before TearDown() runs, so the real session has to be
    // put back here.
    sessions.Restore();
}

}  // namespace
