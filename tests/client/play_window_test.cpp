// The play-window registry of the hub: records made at construction, binding, lookups that never
// create, the live walk, the type-filtered search and concurrent use.
#include "common/play_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "client/app_center.h"

namespace {

// Walks the live map under the registry lock and returns the window numbers visited.
std::vector<int32_t> WalkLive(CAppCenter &hub) {
    std::vector<int32_t> numbers;
    // The walk cursor belongs to the hub, since NextLiveWindow takes no argument. Holding the lock
    // from the first step to the last keeps a walk on another thread from moving it; the lock goes
    // when this function returns.
    auto lock = hub.LockWindows();
    for (CPlayWindow *w = hub.FirstLiveWindow(); w != nullptr; w = hub.NextLiveWindow())
        numbers.push_back(w->GetWndNo());
    return numbers;
}

std::vector<int32_t> Range(int32_t from, int32_t to) {
    std::vector<int32_t> v;
    for (int32_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

struct RegistryCase {
    const char *name;
    // Returns void because the ASSERT macros leave the function they stand in with a plain return.
    // A failed ASSERT ends the lambda, and control goes back to the TEST_P body.
    std::function<void(CAppCenter &)> check;
};

// A row added here becomes a test of its own without further code. Its check may count on a fresh
// hub with live records 0 to 255 and nothing bound.
const RegistryCase kRegistryCases[] = {
    {"UnknownLiveNumberIsNullAndCreatesNothing",
     [](CAppCenter &hub) {
         EXPECT_EQ(hub.GetLiveWindow(300), nullptr);
         EXPECT_EQ(hub.GetLiveWindow(-1), nullptr);
         EXPECT_EQ(WalkLive(hub), Range(0, 256));
     }},
    {"BindingANewLiveNumberAddsItToTheWalkInOrder",
     [](CAppCenter &hub) {
         // 400 is bound before 320, yet the expected walk ends 255, 320, 400: the order follows
         // the window number, not the time of binding.
         CPlayWindow *w = hub.BindLiveWindow(0x4400001, 400);
         ASSERT_NE(w, nullptr);
         EXPECT_EQ(hub.GetLiveWindow(400), w);
         EXPECT_EQ(w->GetWndHandle(), 0x4400001u);
         hub.BindLiveWindow(0x4400002, 320);
         std::vector<int32_t> expected = Range(0, 256);
         expected.push_back(320);
         expected.push_back(400);
         EXPECT_EQ(WalkLive(hub), expected);
     }},
    {"RebindingKeepsOneRecordWithTheSecondHandle",
     [](CAppCenter &hub) {
         CPlayWindow *before = hub.GetLiveWindow(5);
         ASSERT_NE(before, nullptr);
         EXPECT_EQ(before->GetWndHandle(), 0u);
         // A record pointer stays good across a rebind: both binds return the pointer fetched
         // before them, while the handle goes from 0 to 0x1000 to 0x2000. The walk still counts
         // 256, so number 5 gained no second record.
         EXPECT_EQ(hub.BindLiveWindow(0x1000, 5), before);
         EXPECT_EQ(hub.BindLiveWindow(0x2000, 5), before);
         EXPECT_EQ(hub.GetLiveWindow(5), before);
         EXPECT_EQ(before->GetWndHandle(), 0x2000u);
         EXPECT_EQ(WalkLive(hub).size(), 256u);
     }},
    {"NegativeNumbersAreIgnoredAtBind",
     [](CAppCenter &hub) {
         EXPECT_EQ(hub.BindLiveWindow(0x1000, -3), nullptr);
         EXPECT_EQ(hub.BindPlaybackWindow(0x1000, -1), nullptr);
         EXPECT_EQ(hub.GetLiveWindow(-3), nullptr);
         EXPECT_EQ(hub.GetPlaybackWindow(-1), nullptr);
         EXPECT_EQ(WalkLive(hub).size(), 256u);
     }},
    {"PlaybackNumbersExistOnlyOnceBound",
     [](CAppCenter &hub) {
         EXPECT_EQ(hub.GetPlaybackWindow(-1), nullptr);
         EXPECT_EQ(hub.GetPlaybackWindow(256), nullptr);
         EXPECT_NE(hub.GetPlaybackWindow(0), nullptr);
         EXPECT_NE(hub.GetPlaybackWindow(63), nullptr);
         EXPECT_EQ(hub.GetPlaybackWindow(64), nullptr);
         CPlayWindow *w = hub.BindPlaybackWindow(0x3000, 256);
         ASSERT_NE(w, nullptr);
         EXPECT_EQ(hub.GetPlaybackWindow(256), w);
         EXPECT_EQ(w->GetWndNo(), 256);
         EXPECT_EQ(w->GetWndHandle(), 0x3000u);
         // Playback records are no live records.
         EXPECT_EQ(hub.GetLiveWindow(256), nullptr);
     }},
    {"ExtraRecordsAreIndexesZeroToEight",
     [](CAppCenter &hub) {
         CPlayWindow *ninth = hub.GetExtraWindow(8);
         ASSERT_NE(ninth, nullptr);
         EXPECT_EQ(ninth->GetWndNo(), 8);
         EXPECT_NE(hub.GetExtraWindow(0), nullptr);
         EXPECT_EQ(hub.GetExtraWindow(9), nullptr);
         EXPECT_EQ(hub.GetExtraWindow(-1), nullptr);
         // Extra records are separate from the live record of the same number.
         EXPECT_NE(hub.GetExtraWindow(0), hub.GetLiveWindow(0));
     }},
    {"RecordsStartFree",
     [](CAppCenter &hub) {
         for (CPlayWindow *w :
              {hub.GetLiveWindow(0), hub.GetLiveWindow(255), hub.GetPlaybackWindow(10), hub.GetExtraWindow(4)}) {
             ASSERT_NE(w, nullptr);
             EXPECT_EQ(w->GetWndType(), PlayWndType_Free);
             EXPECT_EQ(w->GetPlayState(), PlayWndState_Stopped);
             EXPECT_EQ(w->GetWndHandle(), 0u);
             EXPECT_EQ(w->GetSpeed(), kNormalPlaySpeed);
         }
     }},
    {"FindLiveWindowWantsTypeLiveAndTakesTheLowestNumber",
     [](CAppCenter &hub) {
         // Dereferences the lookup unchecked, so it suits only numbers that have a record, such as
         // the built-in 0 to 255. The handle stays 0, which shows that the search does not ask for
         // a bound window.
         auto show = [&](int32_t no, int32_t type, int32_t device, int32_t channel) {
             CPlayWindow *w = hub.GetLiveWindow(no);
             w->SetWndType(type);
             w->SetDeviceId(device);
             w->SetChannel(channel);
         };
         show(3, PlayWndType_DevicePlayback, 7, 1);
         show(9, PlayWndType_Free, 7, 1);
         EXPECT_EQ(hub.FindLiveWindow(7, 1), nullptr);
         // 40 is filled in before 12, so the answer 12 shows that the lowest number wins, not the
         // first one written. 11 is lower still but has channel 2, so it must not answer for
         // channel 1.
         show(40, PlayWndType_Live, 7, 1);
         show(12, PlayWndType_Live, 7, 1);
         show(11, PlayWndType_Live, 7, 2);
         EXPECT_EQ(hub.FindLiveWindow(7, 1), hub.GetLiveWindow(12));
         EXPECT_EQ(hub.FindLiveWindow(7, 2), hub.GetLiveWindow(11));
         EXPECT_EQ(hub.FindLiveWindow(8, 1), nullptr);
     }},
    {"FindDoesNotMoveTheWalkCursor",
     [](CAppCenter &hub) {
         auto lock = hub.LockWindows();
         ASSERT_EQ(hub.FirstLiveWindow()->GetWndNo(), 0);
         // No record matches device 1 and channel 1, so the search finds nothing to stop at early.
         // Had it stepped the walk's own cursor, the next call would not return window 1.
         hub.FindLiveWindow(1, 1);
         EXPECT_EQ(hub.NextLiveWindow()->GetWndNo(), 1);
     }},
    {"NextBeforeFirstAndAfterTheEndIsNull",
     [](CAppCenter &hub) {
         auto lock = hub.LockWindows();
         EXPECT_EQ(hub.NextLiveWindow(), nullptr);
         // WalkLive takes the registry lock again while this thread holds it, so that lock has to
         // be recursive. The call leaves the cursor past the last record, where repeated steps
         // must go on returning null instead of wrapping round to window 0.
         WalkLive(hub);
         EXPECT_EQ(hub.NextLiveWindow(), nullptr);
         EXPECT_EQ(hub.NextLiveWindow(), nullptr);
     }},
};

void PrintTo(const RegistryCase &c, std::ostream *os) { *os << c.name; }

class RegistryTable : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryTable, Holds) {
    CAppCenter hub;
    GetParam().check(hub);
}

INSTANTIATE_TEST_SUITE_P(PlayWindowRegistry, RegistryTable, ::testing::ValuesIn(kRegistryCases),
                         [](const ::testing::TestParamInfo<RegistryCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique, which binds the name of each row.
                             return std::string(info.param.name);
                         });

TEST(PlayWindow, ResetFreesTheRecordButKeepsHandleNumberAndStream) {
    CPlayWindow w(17);
    w.SetWndHandle(0x5a00003);
    w.SetStreamType(1);
    w.SetPlayState(PlayWndState_Paused);
    w.SetWndType(PlayWndType_FilePlayback);
    w.SetBound(true);
    w.SetNeedReopen(true);
    w.SetDeviceId(42);
    w.SetChannel(3);
    w.SetSpeed(4096);
    w.SetFileWordA(11);
    w.SetFileWordB(12);
    w.SetPlaybackId(13);
    w.SetSpanStart(100);
    w.SetSpanEnd(200);
    w.SetFileStart(150);
    w.SetByTime(true);
    w.SetRecording(true);
    w.SetSoundOn(true);

    // The fields were given non-zero values first, so one that Reset skips shows up below. A new
    // record field needs a line in both lists.
    w.Reset();

    EXPECT_EQ(w.GetWndHandle(), 0x5a00003u);
    EXPECT_EQ(w.GetWndNo(), 17);
    EXPECT_EQ(w.GetStreamType(), 1);
    EXPECT_EQ(w.GetSpeed(), kNormalPlaySpeed);
    EXPECT_EQ(w.GetPlayState(), PlayWndState_Stopped);
    EXPECT_EQ(w.GetWndType(), PlayWndType_Free);
    EXPECT_FALSE(w.IsBound());
    EXPECT_FALSE(w.NeedReopen());
    EXPECT_EQ(w.GetDeviceId(), 0);
    EXPECT_EQ(w.GetChannel(), 0);
    EXPECT_EQ(w.GetFileWordA(), 0u);
    EXPECT_EQ(w.GetFileWordB(), 0u);
    EXPECT_EQ(w.GetPlaybackId(), 0);
    EXPECT_EQ(w.GetSpanStart(), 0u);
    EXPECT_EQ(w.GetSpanEnd(), 0u);
    EXPECT_EQ(w.GetFileStart(), 0u);
    EXPECT_FALSE(w.IsByTime());
    EXPECT_FALSE(w.IsRecording());
    EXPECT_FALSE(w.IsSoundOn());
}

// Binders add and rebind numbers while walkers walk the live map and other threads write record
// fields; every walk must see an ascending run that holds all 256 built-in records, and every
// record pointer handed out must stay the same. Meant to run under the sanitizers as well.
TEST(PlayWindowRegistryConcurrency, BindersWalkersAndFieldWritersDoNotInterfere) {
    CAppCenter hub;
    constexpr int kBinders = 3;
    constexpr int kWalkers = 3;
    constexpr int kRounds = 300;
    std::atomic<bool> walksOk{true};
    std::atomic<bool> pointersOk{true};
    std::vector<std::thread> threads;

    for (int b = 0; b < kBinders; ++b) {
        threads.emplace_back([&, b] {
            for (int i = 0; i < kRounds; ++i) {
                // Gives each binder its own block of 300 numbers: 1000 to 1299, 1300 to 1599 and
                // 1600 to 1899. None is bound twice or meets a built-in number, so the final count
                // is exact: 256 + 3 * 300 = 1156.
                const int32_t fresh = 1000 + b * kRounds + i;
                CPlayWindow *w = hub.BindLiveWindow(static_cast<HWND_T>(fresh), fresh);
                if (w == nullptr || hub.GetLiveWindow(fresh) != w) pointersOk = false;
                CPlayWindow *five = hub.BindLiveWindow(static_cast<HWND_T>(i + 1), 5);
                if (five != hub.GetLiveWindow(5)) pointersOk = false;
                hub.BindPlaybackWindow(static_cast<HWND_T>(i + 1), 256 + (i % 64));
            }
        });
    }
    for (int k = 0; k < kWalkers; ++k) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / 10; ++i) {
                std::vector<int32_t> seen = WalkLive(hub);
                bool ok = seen.size() >= 256;
                for (size_t j = 0; ok && j < 256; ++j) ok = seen[j] == static_cast<int32_t>(j);
                // Strictly ascending, so a number visited twice fails too. How many new numbers a
                // walk meets depends on timing, which is why the size has just a lower bound.
                for (size_t j = 1; ok && j < seen.size(); ++j) ok = seen[j - 1] < seen[j];
                if (!ok) walksOk = false;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds * 10; ++i) {
            CPlayWindow *w = hub.GetLiveWindow(i % 256);
            w->SetWndType(PlayWndType_Live);
            w->SetDeviceId(i);
            w->SetChannel(i % 4);
            // The result is not checked; the call makes a search run through the map while the
            // binders insert into it.
            hub.FindLiveWindow(i, i % 4);
            w->Reset();
        }
    });
    for (std::thread &t : threads) t.join();

    EXPECT_TRUE(walksOk);
    EXPECT_TRUE(pointersOk);
    EXPECT_EQ(WalkLive(hub).size(), 256u + kBinders * kRounds);
    // Whatever the interleaving, the last bind of window 5 is the final round of some binder, with
    // i = 299 and handle 300. The field writer resets window 5 as well, but Reset keeps the
    // handle.
    EXPECT_EQ(hub.GetLiveWindow(5)->GetWndHandle(), static_cast<HWND_T>(kRounds));
}

}  // namespace
