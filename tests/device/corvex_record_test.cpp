// The record side of the Corvex stand-in: tagged names and kind filters, byte positions with one end
// report, the world's record controls (stall, position scale, search hold), the stream following
// its controls, by-time spans with gaps, unique by-time download names and the open-handle count.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvex/corvex.h"
#include "sim/world.h"
#include "support/private_frames.h"
#include "support/sim_world.h"
#include "support/temp_dir.h"
#include "support/transfer_log.h"
#include "support/wait_until.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;
using tavro_test::TempDir;
using tavro_test::TransferLog;
using namespace std::chrono_literals;

// Unqualified calls in the tests land here and get the 10 s default. The inner call must stay
// qualified, because a plain WaitUntil with these two arguments would pick this function again and
// recurse without end.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 10000ms) {
    return tavro_test::WaitUntil(done, timeout);
}

// Reads the least significant byte first, whatever the host's byte order: 78 56 34 12 gives
// 0x12345678. Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more
// shifted by 24 would not fit a signed int. The caller must supply four readable bytes.
uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The order year, month, day, hour, minute, second is what the condition's arrays expect. The copy
// is sized by v because out is a plain pointer here, so sizeof out would give the size of a
// pointer.
void PutTime6(int32_t out[6], time_t t) {
    const tavro_sim::LocalTime l = tavro_sim::FromTime(t);
    const int32_t v[6] = {l.year, l.month, l.day, l.hour, l.minute, l.second};
    std::memcpy(out, v, sizeof v);
}

// Zeroing the whole struct first gives fileName and anything not set here a defined value. File
// type 0 sets no filter, as the first row of the file type test shows.
CORVEX_TIME_CONDITION Condition(int channel, time_t begin, time_t end, int fileType = 0) {
    CORVEX_TIME_CONDITION c;
    std::memset(&c, 0, sizeof c);
    c.channel = channel;
    c.fileType = fileType;
    PutTime6(c.begin, begin);
    PutTime6(c.end, end);
    return c;
}

// Times of the key frames a transfer delivered so far.
std::vector<time_t> KeyTimes(TransferLog &log) {
    std::vector<time_t> out;
    for (const std::vector<uint8_t> &f : log.Frames()) {
        // The size check comes first because the test reads byte 3 and then the time word in bytes
        // 8 to 11. Frames whose byte 3 is not 0xFC are skipped, so the result holds key frame
        // times in the order of delivery.
        if (f.size() >= 16 && f[3] == 0xFC) out.push_back(tavro_test::TimeOfWord(Le32(&f[8])));
    }
    return out;
}

// A device "dvr" at 127.0.0.82 with two channels of 176 x 144 H.264 at 10 frames a second; each
// recording is {tag, start seconds after `base`, length in seconds}, on channel 0.
struct Rec {
    const char *tag;
    int start;
    int seconds;
};
// Starts are offsets from base, so a test can state its expected times as base + n.
std::string RecordsWorld(time_t base, const std::vector<Rec> &recs) {
    Json::Value device = tavro_test::RecordTestDevice("dvr", "127.0.0.82");
    for (const Rec &r : recs) {
        Json::Value v = tavro_test::RecordingJson(base + r.start, r.seconds);
        v["tag"] = r.tag;
        device["recordings"].append(v);
    }
    // The copy is taken after the loop, so dvr2 holds the same recordings as dvr and differs in id
    // and address. A test can then set a control on one device and use the other for comparison.
    Json::Value second = device;
    second["id"] = "dvr2";
    second["address"] = "127.0.0.83";
    return tavro_test::WorldText({device, second});
}

class CorvexRecordings : public ::testing::Test {
protected:
    void SetUp() override {
        // The world is reset before the SDK starts, so a test does not begin with recordings or
        // controls left by the one before it.
        tavro_test::FreshWorld(50);
        ASSERT_EQ(CORVEX_Init(nullptr, nullptr), 1);
    }
    void TearDown() override { CORVEX_Cleanup(); }

    World &world() { return World::Instance(); }
    // A failed ASSERT in a helper leaves the helper alone: the failure is recorded, but the test
    // body carries on with whatever the world then holds.
    void Load(const std::vector<Rec> &recs) { ASSERT_TRUE(world().LoadJson(RecordsWorld(base, recs))); }
    // The handle is returned unchecked, so a refused login shows up in the calls that use it.
    int32_t Login(const char *address = "127.0.0.82") {
        CORVEX_LOGIN_ANSWER answer;
        std::memset(&answer, 0, sizeof answer);
        return CORVEX_Login(address, 34567, "admin", "pw", &answer, nullptr, CORVEX_LOGIN_ADDRESS);
    }
    // The channel-0 files of the day before now, found by the SDK.
    std::vector<CORVEX_FILE_RECORD> Find(int32_t login, int fileType = 0) {
        // The window runs from an hour before base to a day after it. Recordings must start within
        // it to be found; the latest start used in these tests is base + 240.
        CORVEX_TIME_CONDITION c = Condition(0, base - 3600, base + 86400, fileType);
        std::vector<CORVEX_FILE_RECORD> files(64);
        int32_t count = 0;
        // The capacity is given in bytes: 64 records of 188 bytes make 12032. EXPECT is used
        // because gtest's ASSERT macros need a function that returns void.
        EXPECT_EQ(CORVEX_FindFile(login, &c, files.data(), 64 * 188, &count, 5000), 1);
        // A failed search can leave count at -1. Without the clamp the cast would turn that into a
        // huge size and resize would throw; with it the caller gets an empty vector.
        files.resize(static_cast<size_t>(std::max(0, count)));
        return files;
    }

    // Two days back keeps the recordings and the whole search window in the past. The value is
    // fixed once per fixture object, and gtest builds a new one for each test, so the times within
    // a test agree with each other.
    const time_t base = time(nullptr) - 2 * 86400;
};

TEST_F(CorvexRecordings, NamesCarryTheTagsAndFileTypesSelectByTheirMark) {
    // The [M][A] file carries two marks and is expected under both type 1 and type 2, while the
    // untagged one is expected under type 0 alone.
    Load({{"[R]", 0, 2}, {"[M]", 60, 2}, {"[M][A]", 120, 2}, {"", 180, 2}, {"[H]", 240, 2}});
    const int32_t login = Login();
    struct Case {
        int fileType;
        std::vector<std::string> tags;  // in start order
    } cases[] = {
        {0, {"[R]", "[M]", "[M][A]", "", "[H]"}}, {1, {"[M][A]"}}, {2, {"[M]", "[M][A]"}}, {3, {"[R]"}}, {4, {"[H]"}},
    };
    for (const Case &c : cases) {
        const std::vector<CORVEX_FILE_RECORD> files = Find(login, c.fileType);
        // This has to be an ASSERT, because the loop below indexes c.tags by the number of files
        // found.
        ASSERT_EQ(files.size(), c.tags.size()) << "type " << c.fileType;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string name = files[i].fileName;
            const std::string tail = c.tags[i] + ".h264";
            // The tag must stand directly before the extension, so for [M][A] the last 11
            // characters are compared. A name shorter than the tail would wrap the subtraction and
            // make substr throw.
            EXPECT_EQ(name.substr(name.size() - tail.size()), tail) << name;
            EXPECT_EQ(name.substr(0, 5), "ch01_") << name;
            EXPECT_GT(files[i].sizeKb, 0) << name;
        }
    }
}

TEST_F(CorvexRecordings, DownloadPositionsCountTheFilesBytesAndEndOnce) {
    Load({{"[R]", 0, 3}});
    const int32_t login = Login();
    const std::vector<CORVEX_FILE_RECORD> files = Find(login);
    ASSERT_EQ(files.size(), 1u);
    TempDir dir;
    TransferLog log;
    const int32_t download =
        CORVEX_GetFileByName(login, &files[0], dir.File("a.h264").c_str(), &TransferLog::OnPos, &log, 0);
    ASSERT_GT(download, 0);
    ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
    // Each pair is the total first and the position second. The end report keeps the total and has
    // -1 as its position.
    const std::vector<std::pair<int32_t, int32_t>> positions = log.Positions();
    const int32_t size = static_cast<int32_t>(std::filesystem::file_size(dir.File("a.h264")));
    ASSERT_EQ(positions.size(), 4u) << "one report a recorded second, then the end";
    for (size_t i = 0; i < positions.size(); ++i) {
        EXPECT_EQ(positions[i].first, size);
        // The first report has no predecessor and the last is the -1 end, so with four reports the
        // rise is checked at indexes 1 and 2.
        if (i > 0 && i + 1 < positions.size()) {
            EXPECT_GT(positions[i].second, positions[i - 1].second);
        }
    }
    EXPECT_EQ(positions[2].second, size) << "the last second brings the position to the total";
    EXPECT_EQ(positions[3].second, -1);
    // Kilobytes are rounded up: 2048 bytes give 2 and 2049 bytes give 3.
    EXPECT_EQ(files[0].sizeKb, (size + 1023) / 1024) << "the search reports what a download writes";
    EXPECT_EQ(CORVEX_StopGetFile(download), 1);
    // Stopping a transfer that has already ended must not add a second end report.
    EXPECT_EQ(log.Ends(), 1);
}

TEST_F(CorvexRecordings, StalledTransfersGoSilentAtTheirPerMille) {
    Load({{"[R]", 0, 4}});
    ASSERT_TRUE(world().StallTransfersAt("dvr", 500));
    // Values above 1000 and unknown device ids are refused. The refused call must leave the 500
    // set above in force, since the checks below depend on it.
    EXPECT_FALSE(world().StallTransfersAt("dvr", 1001));
    EXPECT_FALSE(world().StallTransfersAt("nobody", 10));
    const int32_t stalledLogin = Login();
    const int32_t freeLogin = Login("127.0.0.83");
    TempDir dir;
    TransferLog stalled, free;
    // Find returns a temporary vector, so the record is copied out of it. Indexing [0] needs at
    // least one file found.
    const CORVEX_FILE_RECORD file = Find(stalledLogin)[0];
    CORVEX_FILE_RECORD other = Find(freeLogin)[0];
    const int32_t a =
        CORVEX_GetFileByName(stalledLogin, &file, dir.File("a").c_str(), &TransferLog::OnPos, &stalled, 0);
    const int32_t b = CORVEX_GetFileByName(freeLogin, &other, dir.File("b").c_str(), &TransferLog::OnPos, &free, 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // The same recording on a device without the control ends; by then the stalled one would have.
    ASSERT_TRUE(WaitUntil([&] { return free.Ended(); }));
    const std::vector<std::pair<int32_t, int32_t>> positions = stalled.Positions();
    ASSERT_FALSE(positions.empty());
    EXPECT_FALSE(stalled.Ended());
    // The product is taken in 64 bits because a position above 2147483 times 1000 would overflow
    // 32 bits. A position of 1200 in a total of 2000 gives 600.
    const int64_t last = int64_t{positions.back().second} * 1000 / positions.back().first;
    EXPECT_GE(last, 500);
    EXPECT_LT(last, 750) << "it stopped at the first frame past the per mille";
    EXPECT_LT(std::filesystem::file_size(dir.File("a")), std::filesystem::file_size(dir.File("b")));
    // The stalled transfer never reported an end, yet its handle is still open and has to be
    // stopped like the finished one.
    EXPECT_EQ(CORVEX_StopGetFile(a), 1);
    EXPECT_EQ(CORVEX_StopGetFile(b), 1);
}

TEST_F(CorvexRecordings, ScaledPositionsPassTheMillionsAndStillEndAtTheTotal) {
    Load({{"[R]", 0, 3}});
    ASSERT_TRUE(world().ScaleTransferPositions("dvr", 1000));
    const int32_t login = Login();
    const CORVEX_FILE_RECORD file = Find(login)[0];
    TempDir dir;
    TransferLog log;
    const int32_t download =
        CORVEX_GetFileByName(login, &file, dir.File("big.h264").c_str(), &TransferLog::OnPos, &log, 0);
    ASSERT_GT(download, 0);
    ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
    const std::vector<std::pair<int32_t, int32_t>> positions = log.Positions();
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(dir.File("big.h264")));
    ASSERT_GE(positions.size(), 2u);
    // The scale multiplies the reported total, not the file on disk. The total is an int32, so
    // together with the next check this holds for files of 4295 to 2147483 bytes; a longer
    // recording could leave that range.
    EXPECT_EQ(positions[0].first, size * 1000);
    EXPECT_GT(positions[0].first, 4294967);
    // The last entry is the end report, so the one before it is the final real position, which
    // must equal the scaled total.
    EXPECT_EQ(positions[positions.size() - 2].second, positions[0].first);
    EXPECT_EQ(CORVEX_StopGetFile(download), 1);
}

TEST_F(CorvexRecordings, HeldSearchesAnswerWhenLiftedAndFailWhenTheirWaitRunsOut) {
    Load({{"[R]", 0, 2}, {"[R]", 60, 2}});
    const int32_t login = Login();
    ASSERT_TRUE(world().HoldSearches("dvr", true));
    struct Case {
        const char *what;
        int32_t waitMs;
        std::function<void()> release;  // while the search sits in the hold
        int32_t result;
        int32_t count;
    } cases[] = {
        {"lifted", 60000, [&] { world().HoldSearches("dvr", false); }, 1, 2},
        {"wait runs out", 500, [] {}, CORVEX_ERR_TIMEOUT, -1},
        {"logout", 60000, [&] { CORVEX_Logout(login); }, CORVEX_ERR_TIMEOUT, -1},
    };
    // Each round sets the hold again because the first row lifts it. The logout row has to stay
    // last, since it ends the login that every row searches with.
    for (Case &c : cases) {
        world().HoldSearches("dvr", true);
        // Zero means the search has not returned yet, which works because no row expects 0. It is
        // atomic because this thread polls it while the search thread writes it; count is read
        // after the join and needs no such care.
        std::atomic<int32_t> result{0};
        int32_t count = -1;
        std::thread search([&] {
            CORVEX_TIME_CONDITION cond = Condition(0, base - 3600, base + 3600);
            std::vector<CORVEX_FILE_RECORD> files(64);
            result = CORVEX_FindFile(login, &cond, files.data(), 64 * 188, &count, c.waitMs);
        });
        // Also stops waiting when the search has already returned, as the 500 ms row may do before
        // a poll sees it held.
        EXPECT_TRUE(WaitUntil([&] { return world().HeldSearches("dvr") == 1 || result != 0; })) << c.what;
        c.release();
        search.join();
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        EXPECT_EQ(world().HeldSearches("dvr"), 0) << c.what;
    }
}

TEST_F(CorvexRecordings, TheStreamFollowsPauseSeekAndSpeed) {
    Load({{"[R]", 0, 20}});
    const int32_t login = Login();
    const CORVEX_FILE_RECORD file = Find(login)[0];
    TransferLog log;
    const int32_t play = CORVEX_PlayBackByName(login, &file, &TransferLog::OnPos, &TransferLog::OnData, &log);
    ASSERT_GT(play, 0);
    ASSERT_TRUE(WaitUntil([&] { return log.FrameCount() >= 3; }));

    ASSERT_EQ(CORVEX_PlayBackControl(play, CORVEX_PLAY_PAUSE, 0, 0), 1);
    const size_t paused = log.FrameCount();
    std::this_thread::sleep_for(300ms);  // three frame times at 10 frames a second
    EXPECT_LE(log.FrameCount(), paused + 1) << "at most the frame in flight";
    // Counted again because a frame in flight may have arrived after the pause; measuring from the
    // earlier count could mistake that frame for the resume.
    const size_t held = log.FrameCount();
    ASSERT_EQ(CORVEX_PlayBackControl(play, CORVEX_PLAY_RESUME, 0, 0), 1);
    EXPECT_TRUE(WaitUntil([&] { return log.FrameCount() > held; }));

    // A seek to second 15 goes on at the key frame before it, inside the recording.
    ASSERT_EQ(CORVEX_PlayBackControl(play, CORVEX_PLAY_SEEK, 15, 0), 1);
    // At normal speed second 14 would come only after about 14 s, beyond the 10 s wait, so
    // reaching it shows that the seek took effect.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<time_t> keys = KeyTimes(log);
        return !keys.empty() && keys.back() >= base + 14;
    }));
    EXPECT_LT(KeyTimes(log).back(), base + 20);
    EXPECT_EQ(CORVEX_PlayBackControl(play, CORVEX_PLAY_SEEK, 20, 0), 0) << "the end is outside the file";

    // Eight times the speed: the rest of the file comes in about 0.6 s.
    ASSERT_EQ(CORVEX_PlayBackControl(play, CORVEX_PLAY_FAST, 3, 0), 1);
    // Seconds 15 to 20 take about 5 s at normal speed, so the 3 s limit also proves the speed
    // change; at eight times the speed they need 5 / 8 = 0.625 s.
    EXPECT_TRUE(WaitUntil([&] { return log.Ended(); }, 3000ms));
    EXPECT_EQ(log.Ends(), 1);
    EXPECT_EQ(CORVEX_StopPlayBack(play), 1);

    std::vector<std::string> controls;
    for (const tavro_sim::CallRecord &r : world().CallLog("dvr")) {
        if (r.call == tavro_sim::SdkCall::CorvexPlayBackControl) controls.push_back(r.detail);
    }
    // The refused seek to 20 is expected in the log too, so calls are recorded whether or not they
    // succeed.
    EXPECT_EQ(controls, (std::vector<std::string>{"action=0 value=0 reserved=0", "action=1 value=0 reserved=0",
                                                  "action=2 value=15 reserved=0", "action=2 value=20 reserved=0",
                                                  "action=3 value=3 reserved=0"}));
}

TEST_F(CorvexRecordings, ASeekArmedToFailFailsAloneOnce) {
    Load({{"[R]", 0, 20}});
    const int32_t login = Login();
    const CORVEX_FILE_RECORD file = Find(login)[0];
    TransferLog log;
    const int32_t play = CORVEX_PlayBackByName(login, &file, &TransferLog::OnPos, &TransferLog::OnData, &log);
    ASSERT_GT(play, 0);
    // The failure is armed for seeks alone. The pause must pass without using it up, the first
    // seek then fails with the given code, and the same seek succeeds when repeated.
    world().FailNext(SdkCall::CorvexPlayBackControlSeek, CORVEX_ERR_TIMEOUT, "dvr");
    EXPECT_EQ(CORVEX_PlayBackControl(play, CORVEX_PLAY_PAUSE, 0, 0), 1) << "other controls are not armed";
    EXPECT_EQ(CORVEX_PlayBackControl(play, CORVEX_PLAY_SEEK, 5, 0), 0);
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_TIMEOUT);
    EXPECT_EQ(CORVEX_PlayBackControl(play, CORVEX_PLAY_SEEK, 5, 0), 1);
    EXPECT_EQ(CORVEX_StopPlayBack(play), 1);
}

TEST_F(CorvexRecordings, ByTimePlaybackSendsOnlyTheRecordedParts) {
    Load({{"[R]", 0, 2}, {"[M]", 10, 2}});
    const int32_t login = Login();
    CORVEX_TIME_CONDITION c = Condition(0, base - 5, base + 30);
    TransferLog log;
    // The by-time call takes the data callback and its pointer first, then the position callback
    // with a pointer of its own. The by-name call takes the position callback first and one
    // pointer for both.
    const int32_t play = CORVEX_PlayBackByTime(login, &c, &TransferLog::OnData, &log, &TransferLog::OnPos, &log);
    ASSERT_GT(play, 0);
    ASSERT_EQ(CORVEX_PlayBackControl(play, CORVEX_PLAY_FAST, 3, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
    EXPECT_EQ(log.FrameCount(), 40u) << "two recordings of 2 s at 10 frames a second";
    for (time_t t : KeyTimes(log)) {
        // The bounds are half open: a recording at base of 2 s covers base and base + 1, and a key
        // frame at base + 2 would already lie in the gap.
        EXPECT_TRUE((t >= base && t < base + 2) || (t >= base + 10 && t < base + 12)) << t - base;
    }
    EXPECT_EQ(CORVEX_StopPlayBack(play), 1);
    // This span lies wholly between the recordings, which end at base + 2 and start again at base
    // + 10, so the start itself fails and there is no handle to stop.
    CORVEX_TIME_CONDITION gap = Condition(0, base + 3, base + 9);
    EXPECT_EQ(CORVEX_PlayBackByTime(login, &gap, &TransferLog::OnData, &log, &TransferLog::OnPos, &log), 0);
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_NO_RECORD);
}

TEST_F(CorvexRecordings, ByTimeDownloadsTakeANameOfTheirOwnAndOverwriteNothing) {
    Load({{"[R]", 0, 2}});
    const int32_t login = Login();
    TempDir dir;
    const tavro_sim::LocalTime l = tavro_sim::FromTime(base);
    char stamp[32];
    // Builds the name expected for a download starting at base: 5 March 2024, 07:08:09 gives
    // 01_20240305070809.
    std::snprintf(stamp, sizeof stamp, "01_%04d%02d%02d%02d%02d%02d", l.year, l.month, l.day, l.hour, l.minute,
                  l.second);
    {
        // The inner block closes the stream, so the file is complete on disk before the first
        // download looks for a free name.
        std::ofstream taken(dir.File(std::string(stamp) + ".h264"));
        taken << "the host's own file";
    }
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        CORVEX_TIME_CONDITION c = Condition(0, base, base + 2);
        // Filled without a zero byte so that the terminator check below proves the call wrote one;
        // the zeros left by Condition would hide a missing one.
        std::memset(c.fileName, 'x', sizeof c.fileName);
        TransferLog log;
        // Takes a directory rather than a file path and returns the chosen name in c.fileName. The
        // name is there as soon as the call returns, before the transfer ends.
        const int32_t download = CORVEX_GetFileByTime(login, &c, dir.Path().c_str(), 1, &TransferLog::OnPos, &log, 0);
        ASSERT_GT(download, 0);
        ASSERT_NE(std::memchr(c.fileName, 0, sizeof c.fileName), nullptr) << "the name is terminated";
        names.push_back(c.fileName);
        ASSERT_TRUE(WaitUntil([&] { return log.Ended(); }));
        EXPECT_EQ(CORVEX_StopGetFile(download), 1);
        EXPECT_GT(std::filesystem::file_size(dir.File(names.back())), 1000u);
    }
    // The plain name is taken by the host's file, so the first download gets _1, and the second,
    // finding that taken as well, gets _2.
    EXPECT_EQ(names, (std::vector<std::string>{std::string(stamp) + "_1.h264", std::string(stamp) + "_2.h264"}));
    std::ifstream taken(dir.File(std::string(stamp) + ".h264"));
    std::string text;
    std::getline(taken, text);
    EXPECT_EQ(text, "the host's own file");
}

TEST_F(CorvexRecordings, OpenTransfersAreCountedUntilTheirStopOrLogout) {
    Load({{"[R]", 0, 20}});
    const int32_t login = Login();
    const CORVEX_FILE_RECORD file = Find(login)[0];
    TempDir dir;
    TransferLog play, get;
    const int32_t p = CORVEX_PlayBackByName(login, &file, &TransferLog::OnPos, &TransferLog::OnData, &play);
    const int32_t g = CORVEX_GetFileByName(login, &file, dir.File("g").c_str(), &TransferLog::OnPos, &get, 0);
    ASSERT_GT(p, 0);
    ASSERT_GT(g, 0);
    EXPECT_EQ(world().OpenTransfers("dvr"), 2);
    world().FailNext(SdkCall::CorvexPlayBackByName, CORVEX_ERR_TIMEOUT, "dvr");
    EXPECT_EQ(CORVEX_PlayBackByName(login, &file, &TransferLog::OnPos, &TransferLog::OnData, &play), 0);
    EXPECT_EQ(world().OpenTransfers("dvr"), 2) << "a failed start opens nothing";
    EXPECT_EQ(CORVEX_StopPlayBack(p), 1);
    EXPECT_EQ(CORVEX_StopPlayBack(p), 0) << "a handle stops once";
    EXPECT_EQ(world().OpenTransfers("dvr"), 1);
    // The download g is never stopped by hand, so the drop from 1 to 0 is the work of the logout.
    EXPECT_EQ(CORVEX_Logout(login), 1);
    EXPECT_EQ(world().OpenTransfers("dvr"), 0);
}

TEST_F(CorvexRecordings, AStopFromInsideTheDataCallbackEndsEveryReport) {
    Load({{"[R]", 0, 20}});
    const int32_t login = Login();
    const CORVEX_FILE_RECORD file = Find(login)[0];
    TransferLog log;
    std::atomic<int> stops{0};
    // Set before the playback starts, since frames may arrive before the start call has returned.
    // For the same reason the callback stops the handle it is given rather than play, which may
    // not be assigned yet.
    log.onFrame = [&](int32_t handle) {
        // The fifteenth frame stops the playback; the position due after the tenth came already.
        if (log.FrameCount() == 15 && CORVEX_StopPlayBack(handle) == 1) ++stops;
    };
    const int32_t play = CORVEX_PlayBackByName(login, &file, &TransferLog::OnPos, &TransferLog::OnData, &log);
    ASSERT_GT(play, 0);
    CORVEX_PlayBackControl(play, CORVEX_PLAY_FAST, 3, 0);
    ASSERT_TRUE(WaitUntil([&] { return stops == 1; }));
    // Another playback of the same file, started now, passes the point where a report would come.
    TransferLog other;
    const int32_t next = CORVEX_PlayBackByName(login, &file, &TransferLog::OnPos, &TransferLog::OnData, &other);
    ASSERT_GT(next, 0);
    ASSERT_EQ(CORVEX_PlayBackControl(next, CORVEX_PLAY_FAST, 3, 0), 1);
    // Reports come every ten frames, so a second one here means this playback has passed frame 20,
    // where the stopped one would have reported next. That makes the unchanged counts below
    // meaningful.
    ASSERT_TRUE(WaitUntil([&] { return other.Positions().size() >= 2; }));
    EXPECT_EQ(log.FrameCount(), 15u);
    // The single entry is the position after frame 10, so the stop from inside the callback
    // brought no end report either.
    EXPECT_EQ(log.Positions().size(), 1u);
    EXPECT_EQ(CORVEX_StopPlayBack(next), 1);
    EXPECT_EQ(world().OpenTransfers("dvr"), 0);
}

}  // namespace
