// The demo host end to end: it runs as a separate program that knows only the C exports, logs in
// the administrator, brings the simulated maker's devices online, shows every channel in an X11
// window and leaves a readable event trace and a PNG screenshot of each window; it plays back its
// own recording and a device recording in playback windows and downloads a device recording.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>

#include "support/requirement.h"
#include "support/run_tool.h"

namespace {

// The demo is built next to the library: <build>/tools/demo/tavro_demo.
QString DemoProgram() {
    QDir build = QFileInfo(QStringLiteral(TAVRO_LIBRARY_PATH)).dir();
    build.cdUp();
    return build.filePath(QStringLiteral("tools/demo/tavro_demo"));
}

QString Probe(const QString &file) {
    const tavro_test::ToolRun probe = tavro_test::Ffprobe(file.toStdString(), "stream=codec_name,width,height");
    if (!probe.Ok()) return QString::fromStdString("ffprobe failed: " + probe.Failure());
    return QString::fromStdString(tavro_test::Trimmed(probe.out));
}

}  // namespace

TEST(Demo, RunsTheMainRoadAndLeavesItsTraceAndScreenshots) {
    TAVRO_REQUIRE(std::getenv("DISPLAY") != nullptr, "an X display (run under xvfb-run)");
    const QString program = DemoProgram();
    // Not a missing tool: the sanitizer builds leave the demo out (TAVRO_BUILD_DEMO=OFF).
    if (!QFileInfo::exists(program)) GTEST_SKIP() << "the demo is not built: " << program.toStdString();

    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("demo-out"));
    tavro_test::ToolOptions options;
    options.timeoutMs = 120000;
    options.mergeErrors = true;
    const tavro_test::ToolRun demo = tavro_test::RunTool(program.toStdString(), {out.toStdString()}, options);
    ASSERT_TRUE(demo.started && demo.finished) << demo.Failure();
    ASSERT_EQ(demo.exitCode, 0) << demo.out;

    QFile log(out + QStringLiteral("/events.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString trace = QString::fromUtf8(log.readAll());
    for (const char *line :
         {"step log in the local administrator: ok", "event (3, 21) user data loaded",
          "event (1, 3) device login result: device 1, result 1 (online)",
          "event (1, 3) device login result: device 5, result 1 (online)",
          "event (1, 3) device login result: device 6, result 1 (online)",
          "event (1, 3) device login result: device 7, result 1 (online)",
          "event (3, 0) window shows live video: device 4 channel 8 window 13", "step stop the library: ok"})
        EXPECT_TRUE(trace.contains(QString::fromLatin1(line))) << line;

    // One window per channel of every device: 4 + 1 + 1 + 8 of the maker's four, then the ONVIF
    // camera, the Hikvision camera and the Dahua recorder's 4.
    const QStringList shots = QDir(out).entryList({QStringLiteral("window-*.png")}, QDir::Files, QDir::Name);
    ASSERT_EQ(shots.size(), 20) << shots.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(shots.first(), QStringLiteral("window-00-recorder-ch1.png"));
    for (const char *name :
         {"window-14-onvif-camera-ch1.png", "window-15-hikvision-camera-ch1.png", "window-19-dahua-recorder-ch4.png"})
        EXPECT_TRUE(shots.contains(QString::fromLatin1(name))) << name;
    for (const QString &shot : shots) EXPECT_EQ(Probe(QDir(out).filePath(shot)), QStringLiteral("png,320,240"));

    // The manual recording of window 0 (the recorder's first channel, 352 x 288).
    const QDir recordings(out + QStringLiteral("/recordings/1"));
    const QStringList avis = recordings.entryList({QStringLiteral("*.avi")}, QDir::Files);
    ASSERT_EQ(avis.size(), 1) << avis.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(Probe(recordings.filePath(avis.first())), QStringLiteral("h264,352,288"));
    EXPECT_TRUE(trace.contains(QStringLiteral("step an AVI file of window 0: ok")));

    // That recording played back from the index, a recording of the recorder played, another
    // downloaded.
    for (const char *line : {"step play it back in window 256: ok", "step the local playback reaches its end: ok",
                             "step search the recorder's recordings of yesterday: 24 found: ok",
                             "step a picture of the device playback: ok",
                             "event (3, 15) playback window: window 257 started, device 1 channel 1, device recording"})
        EXPECT_TRUE(trace.contains(QString::fromLatin1(line))) << line;
    const QStringList playbacks = QDir(out).entryList({QStringLiteral("playback-*.png")}, QDir::Files, QDir::Name);
    EXPECT_EQ(playbacks, (QStringList{QStringLiteral("playback-256-local-recording.png"),
                                      QStringLiteral("playback-257-device-recording.png")}));
    for (const QString &shot : playbacks) EXPECT_EQ(Probe(QDir(out).filePath(shot)), QStringLiteral("png,320,240"));
    const QDir downloads(out + QStringLiteral("/downloads"));
    const QStringList downloaded = downloads.entryList({QStringLiteral("recorder_1_*.h264")}, QDir::Files);
    ASSERT_EQ(downloaded.size(), 1) << downloaded.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(Probe(downloads.filePath(downloaded.first())), QStringLiteral("h264,352,288"));

    // The LAN search found devices of the maker, ONVIF and Dahua; the talk with the recorder
    // started and stopped; the gate camera's alarm arrived; the fisheye camera's stream announced
    // its lens and its window, a Qt widget of the demo, had the picture dewarped as a panorama.
    for (const char *line :
         {"LAN: Lobby Recorder at 127.0.0.10:34567, vendor 0", "LAN: Parking ONVIF Camera at 127.0.0.20",
          "at 127.0.0.40:37777, vendor 3", "event (1, 5) talk started: device 1, result 0",
          "event (1, 6) talk stopped: device 1, result 1", "step an alarm of the gate camera: ok",
          "event (8, 1) alarm: type 1, device 2 channel 1",
          "event (3, 27) live stream opened: device 3 window 5, fisheye 1",
          "fisheye window: lens type 2 with mount 0 and shape 0, asking for a panorama",
          "fisheye window: lens type 2, dewarped as a ceiling panorama"})
        EXPECT_TRUE(trace.contains(QString::fromLatin1(line))) << line;
}
