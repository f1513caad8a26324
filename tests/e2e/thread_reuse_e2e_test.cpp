// The threads that playbacks leave behind, as a host sees them: device playbacks that come and go,
// and two at once, run their progress on the one standing progress thread; a closed window is
// followed by a trim of the heap's free memory; and after UnInit neither thread is left.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <map>
#include <set>
#include <string>

#include "common/heap_trim.h"
#include "e2e/playback_host.h"

namespace {

using tavro_test::WaitUntil;

// The ids of the process's threads of that name now.
std::set<int> ThreadsNamed(const std::string &name) {
    std::set<int> out;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!comm.open(QIODevice::ReadOnly)) continue;  // ended meanwhile
        if (comm.readAll().trimmed().toStdString() == name) out.insert(task.toInt());
    }
    return out;
}

class ThreadReuse : public tavro_test::PlaybackHost {
protected:
    // Plays the file in the window until pictures come; the progress threads then.
    std::set<int> PlayAndLook(int32_t window, const LocalRecordFile &file) {
        const uint64_t before = Decoded(window);
        EXPECT_EQ(Tavro_Client_PlaybackByFile(window, &file, 1, 0, 0, &tavro_test::ProgressLog::Proc, &progress),
                  TAVRO_SUCCESS);
        EXPECT_TRUE(WaitUntil([&] { return Decoded(window) >= before + 5; })) << window;
        EXPECT_TRUE(WaitUntil([] { return !ThreadsNamed("tavro-pbsession").empty(); }));
        return ThreadsNamed("tavro-pbsession");
    }
    void Stop(int32_t window) {
        ASSERT_EQ(Tavro_Client_StopPlayback(window), 1);
        ASSERT_TRUE(WaitUntil([&] { return Status(window).first == 0; })) << window;
    }
};

TEST_F(ThreadReuse, PlaybacksThatComeAndGoShareOneProgressThreadThatEndsWithUnInit) {
    const SearchResult found = Search(archive, 0, 1, 3);
    ASSERT_EQ(found.files.size(), 3u);
    const SearchResult longer = Search(archive, 1, 2, 1);
    ASSERT_EQ(longer.files.size(), 1u);

    const std::set<int> first = PlayAndLook(kWindow, found.files[0]);
    ASSERT_EQ(first.size(), 1u);
    Stop(kWindow);
    for (size_t i = 1; i < found.files.size(); ++i) {
        EXPECT_EQ(PlayAndLook(kWindow, found.files[i]), first) << "file " << i;
        Stop(kWindow);
    }
    // Two playbacks at once, of two sessions (channels 0 and 1): still the one thread.
    PlayAndLook(kWindow, found.files[0]);
    EXPECT_EQ(PlayAndLook(kSecondWindow, longer.files[0]), first);
    Stop(kWindow);
    Stop(kSecondWindow);

    ASSERT_EQ(Tavro_Client_UnInit(), 0);
    started = false;
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("tavro-pbsession").empty(); }));
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("tavro-trim").empty(); }));
}

TEST_F(ThreadReuse, AClosedPlaybackIsFollowedByATrimOfTheHeap) {
    const SearchResult found = Search(archive, 0, 1, 3);
    ASSERT_EQ(found.files.size(), 3u);
    EXPECT_EQ(ThreadsNamed("tavro-trim").size(), 1u) << "standing from Init";
    PlayAndLook(kWindow, found.files[0]);
    const uint64_t trims = tavro::HeapTrimmer::Trims();
    Stop(kWindow);
    EXPECT_TRUE(WaitUntil([&] { return tavro::HeapTrimmer::Trims() > trims; }, std::chrono::milliseconds(20000)));
}

}  // namespace
