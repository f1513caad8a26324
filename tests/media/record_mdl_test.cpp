// The record module's storage thread, one turn at a time over recording roots whose free space the
// disk seam sets: which root records, when the record path is emptied, when recording is switched
// off and the full disk reported, and the record-plan client's reserve in GB; a full root (a real
// tmpfs where one can be mounted) freed by the removal worker, and a stop during a storage turn.
#include "media/record_mdl.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "common/bus_codes.h"
#include "common/disk_space.h"
#include "common/file_removal.h"
#include "common/ini_file.h"
#include "common/lifecycle.h"
#include "data/data_center.h"
#include "data/record_setting_store.h"
#include "data/storage_manager.h"
#include "support/app_sink.h"
#include "support/module_bus_setup.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

class RecordMdlTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro::ResetDiskSpaceForTests();
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("tester"));
        ASSERT_TRUE(QDir().mkpath(home.File(QStringLiteral("data/users/tester"))));
        ASSERT_TRUE(tavro_test::InstallTestBus(CLogicMdl::Probes{}, &sink, &bus));
        store = CRecordSettingStore::Instance();
        store->SetRecordPath(QString());
        store->SetRecordingEnabled(false);
        mdl = std::make_unique<CRecordMdl>(bus);
        for (const char *name : {"a", "b"}) {
            roots << home.File(QString::fromLatin1(name));
            ASSERT_TRUE(QDir().mkpath(roots.back()));
        }
    }
    void TearDown() override {
        mdl.reset();
        dc->SetClientType(TavroClientType_Kelpa);
        CRecordSettingStore::UnInstance();
        CAppCenter::UnInstance();
        CDataCenter::UnInstance();
        tavro::ResetDiskSpaceForTests();
        tavro::Lifecycle::Close();
    }
    void UseRoots(const QStringList &list, int32_t leaveSpace, bool overwrite = false) {
        StoredRecordSettings settings;
        settings.LeaveSpace = leaveSpace;
        settings.PackageTime = 30;
        settings.IsCover = overwrite;
        settings.Disks = list;
        store->LoadRecordSettings(settings);
    }
    // Notification 12 without a text: no root has room above its reserve.
    size_t DiskFullNotices() { return Notices(false).size(); }
    // Notification 12 with a text: the error line the host is told.
    std::vector<std::string> Notices(bool withText) {
        std::vector<std::string> texts;
        for (const ModuleMsg &m : sink.Of(LOT_Kind_Notify, LOT_Notify_RecordDiskFull)) {
            const std::string text(m.msg.text1, strnlen(m.msg.text1, sizeof m.msg.text1));
            if (text.empty() != withText) texts.push_back(text);
        }
        return texts;
    }
    // An indexed recording below `folder` of `bytes` (a sparse file: its size, not its blocks, is
    // what removal counts), ended at `end`.
    QString IndexedFile(const QString &folder, int i, qint64 bytes, int64_t end) {
        CStorageManager *index = CStorageManager::Instance();
        EXPECT_TRUE(index->BindUserFolder(home.File(QStringLiteral("data/users/tester"))) || index->IsDatabaseOpen());
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/2026010100%1000.avi").arg(i, 2, 10, QLatin1Char('0'));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
        EXPECT_TRUE(f.resize(bytes));
        f.close();
        LocalRecordInfo row{};
        row.DevID = 1;
        row.Type = 4;
        row.StartTime = end - 60;
        row.EndTime = end;
        const QByteArray local = path.toLocal8Bit();
        std::memcpy(row.FilePath, local.constData(), static_cast<size_t>(local.size()));
        row.FileSize = static_cast<uint32_t>(bytes / 1024);
        EXPECT_TRUE(index->InsertRecord(row));
        return path;
    }

    tavro_test::TempHome home;
    tavro_test::AppSink sink;
    CLogicMdl *bus = nullptr;
    CDataCenter *dc = nullptr;
    CRecordSettingStore *store = nullptr;
    std::unique_ptr<CRecordMdl> mdl;
    QStringList roots;
};

TEST_F(RecordMdlTest, TheFirstRootWithMoreThanAGigabyteAboveTheReserveRecords) {
    UseRoots(roots, 1000);
    tavro::SetDiskSpaceForTests(roots[0], 1000 + 900, 100000);
    tavro::SetDiskSpaceForTests(roots[1], 1000 + 5000, 100000);
    EXPECT_EQ(mdl->StorageTurnForTests(), 1000);
    EXPECT_EQ(store->RecordPath(), roots[1] + QStringLiteral("/Records/Local Records"));
    EXPECT_TRUE(store->IsRecordingEnabled());
    EXPECT_EQ(DiskFullNotices(), 0u);

    // Only a short root: no root records, nothing is reported full.
    tavro::SetDiskSpaceForTests(roots[1], 1000 + 500, 100000);
    mdl->StorageTurnForTests();
    EXPECT_TRUE(store->RecordPath().isEmpty());
    EXPECT_EQ(DiskFullNotices(), 0u);

    // No room anywhere: recording is switched off and the full disk reported at every turn.
    tavro::SetDiskSpaceForTests(roots[0], 900, 100000);
    tavro::SetDiskSpaceForTests(roots[1], 1000, 100000);
    mdl->StorageTurnForTests();
    mdl->StorageTurnForTests();
    EXPECT_FALSE(store->IsRecordingEnabled());
    EXPECT_TRUE(store->RecordPath().isEmpty());
    EXPECT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_RecordDiskFull, 2));
    // A root whose space cannot be read counts as full.
    tavro::FailDiskSpaceForTests(roots[0]);
    UseRoots({roots[0]}, 0);
    mdl->StorageTurnForTests();
    EXPECT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_RecordDiskFull, 3));
}

TEST_F(RecordMdlTest, WithoutRootsRecordingEndsOnceAndTheListIsPolledEveryFiveSeconds) {
    UseRoots({roots[0]}, 0);
    tavro::SetDiskSpaceForTests(roots[0], 50000, 100000);
    mdl->StorageTurnForTests();
    ASSERT_TRUE(store->IsRecordingEnabled());
    UseRoots({}, 0);
    EXPECT_EQ(mdl->StorageTurnForTests(), 5000);
    EXPECT_FALSE(store->IsRecordingEnabled());
    EXPECT_EQ(mdl->StorageTurnForTests(), 5000);
    EXPECT_EQ(DiskFullNotices(), 0u);
}

TEST_F(RecordMdlTest, TheRecordPlanClientsReserveIsInGigabytes) {
    dc->SetClientType(TavroClientType_RecordPlan);
    {
        tavro::IniFile ini(home.File(QStringLiteral("data/users/tester/Config.ini")));
        ini->setValue(QStringLiteral("RecordPlan/DiskReserveSpace"), 5);
        ini->setValue(QStringLiteral("RecordPlan/DiskNo"), roots[0]);
    }
    tavro::SetDiskSpaceForTests(roots[0], 5120 + 1025, 100000);
    mdl->StorageTurnForTests();
    EXPECT_EQ(store->RecordPath(), roots[0] + QStringLiteral("/Records/Record Plan"));
    tavro::SetDiskSpaceForTests(roots[0], 5120 + 1024, 100000);
    mdl->StorageTurnForTests();
    EXPECT_TRUE(store->RecordPath().isEmpty()) << "1024 MB above the reserve is short";
}

TEST_F(RecordMdlTest, DiskSpaceIsReadInMegabytesFreeAndGigabytesInAll) {
    tavro::SetDiskSpaceForTests(roots[0], 3000, 20480);
    int64_t value = -1;
    ASSERT_TRUE(CRecordMdl::GetDiskFreeMB(&value, roots[0], 1));
    EXPECT_EQ(value, 3000);
    ASSERT_TRUE(CRecordMdl::GetDiskFreeMB(&value, roots[0], 0));
    EXPECT_EQ(value, 20);
    EXPECT_FALSE(CRecordMdl::GetDiskFreeMB(&value, home.File(QStringLiteral("missing")), 1));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(CRecordMdl::FreeAfterReserve(home.File(QStringLiteral("missing")), 100), -100);
}

// A root short of space with overwriting allowed: the removal worker deletes the oldest indexed
// recordings below the root, only as many as bring it above 1 GB over its reserve, never one that
// ended a moment ago; a file that cannot be deleted is skipped and kept.
TEST_F(RecordMdlTest, AShortRootLosesOnlyAsManyOfItsOldestRecordingsAsMakeItUsable) {
    const QString folder = roots[0] + QStringLiteral("/Records/Local Records/Ch1_cam");
    const qint64 mb = 1024 * 1024;
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    QStringList files;
    for (int i = 0; i < 4; ++i) files << IndexedFile(folder, i, 200 * mb, 1000 + i);
    const QString recent = IndexedFile(folder, 9, 900 * mb, now - 5);
    tavro::FailRemovalForTests(files[1]);
    UseRoots({roots[0]}, 1000, true);
    // 500 MB above the reserve: 525 MB more are needed, the three oldest files.
    tavro::SetDiskSpaceForTests(roots[0], 1000 + 500, 100000);
    mdl->StorageTurnForTests();
    std::vector<LocalRecordInfo> left;
    // A file goes first, then its row: the rows are waited for too.
    EXPECT_TRUE(tavro_test::WaitUntil([&] {
        left.clear();
        CStorageManager::Instance()->QueryOldestRecords(&left, {roots[0]});
        // The undeletable file's row stays, left out of later passes.
        return !QFile::exists(files[0]) && !QFile::exists(files[2]) && left.size() == 2;
    }));
    EXPECT_TRUE(QFile::exists(files[1])) << "the undeletable file stays";
    EXPECT_TRUE(QFile::exists(files[3])) << "the three oldest made room enough";
    EXPECT_TRUE(QFile::exists(recent)) << "a recording that has just ended stays";
    EXPECT_TRUE(Notices(true).empty()) << "room is on its way";
    tavro::ResetRemovalForTests();
}

// Short of space with overwriting allowed, but what is indexed below the root (small files, and one
// that has just ended) cannot bring it above 1 GB over its reserve: nothing is deleted, and the host
// is told once that no root qualifies; a root that records again ends the episode.
TEST_F(RecordMdlTest, ARemovalThatCannotMakeARootUsableDeletesNothingAndIsToldOnce) {
    const QString folder = roots[0] + QStringLiteral("/Records/Local Records/Ch1_cam");
    QStringList files;
    for (int i = 0; i < 3; ++i) files << IndexedFile(folder, i, 4096, 1000 + i);
    files << IndexedFile(folder, 9, qint64{2000} * 1024 * 1024, QDateTime::currentSecsSinceEpoch());
    UseRoots({roots[0]}, 600, true);
    // A 1.5 GB root with a 600 MB reserve.
    tavro::SetDiskSpaceForTests(roots[0], 1536, 1536);
    for (int turn = 0; turn < 3; ++turn) mdl->StorageTurnForTests();
    EXPECT_TRUE(store->RecordPath().isEmpty());
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_RecordDiskFull, 1));
    EXPECT_EQ(Notices(true).size(), 1u);
    EXPECT_EQ(DiskFullNotices(), 0u);
    for (const QString &file : files) EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
    std::vector<LocalRecordInfo> left;
    EXPECT_EQ(CStorageManager::Instance()->QueryOldestRecords(&left, {roots[0]}), 4) << "every row stays";

    tavro::SetDiskSpaceForTests(roots[0], 600 + 5000, 100000);
    mdl->StorageTurnForTests();
    EXPECT_FALSE(store->RecordPath().isEmpty());
    tavro::SetDiskSpaceForTests(roots[0], 1536, 1536);
    mdl->StorageTurnForTests();
    EXPECT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_RecordDiskFull, 2)) << "a new episode is told again";
}

// Stored values the host's setter would refuse: a negative reserve keeps the full-disk guard (no
// reserve for the monitoring client, the default 5 GB for the record-plan client); an empty
// RecordPlan/DiskNo names no root; a root too long for the paths of its files is not used and said
// once.
TEST_F(RecordMdlTest, StoredSettingsThatNameNoUsableReserveOrRootKeepTheGuards) {
    UseRoots({roots[0]}, -100000);
    tavro::SetDiskSpaceForTests(roots[0], 500, 100000);
    mdl->StorageTurnForTests();
    EXPECT_TRUE(store->RecordPath().isEmpty());
    EXPECT_FALSE(store->IsRecordingEnabled());

    dc->SetClientType(TavroClientType_RecordPlan);
    const QString ini = home.File(QStringLiteral("data/users/tester/Config.ini"));
    {
        tavro::IniFile settings(ini);
        settings->setValue(QStringLiteral("RecordPlan/DiskReserveSpace"), -5);
        settings->setValue(QStringLiteral("RecordPlan/DiskNo"), roots[0]);
    }
    tavro::SetDiskSpaceForTests(roots[0], 5000, 100000);
    mdl->StorageTurnForTests();
    EXPECT_TRUE(store->RecordPath().isEmpty()) << "5000 MB is below the default 5 GB reserve";
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_RecordDiskFull, 2));

    const size_t full = DiskFullNotices();
    const size_t texts = Notices(true).size();
    {
        tavro::IniFile settings(ini);
        settings->setValue(QStringLiteral("RecordPlan/DiskNo"), QString());
    }
    EXPECT_EQ(mdl->StorageTurnForTests(), 5000) << "no root: the list is polled";
    EXPECT_EQ(DiskFullNotices(), full);
    EXPECT_EQ(Notices(true).size(), texts);

    const QString tooLong = home.File(QString(60, QLatin1Char('r')));
    ASSERT_TRUE(QDir().mkpath(tooLong));
    tavro::SetDiskSpaceForTests(tooLong, 50000, 100000);
    {
        tavro::IniFile settings(ini);
        settings->setValue(QStringLiteral("RecordPlan/DiskNo"), tooLong);
    }
    mdl->StorageTurnForTests();
    mdl->StorageTurnForTests();
    EXPECT_TRUE(store->RecordPath().isEmpty());
    ASSERT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_RecordDiskFull, full + texts + 1));
    const std::vector<std::string> told = Notices(true);
    ASSERT_EQ(told.size(), texts + 1) << "said once";
    EXPECT_NE(told.back().find(tooLong.toStdString()), std::string::npos) << told.back();
}

// ---- a full root ----------------------------------------------------------------------------------

// How a root is made full: a real 3 MB tmpfs written to the last byte, or the disk seam.
enum class FullRoot { kTmpfs, kDiskSeam };

class RecordMdlFullRootTest : public RecordMdlTest, public ::testing::WithParamInterface<FullRoot> {
protected:
    void SetUp() override {
        RecordMdlTest::SetUp();
        if (HasFatalFailure()) return;
        root = home.File(QStringLiteral("full"));
        ASSERT_TRUE(QDir().mkpath(root));
        if (GetParam() == FullRoot::kTmpfs) {
            if (::mount("tmpfs", QFile::encodeName(root).constData(), "tmpfs", 0, "size=3m") != 0) {
                GTEST_SKIP() << "no tmpfs can be mounted here (" << std::strerror(errno)
                             << "); the DiskSeam case runs the same checks";
            }
            mounted = true;
        }
        folder = root + QStringLiteral("/Records/Local Records/Ch1_cam");
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    void TearDown() override {
        if (mounted) {
            EXPECT_EQ(::umount2(QFile::encodeName(root).constData(), MNT_DETACH), 0);
        }
        RecordMdlTest::TearDown();
    }
    // Indexed recordings of 1 MB each, oldest first, until the tmpfs has no byte left (the last one
    // holds what fitted); on the seam three files and a root that reports no free space.
    void FillRoot() {
        CStorageManager *index = CStorageManager::Instance();
        ASSERT_TRUE(index->BindUserFolder(home.File(QStringLiteral("data/users/tester"))) || index->IsDatabaseOpen());
        const QByteArray chunk(1 << 20, 'x');
        for (int i = 0; i < 8; ++i) {
            files << folder + QStringLiteral("/2026010100%1000.avi").arg(i, 2, 10, QLatin1Char('0'));
            QFile f(files.back());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            const qint64 written = f.write(chunk);
            const bool flushed = f.flush();
            f.close();
            LocalRecordInfo row{};
            row.DevID = 1;
            row.Type = 4;
            row.StartTime = 1000 + i;
            row.EndTime = 2000 + i;
            const QByteArray path = files.back().toLocal8Bit();
            std::memcpy(row.FilePath, path.constData(), static_cast<size_t>(path.size()));
            row.FileSize = static_cast<int32_t>(QFileInfo(files.back()).size() / 1024);
            ASSERT_TRUE(index->InsertRecord(row));
            const bool full = mounted ? (written < chunk.size() || !flushed) : i == 2;
            if (full) break;
        }
        if (mounted) {
            tavro::DiskSpace space;
            ASSERT_TRUE(tavro::QueryDiskSpace(root, &space));
            ASSERT_EQ(space.freeMb, 0) << "the tmpfs is full";
        } else {
            tavro::SetDiskSpaceForTests(root, 0, 3);
        }
    }
    qsizetype Existing() const {
        qsizetype n = 0;
        for (const QString &file : files) n += QFile::exists(file) ? 1 : 0;
        return n;
    }

    QString root;
    QString folder;
    QStringList files;
    bool mounted = false;
};

// With no free byte above the reserve recording stops and the full disk is reported. Overwriting
// allowed or not, the recordings of a root that removal cannot bring above 1 GB over its reserve
// stay: deleting them would make room for nothing.
TEST_P(RecordMdlFullRootTest, AFullRootThatRemovalCannotMakeUsableKeepsItsRecordings) {
    ASSERT_NO_FATAL_FAILURE(FillRoot());
    ASSERT_GE(files.size(), 3);

    UseRoots({root}, 0, false);
    mdl->StorageTurnForTests();
    EXPECT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_RecordDiskFull, 1));
    EXPECT_FALSE(store->IsRecordingEnabled());
    EXPECT_TRUE(store->RecordPath().isEmpty());
    EXPECT_EQ(Existing(), files.size()) << "nothing is removed without overwriting";

    UseRoots({root}, 0, true);
    mdl->StorageTurnForTests();
    mdl->StorageTurnForTests();
    EXPECT_TRUE(sink.Wait(LOT_Kind_Notify, LOT_Notify_RecordDiskFull, 3));
    EXPECT_EQ(Existing(), files.size()) << "nothing is removed that cannot make room";
    std::vector<LocalRecordInfo> left;
    EXPECT_EQ(CStorageManager::Instance()->QueryOldestRecords(&left, {root}), static_cast<int32_t>(files.size()));
}

INSTANTIATE_TEST_SUITE_P(Roots, RecordMdlFullRootTest, ::testing::Values(FullRoot::kTmpfs, FullRoot::kDiskSeam),
                         [](const ::testing::TestParamInfo<FullRoot> &info) {
                             return info.param == FullRoot::kTmpfs ? std::string("Tmpfs") : std::string("DiskSeam");
                         });

// ---- the stop -----------------------------------------------------------------------------------

// A stop that comes while the storage thread is inside a turn (held at its query of the root's
// space) ends once the turn is over: the turn still reaches the removal worker's start, which the
// stop must not block by waiting with the start lock held.
TEST_F(RecordMdlTest, AStopDuringAStorageTurnEndsOnceTheTurnIsOver) {
    UseRoots({roots[0]}, 1000, true);
    tavro::SetDiskSpaceForTests(roots[0], 1000 + 500, 100000);  // short: the turn starts the removal
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    tavro::SetDiskQueryHookForTests([&](const QString &) {
        std::unique_lock<std::mutex> lock(mutex);
        if (held) return;  // only the first query is held
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    mdl->StartStorageThread();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
    }
    std::promise<void> done;
    std::future<void> stopped = done.get_future();
    std::thread stopper([&] {
        mdl->StopRecordThread();
        done.set_value();
    });
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return mdl->StopRequestedForTests(); }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The workers wait for each other for ever: nothing can be cleaned up.
        std::fprintf(stderr, "FAILED: the stop did not end after the storage turn\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    stopper.join();
    tavro::SetDiskQueryHookForTests(nullptr);
}

}  // namespace
