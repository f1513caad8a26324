// The simulated world's recordings: the world-file entries and series, the default world's channels,
// and the recorded spans that playbacks walk.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/recording_stream.h"
#include "sim/world.h"
#include "support/sim_world.h"

namespace {

using tavro_sim::Recording;
using tavro_sim::World;

// The World is one instance for the whole process, so SetUp renews it before each test; otherwise
// a world loaded by one test would still be there in the next.
class SimRecordings : public ::testing::Test {
protected:
    void SetUp() override { tavro_test::FreshWorld(); }
    World &world() { return World::Instance(); }

    // Gives the recordings of one channel in the order of the device's list, which the tests below
    // index directly. The device must exist, because the result of Device() is dereferenced
    // without a check.
    std::vector<Recording> Of(const std::string &device, int channel) {
        std::vector<Recording> out;
        // A local copy keeps the list alive through the loop, whatever the lifetime of the object
        // that Device() returns.
        const std::vector<Recording> all = world().Device(device)->recordings;
        for (const Recording &r : all) {
            if (r.channel == channel) out.push_back(r);
        }
        return out;
    }
};

TEST_F(SimRecordings, DefaultWorldHasChannelsOfEveryPagingCase) {
    const time_t day = tavro_test::Yesterday();
    struct Case {
        const char *device;
        int channel;
        size_t count;
        int seconds;
    } cases[] = {
        {"recorder", 0, 24, 12}, {"recorder", 1, 0, 0},      {"recorder", 2, 150, 6},
        {"recorder", 3, 128, 6}, {"gate-camera", 0, 12, 10}, {"dahua-recorder", 0, 24, 10},
    };
    for (const Case &c : cases) {
        const std::vector<Recording> recs = Of(c.device, c.channel);
        ASSERT_EQ(recs.size(), c.count) << c.device << " " << c.channel;
        for (size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].end - recs[i].begin, c.seconds);
            EXPECT_GE(recs[i].begin, day) << "made the day before the load";
            // A limit of 25 hours rather than 24 leaves room for a local day that a clock change
            // makes one hour longer.
            EXPECT_LT(recs[i].end, day + 25 * 3600);
            if (i > 0) {
                EXPECT_GT(recs[i].begin, recs[i - 1].end) << "in start order, apart";
            }
        }
    }
    std::vector<std::string> tags;
    for (const Recording &r : Of("recorder", 0)) tags.push_back(r.tag);
    // The seventh tag repeats the first, which shows that the tags start again after six
    // recordings. Taking seven is in range because the count of 24 was asserted above.
    EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + 7),
              (std::vector<std::string>{"[R]", "[M]", "[A]", "[H]", "[M][A]", "", "[R]"}));
}

TEST_F(SimRecordings, WorldFileEntriesAndSeries) {
    std::string error;
    ASSERT_TRUE(world().LoadJson(R"({"devices": [{"id": "d", "address": "127.0.9.1", "channels": 2, "recordings": [
        {"channel": 1, "begin": "2024-03-05 07:08:09", "end": "2024-03-05 07:18:09", "tag": "[M][A]", "size": 77},
        {"channel": 0, "begin": "2024-03-05 06:00:00", "end": "2024-03-05 06:00:30", "kind": "H"},
        {"channel": 0, "count": 3, "day": -2, "first": "10:00:00", "every": 120, "seconds": 30, "tags": ["[A]", ""]},
        {"channel": 1, "count": 1000, "day": 0, "first": "00:00:00", "every": 1, "seconds": 1}
    ]}]})",
                                 &error))
        << error;
    const std::vector<Recording> zero = Of("d", 0);
    ASSERT_EQ(zero.size(), 4u);
    EXPECT_EQ(tavro_sim::FormatLocalTime(zero[0].begin), "2024-03-05 06:00:00");
    EXPECT_EQ(zero[0].tag, "[H]") << "the one-letter kind";
    tavro_sim::LocalTime first = tavro_sim::FromTime(time(nullptr));
    // On the first two days of a month the day becomes 0 or less, so this relies on ToTime to
    // carry it back into the month before.
    first.day -= 2;
    first.hour = 10;
    first.minute = first.second = 0;
    const time_t start = tavro_sim::ToTime(first);
    // Index 0 is the dated entry, so the series starts at 1: offsets of 0, 120 and 240 seconds,
    // with the two tags taken in turn as first, second, first.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(zero[i].begin, start + static_cast<time_t>(i - 1) * 120);
        EXPECT_EQ(zero[i].end, zero[i].begin + 30);
        EXPECT_EQ(zero[i].tag, i % 2 ? "[A]" : "");
    }
    const std::vector<Recording> one = Of("d", 1);
    EXPECT_EQ(one[0].tag, "[M][A]");
    EXPECT_EQ(one[0].sizeKb, 77);
    EXPECT_TRUE(one[0].HasKind('M') && one[0].HasKind('A') && !one[0].HasKind('R'));
    // The series asks for 1000 seconds from today's midnight, and how many fit depends on the time
    // of day: at 00:10:00 at most 600 have ended. The number is therefore not checked.
    for (const Recording &r : one) EXPECT_LE(r.end, time(nullptr)) << "a series stops at the load";
}

TEST_F(SimRecordings, BadRecordingsAreRefused) {
    // The key is the recording entry put into a one-device world; the value is a word that the
    // error must contain, so it is not enough that the load fails.
    const std::map<std::string, std::string> cases = {
        {R"({"channel": 2, "begin": "2024-03-05 07:00:00", "end": "2024-03-05 07:10:00"})", "no channel"},
        {R"({"begin": "2024-03-05 07:10:00", "end": "2024-03-05 07:00:00"})", "before"},
        {R"({"begin": "2024-03-05 07:00:00", "end": "2024-03-05 07:10:00", "tag": "a/b"})", "tag"},
        {R"({"begin": "2024-03-05 07:00:00", "end": "2024-03-05 07:10:00", "kind": "X"})", "kinds"},
        {R"({"count": 0})", "series"},
        {R"({"count": 2, "first": "25:00:00"})", "series"},
        {R"({"count": 2, "day": 1})", "series"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(
            world().LoadJson(R"({"devices": [{"address": "127.0.9.2", "recordings": [)" + c.first + "]}]}", &error))
            << c.first;
        EXPECT_NE(error.find(c.second), std::string::npos) << c.first << ": " << error;
    }
}

// The tests' "yesterday" is a day of the calendar also on the first of a month or a year.
TEST(SimTestDays, TheDayBeforeIsTheMidnightOfThePreviousCalendarDay) {
    struct Case {
        const char *now;
        const char *dayBefore;
    } cases[] = {
        {"2024-03-15 10:20:30", "2024-03-14 00:00:00"},
        {"2024-03-01 10:20:30", "2024-02-29 00:00:00"},
        {"2023-03-01 00:00:00", "2023-02-28 00:00:00"},
        {"2024-01-01 23:59:59", "2023-12-31 00:00:00"},
    };
    for (const Case &c : cases) {
        time_t now = 0;
        ASSERT_TRUE(tavro_sim::ParseLocalTime(c.now, &now)) << c.now;
        EXPECT_EQ(tavro_sim::FormatLocalTime(tavro_test::DayBefore(now)), c.dayBefore) << c.now;
    }
}

TEST(SimRecordedSpans, MergesOverlapsAndCutsToTheSpan) {
    std::vector<Recording> recs(4);
    recs[0] = {0, 100, 200, "[R]", 0};
    recs[1] = {0, 150, 260, "[M]", 0};
    recs[2] = {1, 300, 400, "[R]", 0};
    recs[3] = {0, 500, 600, "[R]", 0};
    // On channel 0, 100-200 and 150-260 join to 100-260 and are cut to 120-260, while 500-600 is
    // cut to 500-550. The recording at 300-400 belongs to channel 1 and is left out.
    const std::vector<tavro_sim::RecordedSpan> spans = tavro_sim::RecordedSpans(recs, 0, 120, 550);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].begin, 120);
    EXPECT_EQ(spans[0].end, 260);
    EXPECT_EQ(spans[1].begin, 500);
    EXPECT_EQ(spans[1].end, 550);
    // The span from 260 to 500 just touches recordings of channel 0 at both ends, and a touch
    // gives no zero-length span.
    EXPECT_TRUE(tavro_sim::RecordedSpans(recs, 0, 260, 500).empty());
}

}  // namespace
