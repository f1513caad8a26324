// The playback store: task ids that never name a playback window, tasks that a holder keeps
// reading while they are replaced, pages numbered and stored in one step.
#include "media/playback_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "common/lifecycle.h"

namespace {

// The store is one instance for the whole process, so it is emptied before and after each test;
// leftover pages or tasks would shift the page numbers and counts that the next test expects.
class PlaybackStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        CPlaybackStore::Instance()->ClearForTests();
    }
    void TearDown() override {
        CPlaybackStore::Instance()->ClearForTests();
        // Teardown runs in reverse of SetUp: the store is emptied first, then the hub goes, and
        // the lifecycle closes last.
        CAppCenter::UnInstance();
        tavro::Lifecycle::Close();
    }

    // Each entry carries its task id and its index: Task(256, 3) ends with StartTime 256002 and
    // path "task256-file2", so a reader can tell which task an entry belongs to.
    static PlaybackFileTask Task(int32_t id, int files) {
        PlaybackFileTask task;
        task.taskId = id;
        task.windowNo = id;
        for (int i = 0; i < files; ++i) {
            LocalRecordInfo e{};
            e.StartTime = 1000 * id + i;
            std::snprintf(e.FilePath, sizeof e.FilePath, "task%d-file%d", id, i);
            task.files.push_back(e);
        }
        return task;
    }
};

TEST_F(PlaybackStoreTest, NewTaskIdsFollowTheRequestSequenceAndPassOverThePlaybackWindows) {
    CAppCenter *hub = CAppCenter::Instance();
    ASSERT_NE(hub, nullptr);
    std::set<int32_t> ids;
    for (int i = 0; i < 400; ++i) {
        // Other requests take their sequence numbers meanwhile.
        hub->NextRequestSeq();
        const int32_t id = CPlaybackStore::NewTaskId();
        EXPECT_FALSE(id >= 256 && id <= 319) << id;
        EXPECT_GT(id, 0);
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
    // The ids must have gone beyond 319; otherwise the run might have ended below the window range
    // and the check against 256 to 319 would have proved nothing.
    EXPECT_GT(*ids.rbegin(), 319);
}

TEST_F(PlaybackStoreTest, AHolderReadsItsTaskIntactWhileTheIdIsReplaced) {
    CPlaybackStore *store = CPlaybackStore::Instance();
    store->AddFileTask(256, Task(256, 3));
    // The returned pointer shares ownership, so the task lives on after the map entry under 256 is
    // replaced or removed.
    const auto held = store->GetFileTask(256);
    ASSERT_NE(held, nullptr);
    PlaybackFileTask replacement = Task(256, 1);
    replacement.seekTime = 42;
    store->AddFileTask(256, replacement);
    // A look-up after the replacement gets the new task, the holder still the old one.
    EXPECT_EQ(store->GetFileTask(256)->files.size(), 1u);
    EXPECT_EQ(store->GetFileTask(256)->seekTime, 42);
    EXPECT_EQ(held->files.size(), 3u);
    EXPECT_STREQ(held->files[2].FilePath, "task256-file2");
    // A copy outlives the stored task.
    PlaybackFileTask copy = *held;
    EXPECT_EQ(store->RemoveFileTask(256), 0);
    EXPECT_EQ(store->RemoveFileTask(256), -1);
    EXPECT_EQ(store->GetFileTask(256), nullptr);
    EXPECT_EQ(copy.files.size(), 3u);
    EXPECT_STREQ(copy.files[0].FilePath, "task256-file0");
    // The current index moves in the stored task and is copied with it.
    held->currentIndex.store(2);
    EXPECT_EQ(PlaybackFileTask(*held).CurrentIndex(), 2);
    LocalRecordInfo current{};
    ASSERT_TRUE(held->CurrentFile(&current));
    EXPECT_STREQ(current.FilePath, "task256-file2");
    // Three files have the indexes 0 to 2, so index 3 lies past the end and CurrentFile must
    // refuse instead of reading there.
    held->currentIndex.store(3);
    EXPECT_FALSE(held->CurrentFile(&current));
}

TEST_F(PlaybackStoreTest, ReplacingATaskWhileOthersReadItIsSafe) {
    CPlaybackStore *store = CPlaybackStore::Instance();
    store->AddFileTask(256, Task(256, 2));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto task = store->GetFileTask(256);
                if (task == nullptr) continue;
                // Every task read is whole: its files match its id and count.
                const size_t files = task->files.size();
                for (size_t i = 0; i < files; ++i)
                    EXPECT_EQ(task->files[i].StartTime, 256000 + static_cast<int64_t>(i));
                // The readers also write: they move the index in the stored task they share, which
                // is why that field is atomic.
                task->currentIndex.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    }
    // The file count cycles through 1, 2, 3 and 4, so a reader that mixed two tasks would find
    // entries that do not fit the size it read.
    for (int i = 0; i < 2000; ++i) store->AddFileTask(256, Task(256, 1 + i % 4));
    while (reads.load() < 1000) std::this_thread::yield();
    stop.store(true);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(store->FileTaskCount(), 1u);
}

// Eight writers add 50 pages each. Looking up a free number and storing in two separate steps
// would let two writers pick the same one, leaving fewer than 400 pages or a gap in 0 to 399.
TEST_F(PlaybackStoreTest, PagesTakeTheFirstFreeNumberInOneStep) {
    CPlaybackStore *store = CPlaybackStore::Instance();
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([store, w] {
            for (int i = 0; i < 50; ++i) {
                SearchResultPage page;
                page.count = page.total = 1;
                page.deviceId = w;
                page.entries.resize(1);
                store->AddSearchResultAtFreePage(page);
            }
        });
    }
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(store->PageCount(), 400u);
    SearchResultPage page;
    for (int32_t n = 0; n < 400; ++n) EXPECT_EQ(store->GetSearchResult(n, &page), 0) << n;
    EXPECT_EQ(store->GetSearchResult(400, &page), -1);
    EXPECT_EQ(store->RemoveSearchResult(1), 0);
    EXPECT_EQ(store->RemoveSearchResult(1), -1);
    EXPECT_EQ(store->GetSearchResult(0, &page), 0);
    // Removing page 1 left a hole, and the next page must fill it instead of taking 400.
    EXPECT_EQ(store->AddSearchResultAtFreePage(page), 1);
    RecordSearchCond cond{};
    cond.Channel = 7;
    // The page was stored without a search condition: the look-up fails and leaves the caller's
    // struct as it was.
    EXPECT_EQ(store->GetSearchCond(1, &cond), -1);
    EXPECT_EQ(cond.Channel, 7);
}

}  // namespace
