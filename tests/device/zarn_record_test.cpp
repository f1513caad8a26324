// The maker's device session, record side, against the simulated world: the paged record search
// (every paging case, the tags, the time zone, searches at once, a release during a held search),
// and playback and download by file and by time with their controls.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QDir>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/lifecycle.h"
#include "common/records.h"
#include "device/record_time.h"
#include "device/search_callback_registry.h"
#include "device/zarn_connect.h"
#include "sim/world.h"
#include "support/record_files.h"
#include "support/run_tool.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"
#include "support/temp_home.h"
#include "support/transfer_log.h"
#include "support/wait_until.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;
using tavro_test::DeviceFileOf;
using tavro_test::SearchCond;
using tavro_test::TimeOf;
using tavro_test::TransferLog;
using tavro_test::Yesterday;
using namespace std::chrono_literals;

// Shadows the shared helper to give the tests one default bound of ten seconds. The callers assert
// the result, so a condition that never comes true fails its test instead of hanging it.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 10000ms) {
    return tavro_test::WaitUntil(done, timeout);
}

// What one search reported: every call with its count and entries.
struct SearchLog {
    // The count is kept raw beside the entries, because 0 and -1 both come with a single entry and
    // only the count tells "nothing found" from "failed".
    struct Page {
        int32_t deviceId = 0;
        int32_t count = 0;
        std::vector<RecordFileInfo> entries;  // count entries, or the single entry of 0 and -1
    };
    // Guards pages: the search workers append to it while the test thread polls, so each accessor
    // takes the lock and hands out a copy.
    std::mutex mutex;
    std::vector<Page> pages;

    // Static, so that it can be passed as a plain callback; user must point to a SearchLog that
    // outlives the search. The entries are copied, so the log does not depend on the reported
    // array after the return, and the lock is held only to append the finished page.
    static void TAVRO_CALL OnPage(int32_t deviceId, const RecordFileInfo *entries, int32_t count, void *user) {
        auto *self = static_cast<SearchLog *>(user);
        Page page;
        page.deviceId = deviceId;
        page.count = count;
        // A count of 22 copies 22 entries; 0 and -1 both copy the one placeholder entry.
        const int32_t n = count > 0 ? count : 1;
        if (entries != nullptr) page.entries.assign(entries, entries + n);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->pages.push_back(std::move(page));
    }
    // The search has ended: a page that is not a full page has come.
    bool Ended() {
        std::lock_guard<std::mutex> lock(mutex);
        // After counts of 64 and 64 this is still false, since a full page promises another one. A
        // last count of 22, 0 or -1 makes it true. It turns true inside the callback, so the
        // worker may still be running at that moment.
        return !pages.empty() && pages.back().count != CZarnConnect::kSearchPageSize;
    }
    std::vector<Page> Pages() {
        std::lock_guard<std::mutex> lock(mutex);
        return pages;
    }
    std::vector<int32_t> Counts() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int32_t> out;
        for (const Page &p : pages) out.push_back(p.count);
        return out;
    }
    std::vector<RecordFileInfo> Files() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<RecordFileInfo> out;
        // Joins the pages in the order they came and skips those of count 0 or -1, whose single
        // entry is a placeholder and not a recording.
        for (const Page &p : pages) {
            if (p.count > 0) out.insert(out.end(), p.entries.begin(), p.entries.end());
        }
        return out;
    }
};

// The frame count and codec that ffprobe reads from a file.
std::string ProbeFrames(const std::string &path) {
    const tavro_test::ToolRun run = tavro_test::FfprobeCountingFrames(path, "stream=codec_name,nb_read_frames");
    // A failed run gives a text that starts with "ffprobe: ", so a comparison with a value such as
    // "h264,300" fails and prints the reason.
    return run.Ok() ? tavro_test::Trimmed(run.out) : "ffprobe: " + run.Failure();
}

// A device of the maker for record tests (see RecordTestDevice) with the given recordings (tag,
// begin seconds after `base`, length) on channel 0.
Json::Value TestDevice(const std::string &id, const std::string &address, time_t base,
                       const std::vector<std::tuple<std::string, int, int>> &recs) {
    Json::Value d = tavro_test::RecordTestDevice(id, address);
    // The recordings are appended in the order given, so a test that lists them by rising start
    // can match the found files to its own list by index.
    for (const auto &[tag, start, seconds] : recs) {
        Json::Value r = tavro_test::RecordingJson(base + start, seconds);
        r["tag"] = tag;
        d["recordings"].append(r);
    }
    return d;
}

// Gives each test a fresh simulated world, a session made on first use and logs that callbacks can
// write to. A test logs in, starts a search or transfer with a log from NewLog or NewTransferLog,
// waits for that log to end and then compares it with the world's own record of the SDK calls.
class ZarnRecords : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::FreshWorld(50);
    }
    // The session goes first, so that no search reports into a log that is gone, also when a test
    // ends early.
    void TearDown() override { CZarnConnect::UnInstance(); }

    World &world() { return World::Instance(); }
    // A log that lives as long as the test's fixture.
    SearchLog &NewLog() { return m_logs.emplace_back(); }
    TransferLog &NewTransferLog() { return m_transferLogs.emplace_back(); }
    CZarnConnect *Session() {
        CZarnConnect *s = CZarnConnect::Instance();
        // A function that returns a value cannot use the ASSERT macros, so a missing session is
        // recorded with EXPECT.
        EXPECT_NE(s, nullptr);
        return s;
    }
    int32_t Login(const std::string &address, const std::string &password, const std::string &user = "admin") {
        DeviceInfo d{};
        // The record is zeroed first because the copies below bring no terminator: the zeros left
        // behind each text end it. Each text must therefore be shorter than its field.
        d.LoginType = LoginType_Address;
        std::memcpy(d.Address, address.data(), address.size());
        d.Port = 34567;
        std::memcpy(d.UserName, user.data(), user.size());
        std::memcpy(d.Password, password.data(), password.size());
        DeviceInfo live{};
        // The result is the login handle that the searches and transfers take; the tests treat
        // only a value above 0 as a login.
        return Session()->ConnectDevice(d, &live);
    }
    int32_t LoginRecorder() { return Login("127.0.0.10", "admin123"); }
    void AddDevice(const Json::Value &json) {
        tavro_sim::DeviceProfile profile;
        std::string error;
        // The ASSERT macros leave only this helper and not the calling test, so a device that was
        // refused also shows up in the login that follows.
        ASSERT_TRUE(World::ParseDevice(json, &profile, &error)) << error;
        ASSERT_TRUE(world().AddDevice(profile, &error)) << error;
    }
    // The begin times (local text) of the SDK's file searches on the device, in order.
    std::vector<time_t> SearchBegins(const std::string &device) {
        std::vector<time_t> out;
        for (const tavro_sim::CallRecord &r : world().CallLog(device)) {
            if (r.call != tavro_sim::SdkCall::CorvexFindFile) continue;
            long long begin = 0, end = 0;
            int channel = 0, type = 0;
            // Only a detail text with all four values counts; "span=100..200" gives begin 100 and
            // end 200, as each number stops at the first dot. The values are read as long long
            // because scanf has no format for time_t.
            if (std::sscanf(r.detail.c_str(), "channel=%d type=%d span=%lld..%lld", &channel, &type, &begin, &end) ==
                4) {
                out.push_back(static_cast<time_t>(begin));
            }
        }
        return out;
    }

    // As a member it is destroyed after TearDown has run, so the home outlives the session.
    tavro_test::TempHome home;

private:
    // A deque never moves its elements when it grows at the end, so the references handed out stay
    // valid as user pointers while further logs are added. A vector could not hold these logs in
    // that way, since a mutex cannot be moved.
    std::deque<SearchLog> m_logs;
    std::deque<TransferLog> m_transferLogs;
};

// ---- Search paging -----------------------------------------------------------------------------------------

TEST_F(ZarnRecords, SearchPagesOfEveryCase) {
    const time_t day = Yesterday();
    AddDevice(TestDevice("sixty-five", "127.0.0.90", day + 3600, [] {
        std::vector<std::tuple<std::string, int, int>> recs;
        // The starts are a minute apart and each recording lasts 20 s, so none overlap. They run
        // from day + 3600 to day + 7460, well inside the searched day.
        for (int i = 0; i < 65; ++i) recs.emplace_back("[R]", i * 60, 20);
        return recs;
    }()));
    const int32_t recorder = LoginRecorder();
    const int32_t other = Login("127.0.0.90", "pw");
    ASSERT_GT(recorder, 0);
    ASSERT_GT(other, 0);
    struct Case {
        const char *what;
        const char *device;
        int32_t login;
        int32_t channel;
        bool failSdk;
        // A short page ends the search: 150 is 64 + 64 + 22, and 65 is 64 + 1. With 128 the second
        // page is full too, so only a third, empty answer shows that there is no more.
        std::vector<int32_t> counts;  // the callbacks, in order
    } cases[] = {
        {"no recording", "recorder", recorder, 1, false, {0}},
        {"150 recordings", "recorder", recorder, 2, false, {64, 64, 22}},
        {"128 recordings", "recorder", recorder, 3, false, {64, 64, 0}},
        {"65 recordings", "sixty-five", other, 0, false, {64, 1}},
        {"SDK failure", "recorder", recorder, 2, true, {-1}},
    };
    int32_t deviceId = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Four of the cases use the same recorder, so the log is emptied for the call counts below
        // to cover this case alone.
        world().ClearCallLogs();
        // Armed before the search starts and limited to the case's device. Channel 2 would
        // otherwise give three pages, so the single -1 also shows that a failed search does not go
        // on.
        if (c.failSdk) world().FailNext(SdkCall::CorvexFindFile, CORVEX_ERR_TIMEOUT, c.device);
        SearchLog &log = NewLog();
        // Every case searches under its own number, 41 to 45, so a page that carried another
        // search's number would be noticed.
        ++deviceId;
        ASSERT_EQ(Session()->SearchRecordFile(SearchCond(c.login, deviceId, c.channel, day, day + 86400 - 1),
                                              &SearchLog::OnPage, &log),
                  0);
        ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
        // The log ends while the worker is still in its callback. Waiting for the worker as well
        // keeps the next case from clearing logs or arming a failure while this search is
        // finishing.
        ASSERT_TRUE(WaitUntil([&] { return Session()->SearchesRunning() == 0; }));
        EXPECT_EQ(log.Counts(), c.counts);
        const std::vector<SearchLog::Page> pages = log.Pages();
        for (const SearchLog::Page &p : pages) {
            EXPECT_EQ(p.deviceId, deviceId);
            if (p.count > 0) continue;
            // Nothing found and a failure report one zeroed entry that names the channel.
            RecordFileInfo expected{};
            expected.Channel = c.channel;
            // The size must be right before the entry is read. The comparison then covers every
            // byte of the record, so a leftover in any field fails, not only a wrong channel.
            ASSERT_EQ(p.entries.size(), 1u);
            EXPECT_EQ(std::memcmp(&p.entries[0], &expected, sizeof expected), 0);
        }
        // Each page starts at the end of the previous page's last file; the files come in order.
        EXPECT_EQ(world().CallCount(c.device, tavro_sim::SdkCall::CorvexFindFile), static_cast<int>(c.counts.size()));
        const std::vector<time_t> begins = SearchBegins(c.device);
        // The first search begins at the condition's own start, so the comparison starts with the
        // second. With 65 recordings the 64th runs from day + 7380 to day + 7400; the second
        // search must begin at day + 7400 and finds the last file at day + 7440. Both sizes bound
        // the loop because a failed count above does not stop the test.
        for (size_t i = 1; i < pages.size() && i < begins.size(); ++i) {
            EXPECT_EQ(begins[i], TimeOf(pages[i - 1].entries.back().End)) << "page " << i;
        }
        const std::vector<RecordFileInfo> files = log.Files();
        // Strictly rising starts also rule out a file reported twice where two pages meet.
        for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(TimeOf(files[i - 1].Start), TimeOf(files[i].Start));
    }
}

TEST_F(ZarnRecords, TheNameTagGivesTheRecordKind) {
    const time_t day = Yesterday();
    // Besides the single tags, the table fixes which one wins when a name has two: M, H and R each
    // win over A, whether A stands first or second. A name with no tag or an unknown one gets 3,
    // the same as [R].
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"[R]", 3}, {"[M]", 2},    {"[H]", 4},    {"[A]", 1}, {"[M][A]", 2},
        {"", 3},    {"[A][H]", 4}, {"[A][R]", 3}, {"[X]", 3},
    };
    std::vector<std::tuple<std::string, int, int>> recs;
    // One start per minute in table order, so that files[i] belongs to cases[i] below.
    for (size_t i = 0; i < cases.size(); ++i) recs.emplace_back(cases[i].first, static_cast<int>(i) * 60, 5);
    AddDevice(TestDevice("tags", "127.0.0.90", day + 7200, recs));
    const int32_t login = Login("127.0.0.90", "pw");
    SearchLog &log = NewLog();
    ASSERT_EQ(Session()->SearchRecordFile(SearchCond(login, 9, 0, day, day + 86400), &SearchLog::OnPage, &log), 0);
    ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
    const std::vector<RecordFileInfo> files = log.Files();
    ASSERT_EQ(files.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const RecordFileInfo &f = files[i];
        // The length is bounded by the field, so the read stays inside it even when a name fills
        // it without a terminator.
        const std::string name(f.FileName, strnlen(f.FileName, sizeof f.FileName));
        EXPECT_EQ(f.Type, cases[i].second) << name;
        // The tag must stand directly before the extension. For the empty tag this only checks
        // that the extension is there.
        EXPECT_NE(name.find(cases[i].first + ".h264"), std::string::npos) << name;
        EXPECT_EQ(f.Channel, 0);
        EXPECT_GT(f.FileSize, 0);
        EXPECT_EQ(f.VendorWord1, static_cast<int32_t>(i + 1)) << "the device's number of the file";
        EXPECT_EQ(f.VendorWord2, 0) << "value-initialised";
        EXPECT_EQ(f.Provider, 0) << "value-initialised";
        EXPECT_EQ(TimeOf(f.Start), day + 7200 + static_cast<time_t>(i) * 60);
        EXPECT_EQ(TimeOf(f.End) - TimeOf(f.Start), 5);
    }
}

TEST_F(ZarnRecords, DatesFollowTheProcessTimeZone) {
    const char *old = std::getenv("TZ");
    // The text is copied because changing the variable may invalidate the pointer from getenv.
    // Afterwards old serves only to tell whether the variable was set at all.
    const std::string saved = old ? old : "";
    // Summer time in Berlin: 2024-07-01 10:00:00 local is 08:00:00 UTC.
    setenv("TZ", "Europe/Berlin", 1);
    // The C library is not required to look at TZ again for every conversion, so the change is
    // made effective here.
    tzset();
    const time_t begin = 1719820800;  // 2024-07-01 08:00:00 UTC
    AddDevice(TestDevice("berlin", "127.0.0.90", begin, {{"[R]", 0, 30}}));
    const int32_t login = Login("127.0.0.90", "pw");
    SearchLog &log = NewLog();
    ASSERT_EQ(Session()->SearchRecordFile(SearchCond(login, 3, 0, begin - 60, begin + 60), &SearchLog::OnPage, &log),
              0);
    ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
    const std::vector<RecordFileInfo> files = log.Files();
    // The zone is put back before the results are checked, because a failing ASSERT below returns
    // at once and would leave Berlin time to the tests that follow.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        // Unset and empty are different settings for the C library, so a variable that was missing
        // is removed again and not set to an empty text.
        unsetenv("TZ");
    }
    tzset();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Start.Year, 2024);
    EXPECT_EQ(files[0].Start.Month, 7);
    EXPECT_EQ(files[0].Start.Day, 1);
    EXPECT_EQ(files[0].Start.Hour, 10);
    EXPECT_EQ(files[0].End.Second, 30);
    // This covers the other direction: 09:59:00 in Berlin has to reach the SDK as 1719820740. The
    // call log holds plain seconds, so restoring the zone above does not affect the check.
    EXPECT_EQ(SearchBegins("berlin"), (std::vector<time_t>{begin - 60})) << "the condition's times, converted back";
}

// ---- Searches at once ------------------------------------------------------------------------------------------

TEST_F(ZarnRecords, TwoDevicesSearchedAtOnceGetTheirOwnFiles) {
    const int32_t recorder = LoginRecorder();
    const int32_t gate = Login("127.0.0.11", "admin123");
    const time_t day = Yesterday();
    SearchLog &a = NewLog();
    SearchLog &b = NewLog();
    // Both searches are started before either is waited for, with different numbers and logs, so
    // pages that went to the wrong starter show up as a wrong count, number or file name.
    ASSERT_EQ(Session()->SearchRecordFile(SearchCond(recorder, 1, 2, day, day + 86400), &SearchLog::OnPage, &a), 0);
    ASSERT_EQ(Session()->SearchRecordFile(SearchCond(gate, 2, 0, day, day + 86400), &SearchLog::OnPage, &b), 0);
    ASSERT_TRUE(WaitUntil([&] { return a.Ended() && b.Ended(); }));
    EXPECT_EQ(a.Counts(), (std::vector<int32_t>{64, 64, 22}));
    EXPECT_EQ(b.Counts(), (std::vector<int32_t>{12}));
    for (const SearchLog::Page &p : a.Pages()) EXPECT_EQ(p.deviceId, 1);
    for (const SearchLog::Page &p : b.Pages()) EXPECT_EQ(p.deviceId, 2);
    // The names count channels from one, so files of channel 2 start with "ch03_".
    for (const RecordFileInfo &f : a.Files()) EXPECT_EQ(std::string(f.FileName).substr(0, 5), "ch03_");
    for (const RecordFileInfo &f : b.Files()) EXPECT_NE(std::string(f.FileName).find(".h265"), std::string::npos);
}

TEST_F(ZarnRecords, SixtyFiveSearchesAtOnceLoseNoneAndLeaveNoEndedWorkerBehind) {
    const int32_t recorder = LoginRecorder();
    const time_t day = Yesterday();
    // The hold lasts the SDK's whole wait (5 s) unless lifted, so no search times out in it.
    world().SetWaitScale(1);
    // The hold has to be in place before the first search is posted, or early searches could
    // finish and free their workers, and the counts of running and queued searches would not be
    // fixed.
    ASSERT_TRUE(world().HoldSearches("recorder", true));
    std::vector<SearchLog *> logs;
    for (int i = 0; i < 65; ++i) {
        logs.push_back(&NewLog());
        ASSERT_EQ(Session()->SearchRecordFile(SearchCond(recorder, 100 + i, 0, day, day + 86400), &SearchLog::OnPage,
                                              logs.back()),
                  0);
    }
    // Every worker sits in the device's wait; the 65th search waits for a worker, not beside one.
    ASSERT_TRUE(WaitUntil([&] { return world().HeldSearches("recorder") == 64; }));
    // With 65 posted and 64 held, all workers are busy and exactly one search is left in the
    // queue.
    EXPECT_EQ(Session()->SearchesRunning(), CZarnConnect::kSearchWorkers);
    EXPECT_EQ(Session()->SearchesQueued(), 1);
    // Lifting the hold lets the 64 go on, and a worker that becomes free takes the queued one.
    world().HoldSearches("recorder", false);
    for (int i = 0; i < 65; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return logs[static_cast<size_t>(i)]->Ended(); })) << i;
        // Channel 0 has 24 recordings, fewer than a full page, so each search must report exactly
        // once. The number 100 + i then ties the page to its own starter.
        EXPECT_EQ(logs[static_cast<size_t>(i)]->Counts(), (std::vector<int32_t>{24})) << i;
        EXPECT_EQ(logs[static_cast<size_t>(i)]->Pages().front().deviceId, 100 + i);
    }
    EXPECT_TRUE(WaitUntil([&] { return Session()->SearchesRunning() == 0; }));
    // The ended workers' threads are joined as they end: only the last one's waits for the next post.
    EXPECT_LE(Session()->SearchWorkersUnjoined(), 1);
    // Searches one after the other leave no more behind than one at a time.
    for (int i = 0; i < 4; ++i) {
        SearchLog &log = NewLog();
        ASSERT_EQ(Session()->SearchRecordFile(SearchCond(recorder, 1, 0, day, day + 86400), &SearchLog::OnPage, &log),
                  0);
        // Waiting for the worker to end, and not just for the page, makes each round start with no
        // search running.
        ASSERT_TRUE(WaitUntil([&] { return log.Ended() && Session()->SearchesRunning() == 0; }));
        EXPECT_LE(Session()->SearchWorkersUnjoined(), 1) << i;
    }
}

TEST_F(ZarnRecords, ReleaseDuringAHeldSearchReturnsAndNothingReportsAfterIt) {
    const int32_t recorder = LoginRecorder();
    const time_t day = Yesterday();
    // The hold lasts the SDK's wait of 5 s divided by 2: time enough for all three searches to sit in
    // it even on a loaded machine, and the bound of the release below.
    world().SetWaitScale(2);
    ASSERT_TRUE(world().HoldSearches("recorder", true));
    // The starter's context, freed once the session is gone; its callback checks the register.
    struct Context {
        std::atomic<int> calls{0};
    };
    // The callback is a lambda converted to a plain function pointer, so it cannot capture
    // anything; a static is how it reaches this counter.
    static std::atomic<int> reports{0};
    auto context = std::make_unique<Context>();
    tavro::SearchCallbackRegistry::Register(context.get());
    auto callback = [](int32_t, const RecordFileInfo *, int32_t, void *user) {
        // Counted before the register is asked, so a late report is seen even when the register
        // keeps it away from the freed context.
        ++reports;
        tavro::SearchCallbackRegistry::Call(user, [&] { ++static_cast<Context *>(user)->calls; });
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Session()->SearchRecordFile(SearchCond(recorder, 5, 0, day, day + 86400), callback, context.get()),
                  0);
    }
    ASSERT_TRUE(WaitUntil([&] { return world().HeldSearches("recorder") == 3; }));
    // The order matters: once the context is unregistered no call runs with it, and only then may
    // it be freed. The searches still hold its address as their user pointer.
    tavro::SearchCallbackRegistry::Unregister(context.get());
    context.reset();
    // The release joins the workers: they leave the wait as the wait runs out and report nothing.
    const auto start = std::chrono::steady_clock::now();
    // TearDown releases the session once more after this, so a release with no session left has to
    // be harmless.
    CZarnConnect::UnInstance();
    // The hold runs for 5 s / 2 = 2.5 s, so the bound leaves as much time again for stopping and
    // joining the workers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(world().HeldSearches("recorder"), 0);
    EXPECT_EQ(reports, 0) << "a search stopped by the release reports nothing";
}

TEST(SearchCallbackRegistry, UnregisterWaitsForTheCallInFlight) {
    // Only the address serves as the key; the value is not used.
    int owner = 0;
    tavro::SearchCallbackRegistry::Register(&owner);
    // These flags fix the order across the threads: the call is known to be inside before
    // Unregister starts, and it leaves only when release is set.
    std::atomic<bool> inside{false}, release{false}, unregistered{false};
    std::thread caller([&] {
        tavro::SearchCallbackRegistry::Call(&owner, [&] {
            inside = true;
            while (!release) std::this_thread::yield();
        });
    });
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return inside.load(); }));
    // Unregister needs a thread of its own, because it blocks until the callback returns and the
    // test thread is the one that has to let the callback go.
    std::thread remover([&] {
        tavro::SearchCallbackRegistry::Unregister(&owner);
        unregistered = true;
    });
    std::this_thread::sleep_for(50ms);  // time for a wrong Unregister to return early
    EXPECT_FALSE(unregistered);
    release = true;
    caller.join();
    remover.join();
    EXPECT_TRUE(unregistered);
    bool ran = false;
    // With no owner registered, Call answers false and does not run the function, which is how a
    // late report is kept from a freed owner.
    EXPECT_FALSE(tavro::SearchCallbackRegistry::Call(&owner, [&] { ran = true; }));
    EXPECT_FALSE(ran);
    // A callback may unregister its own owner.
    tavro::SearchCallbackRegistry::Register(&owner);
    // Here the call in flight is the caller's own, so an Unregister that waited for it would never
    // return.
    EXPECT_TRUE(
        tavro::SearchCallbackRegistry::Call(&owner, [&] { tavro::SearchCallbackRegistry::Unregister(&owner); }));
    EXPECT_FALSE(tavro::SearchCallbackRegistry::IsRegistered(&owner));
}

// ---- Playback and download -------------------------------------------------------------------------------------

class ZarnTransfers : public ZarnRecords {
protected:
    // Logs in to the recorder and searches channel 0, so the tests start from records the session
    // itself reported. A failed ASSERT here makes the framework skip the test body, so the tests
    // can index files without checking.
    void SetUp() override {
        ZarnRecords::SetUp();
        login = LoginRecorder();
        ASSERT_GT(login, 0);
        const time_t day = Yesterday();
        SearchLog log;
        ASSERT_EQ(Session()->SearchRecordFile(SearchCond(login, 7, 0, day, day + 86400), &SearchLog::OnPage, &log), 0);
        ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
        files = log.Files();
        ASSERT_EQ(files.size(), 24u);
        dir = home.Path().toStdString() + "/downloads";
        std::filesystem::create_directories(dir);
    }
    int Calls(tavro_sim::SdkCall call) { return world().CallCount("recorder", call); }

    int32_t login = 0;
    std::vector<RecordFileInfo> files;
    std::string dir;
};

TEST_F(ZarnTransfers, DownloadByFileWritesAFileFfprobeReadsWithTheRecordingsFrames) {
    const LocalRecordInfo file = DeviceFileOf(files[0], 7);
    TransferLog &log = NewTransferLog();
    const std::string path = dir + "/first.h264";
    const int32_t handle = Session()->DownLoadByRecordFile(login, 0, &file, path.c_str(), &TransferLog::OnPos, &log);
    ASSERT_GT(handle, 0);
    // The world counts what is open on the device and the session counts its own routes. Both are
    // checked, since either could be left behind alone.
    EXPECT_EQ(world().OpenTransfers("recorder"), 1);
    ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
    EXPECT_EQ(ProbeFrames(path), "h264,300") << "12 s at 25 frames a second";
    {
        // The callbacks write to the log from another thread, so its fields are read under its
        // lock.
        std::lock_guard<std::mutex> lock(log.mutex);
        // The first position report already carries the total size, which must equal the size of
        // the finished file.
        EXPECT_EQ(log.positions.front().first, static_cast<int32_t>(std::filesystem::file_size(path)));
        EXPECT_EQ(log.libraryThread, (std::set<bool>{true})) << "callbacks run as on a library thread";
    }
    EXPECT_EQ(Session()->OpenTransfers(), 1u) << "the route lives until the stop";
    EXPECT_TRUE(Session()->StopDownLoad(handle, 0, 0));
    EXPECT_EQ(Session()->OpenTransfers(), 0u);
    EXPECT_EQ(world().OpenTransfers("recorder"), 0);
    // Still one: the end came with the data, and the stop adds no second report.
    EXPECT_EQ(log.Ends(), 1);
    EXPECT_FALSE(Session()->StopDownLoad(handle, 0, 0)) << "a stopped handle is no download any more";
}

TEST_F(ZarnTransfers, DownloadByTimeCopiesTheSdksNameIntoTheCallersBuffer) {
    const time_t start = TimeOf(files[1].Start);
    const time_t end = TimeOf(files[1].End);
    struct Case {
        int32_t size;   // the caller's buffer size
        // 0 stands for the full-size buffer, where the name is kept for later checks instead of
        // measured. A buffer of 8 must hold 7 characters and the terminator.
        size_t length;  // the name's length as copied
    } cases[] = {{kDownloadNameSize, 0}, {8, 7}};
    std::string full;
    for (const Case &c : cases) {
        // The four extra bytes make name[c.size] readable even for the full-size buffer, and the
        // fill of 'x' shows any write beyond the stated size as well as a missing terminator.
        char name[kDownloadNameSize + 4];
        std::memset(name, 'x', sizeof name);
        TransferLog &log = NewTransferLog();
        const int32_t handle =
            Session()->DownLoadByTime(login, 0, start, end, name, c.size, dir.c_str(), &TransferLog::OnPos, 0, &log);
        ASSERT_GT(handle, 0);
        const size_t length = strnlen(name, sizeof name);
        ASSERT_LT(length, static_cast<size_t>(c.size)) << "terminated inside the buffer";
        EXPECT_EQ(name[c.size], 'x') << "nothing written past the buffer";
        if (c.length == 0) {
            full = name;
            EXPECT_TRUE(std::filesystem::exists(dir + "/" + full)) << full;
        } else {
            EXPECT_EQ(length, c.length);
        }
        ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
        EXPECT_TRUE(Session()->StopDownLoad(handle, 0, 0));
    }
    EXPECT_EQ(ProbeFrames(dir + "/" + full), "h264,300");
    EXPECT_EQ(
        Session()->DownLoadByTime(login, 0, start, end, nullptr, 0, dir.c_str(), &TransferLog::OnPos, 0, nullptr) > 0,
        true)
        << "the name buffer is optional";
}

TEST_F(ZarnTransfers, PlaybackByFileDeliversFramesAndFollowsItsControls) {
    const LocalRecordInfo file = DeviceFileOf(files[2], 7);
    TransferLog &log = NewTransferLog();
    const int32_t handle =
        Session()->PlaybackByRecordFile(login, 0, &file, &TransferLog::OnPos, &TransferLog::OnData, &log, 0);
    ASSERT_GT(handle, 0);
    // Waits for the first frame, so that the controls below meet a playback that is really
    // delivering.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return !log.frames.empty();
    }));
    EXPECT_TRUE(Session()->PausePlayback(handle, 0, 0, 1));
    EXPECT_TRUE(Session()->PausePlayback(handle, 0, 0, 0));
    EXPECT_TRUE(Session()->SeekPlayback(handle, 6, 1234, 0, 0));
    // The file lasts 12 s, so second 12 is already past its last position, while 6 is accepted.
    EXPECT_FALSE(Session()->SeekPlayback(handle, 12, 0, 0, 0)) << "beyond the file";
    EXPECT_TRUE(Session()->SlowPlayback(handle, 0, 1));
    EXPECT_TRUE(Session()->FastPlayback(handle, 0, 3));
    EXPECT_FALSE(Session()->FastPlayback(handle, 0, 4));
    std::vector<std::string> controls;
    // Refused controls are in the list too: the seek to 12 and the speed 4 reach the SDK and are
    // turned down there. The list also shows that pause and resume are two different actions and
    // that the 1234 given to the seek is not passed on.
    for (const tavro_sim::CallRecord &r : world().CallLog("recorder")) {
        if (r.call == tavro_sim::SdkCall::CorvexPlayBackControl) controls.push_back(r.detail);
    }
    EXPECT_EQ(controls, (std::vector<std::string>{"action=0 value=0 reserved=0", "action=1 value=0 reserved=0",
                                                  "action=2 value=6 reserved=0", "action=2 value=12 reserved=0",
                                                  "action=4 value=1 reserved=0", "action=3 value=3 reserved=0",
                                                  "action=3 value=4 reserved=0"}));
    ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
    EXPECT_EQ(log.Ends(), 1);
    // Counted before the stop of handle 0, so the comparison shows that this stop adds no call.
    const int stops = Calls(tavro_sim::SdkCall::CorvexStopPlayBack);
    EXPECT_FALSE(Session()->StopPlayback(0, 0, 0));
    EXPECT_EQ(Calls(tavro_sim::SdkCall::CorvexStopPlayBack), stops) << "handle 0 never reaches the SDK";
    EXPECT_TRUE(Session()->StopPlayback(handle, 0, 0));
    EXPECT_EQ(world().OpenTransfers("recorder"), 0);
    EXPECT_EQ(Session()->OpenTransfers(), 0u);
}

TEST_F(ZarnTransfers, PlaybackByTimePlaysTheSpan) {
    TransferLog &log = NewTransferLog();
    const time_t start = TimeOf(files[3].Start);
    const int32_t handle =
        Session()->PlaybackByTime(login, 0, start + 2, start + 4, &TransferLog::OnPos, &TransferLog::OnData, &log, 0);
    ASSERT_GT(handle, 0);
    // Faster playback must not drop anything: all 50 frames of the span are still expected.
    EXPECT_TRUE(Session()->FastPlayback(handle, 0, 3));
    ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(log.frames.size(), 50u) << "2 s at 25 frames a second";
        // The total named in the first report must match the bytes that the data callback received
        // altogether.
        EXPECT_EQ(log.positions.front().first, static_cast<int32_t>(log.bytes));
    }
    EXPECT_TRUE(Session()->StopPlayback(handle, 0, 0));
    const std::optional<tavro_sim::CallRecord> call =
        tavro_test::LastCall("recorder", tavro_sim::SdkCall::CorvexPlayBackByTime);
    ASSERT_TRUE(call.has_value());
    // The start and end must reach the SDK as the same seconds, neither widened to the whole file
    // nor shifted.
    EXPECT_EQ(call->detail, "channel=0 span=" + std::to_string(start + 2) + ".." + std::to_string(start + 4));
}

TEST_F(ZarnTransfers, FailedStartsKeepNothing) {
    const LocalRecordInfo file = DeviceFileOf(files[0], 7);
    LocalRecordInfo missing = file;
    std::strcpy(missing.FilePath, "ch01_nothing.h264");
    TransferLog &log = NewTransferLog();
    struct Case {
        const char *what;
        // Each start is wrapped and run only when its turn comes, so a failure armed inside it
        // hits its own call and not that of an earlier case.
        std::function<int32_t()> start;
    } cases[] = {
        {"play, SDK fails",
         [&] {
             world().FailNext(SdkCall::CorvexPlayBackByName, CORVEX_ERR_TIMEOUT, "recorder");
             return Session()->PlaybackByRecordFile(login, 0, &file, &TransferLog::OnPos, &TransferLog::OnData, &log,
                                                    0);
         }},
        {"play, no such file",
         [&] {
             return Session()->PlaybackByRecordFile(login, 0, &missing, &TransferLog::OnPos, &TransferLog::OnData, &log,
                                                    0);
         }},
        {"play, no file",
         [&] {
             return Session()->PlaybackByRecordFile(login, 0, nullptr, &TransferLog::OnPos, &TransferLog::OnData, &log,
                                                    0);
         }},
        {"download, SDK fails",
         [&] {
             world().FailNext(SdkCall::CorvexGetFileByName, CORVEX_ERR_TIMEOUT, "recorder");
             return Session()->DownLoadByRecordFile(login, 0, &file, (dir + "/f").c_str(), &TransferLog::OnPos, &log);
         }},
        {"download, no path",
         [&] { return Session()->DownLoadByRecordFile(login, 0, &file, nullptr, &TransferLog::OnPos, &log); }},
        {"download by time, nothing recorded",
         [&] {
             // Channel 1 has no recordings, so a valid span still finds nothing to download.
             return Session()->DownLoadByTime(login, 1, file.StartTime, file.EndTime, nullptr, 0, dir.c_str(),
                                              &TransferLog::OnPos, 0, &log);
         }},
        {"play by time, bad login",
         [&] {
             // 100 above the only login made here, so the handle belongs to no session.
             return Session()->PlaybackByTime(login + 100, 0, file.StartTime, file.EndTime, &TransferLog::OnPos,
                                              &TransferLog::OnData, &log, 0);
         }},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.start(), 0) << c.what;
        // Checked after each case, so a route or a device transfer left behind is charged to the
        // start that caused it.
        EXPECT_EQ(Session()->OpenTransfers(), 0u) << c.what;
        EXPECT_EQ(world().OpenTransfers("recorder"), 0) << c.what;
    }
    // All cases share this log, so a single position report from any failed start would show here.
    EXPECT_TRUE(log.positions.empty());
}

}  // namespace
