// The playback store: task ids that never collide with a playback window, tasks fixed after their
// Add (a re-Add replaces the pointer, holders keep what they read), result pages numbered in one
// step, and the answers of the lookups.
#include "media/playback_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "common/lifecycle.h"
#include "common/window_ranges.h"

namespace {

// A by-file task whose every entry carries the task's device id, so that a reader can tell a torn
// or mixed task from a whole one.
PlaybackFileTask MakeTask(int32_t deviceId, size_t files) {
    PlaybackFileTask task;
    task.DeviceID = deviceId;
    task.Channel = 2;
    task.WndNo = 256;
    task.Hwnd = 0x1234;
    task.SeekTime = 1700000000;
    task.Provider = 3;
    for (size_t i = 0; i < files; ++i) {
        LocalRecordInfo f{};
        f.DevID = static_cast<uint32_t>(deviceId);
        f.Channel = 2;
        f.StartTime = 1700000000 + static_cast<int64_t>(i) * 60;
        f.EndTime = f.StartTime + 30;
        std::snprintf(f.FilePath, sizeof f.FilePath, "/rec/%d/%zu.h264", deviceId, i);
        task.Files.push_back(f);
    }
    return task;
}

bool Whole(const PlaybackFileTask &task) {
    if (task.Files.empty()) return false;
    return std::all_of(task.Files.begin(), task.Files.end(),
                       [&](const LocalRecordInfo &f) { return static_cast<int32_t>(f.DevID) == task.DeviceID; });
}

class PlaybackStoreTest : public ::testing::Test {
protected:
    void SetUp() override { tavro::Lifecycle::Open(); }
    void TearDown() override {
        for (int32_t id : added) store.RemoveFileTask(id);
        CAppCenter::UnInstance();
    }
    CPlaybackStore &store = *CPlaybackStore::Instance();
    std::vector<int32_t> added;
};

TEST_F(PlaybackStoreTest, TaskIdsNeverTakeAPlaybackWindowsNumber) {
    CAppCenter *hub = CAppCenter::Instance();
    ASSERT_NE(hub, nullptr);
    // A window's playback task, then hundreds of requests of every kind and downloads between them.
    store.AddFileTask(256, MakeTask(1, 3));
    added.push_back(256);
    std::set<int32_t> ids;
    int32_t last = 0;
    for (int i = 0; i < 600; ++i) {
        const int32_t id = i % 3 == 0 ? CPlaybackStore::NextTaskId() : hub->NextRequestSeq();
        EXPECT_FALSE(tavro::IsPlaybackWindow(id)) << id;
        EXPECT_GT(id, last) << "rising";
        last = id;
        ids.insert(id);
        if (i % 3 == 0) {
            store.AddFileTask(id, MakeTask(1000 + i, 1));
            added.push_back(id);
        }
    }
    EXPECT_GT(last, 319) << "the counter went past the window range";
    EXPECT_EQ(ids.size(), 600u);
    const std::shared_ptr<const PlaybackFileTask> window = store.GetFileTask(256);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->DeviceID, 1) << "no download replaced the window's playback";
}

TEST_F(PlaybackStoreTest, AReAddingThreadAndAReaderNeverMeetATornTask) {
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    store.AddFileTask(256, MakeTask(1, 8));
    added.push_back(256);
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) store.AddFileTask(256, MakeTask(i + 2, 1 + static_cast<size_t>(i % 16)));
        done = true;
    });
    std::thread reader([&] {
        while (!done) {
            const std::shared_ptr<const PlaybackFileTask> task = store.GetFileTask(256);
            if (!task) continue;
            // The front advances the index while the writer replaces the task.
            task->CurrentIndex.fetch_add(1);
            LocalRecordInfo current{};
            task->CurrentFile(&current);
            if (!Whole(*task) || task->TaskID != 256) ++torn;
            ++reads;
        }
    });
    writer.join();
    reader.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(store.GetFileTask(256)->DeviceID, 3001);
}

TEST_F(PlaybackStoreTest, CopiesAndHeldTasksOutliveWhatTheyCameFrom) {
    auto original = std::make_unique<PlaybackFileTask>(MakeTask(7, 4));
    original->CurrentIndex = 2;
    const PlaybackFileTask copy = *original;
    PlaybackFileTask assigned;
    assigned = *original;
    original.reset();
    for (const PlaybackFileTask *t : std::vector<const PlaybackFileTask *>{&copy, &assigned}) {
        EXPECT_TRUE(Whole(*t));
        EXPECT_EQ(t->Files.size(), 4u);
        EXPECT_STREQ(t->Files[3].FilePath, "/rec/7/3.h264");
        EXPECT_EQ(t->CurrentIndex.load(), 2);
        EXPECT_EQ(t->Provider, 3);
        EXPECT_EQ(t->SeekTime, 1700000000);
    }

    // A stored task: a holder keeps reading it after a replace and after its removal; a lookup
    // after the replace gets the new task.
    store.AddFileTask(300, copy);
    added.push_back(300);
    const std::shared_ptr<const PlaybackFileTask> held = store.GetFileTask(300);
    store.AddFileTask(300, MakeTask(8, 1));
    EXPECT_EQ(store.GetFileTask(300)->DeviceID, 8);
    EXPECT_EQ(store.RemoveFileTask(300), 0);
    EXPECT_EQ(store.RemoveFileTask(300), TAVRO_FAILED);
    EXPECT_EQ(store.GetFileTask(300), nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(Whole(*held));
    EXPECT_EQ(held->DeviceID, 7);
    EXPECT_EQ(held->TaskID, 300) << "the stored copy carries its key";
}

TEST_F(PlaybackStoreTest, TheCurrentFileIsTheOneAtTheIndexWhileItLiesInTheList) {
    const PlaybackFileTask task = MakeTask(5, 3);
    const struct Case {
        int32_t index;
        bool found;
    } cases[] = {{0, true}, {2, true}, {3, false}, {-1, false}};
    for (const Case &c : cases) {
        task.CurrentIndex = c.index;
        LocalRecordInfo out{};
        std::memset(&out, 0x5a, sizeof out);
        EXPECT_EQ(task.CurrentFile(&out), c.found) << c.index;
        if (c.found) {
            EXPECT_EQ(out.StartTime, task.Files[static_cast<size_t>(c.index)].StartTime);
        } else {
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(&out)[0], 0x5a) << "nothing written";
        }
    }
    const PlaybackFileTask empty;
    EXPECT_FALSE(empty.CurrentFile(nullptr));
    EXPECT_EQ(empty.WndNo, -1);
    EXPECT_EQ(empty.ProgressProc, nullptr);
}

TEST_F(PlaybackStoreTest, PagesStoredAtOnceTakeNumbersOfTheirOwn) {
    // Search threads report at once; every page gets its own number, none is lost.
    std::vector<std::thread> threads;
    std::vector<std::vector<int32_t>> numbers(8);
    for (size_t t = 0; t < numbers.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                SearchResultPage page;
                page.Count = page.Total = 1;
                page.DeviceID = static_cast<int32_t>(t);
                page.Entries.resize(1);
                numbers[t].push_back(store.StoreSearchResult(page));
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::set<int32_t> all;
    for (const auto &n : numbers) all.insert(n.begin(), n.end());
    EXPECT_EQ(all.size(), 400u);
    EXPECT_EQ(*all.begin(), 0);
    EXPECT_EQ(*all.rbegin(), 399);
    EXPECT_EQ(store.SearchResultCount(), 400u);

    EXPECT_EQ(store.RemoveSearchResult(1), 0);
    EXPECT_EQ(store.RemoveSearchResult(1), TAVRO_FAILED);
    SearchResultPage kept;
    EXPECT_EQ(store.GetSearchResult(0, &kept), 0) << "removing page 1 leaves page 0";
    EXPECT_EQ(kept.Entries.size(), 1u);
    EXPECT_EQ(store.StoreSearchResult(SearchResultPage{}), 1) << "the first free number";
    EXPECT_EQ(store.StoreSearchResult(SearchResultPage{}), 400);
    for (int32_t n = 0; n <= 400; ++n) EXPECT_EQ(store.RemoveSearchResult(n), 0) << n;
    EXPECT_EQ(store.SearchResultCount(), 0u);
    SearchResultPage untouched;
    untouched.Count = 9;
    EXPECT_EQ(store.GetSearchResult(0, &untouched), TAVRO_FAILED);
    EXPECT_EQ(untouched.Count, 9);
}

TEST_F(PlaybackStoreTest, LookupsOfWhatIsNotThereAnswerMinusOneAndChangeNothing) {
    RecordSearchCond cond{};
    cond.Channel = 3;
    EXPECT_EQ(store.GetSearchCond(1, &cond), TAVRO_FAILED);
    EXPECT_EQ(cond.Channel, 3);
    EXPECT_EQ(store.GetFileTask(12345), nullptr);
    EXPECT_EQ(store.GetTimeTask(12345), nullptr);
    EXPECT_EQ(store.RemoveTimeTask(12345), TAVRO_FAILED);

    PlaybackTimeTask t;
    EXPECT_EQ(t.WndNo, -1);
    t.StartTime = 100;
    t.EndTime = 200;
    t.DeviceID = 4;
    const int32_t id = CPlaybackStore::NextTaskId();
    ASSERT_GT(id, 0);
    EXPECT_EQ(store.AddTimeTask(id, t), 0);
    const std::shared_ptr<const PlaybackTimeTask> held = store.GetTimeTask(id);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->TaskID, id);
    EXPECT_EQ(held->EndTime, 200);
    EXPECT_EQ(store.TimeTaskCount(), 1u);
    EXPECT_EQ(store.RemoveTimeTask(id), 0);
    EXPECT_EQ(held->DeviceID, 4) << "a holder keeps the removed task";
}

}  // namespace
