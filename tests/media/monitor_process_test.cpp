// The tour thread against a recording live-video front and the pinned clock: the order of a switch,
// stay times in whole seconds, a tour of one project and of none, stops and restarts, a tour that
// keeps its own position while the host lists and changes the tour projects, and a stop from inside
// the tour's own event.

#include "media/monitor_process.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/logic_message.h"
#include "data/data_center.h"
#include "data/tour_info_manager.h"
#include "support/data_center_fixture.h"
#include "support/event_recorder.h"
#include "support/wait_until.h"

namespace {

using tavro_test::WaitUntil;

constexpr int64_t kStart = 1700000000;  // the pinned "now" of every test, in seconds since 1970

void SetNow(int64_t seconds) { tavro::Clock::PinNowForTests(QDateTime::fromSecsSinceEpoch(seconds)); }

// One call of the front, or the tour's host event, in the order they happened.
struct Step {
    char kind;  // 'o' open, 'c' close, 'e' event (3, 17)
    int32_t wnd;
    int32_t device, channel, stream;  // for an open; the window mode for an event
    int64_t seconds;                  // the clock when it happened
    std::thread::id thread;

    bool operator==(const Step &o) const {
        return kind == o.kind && wnd == o.wnd && device == o.device && channel == o.channel && stream == o.stream;
    }
};

std::ostream &operator<<(std::ostream &out, const Step &s) {
    return out << s.kind << "(" << s.wnd << "," << s.device << "," << s.channel << "," << s.stream << ")";
}

class RecordingPreview : public ITourPreview {
public:
    void StartPreview(int32_t deviceId, int32_t channel, int32_t wndNo, int32_t stream) override {
        Add({'o', wndNo, deviceId, channel, stream, 0, {}});
    }
    void StopPreviewByWnd(int32_t wndNo) override { Add({'c', wndNo, 0, 0, 0, 0, {}}); }
    void Event(int32_t mode) { Add({'e', 0, mode, 0, 0, 0, {}}); }

    std::vector<Step> Steps() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_steps;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_steps.size();
    }
    // The devices opened, one per switch: the device of each switch's first open.
    std::vector<int32_t> ShownProjects() {
        std::vector<int32_t> shown;
        bool afterEvent = false;
        for (const Step &s : Steps()) {
            if (s.kind == 'e') afterEvent = true;
            if (s.kind == 'o' && afterEvent) {
                shown.push_back(s.device / 100);
                afterEvent = false;
            }
        }
        return shown;
    }

private:
    void Add(Step s) {
        s.seconds = tavro::Clock::NowLocal().toSecsSinceEpoch();
        s.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_steps.push_back(s);
    }
    std::mutex m_mutex;
    std::vector<Step> m_steps;
};

// A tour project whose entry i shows device `seed` * 100 + i, channel i % 4, stream i % 2.
TourProjectInfo MakeStep(int32_t seed, int32_t stay, const std::vector<int> &valid, int32_t mode = 4) {
    TourProjectInfo t;
    std::memset(&t, 0, sizeof t);
    CopyTextField(t.Name, ("step " + std::to_string(seed)).c_str());
    t.StayTime = stay;
    t.WindowMode = mode;
    for (int i : valid) {
        t.windows[i].isValid = 1;
        t.windows[i].DeviceID = seed * 100 + i;
        t.windows[i].Channel = i % 4;
        t.windows[i].Stream = i % 2;
    }
    return t;
}

class TourThreadTest : public tavro_test::DataCenterFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DataCenterFixture::SetUp());
        events.SetHook([this](const tavro_test::HostEvent &e) {
            if (e.category == EVENT_WINDOW && e.code == EVT_WND_ALARM_WINDOW_COUNT) {
                preview.Event(e.v3);
                if (onSwitchEvent) onSwitchEvent(e);
            }
        });
        ASSERT_TRUE(dc->SetLoginUserInfo(tavro_test::MakeUser("tester")));
        SetNow(kStart);
    }
    void TearDown() override {
        tour.Stop();
        events.SetHook(nullptr);
        tavro::Clock::UnpinNowForTests();
        DataCenterFixture::TearDown();
    }

    int32_t Add(const TourProjectInfo &step) {
        TourProjectInfo t = step;
        EXPECT_TRUE(dc->AppendTourProject(&t));
        return t.TourIndex;
    }
    // Waits for `n` switches in all; false when they do not come.
    bool WaitForSwitches(size_t n) {
        return WaitUntil([&] { return events.EventsOf(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT).size() >= n; });
    }
    size_t Switches() { return events.EventsOf(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT).size(); }
    // Waits until the thread has checked twice more, so that it has seen the clock as it is now.
    void LetItCheck() {
        const uint64_t before = tour.SwitchChecksForTests();
        ASSERT_TRUE(WaitUntil([&] { return tour.SwitchChecksForTests() >= before + 2; }));
    }
    // Moves the clock on and waits for the switch that follows.
    void SwitchAt(int64_t seconds) {
        const size_t before = Switches();
        SetNow(seconds);
        ASSERT_TRUE(WaitForSwitches(before + 1)) << "no switch at " << seconds - kStart;
    }

    RecordingPreview preview;
    std::function<void(const tavro_test::HostEvent &)> onSwitchEvent;
    CMonitorProcess tour{&preview};
};

TEST_F(TourThreadTest, ASwitchClosesTheEmptyWindowsTellsTheModeThenOpensBasePlusI) {
    Add(MakeStep(1, 5, {0, 2, 7}, 9));
    tour.set(8);
    ASSERT_TRUE(tour.Start());
    // The first project waits for the clock to pass the second the tour started in.
    LetItCheck();
    EXPECT_EQ(preview.Count(), 0u);
    SwitchAt(kStart + 1);
    ASSERT_TRUE(WaitUntil([&] { return preview.Count() == 61u + 1 + 3; }));

    std::vector<Step> expected;
    for (int i = 0; i < TAVRO_PROJECT_WINDOWS; ++i)
        if (i != 0 && i != 2 && i != 7) expected.push_back({'c', 8 + i, 0, 0, 0, 0, {}});
    expected.push_back({'e', 0, 9, 0, 0, 0, {}});
    expected.push_back({'o', 8, 100, 0, 0, 0, {}});
    expected.push_back({'o', 10, 102, 2, 0, 0, {}});
    expected.push_back({'o', 15, 107, 3, 1, 0, {}});
    const std::vector<Step> steps = preview.Steps();
    EXPECT_EQ(steps, expected);
    const tavro_test::HostEvent event = events.EventsOf(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT)[0];
    EXPECT_EQ(event.v1, 0);
    EXPECT_EQ(event.v2, 0);
    EXPECT_EQ(event.v3, 9);
    // Everything on the tour thread, none of it on the test's.
    for (const Step &s : steps) {
        EXPECT_EQ(s.thread, steps.front().thread);
        EXPECT_NE(s.thread, std::this_thread::get_id());
    }
}

TEST_F(TourThreadTest, OneProjectReopensAfterEachStayInWholeSeconds) {
    std::vector<int> valid;
    for (int i = 0; i < TAVRO_PROJECT_WINDOWS; ++i)
        if (i != 3) valid.push_back(i);
    Add(MakeStep(1, 5, valid));
    ASSERT_TRUE(tour.Start());
    SwitchAt(kStart + 1);
    // Stays from second 1: the switch check at second 6 finds the stay not over yet.
    SetNow(kStart + 6);
    LetItCheck();
    EXPECT_EQ(Switches(), 1u);
    SwitchAt(kStart + 7);
    SwitchAt(kStart + 13);
    ASSERT_TRUE(WaitUntil([&] { return preview.Count() == 3u * 65; }));
    const std::vector<Step> steps = preview.Steps();
    for (int n = 0; n < 3; ++n) {
        // The one empty entry closes its window at every switch, before the event and the opens.
        const Step &close = steps[n * 65];
        EXPECT_EQ(close.kind, 'c');
        EXPECT_EQ(close.wnd, 3);
        EXPECT_EQ(steps[n * 65 + 1].kind, 'e');
        EXPECT_EQ(steps[n * 65 + 2].wnd, 0);
        EXPECT_EQ(steps[n * 65 + 64].wnd, 63);
    }
    EXPECT_EQ(steps[0].seconds, kStart + 1);
    EXPECT_EQ(steps[65].seconds, kStart + 7);
    EXPECT_EQ(steps[130].seconds, kStart + 13);
}

TEST_F(TourThreadTest, WithNoProjectsTheThreadOnlyPolls) {
    ASSERT_TRUE(tour.Start());
    SetNow(kStart + 100);
    LetItCheck();
    LetItCheck();
    EXPECT_TRUE(tour.IsRunning());
    EXPECT_EQ(preview.Count(), 0u);
    EXPECT_EQ(Switches(), 0u);
    // A project added meanwhile is shown at the next check.
    Add(MakeStep(4, 1, {0}));
    ASSERT_TRUE(WaitForSwitches(1));
}

TEST_F(TourThreadTest, AStopDuringAStayEndsTheThreadAndARestartBeginsAtTheFirstProject) {
    Add(MakeStep(1, 1000, {0}));
    Add(MakeStep(2, 1000, {0}));
    ASSERT_TRUE(tour.Start());
    SwitchAt(kStart + 1);
    const auto before = std::chrono::steady_clock::now();
    tour.Stop();
    // A guard against a hang only: the poll is woken at once.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_TRUE(tour.isFinished());
    EXPECT_FALSE(tour.IsRunning());
    const size_t steps = preview.Count();

    // Restarted within the first project's stay: the first project again, as soon as the second the
    // tour restarted in has passed, not after the old stay.
    ASSERT_TRUE(tour.Start());
    LetItCheck();
    EXPECT_EQ(preview.Count(), steps);
    SwitchAt(kStart + 2);
    ASSERT_TRUE(WaitUntil([&] { return preview.ShownProjects().size() == 2; }));
    EXPECT_EQ(preview.ShownProjects(), (std::vector<int32_t>{1, 1}));
}

TEST_F(TourThreadTest, TheHostsListingAndChangesDoNotMoveTheTour) {
    for (int32_t n = 1; n <= 4; ++n) Add(MakeStep(n, 1, {0}));
    ASSERT_TRUE(tour.Start());
    int64_t now = kStart + 1;
    SwitchAt(now);  // shows 1
    // The host lists while the tour runs: its cursor and the tour's position are apart.
    TourProjectInfo t;
    ASSERT_TRUE(dc->CopyFirstTourProject(&t));
    EXPECT_EQ(t.TourIndex, 1);
    SwitchAt(now += 2);  // shows 2
    ASSERT_TRUE(dc->CopyNextTourProject(&t));
    EXPECT_EQ(t.TourIndex, 2);
    ASSERT_TRUE(dc->CopyNextTourProject(&t));
    ASSERT_TRUE(dc->CopyNextTourProject(&t));
    EXPECT_EQ(t.TourIndex, 4);
    EXPECT_FALSE(dc->CopyNextTourProject(&t));
    // The next project is edited, the one after it removed, and the store reloaded.
    TourProjectInfo edited = MakeStep(33, 1, {0, 1});
    ASSERT_TRUE(dc->EditTourProject(3, edited));
    ASSERT_TRUE(dc->RemoveTourProject(4));
    ASSERT_TRUE(CTourInfoManager::Existing()->ReadAllTourProjects());
    SwitchAt(now += 2);  // shows 3 as edited
    // The project on show is removed: the tour wraps to the first.
    ASSERT_TRUE(dc->RemoveTourProject(3));
    SwitchAt(now += 2);
    EXPECT_EQ(preview.ShownProjects(), (std::vector<int32_t>{1, 2, 33, 1}));
}

TEST_F(TourThreadTest, ChangesRacingTheTourLeaveItWhole) {
    for (int32_t n = 1; n <= 3; ++n) Add(MakeStep(n, 0, {0, 1}));
    ASSERT_TRUE(tour.Start());
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int round = 0; round < 40; ++round) {
            const int32_t index = round % 3 + 1;
            dc->EditTourProject(index, MakeStep(index, 0, {0, 1, 2}));
            dc->RemoveTourProject(index);
            TourProjectInfo t = MakeStep(index, 0, {0, 1});
            dc->AppendTourProject(&t);
            if (round % 4 == 0) CTourInfoManager::Existing()->ReadAllTourProjects();
        }
        done.store(true);
    });
    int64_t now = kStart;
    while (!done.load()) SetNow(++now);
    changer.join();
    SwitchAt(now + 1);
    // Every open shows what one project held: its device follows from its window.
    for (const Step &s : preview.Steps())
        if (s.kind == 'o') {
            EXPECT_EQ(s.device % 100, s.wnd) << s;
        }
}

TEST_F(TourThreadTest, AStopFromInsideTheTourEventOpensNothingMore) {
    Add(MakeStep(1, 5, {0, 1, 2}));
    Add(MakeStep(2, 5, {0}));
    std::atomic<int> startResult{-1};
    onSwitchEvent = [&](const tavro_test::HostEvent &) {
        tour.Stop();
        startResult = tour.Start() ? 1 : 0;
    };
    tour.set(4);
    ASSERT_TRUE(tour.Start());
    SwitchAt(kStart + 1);
    ASSERT_TRUE(WaitUntil([&] { return tour.isFinished(); }));
    EXPECT_FALSE(tour.IsRunning());
    EXPECT_EQ(startResult.load(), 0);
    // The closes before the event ran; nothing was opened after it.
    const std::vector<Step> steps = preview.Steps();
    ASSERT_EQ(steps.size(), 61u + 1);
    EXPECT_EQ(steps.back().kind, 'e');
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const Step &s) { return s.kind == 'o'; }), 0);
    SetNow(kStart + 20);
    EXPECT_EQ(Switches(), 1u);

    // The host starts it again from its own thread.
    onSwitchEvent = nullptr;
    ASSERT_TRUE(tour.Start());
    SwitchAt(kStart + 21);
    ASSERT_TRUE(WaitUntil([&] { return preview.ShownProjects().size() == 1; }));
    EXPECT_EQ(preview.ShownProjects(), (std::vector<int32_t>{1}));
    tour.Stop();
    EXPECT_TRUE(StopAndReadLog().contains("A tour cannot be started from inside the running tour"));
}

}  // namespace
