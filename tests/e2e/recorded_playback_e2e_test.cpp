// What the library records plays back through the library to its end, as a host meets it: each
// kind of recording file (plan, motion, alarm and manual; AVI and raw .h264 and .h265; closed
// normally, closed on a full disk, and found again after the recording host was killed) is made
// through the exports, then every file of the index is played with Tavro_Client_PlaybackByFile from
// the rows of Tavro_Client_QureyLocalRecordByChannel: its progress reaches 1000 and its played time
// spans the file's length (its pictures as ffprobe counts them); every file decodes without errors.
// Motion and alarm files are the record-plan client's: its host reports a trigger of a planned
// channel whose weekly schedule allows that kind, and the trigger's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "avi/avi_file.h"
#include "client/app_center.h"
#include "client/playback_handle.h"
#include "common/clock.h"
#include "common/disk_space.h"
#include "common/ini_file.h"
#include "data/record_setting_store.h"
#include "e2e/playback_host.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/admin_login.h"
#include "support/event_recorder.h"
#include "support/record_setup.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/small_file_system.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

using namespace std::chrono_literals;
using tavro_test::EventRecorder;
using tavro_test::ProgressLog;
using tavro_test::WaitUntil;
using tavro_test::X11TestWindow;

namespace {

constexpr char kPassword[] = "adm42";
constexpr int32_t kLiveWindow = 0;
constexpr int32_t kPlayWindow = 256;
constexpr int kFps = 25;
// Set in the environment of the child hosts that the recovery cases start and kill: the root they
// record into (a manual recording goes to "<root>/../manual", the home's "manual").
constexpr char kChildRootVariable[] = "TAVRO_TEST_RECORDED_PLAYBACK_CHILD_ROOT";

bool AddDahuaToWorld() {
    return tavro_sim::World::Instance().LoadJson(R"json({"devices": [{"id": "yard", "vendor": 3,
      "address": "127.0.0.42", "port": 37777, "user": "admin", "password": "dh264pw", "name": "Yard",
      "channels": 1, "video": {"codec": "h264", "width": 176, "height": 144, "fps": 25}}]})json");
}

bool Decodes(int32_t port, uint64_t frames) {
    auto &engine = tavro_player::CPlayerEngine::Instance();
    const uint64_t before = engine.GetCounters(port).decodedFrames;
    return WaitUntil([&] { return engine.GetCounters(port).decodedFrames >= before + frames; }, 30000ms);
}

// The monitoring client's record settings: one root with room, files of a minute.
void RecordInto(const QString &root) { ASSERT_TRUE(tavro_test::RecordInto(root, 1)); }
void PlanWindowZero() { ASSERT_TRUE(tavro_test::PlanWindow(kLiveWindow)); }

// A full disk for the AVI files: a write that would reach past `g_diskEnd` fails, and so does the
// first write of an empty file (a new recording finds no room); bytes already in a file can be
// written again.
std::atomic<int64_t> g_diskEnd{-1};
ssize_t FullDiskPwrite(int fd, const void *data, size_t length, off_t offset) {
    const int64_t end = g_diskEnd.load();
    struct stat info {};
    const bool empty = ::fstat(fd, &info) == 0 && info.st_size == 0;
    if (end >= 0 && (empty || static_cast<int64_t>(offset) + static_cast<int64_t>(length) > end)) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, length, offset);
}
int PlainFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
const AviWriterIo kFullDiskIo = {FullDiskPwrite, PlainFtruncate};

int32_t AddDevice(EventRecorder &events, const char *address, int32_t port, const char *password, int32_t vendor,
                  const char *name) {
    const int32_t id = Tavro_Client_AddDeviceByIP(address, port, "admin", password, vendor, name, 0, 0, 0, 1);
    if (id <= 0) return 0;
    const bool online = WaitUntil([&] {
        for (const tavro_test::HostEvent &e : events.EventsOf(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT))
            if (e.v1 == id && e.v3 == 1) return true;
        return false;
    });
    return online ? id : 0;
}

QString NewestFile(const QString &folder, const char *pattern) {
    const QStringList files = QDir(folder).entryList({QString::fromLatin1(pattern)}, QDir::Files, QDir::Name);
    return files.isEmpty() ? QString() : folder + QLatin1Char('/') + files.back();
}

// A device of the world that the record-plan client records on its triggers.
struct TriggerDevice {
    const char *address;
    int32_t port;
    const char *password;
    int32_t vendor;
    const char *name;
    qint64 fourSeconds;  // what four seconds of its stream take in a file
};
// Four seconds of the recorder's stream take about 200 KB in an AVI file, of the Yard's about 56 KB.
constexpr TriggerDevice kLobby{"127.0.0.10", 34567, "admin123", VendorType_Maker, "Lobby", 200 * 1024};
constexpr TriggerDevice kYard{"127.0.0.42", 37777, "dh264pw", VendorType_Dahua, "Yard", 56 * 1024};
// Once the recorder's stream turns to H.265, four seconds of it take about 130 KB in a raw file.
constexpr qint64 kLobbyH265FourSeconds = 128 * 1024;
constexpr int32_t kMotionTrigger = 2;
constexpr int32_t kAlarmTrigger = 1;
constexpr const char *kTriggerFolders[] = {"Motion", "Alarm"};

QString TriggerFolder(const QString &root, const char *kind, const TriggerDevice &d) {
    return root + QStringLiteral("/Records/Record Plan/") + QString::fromLatin1(kind) + QStringLiteral("/Ch1_") +
           QString::fromLatin1(d.name);
}
// The newest motion and the newest alarm file both hold more than `bytes`. The record-plan client
// feeds no player: the files' sizes tell how much of the stream came.
bool TriggerFilesGrew(const QString &root, const TriggerDevice &d, qint64 bytes) {
    for (const char *kind : kTriggerFolders)
        if (QFileInfo(NewestFile(TriggerFolder(root, kind, d), "*")).size() <= bytes) return false;
    return true;
}
// "<path> <size>" of the newest motion and alarm file, for a failure's message.
QStringList TriggerFiles(const QString &root, const TriggerDevice &d) {
    QStringList files;
    for (const char *kind : kTriggerFolders) {
        const QString path = NewestFile(TriggerFolder(root, kind, d), "*");
        files << (path.isEmpty() ? TriggerFolder(root, kind, d) + QStringLiteral(" has none")
                                 : path + QLatin1Char(' ') + QString::number(QFileInfo(path).size()));
    }
    return files;
}
int32_t HostSeconds() { return static_cast<int32_t>(QDateTime::currentSecsSinceEpoch()); }

// When the record-plan host reports its triggers.
enum class TriggerTime {
    kOnceShown,    // once the slot's window shows the channel and the root is chosen
    kAtTheAdding,  // the moment the device is added, before its login and the opening of its channel
    kBeforeARoot,  // once the slot's window shows the channel, while the root has no room: none is in use
};

// The record-plan client (started, its administrator logged in with the home `home`) records
// channel 1 of the device that it is about to give id 1 in its slot 1 (window 0), into the root; the
// channel's schedule allows motion and alarm recording all day, every day, and no timed recording.
// Once its slot shows the channel and the root is chosen, the host reports a motion and an alarm
// trigger: each opens its file. At the adding, the host reports both before the device's login and
// the opening of the slot's channel: they wait for the channel. Before a root, they wait for the
// root that gets room once the module has taken them.
void OpenTriggers(const QString &home, const QString &root, EventRecorder &events, const TriggerDevice &d,
                  int32_t *device, TriggerTime when = TriggerTime::kOnceShown) {
    tavro::SetDiskSpaceForTests(root, when == TriggerTime::kBeforeARoot ? 0 : 50000, 100000);
    {
        tavro::IniFile settings(home + QStringLiteral("/data/users/admin/Config.ini"));
        settings->setValue(QStringLiteral("RecordPlan/DiskNo"), root);
        settings->setValue(QStringLiteral("RecordPlan/DiskReserveSpace"), 1);
        settings->setValue(QStringLiteral("RecordPlan/AlarmRecordDelayTime"), 1);
        settings->sync();
    }
    RecordPlanDevice slot{};
    slot.ID = 1;
    slot.DeviceID = 1;
    std::snprintf(slot.Name, sizeof slot.Name, "%s", d.name);
    std::snprintf(slot.Address, sizeof slot.Address, "%s", d.address);
    slot.Port = d.port;
    std::snprintf(slot.UserName, sizeof slot.UserName, "admin");
    std::snprintf(slot.Password, sizeof slot.Password, "%s", d.password);
    slot.VendorType = d.vendor;
    ASSERT_EQ(Tavro_Client_AddRecordPlanDevice(slot), 1);
    RecordPlanTime schedule{};
    schedule.DeviceID = 1;
    for (RecordPlanDay &day : schedule.Days) {
        day.PeriodNum = 1;
        day.Periods[0] = RecordPlanPeriod{TAVRO_PLAN_RECORD_MOTION | TAVRO_PLAN_RECORD_ALARM, 0, 86400};
    }
    ASSERT_EQ(Tavro_Client_AddRecordPlanTime(&schedule), 1);
    if (when == TriggerTime::kAtTheAdding) {
        // A trigger records only once the storage thread has chosen the root.
        ASSERT_TRUE(WaitUntil([] { return !CRecordSettingStore::Instance()->RecordPath().isEmpty(); }, 30000ms));
        *device = Tavro_Client_AddDeviceByIP(d.address, d.port, "admin", d.password, d.vendor, d.name, 0, 0, 0, 1);
        ASSERT_EQ(*device, 1);
        for (const int32_t kind : {kMotionTrigger, kAlarmTrigger})
            ASSERT_EQ(Tavro_Client_StartAlarmRecord(*device, 0, kind, 0, HostSeconds()), 1);
        return;
    }
    *device = AddDevice(events, d.address, d.port, d.password, d.vendor, d.name);
    ASSERT_EQ(*device, 1);
    // A trigger records in the live session of the slot's window, which the client opens once the
    // device is online: a trigger that comes before finds nothing to record.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const tavro_test::HostEvent &e : events.EventsOf(EVENT_WINDOW, EVT_WND_LIVE_SHOWN))
                if (e.v1 == *device && e.v3 == 0) return true;
            return false;
        },
        30000ms))
        << "the slot's window shows nothing";
    if (when == TriggerTime::kBeforeARoot) {
        ASSERT_TRUE(CRecordSettingStore::Instance()->RecordPath().isEmpty()) << "a root without room is in use";
        for (const int32_t kind : {kMotionTrigger, kAlarmTrigger})
            ASSERT_EQ(Tavro_Client_StartAlarmRecord(*device, 0, kind, 0, HostSeconds()), 1);
        // The live module has taken both (no request of the host side waits), while still no root
        // is in use; then the root gets room.
        ASSERT_TRUE(WaitUntil([] { return CAppCenter::Instance()->PendingCount() == 0; }));
        ASSERT_TRUE(CRecordSettingStore::Instance()->RecordPath().isEmpty());
        tavro::SetDiskSpaceForTests(root, 50000, 100000);
        return;
    }
    // A trigger records only once the storage thread has chosen the root.
    ASSERT_TRUE(WaitUntil([] { return !CRecordSettingStore::Instance()->RecordPath().isEmpty(); }, 30000ms));
    for (const int32_t kind : {kMotionTrigger, kAlarmTrigger})
        ASSERT_EQ(Tavro_Client_StartAlarmRecord(*device, 0, kind, 0, HostSeconds()), 1);
}

class RecordedPlayback;
struct KindCase {
    const char *name;
    void (RecordedPlayback::*record)();  // leaves the library running with the files indexed
    const char *suffixes;                // of the files the index must hold, in order, " "-separated
    const char *types;                   // the RecordType of each of them, in the same order
};
void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class RecordedPlayback : public ::testing::TestWithParam<KindCase> {
public:
    void PlanAvi() {
        Start();
        ShowMaker();
        RecordInto(root);
        PlanWindowZero();
        GrowPlanFile("*.avi");
        // The root fills: the plan stops and its file is finished and indexed.
        tavro::SetDiskSpaceForTests(root, 500, 100000);
        WaitForRows(1);
    }
    void PlanAviOnAFullDisk() {
        Start();
        ShowMaker();
        RecordInto(root);
        PlanWindowZero();
        GrowPlanFile("*.avi");
        // The disk takes nothing more: the write that fails ends the file as a finished AVI.
        g_diskEnd.store(QFileInfo(NewestFile(PlanFolder(), "*.avi")).size());
        AviWriterSetIo(&kFullDiskIo);
        WaitForRows(1);
        tavro::SetDiskSpaceForTests(root, 0, 100000);
    }
    // The raw plan file's root is a small file system that fills up: the write that fails ends the
    // file after its last whole block.
    void DahuaPlanH264OnAFullFileSystem() {
        disk = std::make_unique<tavro_test::SmallFileSystem>(root, "8m");
        if (!disk->Mounted()) GTEST_SKIP() << "no tmpfs could be mounted (" << disk->Why() << ")";
        ASSERT_NO_FATAL_FAILURE(GrowDahuaPlanFile());
        ASSERT_TRUE(disk->Fill(QStringLiteral("filler"), 64 * 1024));
        WaitForRows(1);
        tavro::SetDiskSpaceForTests(root, 0, 100000);
    }
    void ManualAvi() {
        ASSERT_NO_FATAL_FAILURE(GrowManualFile());
        ASSERT_EQ(Tavro_Client_StopManualRecord(kLiveWindow), TAVRO_SUCCESS);
        WaitForRows(1);
    }
    // The manual recording's disk takes nothing more: the recording ends at the write that fails,
    // without a stop, and its file is finished and indexed.
    void ManualAviOnAFullDisk() {
        ASSERT_NO_FATAL_FAILURE(GrowManualFile());
        g_diskEnd.store(QFileInfo(NewestFile(Manual() + QStringLiteral("/1"), "*.avi")).size());
        AviWriterSetIo(&kFullDiskIo);
        WaitForRows(1);
    }
    void DahuaPlanH264() {
        ASSERT_NO_FATAL_FAILURE(GrowDahuaPlanFile());
        tavro::SetDiskSpaceForTests(root, 500, 100000);
        WaitForRows(1);
    }
    void PlanTurningToH265() {
        Start();
        ShowMaker();
        RecordInto(root);
        PlanWindowZero();
        GrowPlanFile("*.avi");
        const uint64_t shown = tavro_player::CPlayerEngine::Instance().GetCounters(kLiveWindow).decodedFrames;
        ASSERT_TRUE(tavro_sim::World::Instance().SwitchCodecAt("recorder", static_cast<int64_t>(shown) + 25));
        GrowPlanFile("*.h265", kLobbyH265FourSeconds);
        tavro::SetDiskSpaceForTests(root, 500, 100000);
        WaitForRows(2);
    }
    // After about four seconds the host reports the triggers' end: a second later both files end.
    void MotionAndAlarmAvi() {
        GrowTriggerFiles(kLobby);
        EndTriggers();
        WaitForRows(2);
    }
    // The host passes both triggers on the moment it adds the device.
    void MotionAndAlarmAviTriggeredAtTheDevicesAdding() {
        GrowTriggerFiles(kLobby, TriggerTime::kAtTheAdding);
        EndTriggers();
        WaitForRows(2);
    }
    // The host passes both triggers while no root is in use (the root has no room, as during a full
    // disk or just after the login): they record once the root has room.
    void MotionAndAlarmAviTriggeredBeforeARootIsInUse() {
        GrowTriggerFiles(kLobby, TriggerTime::kBeforeARoot);
        EndTriggers();
        WaitForRows(2);
    }
    void DahuaMotionAndAlarmH264() {
        ASSERT_TRUE(AddDahuaToWorld());
        GrowTriggerFiles(kYard);
        EndTriggers();
        WaitForRows(2);
    }
    // The disk takes nothing more while the triggers last: the write that fails ends each file as
    // a finished AVI, without a stop.
    void MotionAndAlarmAviOnAFullDisk() {
        GrowTriggerFiles(kLobby);
        qint64 largest = 0;
        for (const char *kind : kTriggerFolders)
            largest = std::max(largest, QFileInfo(NewestFile(TriggerFolder(root, kind, kLobby), "*.avi")).size());
        g_diskEnd.store(largest);
        AviWriterSetIo(&kFullDiskIo);
        WaitForRows(2);
    }
    // The raw files' root is a small file system that fills up while the triggers last: the write
    // that fails ends each file after its last whole block.
    void DahuaMotionAndAlarmH264OnAFullFileSystem() {
        disk = std::make_unique<tavro_test::SmallFileSystem>(root, "8m");
        if (!disk->Mounted()) GTEST_SKIP() << "no tmpfs could be mounted (" << disk->Why() << ")";
        ASSERT_TRUE(AddDahuaToWorld());
        GrowTriggerFiles(kYard);
        ASSERT_TRUE(disk->Fill(QStringLiteral("filler"), 64 * 1024));
        WaitForRows(2);
    }
    // A host recording a plan and a manual file is killed; the next start finds both.
    void RecoveredAfterAKill() {
        KillChildWhenRecording("RecordsAPlanAndAManualFileUntilKilled", [&] {
            const QString plan = NewestFile(PlanFolder(), "*.avi");
            const QString manual = NewestFile(Manual() + QStringLiteral("/1"), "*.avi");
            return !plan.isEmpty() && !manual.isEmpty() && QFileInfo(plan).size() > 400 * 1024 &&
                   QFileInfo(manual).size() > 400 * 1024;
        });
        Start();
        WaitForRecovery();
    }
    // A record-plan host recording a motion and an alarm file is killed; the next start finds both.
    void MotionAndAlarmAviRecoveredAfterAKill() {
        KillChildWhenRecording("RecordsAMotionAndAnAlarmFileUntilKilled",
                               [&] { return TriggerFilesGrew(root, kLobby, 2 * kLobby.fourSeconds); });
        Start(TavroClientType_RecordPlan);
        WaitForRecovery();
    }

protected:
    // Starts this program's child host test `test` with the root in its environment, and kills it
    // once `recording` holds and the journal has the two files it records.
    void KillChildWhenRecording(const char *test, const std::function<bool()> &recording) {
        ASSERT_TRUE(tavro_test::WriteAdminPasswordSetting(home, kPassword));
        const std::string self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toStdString();
        const std::string filter = std::string("--gtest_filter=RecordedPlaybackChildHost.") + test;
        const std::string variable = std::string(kChildRootVariable) + "=" + root.toStdString();
        const pid_t child = fork();
        if (child == 0) {
            putenv(const_cast<char *>(variable.c_str()));
            execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GE(child, 0);
        const QString db = home.File(QStringLiteral("data/users/admin/storage.db"));
        const bool recorded = WaitUntil(
            [&] {
                return recording() &&
                       tavro_test::Sqlite3Rows(db, "SELECT count(*) FROM RecordJournal") == QStringList{"2"};
            },
            120000ms);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(recorded) << "the child did not record both files";
    }

    void SetUp() override {
        live = X11TestWindow::Create(352, 288);
        player = X11TestWindow::Create(352, 288);
        TAVRO_REQUIRE(live != nullptr && player != nullptr, "an X display (run under xvfb-run)");
        tavro_sim::World::Instance().Reset();
        tavro_player::CPlayerEngine::Instance().ResetAll();
        tavro::ResetDiskSpaceForTests();
        tavro::Clock::SetScaleForTests(10);  // the record threads' pauses of 1 s and 5 s take a tenth
        root = home.File(QStringLiteral("disk1"));
        ASSERT_TRUE(QDir().mkpath(root));
    }
    void TearDown() override {
        AviWriterSetIo(nullptr);
        tavro::Clock::UnpinTickForTests();
        if (started) {
            EXPECT_EQ(Tavro_Client_UnInit(), 0);
        }
        tavro::Clock::SetScaleForTests(1);
        tavro::ResetDiskSpaceForTests();
    }

    void Start(int32_t clientType = TavroClientType_Kelpa) {
        if (started) return;
        ASSERT_TRUE(tavro_test::StartAsAdministrator(home, events, kPassword, &started, clientType));
        if (clientType == TavroClientType_Kelpa) {
            ASSERT_EQ(Tavro_Client_CreatePlayWindow(kLiveWindow, live->Handle(), 0), 0);
        }
        ASSERT_EQ(Tavro_Client_CreatePlayWindow(kPlayWindow, player->Handle(), 1), 0);
    }
    void ShowMaker() {
        device = AddDevice(events, "127.0.0.10", 34567, "admin123", VendorType_Maker, "Lobby");
        Show();
    }
    void Show() {
        ASSERT_GT(device, 0);
        ASSERT_EQ(Tavro_Client_StartPreview(device, kLiveWindow, 0, StreamType_Main, 0), 1);
        ASSERT_TRUE(Decodes(kLiveWindow, 10));
    }
    // The record-plan client opens its triggers (OpenTriggers) and both files grow by four seconds.
    void GrowTriggerFiles(const TriggerDevice &d, TriggerTime when = TriggerTime::kOnceShown) {
        Start(TavroClientType_RecordPlan);
        ASSERT_NO_FATAL_FAILURE(OpenTriggers(home.Path(), root, events, d, &device, when));
        // Generous: under the sanitizers on a loaded machine the stream can come at a fraction of its rate.
        ASSERT_TRUE(WaitUntil([&] { return TriggerFilesGrew(root, d, d.fourSeconds); }, 120000ms))
            << "the motion and alarm files did not grow: " << TriggerFiles(root, d).join(", ").toStdString();
    }
    void EndTriggers() {
        for (const int32_t kind : {kMotionTrigger, kAlarmTrigger})
            ASSERT_EQ(Tavro_Client_StopAlarmRecord(device, 0, kind, 0, HostSeconds()), 1);
    }
    QString Manual() const { return home.File(QStringLiteral("manual")); }
    // The maker's recorder shown in window 0 records manually into Manual() for four seconds.
    void GrowManualFile() {
        Start();
        ShowMaker();
        ASSERT_EQ(Tavro_Client_StartManualRecord(kLiveWindow, 0, Manual().toLocal8Bit().constData()), TAVRO_SUCCESS);
        ASSERT_TRUE(WaitUntil(
            [&] { return QFileInfo(NewestFile(Manual() + QStringLiteral("/1"), "*.avi")).size() > kLobby.fourSeconds; },
            120000ms))
            << "the manual file did not take four seconds of the stream";
    }
    // The Dahua camera shown in window 0 records its window plan into the root for four seconds.
    void GrowDahuaPlanFile() {
        ASSERT_TRUE(AddDahuaToWorld());
        Start();
        device = AddDevice(events, "127.0.0.42", 37777, "dh264pw", VendorType_Dahua, "Yard");
        Show();
        RecordInto(root);
        PlanWindowZero();
        GrowPlanFile("*.h264", kYard.fourSeconds, kYard);
    }
    QString PlanFolder(const QString &channel = QStringLiteral("Ch1_Lobby")) const {
        return root + QStringLiteral("/Records/Local Records/") + channel;
    }
    // The plan's newest file has taken more than `bytes` of the stream. Its size tells, not the pictures
    // shown: the player decodes pictures that came before the file opened, and a device that
    // sends its stream in blocks of seconds may not have written one picture to the file yet (a
    // file cut then holds none, and no row is made of it).
    void GrowPlanFile(const char *pattern, qint64 bytes = kLobby.fourSeconds, const TriggerDevice &d = kLobby) {
        const QString folder = PlanFolder(QStringLiteral("Ch1_") + QString::fromLatin1(d.name));
        ASSERT_TRUE(WaitUntil([&] { return QFileInfo(NewestFile(folder, pattern)).size() > bytes; }, 120000ms))
            << "no plan file in " << folder.toStdString() << " grew past " << bytes << " bytes";
    }
    // "DevID|Channel|Type|FilePath" of every index row, in ID order.
    QStringList Rows() const {
        return tavro_test::Sqlite3Rows(home.File(QStringLiteral("data/users/admin/storage.db")),
                                       "SELECT DevID,Channel,Type,FilePath FROM ManualRecord ORDER BY ID");
    }
    void WaitForRows(int count) {
        ASSERT_TRUE(WaitUntil([&] { return Rows().size() >= count; }, 60000ms)) << Rows().join('\n').toStdString();
    }
    // The start has taken in both files of the killed host: each is indexed and none is left in the
    // journal.
    void WaitForRecovery() {
        WaitForRows(2);
        const QString db = home.File(QStringLiteral("data/users/admin/storage.db"));
        ASSERT_TRUE(WaitUntil([&] {
            return tavro_test::Sqlite3Rows(db, "SELECT count(*) FROM RecordJournal") == QStringList{"0"};
        })) << "files left in the journal";
    }

    tavro_test::TempHome home;
    std::unique_ptr<tavro_test::SmallFileSystem> disk;  // unmounted before the home is removed
    EventRecorder events;
    ProgressLog progress;
    std::unique_ptr<X11TestWindow> live;
    std::unique_ptr<X11TestWindow> player;
    QString root;
    bool started = false;
    int32_t device = 0;
};

TEST_P(RecordedPlayback, EveryRecordedFilePlaysToItsEnd) {
    const KindCase &c = GetParam();
    (this->*c.record)();
    if (HasFatalFailure() || IsSkipped()) return;
    Tavro_Client_StopPreviewByWnd(kLiveWindow);
    const QStringList rows = Rows();
    const QStringList suffixes = QString::fromLatin1(c.suffixes).split(QLatin1Char(' '));
    const QStringList types = QString::fromLatin1(c.types).split(QLatin1Char(' '));
    ASSERT_EQ(rows.size(), suffixes.size()) << rows.join('\n').toStdString();
    // Each file has its kind's record type and name ending. Files that close at one moment (a motion
    // and an alarm file that a full disk ends) may be indexed in either order.
    QStringList expectedKinds;
    QStringList indexedKinds;
    for (int i = 0; i < rows.size(); ++i) {
        expectedKinds << types[i] + QLatin1Char(' ') + suffixes[i];
        indexedKinds << rows[i].section(QLatin1Char('|'), 2, 2) + QStringLiteral(" .") +
                            QFileInfo(rows[i].section(QLatin1Char('|'), 3)).suffix();
    }
    expectedKinds.sort();
    indexedKinds.sort();
    EXPECT_EQ(indexedKinds.join(QStringLiteral(", ")).toStdString(),
              expectedKinds.join(QStringLiteral(", ")).toStdString())
        << "the files' record types and name endings\n"
        << rows.join('\n').toStdString();
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    for (int i = 0; i < rows.size(); ++i) {
        const QString path = rows[i].section(QLatin1Char('|'), 3);
        SCOPED_TRACE(path.toStdString());
        // The host's query gives the file's descriptor.
        LocalRecordFile files[4];
        int32_t count = 4;
        ASSERT_GE(Tavro_Client_QureyLocalRecordByChannel(rows[i].section(QLatin1Char('|'), 0, 0).toInt(),
                                                         rows[i].section(QLatin1Char('|'), 1, 1).toInt(), now - 86400,
                                                         now + 86400, 0, files, &count),
                  1);
        const LocalRecordFile *file = nullptr;
        for (int32_t f = 0; f < count; ++f)
            if (QString::fromLocal8Bit(files[f].FilePath) == path) file = &files[f];
        ASSERT_NE(file, nullptr) << "the query has the file";

        const tavro_test::ToolRun probe =
            tavro_test::FfprobeCountingFrames(path.toStdString(), "stream=nb_read_frames");
        ASSERT_TRUE(probe.Ok()) << probe.Failure();
        const double seconds = std::stod(tavro_test::Trimmed(probe.out)) / kFps;
        ASSERT_GT(seconds, 1.0);
        const tavro_test::ToolRun decode =
            tavro_test::RunTool("ffmpeg", {"-v", "error", "-i", path.toStdString(), "-f", "null", "-"}, {"", 60000});
        ASSERT_TRUE(decode.Ok()) << decode.Failure();
        EXPECT_EQ(decode.err, "") << "the file decodes without errors";

        // The tick stands still but where this test steps it: the first value with a time comes
        // from a pass made once the first picture is shown.
        progress.Clear();
        if (!tavro::Clock::TickPinned()) tavro::Clock::PinTickForTests(tavro::Clock::TickMs());
        const auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(Tavro_Client_PlaybackByFile(kPlayWindow, file, 1, 0, 0, &ProgressLog::Proc, &progress),
                  TAVRO_SUCCESS);
        // Only the maker's player times its pictures; the others give 0.
        const bool timed = file->Provider == VendorType_Maker || file->Provider == VendorType_Onvif;
        uint32_t first = 0;
        ASSERT_TRUE(WaitUntil([&] {
            tavro::Clock::StepTickForTests(1000);
            for (const ProgressLog::Call &call : progress.Calls())
                if (call.value >= 0 && (call.played != 0 || !timed) && first == 0) first = std::max(call.played, 1u);
            return first != 0 || progress.Ends(kPlayWindow) != 0;
        })) << "no progress";
        ASSERT_TRUE(WaitUntil([&] { return progress.Ends(kPlayWindow) == 1; },
                              std::chrono::milliseconds(static_cast<int64_t>(seconds * 3000) + 30000)))
            << "the playback never ended";
        const std::vector<ProgressLog::Call> calls = progress.Calls();
        ASSERT_GE(calls.size(), 2u);
        const ProgressLog::Call &last = calls[calls.size() - 2];
        EXPECT_EQ(last.value, 1000) << "the progress at the end";
        // The player's time is the key picture's time word (whole seconds) plus the pictures since:
        // a span can come out up to a second long, or a second and a half short (a key picture every
        // half second).
        if (!timed) {
            // Pictures shown one per frame time: a file that ends early ends before its length.
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            EXPECT_GE(took, seconds - 1.0) << "played " << took << " s of " << seconds << " s";
            continue;
        }
        ASSERT_GT(first, 1u) << "the pictures are timed";
        const double span = static_cast<double>(last.played) - static_cast<double>(first);
        // The file's pictures begin in the second its row starts at: the first pass of the progress
        // can come seconds after the first picture was shown on a loaded machine, so that the first
        // time given is late, never early.
        const double fromStart = static_cast<double>(last.played) -
                                 std::min(static_cast<double>(first), static_cast<double>(file->StartTime));
        EXPECT_GE(fromStart, seconds - 1.5) << "played " << fromStart << " s of " << seconds << " s";
        // The simulated camera stamps its pictures with the clock when it sends them: one that
        // falls behind its rate on a loaded machine (a sanitizer build) sends its pictures over
        // more time than their count says, and so the file's times cover up to the time it was
        // written in, from the start its name gives to its last write.
        const QDateTime named =
            QDateTime::fromString(QFileInfo(path).completeBaseName().left(17), QStringLiteral("yyyyMMddhhmmsszzz"));
        const double written =
            named.isValid() ? static_cast<double>(named.msecsTo(QFileInfo(path).lastModified())) / 1000.0 : 0.0;
        EXPECT_LE(span, std::max(seconds, written) + 1.0)
            << "played " << span << " s of " << seconds << " s written in " << written << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordedPlayback,
    ::testing::Values(
        KindCase{"PlanAvi", &RecordedPlayback::PlanAvi, ".avi", "4"},
        KindCase{"PlanAviOnAFullDisk", &RecordedPlayback::PlanAviOnAFullDisk, ".avi", "4"},
        KindCase{"ManualAvi", &RecordedPlayback::ManualAvi, ".avi", "4"},
        KindCase{"ManualAviOnAFullDisk", &RecordedPlayback::ManualAviOnAFullDisk, ".avi", "4"},
        KindCase{"DahuaPlanH264", &RecordedPlayback::DahuaPlanH264, ".h264", "4"},
        KindCase{"DahuaPlanH264OnAFullFileSystem", &RecordedPlayback::DahuaPlanH264OnAFullFileSystem, ".h264", "4"},
        KindCase{"PlanTurningToH265", &RecordedPlayback::PlanTurningToH265, ".avi .h265", "4 4"},
        KindCase{"MotionAndAlarmAvi", &RecordedPlayback::MotionAndAlarmAvi, ".avi .avi", "2 1"},
        KindCase{"MotionAndAlarmAviTriggeredAtTheDevicesAdding",
                 &RecordedPlayback::MotionAndAlarmAviTriggeredAtTheDevicesAdding, ".avi .avi", "2 1"},
        KindCase{"MotionAndAlarmAviTriggeredBeforeARootIsInUse",
                 &RecordedPlayback::MotionAndAlarmAviTriggeredBeforeARootIsInUse, ".avi .avi", "2 1"},
        KindCase{"MotionAndAlarmAviOnAFullDisk", &RecordedPlayback::MotionAndAlarmAviOnAFullDisk, ".avi .avi", "2 1"},
        KindCase{"DahuaMotionAndAlarmH264", &RecordedPlayback::DahuaMotionAndAlarmH264, ".h264 .h264", "2 1"},
        KindCase{"DahuaMotionAndAlarmH264OnAFullFileSystem",
                 &RecordedPlayback::DahuaMotionAndAlarmH264OnAFullFileSystem, ".h264 .h264", "2 1"},
        KindCase{"PlanAndManualAviRecoveredAfterAKill", &RecordedPlayback::RecoveredAfterAKill, ".avi .avi", "4 4"},
        KindCase{"MotionAndAlarmAviRecoveredAfterAKill", &RecordedPlayback::MotionAndAlarmAviRecoveredAfterAKill,
                 ".avi .avi", "2 1"}),
    [](const ::testing::TestParamInfo<KindCase> &info) { return std::string(info.param.name); });

// The rows of a channel's plan files as the host reads them: a file cut at its package time, the
// next one, and the ".h265" file that one went on in when the stream turned to H.265. Consecutive
// rows meet, sharing at most their boundary second, so that a search of any second of the
// recording finds a file; and a seek a second into a file lands on the second asked for, also in
// the ".h265" file, whose pictures begin seconds after its recording started.
class RecordedRows : public RecordedPlayback {
public:
    struct Row {
        int64_t start;
        int64_t end;
        QString path;
    };
    std::vector<Row> IndexRows() const {
        std::vector<Row> rows;
        for (const QString &line :
             tavro_test::Sqlite3Rows(home.File(QStringLiteral("data/users/admin/storage.db")),
                                     "SELECT StartTime,EndTime,FilePath FROM ManualRecord ORDER BY ID"))
            rows.push_back({line.section(QLatin1Char('|'), 0, 0).toLongLong(),
                            line.section(QLatin1Char('|'), 1, 1).toLongLong(), line.section(QLatin1Char('|'), 2)});
        return rows;
    }
    // The recorder shown and recorded by its plan into a file that the package time cuts (the
    // files are cut where the test steps the clock seam's tick), then on for eight seconds in the
    // next file, which is still open.
    void RecordAcrossACut() {
        ShowMaker();
        tavro::Clock::PinTickForTests(tavro::Clock::TickMs());
        RecordInto(root);
        PlanWindowZero();
        GrowPlanFile("*.avi");
        tavro::Clock::StepTickForTests(60 * 1000);
        WaitForRows(1);
        GrowPlanFile("*.avi", 2 * kLobby.fourSeconds);
    }
    // Consecutive rows share at most their boundary second, and a search of every second from the
    // first row's start to the last row's end answers a file.
    void ExpectRowsMeet(const std::vector<Row> &rows) {
        for (size_t i = 1; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].path.toStdString());
            EXPECT_GE(rows[i].start, rows[i - 1].end - 1) << "the row overlaps the one before";
            EXPECT_LE(rows[i].start, rows[i - 1].end + 1) << "a second between the rows";
        }
        for (int64_t second = rows.front().start; second <= rows.back().end; ++second) {
            LocalRecordFile found[4];
            int32_t count = 4;
            EXPECT_GE(Tavro_Client_QureyLocalRecordByChannel(device, 0, second, second, 0, found, &count), 1)
                << "no file of second " << second - rows.front().start;
        }
    }
};

TEST_F(RecordedRows, RowsOfConsecutiveFilesMeetAndASeekLandsOnTheSecondAskedFor) {
    Start();
    ASSERT_NO_FATAL_FAILURE(RecordAcrossACut());
    const uint64_t shown = tavro_player::CPlayerEngine::Instance().GetCounters(kLiveWindow).decodedFrames;
    ASSERT_TRUE(tavro_sim::World::Instance().SwitchCodecAt("recorder", static_cast<int64_t>(shown)));
    ASSERT_NO_FATAL_FAILURE(GrowPlanFile("*.h265", kLobbyH265FourSeconds));
    tavro::SetDiskSpaceForTests(root, 500, 100000);
    WaitForRows(3);
    Tavro_Client_StopPreviewByWnd(kLiveWindow);

    const std::vector<Row> rows = IndexRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[2].path.endsWith(QStringLiteral(".h265"))) << rows[2].path.toStdString();
    ExpectRowsMeet(rows);

    tavro::Clock::PinTickForTests(tavro::Clock::TickMs());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        LocalRecordFile found[4];
        int32_t count = 4;
        ASSERT_GE(Tavro_Client_QureyLocalRecordByChannel(device, 0, row.start, row.end, 0, found, &count), 1);
        const LocalRecordFile *file = nullptr;
        for (int32_t f = 0; f < count; ++f)
            if (QString::fromLocal8Bit(found[f].FilePath) == row.path) file = &found[f];
        ASSERT_NE(file, nullptr);
        const int64_t asked = row.start + 1;
        progress.Clear();
        ASSERT_EQ(Tavro_Client_PlaybackByFile(kPlayWindow, file, 1, static_cast<int32_t>(asked), 0, &ProgressLog::Proc,
                                              &progress),
                  TAVRO_SUCCESS);
        // The time of the first picture shown (a key picture's whole second, then the pictures since).
        uint32_t first = 0;
        ASSERT_TRUE(WaitUntil([&] {
            tavro::Clock::StepTickForTests(CPlaybackHandle::kProgressPassMs);
            for (const ProgressLog::Call &call : progress.Calls())
                if (call.value >= 0 && call.played != 0 && first == 0) first = call.played;
            return first != 0;
        })) << "no picture shown";
        EXPECT_NEAR(static_cast<double>(first), static_cast<double>(asked), 2.0)
            << "landed " << static_cast<int64_t>(first) - asked << " s off";
        EXPECT_EQ(Tavro_Client_StopPlayback(kPlayWindow), 1);
    }
}

// The recorder's network layer hands its stream on in blocks of about six seconds, so that the
// pictures reach the files in bursts and the cut at the package time falls seconds after the last
// picture of the first file and before the first of the next: the rows still meet.
TEST_F(RecordedRows, RowsMeetWhenThePicturesPauseAtTheCut) {
    Start();
    ASSERT_TRUE(tavro_sim::World::Instance().SetStreamBlockSize("recorder", 300 * 1024));
    ASSERT_NO_FATAL_FAILURE(RecordAcrossACut());
    tavro::SetDiskSpaceForTests(root, 500, 100000);
    WaitForRows(2);
    Tavro_Client_StopPreviewByWnd(kLiveWindow);
    const std::vector<Row> rows = IndexRows();
    ASSERT_EQ(rows.size(), 2u);
    ExpectRowsMeet(rows);
}

// The host that the recovery case kills: window 0 shows the recorder and records it by its plan
// into the root its parent names and by hand into "<root>/../manual"; then it waits to be killed.
// Skipped when run on its own.
TEST(RecordedPlaybackChildHost, RecordsAPlanAndAManualFileUntilKilled) {
    const char *root = std::getenv(kChildRootVariable);
    if (root == nullptr) GTEST_SKIP() << "only run by the recovery case";
    auto window = X11TestWindow::Create(352, 288);
    ASSERT_NE(window, nullptr);
    tavro::Clock::SetScaleForTests(10);
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kPassword, UserLogin_Local, nullptr), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED));
    const int32_t id = AddDevice(events, "127.0.0.10", 34567, "admin123", VendorType_Maker, "Lobby");
    ASSERT_GT(id, 0);
    ASSERT_EQ(Tavro_Client_CreatePlayWindow(kLiveWindow, window->Handle(), 0), 0);
    ASSERT_EQ(Tavro_Client_StartPreview(id, kLiveWindow, 0, StreamType_Main, 0), 1);
    ASSERT_TRUE(Decodes(kLiveWindow, 10));
    RecordInto(QString::fromLocal8Bit(root));
    PlanWindowZero();
    const QString manual = QFileInfo(QString::fromLocal8Bit(root)).absolutePath() + QStringLiteral("/manual");
    ASSERT_EQ(Tavro_Client_StartManualRecord(kLiveWindow, 0, manual.toLocal8Bit().constData()), TAVRO_SUCCESS);
    for (;;) pause();
}

// The record-plan host that the recovery case kills: it records the recorder on a motion and an
// alarm trigger into the root its parent names (OpenTriggers); then it waits to be killed. Skipped
// when run on its own.
TEST(RecordedPlaybackChildHost, RecordsAMotionAndAnAlarmFileUntilKilled) {
    const char *root = std::getenv(kChildRootVariable);
    if (root == nullptr) GTEST_SKIP() << "only run by the recovery case";
    tavro::Clock::SetScaleForTests(10);
    EventRecorder events;
    ASSERT_EQ(Tavro_Client_Init(nullptr, &EventRecorder::Callback, &events, TavroClientType_RecordPlan), 0);
    ASSERT_EQ(Tavro_Client_UserLogin("admin", kPassword, UserLogin_Local, nullptr), 1);
    ASSERT_TRUE(events.WaitFor(EVENT_WINDOW, EVT_WND_USER_DATA_LOADED));
    const QString at = QString::fromLocal8Bit(root);
    int32_t device = 0;
    ASSERT_NO_FATAL_FAILURE(OpenTriggers(QFileInfo(at).absolutePath(), at, events, kLobby, &device));
    for (;;) pause();
}

}  // namespace
