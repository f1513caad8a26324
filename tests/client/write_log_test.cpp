/*
 * Exercises the error log from start to shutdown by reading back the files it writes. Lines go
 * through a single shared log object to its thread, and stopping that object writes out what is
 * still queued, so the tests stop it before reading. The lifecycle gate decides whether a new log
 * may be created, and the pinned clock decides the file name. The fixture gives each test its own
 * home folder and puts the process-wide state back afterwards.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QTemporaryDir>

#include "common/clock.h"
#include "common/lifecycle.h"
#include "common/write_log_thread.h"

namespace {

// Written at every start of the log and not once per file, so a file shared by two starts holds it
// twice.
const QByteArray kBanner("--------------------->Kelpa Error Info Start<----------------------");

class WriteLogTest : public ::testing::Test {
protected:
    // The home folder and the open gate must be in place before the first Instance call: the log
    // puts its file below TAVRO_HOME, and a closed gate yields no log at all.
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        qputenv("TAVRO_HOME", m_home.path().toLocal8Bit());
        tavro::Lifecycle::Open();
        tavro::Clock::SetScaleForTests(20);
    }
    // The log is stopped first, while its home folder and clock settings still hold; m_home
    // deletes the folder only after this method. Most tests have already stopped the log
    // themselves, so UnInstance must accept being called again.
    void TearDown() override {
        CWriteLogThread::UnInstance();
        tavro::Clock::UnpinNowForTests();
        tavro::Clock::SetScaleForTests(1);
        tavro::Lifecycle::Close();
        qunsetenv("TAVRO_HOME");
    }

    QString LogFolder() const { return m_home.path() + QStringLiteral("/ErrorLog"); }

    // A file that cannot be opened reads as empty, which Lines then reports because the final CR
    // LF is missing.
    static QByteArray ReadAll(const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The file split at CR LF; fails the test when a line break is not CR LF.
    static QList<QByteArray> Lines(const QByteArray &bytes) {
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n') {
                EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
            }
        }
        EXPECT_TRUE(bytes.endsWith("\r\n"));
        // Splitting "a\r\nb\r\n" at LF gives "a\r", "b\r" and an empty piece; the empty one is
        // dropped and the CR is chopped off each of the others.
        QList<QByteArray> lines = bytes.split('\n');
        lines.removeLast();  // after the final CR LF
        for (QByteArray &l : lines) l.chop(1);
        return lines;
    }

    QTemporaryDir m_home;
};

TEST_F(WriteLogTest, FileIsNamedAfterTheStartAndBeginsWithTheBanner) {
    tavro::Clock::PinNowForTests(QDateTime(QDate(2024, 3, 5), QTime(17, 8, 9)));
    CWriteLogThread *log = CWriteLogThread::Instance();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(CWriteLogThread::Instance(), log);
    const QString expected = LogFolder() + QStringLiteral("/Kelpa_Error_Log_2024_03_05_17_08_09.txt");
    // Both sides go through QFileInfo so that a difference in how the path is written does not
    // fail the test.
    EXPECT_EQ(QFileInfo(log->FilePath()).absoluteFilePath(), QFileInfo(expected).absoluteFilePath());

    log->AppendLog(QStringLiteral("first"));
    CWriteLogThread::Log(QStringLiteral("second"));
    // The stop has to come before the read, since until then lines may still be waiting in the
    // queue.
    CWriteLogThread::UnInstance();

    const QList<QByteArray> lines = Lines(ReadAll(expected));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], kBanner);
    EXPECT_EQ(lines[1], "first");
    EXPECT_EQ(lines[2], "second");
}

TEST_F(WriteLogTest, NonAsciiLineIsWrittenIntact) {
    const QByteArray utf8("Gerät \xE4\xB8\xAD\xE6\x96\x87 offline");
    CWriteLogThread *log = CWriteLogThread::Instance();
    ASSERT_NE(log, nullptr);
    // The path is taken while the log is alive, because the pointer is not to be used after
    // UnInstance.
    const QString path = log->FilePath();
    log->AppendLog(QString::fromUtf8(utf8));
    CWriteLogThread::UnInstance();

    const QList<QByteArray> lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1], utf8);
}

TEST_F(WriteLogTest, LinesQueuedBeforeStopAreAllWritten) {
    CWriteLogThread *log = CWriteLogThread::Instance();
    ASSERT_NE(log, nullptr);
    const QString path = log->FilePath();
    constexpr int kLines = 300;
    for (int i = 0; i < kLines; ++i) log->AppendLog(QStringLiteral("line %1").arg(i));
    CWriteLogThread::UnInstance();

    const QList<QByteArray> lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), kLines + 1);
    // Line i sits at index i + 1 because the banner takes index 0, so this checks order as well as
    // completeness: 300 lines and the banner make 301.
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(lines[i + 1], QStringLiteral("line %1").arg(i).toUtf8());
}

TEST_F(WriteLogTest, TwoStartsInTheSameSecondShareOneFile) {
    // File names resolve to one second, so holding the clock still gives both starts the same
    // name. The second must append, banner first, and keep what the first wrote.
    tavro::Clock::PinNowForTests(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5)));
    CWriteLogThread *first = CWriteLogThread::Instance();
    ASSERT_NE(first, nullptr);
    const QString path = first->FilePath();
    first->AppendLog(QStringLiteral("run one"));
    CWriteLogThread::UnInstance();

    CWriteLogThread *second = CWriteLogThread::Instance();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->FilePath(), path);
    second->AppendLog(QStringLiteral("run two"));
    CWriteLogThread::UnInstance();

    EXPECT_EQ(QDir(LogFolder()).entryList(QDir::Files).size(), 1);
    const QList<QByteArray> lines = Lines(ReadAll(path));
    const QList<QByteArray> expected{kBanner, "run one", kBanner, "run two"};
    EXPECT_EQ(lines, expected);
}

// An idle thread has to keep waiting for work; if it ended after a quiet spell, the late line
// would be missing.
TEST_F(WriteLogTest, IdleLogStillWritesLaterLines) {
    CWriteLogThread *log = CWriteLogThread::Instance();
    ASSERT_NE(log, nullptr);
    const QString path = log->FilePath();
    // Several idle periods pass before the line comes.
    tavro::Clock::SleepMs(3000);
    log->AppendLog(QStringLiteral("late"));
    CWriteLogThread::UnInstance();

    const QList<QByteArray> lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1], "late");
}

TEST_F(WriteLogTest, LogAfterShutdownCreatesNothing) {
    // The gate closes before any log exists in this test, so Instance gives null, and even the
    // static Log must not create the folder. TearDown closes the gate a second time.
    tavro::Lifecycle::Close();
    EXPECT_EQ(CWriteLogThread::Instance(), nullptr);
    CWriteLogThread::Log(QStringLiteral("too late"));
    EXPECT_EQ(CWriteLogThread::Instance(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(LogFolder()));
}

TEST_F(WriteLogTest, ExistingLogKeepsWorkingAfterTheGateCloses) {
    CWriteLogThread *log = CWriteLogThread::Instance();
    ASSERT_NE(log, nullptr);
    const QString path = log->FilePath();
    tavro::Lifecycle::Close();
    // The gate stops only the creation of a log: one that already exists is still handed out and
    // still takes lines. After UnInstance the closed gate prevents a replacement, hence the null
    // below.
    EXPECT_EQ(CWriteLogThread::Instance(), log);
    CWriteLogThread::Log(QStringLiteral("during shutdown"));
    CWriteLogThread::UnInstance();
    EXPECT_EQ(CWriteLogThread::Instance(), nullptr);

    const QList<QByteArray> lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[1], "during shutdown");
}

TEST_F(WriteLogTest, LinesAfterTheLogStoppedGoStraightIntoItsFile) {
    CWriteLogThread *log = CWriteLogThread::Instance();
    ASSERT_NE(log, nullptr);
    const QString path = log->FilePath();
    log->AppendLog(QStringLiteral("queued"));
    // The library's stop: the gate closes, the log is stopped, later steps still log.
    tavro::Lifecycle::Close();
    CWriteLogThread::UnInstance();
    // With no log object left and the gate closed, the static Log appends to the file of the log
    // that has just stopped. No new start takes place, so no second banner appears.
    CWriteLogThread::Log(QStringLiteral("after the log thread"));
    CWriteLogThread::Log(QStringLiteral("and one more"));
    EXPECT_EQ(CWriteLogThread::Instance(), nullptr);

    const QList<QByteArray> lines = Lines(ReadAll(path));
    const QList<QByteArray> expected{kBanner, "queued", "after the log thread", "and one more"};
    EXPECT_EQ(lines, expected);

    // A new start writes its own file again through its thread.
    tavro::Lifecycle::Open();
    // The first log was named from the real time; a pinned, different date keeps the second from
    // landing in the same file.
    tavro::Clock::PinNowForTests(QDateTime(QDate(2031, 1, 1), QTime(0, 0, 1)));
    CWriteLogThread *next = CWriteLogThread::Instance();
    ASSERT_NE(next, nullptr);
    const QString nextPath = next->FilePath();
    ASSERT_NE(nextPath, path);
    CWriteLogThread::Log(QStringLiteral("next run"));
    CWriteLogThread::UnInstance();
    // The old file must stay at its four lines: once a new log runs, Log goes to that one and no
    // longer to the stopped log's file.
    EXPECT_EQ(Lines(ReadAll(path)).size(), expected.size());
    EXPECT_EQ(Lines(ReadAll(nextPath)), (QList<QByteArray>{kBanner, "next run"}));
}

}  // namespace
