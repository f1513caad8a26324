// Live streams of the Hikvision session: frames reach the caller with the handle it was given (the
// SDK's + 1) on the channel it asked for (the SDK's - 1), a null user or callback drops them, a stop
// leaves its user alone for good (the user may go right after it), a logout erases its streams, and
// starts and stops on several threads with handles the SDK gives out again never cross users.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/lifecycle.h"
#include "device/hk_connect.h"
#include "sim/world.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_sim::World;
using tavro_test::LastCall;
using tavro_test::Put;

// Drives one CHKConnect session per test against a simulated camera and compares what the caller
// sees with what the simulator logged. The fixture logs in, ConnectChanel starts a stream with a
// callback and a user pointer, and the frames pile up in a User on which the test thread waits.
// Frames arrive while the test runs on, so a User's records are guarded by its own mutex. Handles
// and channels are checked on both sides of the session: by the values returned and by the text of
// the last logged SDK call.
constexpr const char *kCamera = "hikvision-camera";

// The receiver of one stream: what reached it, while it exists.
struct User {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int32_t> handles;
    std::vector<int32_t> types;
    size_t bytes = 0;
    // Set before the stream is opened, so Proc reads it without the mutex.
    std::chrono::milliseconds delay{0};  // how long each call takes

    static int32_t TAVRO_CALL Proc(int32_t handle, int32_t type, const uint8_t *data, int32_t length, void *user) {
        auto *self = static_cast<User *>(user);
        // The pause comes before the lock, so a slow call holds up neither Count nor WaitFor, and
        // its frame is counted only afterwards.
        if (self->delay.count() > 0) std::this_thread::sleep_for(self->delay);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->handles.push_back(handle);
        self->types.push_back(type);
        if (data != nullptr && length > 0) self->bytes += static_cast<size_t>(length);
        // Notified with the mutex still held, so a waiting thread cannot return from WaitFor
        // before this call has finished with cv.
        self->cv.notify_all();
        return 1;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return handles.size();
    }
    // Returns at once when n frames are already there, and false when the timeout passes first.
    // The predicate covers frames that came before the wait as well as spurious wake-ups.
    bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return handles.size() >= n; });
    }
    // True when every frame so far came with `handle`.
    bool OnlyFrom(int32_t handle) {
        // With no frames at all the answer is true, so the tests wait for a frame before they ask.
        std::lock_guard<std::mutex> lock(mutex);
        for (int32_t h : handles) {
            if (h != handle) return false;
        }
        return true;
    }
};

std::atomic<int> g_dataCalls{0};
// Ignores its user argument, so a frame that the session wrongly passed on with a null user would
// be counted here instead of crashing the test.
int32_t TAVRO_CALL CountData(int32_t, int32_t, const uint8_t *, int32_t, void *) {
    ++g_dataCalls;
    return 1;
}

// Also serves as a template: the recorder test takes it and replaces only the address and the
// password.
DeviceInfo Camera() {
    DeviceInfo d{};
    Put(d.Address, "127.0.0.30");
    d.Port = 8000;
    Put(d.UserName, "admin");
    Put(d.Password, "hik12345");
    return d;
}

// Each test gets a fresh world and ends its session in TearDown, which is why handles can be
// compared with plain numbers: the first login is 1 and the first stream is 1.
class HkLiveStream : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::FreshWorld(50);
        g_dataCalls = 0;
        session = CHKConnect::Instance();
        ASSERT_NE(session, nullptr);
        DeviceInfo live{};
        login = session->ConnectDevice(Camera(), &live);
        // The SDK's first login handle is 0, so the session answers 1, and the call log shows
        // login=0 for it.
        ASSERT_EQ(login, 1);
    }
    void TearDown() override { CHKConnect::UnInstance(); }

    int32_t Open(int32_t channel, int32_t streamType, User *user) {
        return session->ConnectChanel(login, channel, streamType, 0, &User::Proc, user);
    }

    CHKConnect *session = nullptr;
    // Not constant within a test: the logout test stores its second login here.
    int32_t login = 0;
};

}  // namespace

TEST_F(HkLiveStream, FramesReachTheCallerWithTheHandleItWasGiven) {
    User main, sub;
    const int32_t first = Open(0, StreamType_Main, &main);
    const int32_t second = Open(0, StreamType_Sub, &sub);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    // The latest start is the sub stream's: login 1 went down as 0, channel 0 as 1, and the SDK's
    // result 1 came back as 2.
    const auto start = LastCall(kCamera, tavro_sim::SdkCall::NetDvrRealPlayV30);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->detail, "login=0 channel=1 stream=1");
    EXPECT_EQ(start->result, 1) << "the SDK's handle of the second stream";
    ASSERT_TRUE(main.WaitFor(5));
    ASSERT_TRUE(sub.WaitFor(5));
    EXPECT_TRUE(main.OnlyFrom(first));
    EXPECT_TRUE(sub.OnlyFrom(second));
    {
        // The main stream is still running and may be adding to types while the loop reads it.
        std::lock_guard<std::mutex> lock(main.mutex);
        for (int32_t type : main.types) EXPECT_EQ(type, HCNET_DATA_STREAM);
    }

    EXPECT_TRUE(session->DisconnectChanel(first, login, 0));
    const auto stop = LastCall(kCamera, tavro_sim::SdkCall::NetDvrStopRealPlay);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->detail, "handle=0 channel=1 stream=0");
    DataCallbackEntry entry;
    EXPECT_EQ(session->GetDataCallBack(first, &entry), -1) << "the entry is erased";
    const size_t after = main.Count();
    // The sub stream serves as the clock: three more of its frames show that delivery went on, so
    // an unchanged count for main means that it has stopped, not that too little time has passed.
    ASSERT_TRUE(sub.WaitFor(sub.Count() + 3));
    EXPECT_EQ(main.Count(), after) << "nothing after the stop";
    EXPECT_FALSE(session->DisconnectChanel(first, login, 0)) << "stopped already";
    EXPECT_TRUE(session->DisconnectChanel(second, login, 0));
}

TEST_F(HkLiveStream, ChannelsReachTheSdkCountedFromOne) {
    Json::Value j(Json::objectValue);
    j["id"] = "hik-recorder";
    j["vendor"] = 2;
    j["address"] = "127.0.3.30";
    j["port"] = 8000;
    j["password"] = "pw";
    // Two analogue and two digital channels make four, so the caller's 0 to 3 start and 4 does
    // not.
    j["channels"] = 2;
    j["digitalChannels"] = 2;
    tavro_sim::DeviceProfile profile;
    std::string error;
    ASSERT_TRUE(World::ParseDevice(j, &profile, &error)) << error;
    ASSERT_TRUE(World::Instance().AddDevice(profile, &error)) << error;
    DeviceInfo d = Camera();
    Put(d.Address, "127.0.3.30");
    Put(d.Password, "pw");
    DeviceInfo live{};
    const int32_t recorder = session->ConnectDevice(d, &live);
    // The fixture's camera already holds 1.
    ASSERT_EQ(recorder, 2);
    EXPECT_EQ(live.AnalogChan, 2);
    EXPECT_EQ(live.DigitalChan, 2);
    EXPECT_EQ(live.DeviceType, 0);

    const struct {
        int32_t channel;
        int32_t streamType;
        bool starts;
    } cases[] = {{0, 0, true}, {1, 1, true}, {2, 0, true}, {3, 1, true}, {4, 0, false}, {-1, 0, false}, {0, 2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + " stream " + std::to_string(c.streamType));
        const int32_t stream = session->ConnectChanel(recorder, c.channel, c.streamType, 0, &CountData, this);
        // A refused start is logged too, with its channel already shifted: the caller's 4 appears
        // as 5 and -1 as 0.
        const auto call = LastCall("hik-recorder", tavro_sim::SdkCall::NetDvrRealPlayV30);
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->detail,
                  "login=1 channel=" + std::to_string(c.channel + 1) + " stream=" + std::to_string(c.streamType));
        if (c.starts) {
            EXPECT_TRUE(IsValidHandle(stream));
            EXPECT_TRUE(session->DisconnectChanel(stream, recorder, c.channel));
        } else {
            EXPECT_EQ(stream, -1) << "a failed start answers -1";
        }
    }
    EXPECT_EQ(session->ConnectChanel(login + 5, 0, 0, 0, &CountData, this), -1) << "an unknown login";
    DataCallbackEntry entry;
    EXPECT_EQ(session->GetDataCallBack(1, &entry), -1) << "no entry for a failed start";
}

TEST_F(HkLiveStream, ANullUserOrCallbackDropsEveryFrame) {
    World &w = World::Instance();
    // Started before the streams, so that their blocks are recorded.
    ASSERT_TRUE(w.StartBlockLog(kCamera));
    User user;
    // Each stream lacks one half of the pair: this one has a callback without a user, the next a
    // user without a callback.
    const int32_t noUser = session->ConnectChanel(login, 0, StreamType_Main, 0, &CountData, nullptr);
    const int32_t noCallback = session->ConnectChanel(login, 0, StreamType_Sub, 0, nullptr, &user);
    ASSERT_TRUE(IsValidHandle(noUser));
    ASSERT_TRUE(IsValidHandle(noCallback));
    // Both streams deliver (the block log sees their frames), and the session drops them.
    std::set<int32_t> streams;
    EXPECT_TRUE(tavro_test::WaitUntil([&] {
        // The handles are gathered over several polls, since one poll may find blocks of just one
        // stream.
        for (const tavro_sim::StreamBlock &b : w.TakeBlockLog(kCamera)) streams.insert(b.stream);
        return streams.size() == 2;
    }));
    // Leaves time for a wrongly forwarded frame to show up in the counters before they are
    // compared with zero.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_dataCalls, 0);
    EXPECT_EQ(user.Count(), 0u);
    EXPECT_TRUE(session->DisconnectChanel(noUser, login, 0));
    EXPECT_TRUE(session->DisconnectChanel(noCallback, login, 0));
    w.ClearBlockLog(kCamera);
}

TEST_F(HkLiveStream, AUserDeletedRightAfterItsStopIsNeverTouched) {
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        auto *user = new User;
        user->delay = 3ms;  // the stop meets a call in flight now and then
        const int32_t stream = Open(0, i % 2, user);
        ASSERT_TRUE(IsValidHandle(stream));
        ASSERT_TRUE(user->WaitFor(1));
        EXPECT_TRUE(session->DisconnectChanel(stream, login, 0));
        // Read after the stop, so the list of handles is final.
        EXPECT_TRUE(user->OnlyFrom(stream));
        delete user;  // any later frame for it would be a use after free
    }
    // The streams after them run on unharmed.
    User last;
    ASSERT_TRUE(IsValidHandle(Open(0, 0, &last)));
    EXPECT_TRUE(last.WaitFor(3));
}

TEST_F(HkLiveStream, ALogoutErasesItsStreamsSoThatTheirHandlesServeNewUsersOnly) {
    auto *old = new User;
    const int32_t stream = Open(0, StreamType_Main, old);
    ASSERT_EQ(stream, 1);
    ASSERT_TRUE(old->WaitFor(1));
    // The stream has not been stopped first: the logout alone has to end it before old is deleted.
    EXPECT_TRUE(session->DisconnectDevice(login));
    DataCallbackEntry entry;
    EXPECT_EQ(session->GetDataCallBack(stream, &entry), -1);
    delete old;

    DeviceInfo live{};
    login = session->ConnectDevice(Camera(), &live);
    ASSERT_EQ(login, 1) << "the SDK gives the login handle out again";
    User fresh;
    // With the same handle value in use again, an entry left over from before the logout would
    // still lead to the deleted user.
    ASSERT_EQ(Open(0, StreamType_Main, &fresh), stream) << "and the stream handle";
    ASSERT_TRUE(fresh.WaitFor(5));
    EXPECT_TRUE(fresh.OnlyFrom(stream));
}

TEST_F(HkLiveStream, ConcurrentStartsAndStopsWithReusedHandlesNeverCrossUsers) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    std::mutex seenMutex;
    std::set<int32_t> seen;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                auto user = std::make_unique<User>();
                // Delays of 0, 1 and 2 ms in turn let the stops meet the callbacks at different
                // moments.
                user->delay = std::chrono::milliseconds(round % 3);
                // Each thread alternates between main and sub, and neighbouring threads begin on
                // different ones: in round 0 threads 0 and 2 take main, 1 and 3 take sub.
                const int32_t stream = Open(0, (t + round) % 2, user.get());
                if (!IsValidHandle(stream)) {
                    // Failures are added up in an atomic and checked once after the join, so one
                    // bad round does not end its thread.
                    ++failures;
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(seenMutex);
                    seen.insert(stream);
                }
                if (!user->WaitFor(1, 5s)) ++failures;
                if (!session->DisconnectChanel(stream, login, 0)) ++failures;
                if (!user->OnlyFrom(stream)) ++failures;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // At most kThreads streams ran at once, and the SDK gives the lowest free handle: the same few
    // handle values served every round.
    EXPECT_LE(seen.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(*seen.begin(), 1);
}
