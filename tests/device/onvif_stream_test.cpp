// Live streams of the ONVIF device session against the simulated world: which frames reach whom,
// with which handle and data type, and what a stop guarantees when handle values come back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/onvif_session.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_sim::OnvifScript;
using tavro_sim::World;
using tavro_test::kOnvifCamera;

// What one stream's user saw.
struct Sink {
    // The counters and values are atomic because the frame callback writes them while the test
    // thread reads them; the byte vector has the mutex instead.
    std::atomic<int> frames{0};
    std::atomic<int32_t> handle{0};     // the handle of the last frame
    std::atomic<int32_t> dataType{-1};  // the data type of the last frame
    std::atomic<int> wrongHandles{0};   // frames with another handle than `expected`
    std::atomic<int> afterStop{0};      // frames after the user was told its stream stopped
    std::atomic<bool> stopped{false};
    // Zero means that the handle is not known yet. A stream can deliver before its start has
    // returned the handle, and such frames are not compared.
    std::atomic<int32_t> expected{0};
    std::mutex mutex;
    std::vector<uint8_t> first;  // the first frame's bytes
};

// Records one frame for the sink passed as `user`. The frame counter is raised last, so a test
// that has seen the count go up also finds the handle, the data type and the first bytes in place.
int32_t TAVRO_CALL OnFrame(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length, void *user) {
    auto *sink = static_cast<Sink *>(user);
    if (sink->stopped.load()) ++sink->afterStop;
    if (sink->expected.load() != 0 && handle != sink->expected.load()) ++sink->wrongHandles;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        // Copied, and only while nothing is stored, so later frames do not replace the bytes that
        // the test looks at.
        if (sink->first.empty()) sink->first.assign(data, data + length);
    }
    sink->handle = handle;
    sink->dataType = dataType;
    ++sink->frames;
    return 1;
}

std::atomic<int> g_nullUserFrames{0};
// Counts calls that arrive with a null user; the test expects none, since a stream started without
// a user should not be delivered.
int32_t TAVRO_CALL CountNullUser(int32_t, int32_t, const uint8_t *, int32_t, void *user) {
    if (user == nullptr) ++g_nullUserFrames;
    return 1;
}

// Waits up to five seconds for at least `count` frames. More may have arrived by the time it
// returns, so callers must not rely on an exact number.
bool WaitFrames(const Sink &sink, int count) {
    return tavro_test::WaitUntil([&] { return sink.frames.load() >= count; }, 5000ms);
}

class OnvifStream : public tavro_test::OnvifSessionTest {
protected:
    int32_t Start(int32_t login, Sink *sink, int32_t streamType = StreamType_Main) {
        return Session()->ConnectChanel(login, 0, streamType, 0, &OnFrame, sink);
    }
};

TEST_F(OnvifStream, FramesReachTheUserWithTheirHandleInTheMakersFraming) {
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    Sink sink;
    const int32_t stream = Start(login, &sink);
    ASSERT_GT(stream, 0);
    // Set as soon as the handle is known; from here on a frame with another handle is counted as
    // wrong.
    sink.expected = stream;
    ASSERT_TRUE(WaitFrames(sink, 5));
    EXPECT_EQ(sink.wrongHandles.load(), 0);
    // The default frame information: the picture's aspect 352 / 288 as the data type.
    EXPECT_EQ(sink.dataType.load(), 352 * 10000 / 288);
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        // Guards the indexing below, which would read past the end of a shorter frame.
        ASSERT_GE(sink.first.size(), 8u);
        EXPECT_EQ(sink.first[0], 0);
        EXPECT_EQ(sink.first[1], 0);
        EXPECT_EQ(sink.first[2], 1);
        EXPECT_TRUE(sink.first[3] == 0xFC || sink.first[3] == 0xFD) << int(sink.first[3]);
    }
    const auto start = tavro_test::LastCall(kOnvifCamera, tavro_sim::SdkCall::OndrelStartRealPlay);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->detail, "channel=0 stream=0");
    EXPECT_TRUE(Session()->DisconnectChanel(stream, login, 0));
    // The first stop removed the stream, so the same handle has nothing left to stop.
    EXPECT_FALSE(Session()->DisconnectChanel(stream, login, 0)) << "stopped already";
    EXPECT_EQ(Session()->ConnectChanel(login, 3, 0, 0, &OnFrame, &sink), -10013) << "no such channel";
    EXPECT_LE(Session()->ConnectChanel(login + 100, 0, 0, 0, &OnFrame, &sink), 0) << "no such login";
}

TEST_F(OnvifStream, AStreamWithoutAUserDeliversNothing) {
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    g_nullUserFrames = 0;
    const int32_t silent = Session()->ConnectChanel(login, 0, 0, 0, &CountNullUser, nullptr);
    ASSERT_GT(silent, 0);
    Sink sink;
    const int32_t heard = Start(login, &sink, StreamType_Sub);
    ASSERT_GT(heard, 0);
    // Ten frames on a stream that has a user are the measure of time here: the silent stream ran
    // alongside and had its chance to deliver.
    ASSERT_TRUE(WaitFrames(sink, 10));
    EXPECT_EQ(g_nullUserFrames.load(), 0);
    EXPECT_TRUE(Session()->DisconnectChanel(silent, login, 0));
    EXPECT_TRUE(Session()->DisconnectChanel(heard, login, 0));
}

TEST_F(OnvifStream, TheDataTypeRuleWithoutOverflow) {
    // The data type is word 12 times 10000 divided by word 13, for frames whose word 0 is 1. The
    // range check applies to the quotient: INT32_MAX * 10000 / 10000 fits although the product
    // does not, so the product needs 64 bits. 214748 gives 2147480000, which fits, and 214749
    // gives 2147490000, which becomes 0. INT32_MAX over INT32_MIN is -9999.99 and is cut towards
    // zero.
    const struct {
        int32_t word0, word12, word13, dataType;
    } rows[] = {
        {1, 352, 288, 12222},
        {1, 0, 5, 0},
        {0, 5, 1, 0},  // not a video frame
        {2, 5, 1, 0},
        {1, 5, 0, 0},  // no denominator
        {1, -5, 2, -25000},
        {1, 214748, 1, 2147480000},
        {1, 214749, 1, 0},  // above INT32_MAX
        {1, -214749, 1, 0},
        {1, INT32_MAX, 10000, INT32_MAX},
        {1, INT32_MIN, 10000, INT32_MIN},
        {1, INT32_MIN, -1, 0},
        {1, INT32_MAX, INT32_MIN, -9999},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.word0) + " " + std::to_string(row.word12) + " " + std::to_string(row.word13));
        ONDREL_FRAME_INFO info;
        std::memset(&info, 0, sizeof info);
        info.words[0] = row.word0;
        info.words[12] = row.word12;
        info.words[13] = row.word13;
        EXPECT_EQ(COnvifConnect::DataTypeOf(info), row.dataType);
    }

    // Through the library: frames whose words overflow arrive with data type 0.
    OnvifScript script;
    // The three values stand for the words 0, 12 and 13, the same as the row above that exceeds
    // INT32_MAX.
    script.frameWords = std::array<int32_t, 3>{1, 214749, 1};
    tavro_sim::SetOnvifScript(kOnvifCamera, script);
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    Sink sink;
    const int32_t stream = Start(login, &sink);
    ASSERT_GT(stream, 0);
    ASSERT_TRUE(WaitFrames(sink, 2));
    EXPECT_EQ(sink.dataType.load(), 0);
    EXPECT_TRUE(Session()->DisconnectChanel(stream, login, 0));
}

TEST_F(OnvifStream, AUserDeletedRightAfterTheStopIsNeverTouched) {
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    // Several rounds, since a frame that is just being delivered when the stop comes is a matter
    // of timing.
    for (int round = 0; round < 5; ++round) {
        auto sink = std::make_unique<Sink>();
        const int32_t stream = Start(login, sink.get());
        ASSERT_GT(stream, 0);
        // At least one frame must have come, so that the stop meets a stream that is really
        // delivering.
        ASSERT_TRUE(WaitFrames(*sink, 1));
        ASSERT_TRUE(Session()->DisconnectChanel(stream, login, 0));
        // Freed at once: a frame delivered after the stop would touch freed memory (ASan).
        sink.reset();
    }
}

TEST_F(OnvifStream, AReusedHandleNeverReachesTheEarlierUser) {
    OnvifScript script;
    script.reuseStreamHandles = true;
    tavro_sim::SetOnvifScript(kOnvifCamera, script);
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    Sink first;
    const int32_t a = Start(login, &first);
    ASSERT_GT(a, 0);
    ASSERT_TRUE(WaitFrames(first, 1));
    ASSERT_TRUE(Session()->DisconnectChanel(a, login, 0));
    // Marked after the stop has returned: a frame that arrives while the stop is still running is
    // allowed, a later one is counted.
    first.stopped = true;
    Sink second;
    const int32_t b = Start(login, &second);
    // The rest of the test means something only when both streams share a handle value, hence the
    // assertion.
    ASSERT_EQ(b, a) << "the library gave the handle out again";
    ASSERT_TRUE(WaitFrames(second, 10));
    EXPECT_EQ(first.afterStop.load(), 0);

    // A logout ends its streams without a stop: their entries go with it.
    ASSERT_TRUE(Session()->DisconnectDevice(login));
    second.stopped = true;
    const int32_t again = LoginCamera();
    ASSERT_GT(again, 0);
    Sink third;
    const int32_t c = Start(again, &third);
    // The login is a new one but the stream handle is the old value again, so an entry left over
    // from the logged-out stream would still lead to `second`.
    ASSERT_EQ(c, a);
    ASSERT_TRUE(WaitFrames(third, 10));
    EXPECT_EQ(second.afterStop.load(), 0);
    EXPECT_TRUE(Session()->DisconnectChanel(c, again, 0));
}

TEST_F(OnvifStream, ConcurrentStartsAndStopsWithReusedHandles) {
    OnvifScript script;
    script.reuseStreamHandles = true;
    tavro_sim::SetOnvifScript(kOnvifCamera, script);
    const int32_t login = LoginCamera();
    ASSERT_GT(login, 0);
    constexpr int kThreads = 4;
    constexpr int kRounds = 8;
    std::atomic<int> failures{0};
    std::atomic<int> wrong{0};
    std::atomic<int> late{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Failures are counted here and checked after the join, because a fatal assertion inside a
        // thread would return from the lambda without ending the test.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                auto sink = std::make_unique<Sink>();
                // Odd and even threads take different stream types, so both kinds start and stop
                // at the same time, 32 starts in all.
                const int32_t stream = Session()->ConnectChanel(login, 0, t % 2, 0, &OnFrame, sink.get());
                if (stream <= 0) {
                    ++failures;
                    continue;
                }
                sink->expected = stream;
                if (!WaitFrames(*sink, 1)) ++failures;
                if (!Session()->DisconnectChanel(stream, login, 0)) ++failures;
                sink->stopped = true;
                // Leaves a late frame time to arrive while the sink still exists, so that it is
                // counted instead of hitting freed memory.
                std::this_thread::sleep_for(2ms);
                wrong += sink->wrongHandles.load();
                late += sink->afterStop.load();
            }
        });
    }
    // The threads use the counters by reference; they have to end before the totals are read.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "a frame reached a user under another stream's handle";
    EXPECT_EQ(late.load(), 0) << "a frame came after its stream's stop";
}

}  // namespace
