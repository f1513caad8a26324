// The HCCorvex stand-in against the simulated world: handles from 0 that come back once free, the
// login answer and the failure codes, channels from 1, the live streams' data (which PlayCtrl
// decodes), stops that wait for the callback in flight, key frames, reboot and the clean-up that
// joins every thread.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hcnet/hcnet.h"
#include "playctrl/playctrl.h"
#include "player_engine.h"
#include "sim/world.h"
#include "support/sim_calls.h"
#include "support/sim_world.h"
#include "support/task_ids.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavro_sim::SdkCall;
using tavro_sim::World;
using tavro_test::LastCall;

// A Hikvision device of the test's own at `address`:8000, user "admin" / "pw", 176 x 144 H.264.
tavro_sim::DeviceProfile HikDevice(const std::string &id, const std::string &address, int channels, int digital = 0,
                                   int alarmInputs = 0) {
    Json::Value j(Json::objectValue);
    j["id"] = id;
    j["vendor"] = 2;
    j["address"] = address;
    j["port"] = 8000;
    j["password"] = "pw";
    j["channels"] = channels;
    j["digitalChannels"] = digital;
    j["alarmInputs"] = alarmInputs;
    j["video"]["codec"] = "h264";
    j["video"]["width"] = 176;
    j["video"]["height"] = 144;
    j["video"]["fps"] = 25;
    tavro_sim::DeviceProfile profile;
    std::string error;
    // An ASSERT cannot be used in a function that returns a value, so a failed parse marks the
    // test as failed and the profile is returned as it stands.
    EXPECT_TRUE(World::ParseDevice(j, &profile, &error)) << error;
    return profile;
}

// What one stream's data callback received.
struct Frames {
    // Guards the three vectors below, which grow together: index i in each of them describes the
    // same frame.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int32_t> handles;
    std::vector<uint32_t> types;
    std::vector<std::vector<uint8_t>> data;

    static void HCNET_CALL Proc(int32_t stream, uint32_t type, const uint8_t *bytes, uint32_t length, void *user) {
        auto *self = static_cast<Frames *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->handles.push_back(stream);
        self->types.push_back(type);
        // The bytes are copied because the decoding test feeds them to the player after the stream
        // has been stopped.
        self->data.emplace_back(bytes, bytes + length);
        self->cv.notify_all();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return handles.size();
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return handles.size() >= n; });
    }
};

int32_t LoginCamera(HCNET_LOGIN_ANSWER *answer = nullptr) {
    // Stands in when the caller does not want the answer, so the SDK is given a real structure
    // either way.
    HCNET_LOGIN_ANSWER own;
    return NET_DVR_Login_V30("127.0.0.30", 8000, "admin", "hik12345", answer ? answer : &own);
}

// The channel goes to the SDK unchanged, so it counts from 1 here.
int32_t Play(int32_t login, int32_t channel, int32_t streamType, Frames *frames) {
    HCNET_PREVIEW_REQUEST request{};
    request.channel = channel;
    request.streamType = streamType;
    // Without frames the callback is null as well, since Frames::Proc writes through its user
    // pointer.
    return NET_DVR_RealPlay_V30(login, &request, frames ? &Frames::Proc : nullptr, frames, 0);
}

class HcnetSdk : public ::testing::Test {
protected:
    void SetUp() override {
        tavro_test::FreshWorld(50);
        ASSERT_EQ(NET_DVR_Init(), 1);
    }
    // The clean-up test has already called this once when TearDown runs, and the result is not
    // checked here.
    void TearDown() override { NET_DVR_Cleanup(); }
};

}  // namespace

TEST_F(HcnetSdk, HandlesCountFromZeroAndComeBackOnceFree) {
    const int32_t first = LoginCamera();
    const int32_t second = LoginCamera();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    ASSERT_EQ(NET_DVR_Logout(first), 1);
    EXPECT_EQ(LoginCamera(), 0) << "the lowest free handle";
    // 0 and 1 are both taken again, so the next free handle is 2.
    EXPECT_EQ(LoginCamera(), 2);

    Frames a, b;
    // Streams are numbered apart from logins: this one gets 0 although login 0 is in use.
    EXPECT_EQ(Play(second, 1, 0, &a), 0);
    EXPECT_EQ(Play(second, 1, 1, &b), 1);
    ASSERT_EQ(NET_DVR_StopRealPlay(0), 1);
    // Stream 1 is still running, and the gap at 0 is filled before 2 is given out.
    EXPECT_EQ(Play(second, 1, 0, &a), 0);
    // A logout ends its streams and frees their handles too.
    ASSERT_EQ(NET_DVR_Logout(second), 1);
    // For a stop, 0 means failure; the first argument is the handle that the logout has just
    // freed.
    EXPECT_EQ(NET_DVR_StopRealPlay(0), 0);
    EXPECT_EQ(NET_DVR_GetLastError(), static_cast<uint32_t>(HCNET_ERR_BAD_ARGUMENT));
    // Login 0 here is the one made after the first logout, and it is untouched by the logout of 1.
    EXPECT_EQ(Play(0, 1, 0, &a), 0);
    // The stream delivers into `a`: it ends before `a` does.
    EXPECT_EQ(NET_DVR_StopRealPlay(0), 1);
}

TEST_F(HcnetSdk, LoginAnswerCarriesTheCountsAtTheirBytes) {
    World &w = World::Instance();
    ASSERT_TRUE(w.AddDevice(HikDevice("hik-nvr", "127.0.3.30", 4, 8, 3)));
    // Both counts exceed one byte. The answer is expected to hold 255 for each; plain truncation
    // would give 0 for 256 channels and 44 for 300 alarm inputs.
    ASSERT_TRUE(w.AddDevice(HikDevice("hik-big", "127.0.3.31", 256, 0, 300)));
    const struct {
        const char *address;
        uint8_t alarms, analogue, ip;
    } cases[] = {{"127.0.0.30", 0, 1, 0}, {"127.0.3.30", 3, 4, 8}, {"127.0.3.31", 255, 255, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        HCNET_LOGIN_ANSWER answer;
        // Filled with a non-zero pattern, so any byte that the login leaves unwritten shows up in
        // the zero check below.
        std::memset(&answer, 0xEE, sizeof answer);
        const char *password = std::string(c.address) == "127.0.0.30" ? "hik12345" : "pw";
        const int32_t h = NET_DVR_Login_V30(c.address, 8000, "admin", password, &answer);
        ASSERT_GE(h, 0);
        // Read as raw bytes, so the test pins the offsets themselves and not just the field names.
        const auto *bytes = reinterpret_cast<const uint8_t *>(&answer);
        EXPECT_EQ(bytes[48], c.alarms);
        EXPECT_EQ(bytes[52], c.analogue);
        EXPECT_EQ(bytes[55], c.ip);
        // Everything else is zero.
        int others = 0;
        // Each comparison adds 0 or 1, which gives one total to check instead of an expectation
        // for each byte.
        for (size_t i = 0; i < sizeof answer; ++i) others += (i != 48 && i != 52 && i != 55 && bytes[i] != 0);
        EXPECT_EQ(others, 0);
        EXPECT_EQ(NET_DVR_GetLastError(), static_cast<uint32_t>(HCNET_ERR_NONE));
        NET_DVR_Logout(h);
    }
}

TEST_F(HcnetSdk, FailedLoginsAnswerMinusOneWithTheirLastError) {
    World &w = World::Instance();
    tavro_sim::DeviceProfile locked = HikDevice("hik-locked", "127.0.3.32", 1);
    // The first flag locks an account and the second blacklists it. Both passwords are given
    // correctly in the table, so the account state is what makes these logins fail.
    locked.users.push_back({"guard", "guard1", true, false, 0});
    locked.users.push_back({"black", "black1", false, true, 0});
    ASSERT_TRUE(w.AddDevice(locked));
    const struct {
        const char *what;
        const char *address;
        uint16_t port;
        const char *user;
        const char *password;
        // Runs just before the login to put the world into the failing state; it is null where the
        // arguments alone cause the failure.
        std::function<void()> arm;
        uint32_t error;
    } cases[] = {
        {"wrong password", "127.0.0.30", 8000, "admin", "wrong", nullptr, HCNET_ERR_PASSWORD},
        {"unknown user", "127.0.0.30", 8000, "nobody", "x", nullptr, HCNET_ERR_NO_USER},
        {"nothing at the address", "127.0.9.9", 8000, "admin", "x", nullptr, HCNET_ERR_CONNECT},
        {"wrong port", "127.0.0.30", 8001, "admin", "hik12345", nullptr, HCNET_ERR_CONNECT},
        {"another vendor's device", "127.0.0.10", 34567, "admin", "admin123", nullptr, HCNET_ERR_CONNECT},
        {"locked account", "127.0.3.32", 8000, "guard", "guard1", nullptr, HCNET_ERR_USER_LOCKED},
        {"blacklisted account", "127.0.3.32", 8000, "black", "black1", nullptr, HCNET_ERR_NO_PERMISSION},
        {"link down", "127.0.0.30", 8000, "admin", "hik12345", [&] { w.DropLink("hikvision-camera"); },
         HCNET_ERR_TIMEOUT},
        {"armed failure", "127.0.0.30", 8000, "admin", "hik12345",
         [&] { w.FailNext(SdkCall::NetDvrLoginV30, 7, "hikvision-camera"); }, 7},
        {"refused by the device", "127.0.0.30", 8000, "admin", "hik12345",
         [&] { w.RefuseLogins("hikvision-camera", 14, 1); }, 14},
        {"not initialised", "127.0.0.30", 8000, "admin", "hik12345", [] { NET_DVR_Cleanup(); }, HCNET_ERR_NOT_INIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.arm) c.arm();
        HCNET_LOGIN_ANSWER answer;
        std::memset(&answer, 0xEE, sizeof answer);
        EXPECT_EQ(NET_DVR_Login_V30(c.address, c.port, c.user, c.password, &answer), -1);
        EXPECT_EQ(NET_DVR_GetLastError(), c.error);
        const auto *bytes = reinterpret_cast<const uint8_t *>(&answer);
        // Byte 52 holds the analogue channel count after a good login, 1 for the camera. Zero
        // therefore rules out both the 0xEE fill and a half-filled answer.
        EXPECT_EQ(bytes[52], 0) << "the answer is zeroed";
        // Undoes what a case may have armed, after every case. The last one leaves the SDK cleaned
        // up, and the call after the loop expects a bad argument, not a missing initialisation.
        w.RestoreLink("hikvision-camera");
        NET_DVR_Init();
    }
    // The address and the answer are both null here, so the check covers the pair and not each one
    // alone.
    EXPECT_EQ(NET_DVR_Login_V30(nullptr, 8000, "admin", "x", nullptr), -1);
    EXPECT_EQ(NET_DVR_GetLastError(), static_cast<uint32_t>(HCNET_ERR_BAD_ARGUMENT));
}

TEST_F(HcnetSdk, LastErrorBelongsToTheCallingThread) {
    HCNET_LOGIN_ANSWER answer;
    ASSERT_EQ(NET_DVR_Login_V30("127.0.0.30", 8000, "admin", "wrong", &answer), -1);
    // Starts at a value that neither outcome uses, so the check below shows that the thread really
    // read its own error.
    uint32_t other = 99;
    std::thread([&] {
        other = NET_DVR_GetLastError();
        // Fails for another reason than the first login did. If the error were shared between
        // threads, the last check would find the unknown user instead of the wrong password.
        NET_DVR_Login_V30("127.0.0.30", 8000, "nobody", "x", &answer);
    }).join();
    EXPECT_EQ(other, static_cast<uint32_t>(HCNET_ERR_NONE));
    EXPECT_EQ(NET_DVR_GetLastError(), static_cast<uint32_t>(HCNET_ERR_PASSWORD));
}

TEST_F(HcnetSdk, ChannelsCountFromOne) {
    World &w = World::Instance();
    // Two analogue channels and one digital make three, so 1 to 3 start while 0 and 4 are refused.
    ASSERT_TRUE(w.AddDevice(HikDevice("hik-nvr", "127.0.3.30", 2, 1)));
    HCNET_LOGIN_ANSWER answer;
    const int32_t login = NET_DVR_Login_V30("127.0.3.30", 8000, "admin", "pw", &answer);
    ASSERT_GE(login, 0);
    const struct {
        int32_t channel;
        int32_t streamType;
        bool starts;
    } cases[] = {{0, 0, false}, {-1, 0, false}, {1, 0, true},  {2, 1, true},
                 {3, 0, true},  {4, 0, false},  {1, 2, false}, {1, -1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + " stream " + std::to_string(c.streamType));
        // No callback is passed, and the valid channels are still expected to start.
        const int32_t stream = Play(login, c.channel, c.streamType, nullptr);
        if (c.starts) {
            EXPECT_GE(stream, 0);
            EXPECT_EQ(NET_DVR_StopRealPlay(stream), 1);
        } else {
            EXPECT_EQ(stream, -1);
            // Asked for right after the failed start, before another SDK call on this thread can
            // replace the error.
            EXPECT_EQ(NET_DVR_GetLastError(), static_cast<uint32_t>(HCNET_ERR_BAD_ARGUMENT));
        }
        // Refused starts are logged as well, with the channel exactly as it was passed: no shift
        // happens at this level.
        const auto call = LastCall("hik-nvr", tavro_sim::SdkCall::NetDvrRealPlayV30);
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->detail, "login=" + std::to_string(login) + " channel=" + std::to_string(c.channel) +
                                    " stream=" + std::to_string(c.streamType));
    }
    EXPECT_EQ(NET_DVR_RealPlay_V30(login, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(Play(login + 5, 1, 0, nullptr), -1) << "an unknown login";
    EXPECT_EQ(NET_DVR_GetLastError(), static_cast<uint32_t>(HCNET_ERR_BAD_ARGUMENT));
}

TEST_F(HcnetSdk, StreamDataIsAnnexBThatPlayCtrlDecodes) {
    const int32_t login = LoginCamera();
    ASSERT_GE(login, 0);
    Frames frames;
    const int32_t stream = Play(login, 1, 0, &frames);
    ASSERT_GE(stream, 0);
    // Gathers clearly more frames than the 10 decoded ones that are waited for below.
    ASSERT_TRUE(frames.WaitFor(30));
    // Stopped before the data is used, so the vectors no longer grow while the loop walks them.
    ASSERT_EQ(NET_DVR_StopRealPlay(stream), 1);

    // A player port opened with the header that the devices' streams are played with.
    unsigned char header[PLAYM4_HEADER_SIZE] = {'4', 'H', 'K', 'H'};
    header[16] = PLAYM4_CONTAINER_ES & 0xFF;
    header[17] = PLAYM4_CONTAINER_ES >> 8;
    header[18] = PLAYM4_VIDEO_H26X & 0xFF;
    header[19] = PLAYM4_VIDEO_H26X >> 8;
    // Numbers in the header are stored low byte first: 0x40, 0x1F is 0x1F40 = 8000, and 0x60, 0x01
    // below is 0x0160 = 352.
    header[24] = 0x40;  // 8000 Hz
    header[25] = 0x1F;
    header[28] = 0x60;  // 352 x 288
    header[29] = 0x01;
    header[30] = 0x20;
    header[31] = 0x01;
    constexpr int32_t kPort = 211;
    ASSERT_EQ(PlayM4_OpenStream(kPort, header, sizeof header, 1 << 22), 1);
    // Set between opening and playing. File mode fits this input, which is recorded and pushed in
    // without any pacing.
    ASSERT_EQ(PlayM4_SetStreamOpenMode(kPort, PLAYM4_STREAM_FILE), 1);
    ASSERT_EQ(PlayM4_Play(kPort, 0), 1);
    std::lock_guard<std::mutex> lock(frames.mutex);
    for (size_t i = 0; i < frames.data.size(); ++i) {
        EXPECT_EQ(frames.handles[i], stream);
        EXPECT_EQ(frames.types[i], static_cast<uint32_t>(HCNET_DATA_STREAM));
        const std::vector<uint8_t> &d = frames.data[i];
        // Makes sure that d[3] exists before the start code is compared, which may be three or
        // four bytes long.
        ASSERT_GE(d.size(), 4u);
        EXPECT_TRUE((d[0] == 0 && d[1] == 0 && d[2] == 1) || (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1));
        EXPECT_EQ(PlayM4_InputData(kPort, d.data(), static_cast<uint32_t>(d.size())), 1);
    }
    auto &engine = tavro_player::CPlayerEngine::Instance();
    // The engine decodes on its own time, after PlayM4_InputData has returned, so the counter is
    // polled.
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return engine.GetCounters(kPort).decodedFrames >= 10; }));
    int32_t width = 0, height = 0;
    EXPECT_EQ(PlayM4_GetPictureSize(kPort, &width, &height), 1);
    EXPECT_EQ(width, 352);
    EXPECT_EQ(height, 288);
    PlayM4_Stop(kPort);
    PlayM4_CloseStream(kPort);
}

TEST_F(HcnetSdk, StopReturnsOnlyWhenTheCallbackInFlightHasReturned) {
    const int32_t login = LoginCamera();
    struct Slow {
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::atomic<bool> left{false};
        static void HCNET_CALL Proc(int32_t, uint32_t, const uint8_t *, uint32_t, void *user) {
            auto *self = static_cast<Slow *>(user);
            // Only the first call goes on to sleep; calls++ yields the old value, so later calls
            // are counted and leave at once.
            if (self->calls++ != 0) return;
            // The two flags frame the sleep: inside tells the test when to stop the stream, and
            // left shows afterwards whether the stop waited for the end of the call.
            self->inside = true;
            std::this_thread::sleep_for(200ms);
            self->left = true;
        }
    } slow;
    HCNET_PREVIEW_REQUEST request{1, 0, {0, 0, 0}};
    const int32_t stream = NET_DVR_RealPlay_V30(login, &request, &Slow::Proc, &slow, 0);
    ASSERT_GE(stream, 0);
    // Without this wait the stop could come before the first callback, and nothing would be in
    // flight.
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return slow.inside.load(); }));
    ASSERT_EQ(NET_DVR_StopRealPlay(stream), 1);
    // If the stop had returned early, the 200 ms sleep would still be running and left would be
    // false.
    EXPECT_TRUE(slow.left);
    const int calls = slow.calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slow.calls, calls) << "no callback after the stop";
    EXPECT_EQ(NET_DVR_StopRealPlay(stream), 0) << "a second stop finds nothing";
}

TEST_F(HcnetSdk, AStopFromInsideTheStreamsOwnCallbackReturnsAtOnce) {
    const int32_t login = LoginCamera();
    struct SelfStop {
        std::atomic<int> calls{0};
        // -5 is neither of the stop's results, 0 or 1, so it marks that the callback has not
        // stored one yet.
        std::atomic<int> result{-5};
        std::atomic<int32_t> stream{-1};
        static void HCNET_CALL Proc(int32_t handle, uint32_t, const uint8_t *, uint32_t, void *user) {
            auto *self = static_cast<SelfStop *>(user);
            // Runs on the thread that delivers the stream: a stop that waited for the callback in
            // flight would here wait for itself and never return.
            if (self->calls++ == 0) self->result = NET_DVR_StopRealPlay(handle);
        }
    } stopper;
    HCNET_PREVIEW_REQUEST request{1, 0, {0, 0, 0}};
    ASSERT_GE(NET_DVR_RealPlay_V30(login, &request, &SelfStop::Proc, &stopper, 0), 0);
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return stopper.result != -5; }));
    EXPECT_EQ(stopper.result, 1);
    std::this_thread::sleep_for(100ms);
    // The first call ended the stream, so no second one may follow.
    EXPECT_EQ(stopper.calls, 1);
}

TEST_F(HcnetSdk, KeyFramesOfTheMainAndTheSubStream) {
    const int32_t login = LoginCamera();
    const struct {
        // Both functions have the same signature, so one loop serves them; each row names the
        // logged operation that belongs to its function.
        int32_t (*call)(int32_t, int32_t);
        tavro_sim::SdkCall operation;
        int32_t channel;
        int32_t result;
    } cases[] = {{&NET_DVR_MakeKeyFrame, tavro_sim::SdkCall::NetDvrMakeKeyFrame, 1, 1},
                 {&NET_DVR_MakeKeyFrameSub, tavro_sim::SdkCall::NetDvrMakeKeyFrameSub, 1, 1},
                 {&NET_DVR_MakeKeyFrame, tavro_sim::SdkCall::NetDvrMakeKeyFrame, 0, 0},
                 {&NET_DVR_MakeKeyFrameSub, tavro_sim::SdkCall::NetDvrMakeKeyFrameSub, 2, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(tavro_sim::SdkCallName(c.operation)) + " channel " + std::to_string(c.channel));
        // The camera has a single channel, so 1 succeeds while 0 and 2 fall just outside on either
        // side.
        EXPECT_EQ(c.call(login, c.channel), c.result);
        const auto call = LastCall("hikvision-camera", c.operation);
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->detail, "login=" + std::to_string(login) + " channel=" + std::to_string(c.channel));
    }
    EXPECT_EQ(NET_DVR_MakeKeyFrame(login + 3, 1), 0);
}

TEST_F(HcnetSdk, RebootDropsTheLinkAndCallsTimeOutMeanwhile) {
    World &w = World::Instance();
    // Keeps the link down long enough for the polling below to notice it, yet brings it back
    // within the test.
    ASSERT_TRUE(w.EditDevice("hikvision-camera", [](tavro_sim::DeviceProfile &d) { d.rebootMs = 400; }));
    const int32_t login = LoginCamera();
    ASSERT_EQ(NET_DVR_RebootDVR(login), 1);
    // The call after this must find the link down; made too early, it could still succeed.
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return !w.LinkUp("hikvision-camera"); }));
    EXPECT_EQ(NET_DVR_MakeKeyFrame(login, 1), 0);
    EXPECT_EQ(NET_DVR_GetLastError(), static_cast<uint32_t>(HCNET_ERR_TIMEOUT));
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return w.LinkUp("hikvision-camera"); }));
    EXPECT_EQ(NET_DVR_MakeKeyFrame(login, 1), 1) << "the login outlives the reboot";
    EXPECT_EQ(NET_DVR_RebootDVR(login + 7), 0);
}

TEST_F(HcnetSdk, CleanupEndsEveryStreamAndJoinsItsThreads) {
    // Taken after NET_DVR_Init in SetUp and before the login, so threads that already run are left
    // out of the count.
    const std::set<pid_t> before = tavro_test::TaskIds();
    const int32_t login = LoginCamera();
    Frames frames[3];
    for (Frames &f : frames) ASSERT_GE(Play(login, 1, 0, &f), 0);
    for (Frames &f : frames) ASSERT_TRUE(f.WaitFor(1));
    // Three streams account for three new threads, which also shows that the login adds none that
    // lasts.
    EXPECT_EQ(tavro_test::StartedSince(before).size(), 3u) << tavro_test::TaskNames(tavro_test::StartedSince(before));
    ASSERT_EQ(NET_DVR_Cleanup(), 1);
    // Polled, since the system may list a thread for a moment after it has ended.
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return tavro_test::StartedSince(before).empty(); }))
        << "still running:" << tavro_test::TaskNames(tavro_test::StartedSince(before));
    size_t counts[3];
    // Counted after the clean-up, so any growth during the pause would be a frame delivered too
    // late.
    for (int i = 0; i < 3; ++i) counts[i] = frames[i].Count();
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[i].Count(), counts[i]);
    EXPECT_EQ(NET_DVR_Logout(login), 0);
    // The missing initialisation is reported, not a bad argument, although the login handle is
    // gone too.
    EXPECT_EQ(NET_DVR_GetLastError(), static_cast<uint32_t>(HCNET_ERR_NOT_INIT));
    // Read before TearDown cleans up a second time.
    EXPECT_EQ(World::Instance().Sdk("hcnet").cleanupCalls, 1);
}
