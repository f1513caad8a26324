// The device-control module through the whole library against the maker's simulated devices: a
// talk sends framed microphone blocks to the device and plays its audio on the talk port; a stop,
// an offline device and a second start behave as one talk at a time allows; reboot, clock and
// log clearing report what the device answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "data/device_info_manager.h"
#include "data/device_link.h"
#include "device/dev_control_session.h"
#include "support/null_session.h"
#include "support/session_swap.h"
#include "talk_fixture.h"

namespace {

using namespace std::chrono_literals;
using tavro_player::Call;
using tavro_test::HostEvent;
using tavro_test::WaitUntil;

bool Contains(const std::vector<uint8_t> &haystack, const std::vector<uint8_t> &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class DevControlTalk : public tavro_test::TalkFixture {};

TEST_F(DevControlTalk, TalkSendsALawFramesUnderItsHandleAndPlaysTheDeviceAudio) {
    const int32_t id = OnlineRecorder();
    CDevCtrlHandle::Instance()->StartTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id), 0);
    EXPECT_TRUE(Engine().IsCapturing());
    const int32_t handle = LastTalkHandle(kRecorder);
    ASSERT_GT(handle, 0);

    ASSERT_TRUE(WaitFrames(kRecorder, 12));
    const auto frames = Frames(kRecorder);
    const uint8_t header[8] = {0x00, 0x00, 0x01, 0xFA, 0x0E, 0x02, 0x40, 0x01};
    for (const auto &f : frames) {
        EXPECT_EQ(f.talk, handle);
        ASSERT_EQ(f.bytes.size(), 328u);
        EXPECT_EQ(std::memcmp(f.bytes.data(), header, sizeof header), 0);
    }
    // One block every 40 ms on average (the capture keeps its pace; a loaded machine only delays).
    const double meanMs = std::chrono::duration<double, std::milli>(frames.back().when - frames.front().when).count() /
                          static_cast<double>(frames.size() - 1);
    EXPECT_GT(meanMs, 25.0);
    EXPECT_LT(meanMs, 120.0);

    // Device audio under a stale handle is dropped, under the talk's own it reaches the port.
    const std::vector<uint8_t> stale(64, 0x11), current(64, 0x22);
    ASSERT_TRUE(World().InjectTalkAudio(kRecorder, stale, handle + 1000));
    ASSERT_TRUE(World().InjectTalkAudio(kRecorder, current));
    ASSERT_TRUE(WaitUntil([&] { return Contains(Engine().GetReceivedAudio(kTalkPort), current); }));
    EXPECT_FALSE(Contains(Engine().GetReceivedAudio(kTalkPort), stale));

    CDevCtrlHandle::Instance()->StopTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id), 1);
    EXPECT_FALSE(Engine().IsCapturing());
    EXPECT_FALSE(TalkPortOpen());
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStopTalk), 1);
    const size_t sent = Frames(kRecorder).size();
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(Frames(kRecorder).size(), sent) << "no frame after the stop";
}

TEST_F(DevControlTalk, StartFailsForAnOfflineOrUnknownDevice) {
    const int32_t offline = AddRecorder();
    ASSERT_GT(offline, 0);
    CDevCtrlHandle::Instance()->StartTalk(offline);
    EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, offline), -3);
    CDevCtrlHandle::Instance()->StartTalk(offline + 100);
    EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, offline + 100), -1);
    for (const auto &r : Engine().GetCallLog(kTalkPort)) EXPECT_NE(r.call, Call::StartCapture) << r.text;
    EXPECT_FALSE(TalkPortOpen());
}

// A failing step of the start undoes the steps before it.
TEST_F(DevControlTalk, FailedStartStepLeavesNothingRunning) {
    const int32_t id = OnlineRecorder();
    Engine().FailNext(kTalkPort, Call::OpenStream);
    CDevCtrlHandle::Instance()->StartTalk(id);
    EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 1), -3);
    EXPECT_FALSE(Engine().IsCapturing());

    World().FailNext(tavro_sim::SdkCall::CorvexStartTalk, -1, kRecorder);
    CDevCtrlHandle::Instance()->StartTalk(id);
    EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 2), -3);
    EXPECT_FALSE(Engine().IsCapturing());
    EXPECT_FALSE(TalkPortOpen());

    // Nothing is left held: the next start works.
    CDevCtrlHandle::Instance()->StartTalk(id);
    EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 3), 0);
}

TEST_F(DevControlTalk, OfflineNewsEndsOnlyTheTalkOfThatDevice) {
    const int32_t id = OnlineRecorder();
    const int32_t other = AddGate();
    ASSERT_GT(other, 0);
    CDevCtrlHandle::Instance()->StartTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id), 0);

    // Another device going offline (101 -> 354) or being removed (353 as a notification).
    PostNotification(LOT_Notify_DeviceOffline, other);
    PostNotification(LOT_Request_StopTalk, other);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, other), 1);
    const size_t before = Frames(kRecorder).size();
    ASSERT_TRUE(WaitFrames(kRecorder, before + 3));
    EXPECT_TRUE(Engine().IsCapturing());
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStopTalk), 0);

    // Its own offline news ends it, without a stop event.
    PostNotification(LOT_Notify_DeviceOffline, id);
    ASSERT_TRUE(WaitUntil([&] { return World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStopTalk) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return !Engine().IsCapturing(); }));
    EXPECT_FALSE(TalkPortOpen());
    EXPECT_EQ(TalkEventCount(EVT_DEV_TALK_STOPPED), 1u);
}

TEST_F(DevControlTalk, OneTalkAtATime) {
    const int32_t id = OnlineRecorder();
    const int32_t other = AddGate();
    ASSERT_TRUE(LogIn(other));
    CDevCtrlHandle::Instance()->StartTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 1), 0);

    // Again for the same device: the talk starts afresh, the old device talk closed first.
    CDevCtrlHandle::Instance()->StartTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 2), 0);
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStartTalk), 2);
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStopTalk), 1);
    EXPECT_EQ(TalkEventCount(EVT_DEV_TALK_STOPPED), 0u);

    // Another device while it runs: -3, and the running talk is untouched.
    CDevCtrlHandle::Instance()->StartTalk(other);
    EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, other), -3);
    EXPECT_EQ(World().CallCount(kGate, tavro_sim::SdkCall::CorvexStartTalk), 0);
    const size_t before = Frames(kRecorder).size();
    ASSERT_TRUE(WaitFrames(kRecorder, before + 3));
    for (const auto &f : Frames(kRecorder)) ASSERT_GT(f.talk, 0);
    EXPECT_EQ(Frames(kRecorder).back().talk, LastTalkHandle(kRecorder));
}

// A failing stop step does not keep the others from running; the event says 0.
TEST_F(DevControlTalk, FailedStopStepsReleaseTheRest) {
    const int32_t id = OnlineRecorder();
    CDevCtrlHandle::Instance()->StartTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 1), 0);
    Engine().FailNext(kTalkPort, Call::StopCapture);
    CDevCtrlHandle::Instance()->StopTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id, 1), 0);
    EXPECT_FALSE(TalkPortOpen());
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStopTalk), 1);
    // The capture still runs, but its blocks no longer reach the device.
    EXPECT_TRUE(Engine().IsCapturing());
    const size_t sent = Frames(kRecorder).size();
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(Frames(kRecorder).size(), sent);
    // The next stop releases only what is still held: the capture.
    Engine().ClearCallLog(kTalkPort);
    CDevCtrlHandle::Instance()->StopTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id, 2), 1);
    EXPECT_FALSE(Engine().IsCapturing());
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStopTalk), 1);
    for (const auto &r : Engine().GetCallLog(kTalkPort)) EXPECT_EQ(r.call, Call::StopCapture) << r.text;

    // A device stop that fails keeps the handle; the next stop closes it.
    CDevCtrlHandle::Instance()->StartTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 2), 0);
    World().FailNext(tavro_sim::SdkCall::CorvexStopTalk, -1, kRecorder);
    CDevCtrlHandle::Instance()->StopTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id, 3), 0);
    EXPECT_FALSE(Engine().IsCapturing());
    EXPECT_FALSE(TalkPortOpen());
    CDevCtrlHandle::Instance()->StopTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id, 4), 1);
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStopTalk), 3);
    // Nothing is held any more: a further stop calls nothing.
    CDevCtrlHandle::Instance()->StopTalk(id);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id, 5), 1);
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStopTalk), 3);
}

// A restart whose stop of the old talk fails at the device starts nothing over the handle the old
// talk still holds; the next restart stops it and starts afresh.
TEST_F(DevControlTalk, RestartAfterAFailedDeviceStopAnswersMinusThree) {
    const int32_t id = OnlineRecorder();
    ASSERT_EQ(Tavro_Client_StartTalk(id), 1);
    ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 1), 0);
    const int32_t first = LastTalkHandle(kRecorder);
    ASSERT_GT(first, 0);

    World().FailNext(tavro_sim::SdkCall::CorvexStopTalk, -1, kRecorder);
    ASSERT_EQ(Tavro_Client_StartTalk(id), 1);
    EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 2), -3);
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStartTalk), 1);
    EXPECT_EQ(LastTalkHandle(kRecorder), first);

    ASSERT_EQ(Tavro_Client_StartTalk(id), 1);
    EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 3), 0);
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStopTalk), 2);
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexStartTalk), 2);
    EXPECT_NE(LastTalkHandle(kRecorder), first);
    ASSERT_TRUE(WaitUntil([&] {
        const auto frames = Frames(kRecorder);
        return !frames.empty() && frames.back().talk == LastTalkHandle(kRecorder);
    }));
}

// A start whose talk port fails and whose undo of the capture fails too leaves the capture running:
// the next start, for another device or for the same one, stops it and talks.
TEST_F(DevControlTalk, AStartWhoseCaptureUndoFailedBlocksNoLaterTalk) {
    const int32_t id = OnlineRecorder();
    const int32_t other = AddGate();
    ASSERT_TRUE(LogIn(other));
    const struct {
        const char *what;
        int32_t next;  // the device talked to after the failed start
        const char *device;
    } cases[] = {{"another device", other, kGate}, {"the same device", id, kRecorder}};
    size_t starts[2] = {0, 0};  // talk start events so far, of id and of other
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Engine().FailNext(kTalkPort, Call::OpenStream);
        Engine().FailNext(kTalkPort, Call::StopCapture);
        ASSERT_EQ(Tavro_Client_StartTalk(id), 1);
        ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, ++starts[0]), -3);
        EXPECT_TRUE(Engine().IsCapturing());

        World().ClearTalkFrames(c.device);
        ASSERT_EQ(Tavro_Client_StartTalk(c.next), 1);
        EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, c.next, ++starts[c.next == id ? 0 : 1]), 0);
        EXPECT_TRUE(WaitFrames(c.device, 2));
        for (const auto &f : Frames(c.device)) EXPECT_EQ(f.talk, LastTalkHandle(c.device));
        const size_t stops = TalkEventCount(EVT_DEV_TALK_STOPPED);
        ASSERT_EQ(Tavro_Client_StopTalk(c.next), 1);
        ASSERT_TRUE(WaitUntil([&] { return TalkEventCount(EVT_DEV_TALK_STOPPED) > stops; }));
        EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_TALK_STOPPED).back().v2, 1);
        EXPECT_FALSE(Engine().IsCapturing());
    }
}

// The device talk belongs to the login it was started on. A logout, a relogin or a lost link ends
// that login's talks in the SDK, which then refuses to stop the handle: the talk goes with the
// login, and talk works again on that device and on another (one that never lost its login).
TEST_F(DevControlTalk, TalkStateEndsWithItsLogin) {
    World().SetWaitScale(50);
    tavro::Clock::SetScaleForTests(50);
    enum class End { LogoutAndLogin, Relogin, LinkDrop };
    const struct {
        const char *what;
        End end;
        bool refusedStop;  // the device refused one stop before the login ended
    } cases[] = {
        {"refused stop, logout and login", End::LogoutAndLogin, true},
        {"refused stop, relogin", End::Relogin, true},
        {"link drop during the talk", End::LinkDrop, false},
    };
    const int32_t id = OnlineRecorder();
    const int32_t other = AddGate();
    ASSERT_TRUE(LogIn(other));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        events.Clear();
        ASSERT_EQ(Tavro_Client_StartTalk(id), 1);
        ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id), 0);
        ASSERT_TRUE(WaitFrames(kRecorder, 3));
        const int32_t login = [&] {
            DeviceInfo dev;
            return CDataCenter::Instance()->CopyDevice(id, &dev) ? dev.LoginHandle : 0;
        }();
        ASSERT_GT(login, 0);
        if (c.refusedStop) {
            World().FailNext(tavro_sim::SdkCall::CorvexStopTalk, -1, kRecorder);
            ASSERT_EQ(Tavro_Client_StopTalk(id), 1);
            ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id), 0);
        }
        const auto loginEnded = [&] {
            DeviceInfo dev;
            return CDataCenter::Instance()->CopyDevice(id, &dev) && dev.LoginHandle != login;
        };
        switch (c.end) {
            case End::LogoutAndLogin: {
                // The device goes on refusing, should the logout's own stop come before the logout.
                World().FailNext(tavro_sim::SdkCall::CorvexStopTalk, -1, kRecorder);
                const int32_t ids[] = {id, 0};
                ASSERT_EQ(Tavro_Client_DeviceLoginOrLogout(ids, 0), 1);
                ASSERT_TRUE(
                    WaitUntil([&] { return CDataCenter::Instance()->GetDeviceState(id) == DeviceState_LoggedOut; }));
                // The logout's own stop has answered. One that came after the logout found no talk at
                // the device and left the refusal armed: the device refuses no more.
                ASSERT_TRUE(WaitUntil([&] { return TalkEventCount(EVT_DEV_TALK_STOPPED) == 2; }));
                World().TakeFailure(tavro_sim::SdkCall::CorvexStopTalk, kRecorder);
                break;
            }
            case End::Relogin: tavro::DeviceLink().Existing()->Relogin(id); break;
            case End::LinkDrop:
                World().DropLink(kRecorder);
                // The offline news stopped the capture, and the lost login is gone from the record.
                ASSERT_TRUE(WaitUntil([&] { return !Engine().IsCapturing(); }));
                break;
        }
        ASSERT_TRUE(WaitUntil(loginEnded));
        if (c.end == End::LinkDrop) {
            EXPECT_EQ(TalkEventCount(EVT_DEV_TALK_STOPPED), 0u) << "the drop raises no stop";
        }

        // Another device talks while this one has no login, then this one once it has a new one.
        ASSERT_EQ(Tavro_Client_StartTalk(other), 1);
        EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, other), 0);
        ASSERT_EQ(Tavro_Client_StopTalk(other), 1);
        ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, other), 1);
        if (c.end == End::LinkDrop) World().RestoreLink(kRecorder);
        if (c.end == End::LogoutAndLogin) {
            ASSERT_TRUE(LogIn(id));
        }
        ASSERT_TRUE(
            WaitUntil([&] { return CDataCenter::Instance()->GetDeviceState(id) == DeviceState_Online; }, 20000ms));
        World().ClearTalkFrames(kRecorder);
        ASSERT_EQ(Tavro_Client_StartTalk(id), 1);
        EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 2), 0);
        EXPECT_TRUE(WaitFrames(kRecorder, 2));
        const size_t stops = TalkEventCount(EVT_DEV_TALK_STOPPED);
        ASSERT_EQ(Tavro_Client_StopTalk(id), 1);
        ASSERT_TRUE(WaitUntil([&] { return TalkEventCount(EVT_DEV_TALK_STOPPED) > stops; }));
        EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_TALK_STOPPED).back().v2, 1);
    }
    tavro::Clock::SetScaleForTests(1);
}

// A library stop whose stop of the capture or of the device's talk fails frees the talk while the
// player still captures or the device still sends audio, and so does one after a start whose undo
// of the capture failed: what comes later reaches nobody (under AddressSanitizer a block or audio
// into the freed talk fails the test).
TEST_F(DevControlTalk, TalkPartsThatOutliveTheStoppedLibraryReachNoFreedTalk) {
    enum class Left { Capture, DeviceTalk, CaptureOfAFailedStart };
    const struct {
        const char *what;
        Left left;
        const char *device;
    } cases[] = {{"capture", Left::Capture, kRecorder},
                 {"device talk", Left::DeviceTalk, kGate},
                 {"capture of a failed start", Left::CaptureOfAFailedStart, kRecorder}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t id = StoredOrAdded(c.device);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(LogIn(id));
        if (c.left == Left::CaptureOfAFailedStart) {
            Engine().FailNext(kTalkPort, Call::OpenStream);
            Engine().FailNext(kTalkPort, Call::StopCapture);
        }
        ASSERT_EQ(Tavro_Client_StartTalk(id), 1);
        ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, 1), c.left == Left::CaptureOfAFailedStart ? -3 : 0);
        if (c.left == Left::CaptureOfAFailedStart) {
            ASSERT_TRUE(Engine().IsCapturing());
        } else {
            ASSERT_TRUE(WaitFrames(c.device, 2));
        }
        if (c.left == Left::DeviceTalk)
            World().FailNext(tavro_sim::SdkCall::CorvexStopTalk, -1, c.device);
        else
            Engine().FailNext(kTalkPort, Call::StopCapture);
        ASSERT_EQ(Tavro_Client_UnInit(), 0);
        // Blocks and device audio come every 40 ms; several would follow the stop.
        std::this_thread::sleep_for(300ms);
        Engine().ResetAll();
        events.Clear();
        ASSERT_EQ(Tavro_Client_Init(nullptr, &tavro_test::EventRecorder::Callback, &events, TavroClientType_Kelpa), 0);
        ASSERT_TRUE(tavro_test::SetLocalLoginUser("admin"));
    }
}

// A capture or talk port that would not stop when its talk ended with the library (at a failed
// start's undo and again at the library's stop) belongs to no talk any more: the library's stop
// stops it, and should the player refuse that too, the next talk start does. After the next Init
// the talk starts, runs and stops, and nothing is left running.
TEST_F(DevControlTalk, TalkPartsThatWouldNotStopWithTheLibraryKeepNoLaterTalkFromStarting) {
    enum class Left { CaptureOfAFailedStart, CaptureOfATalk, TalkPortOfATalk };
    const struct {
        const char *what;
        Left left;
        bool refusedAtTheStop;  // the library's own stop of the left part fails as well
    } cases[] = {
        {"capture of a failed start", Left::CaptureOfAFailedStart, false},
        {"capture of a failed start, refused at the stop", Left::CaptureOfAFailedStart, true},
        {"capture of a talk, refused at the stop", Left::CaptureOfATalk, true},
        {"talk port of a talk", Left::TalkPortOfATalk, false},
        {"talk port of a talk, refused at the stop", Left::TalkPortOfATalk, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t id = StoredOrAdded(kRecorder);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(LogIn(id));
        const Call stop = c.left == Left::TalkPortOfATalk ? Call::CloseStream : Call::StopCapture;
        if (c.left == Left::CaptureOfAFailedStart) {
            Engine().FailNext(kTalkPort, Call::OpenStream);
            Engine().FailNext(kTalkPort, Call::StopCapture);
        }
        ASSERT_EQ(Tavro_Client_StartTalk(id), 1);
        ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id), c.left == Left::CaptureOfAFailedStart ? -3 : 0);
        // The session's stop at the library's end fails, and so, when asked, does the next one.
        Engine().FailNext(kTalkPort, stop);
        if (c.refusedAtTheStop) Engine().FailNext(kTalkPort, stop);
        ASSERT_NO_FATAL_FAILURE(Restart());
        const bool leftRunning = c.left == Left::TalkPortOfATalk ? TalkPortOpen() : Engine().IsCapturing();
        EXPECT_EQ(leftRunning, c.refusedAtTheStop) << "what ran past the library's stop";

        id = StoredOrAdded(kRecorder);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(LogIn(id));
        World().ClearTalkFrames(kRecorder);
        ASSERT_EQ(Tavro_Client_StartTalk(id), 1);
        EXPECT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id), 0);
        EXPECT_TRUE(WaitFrames(kRecorder, 2));
        ASSERT_EQ(Tavro_Client_StopTalk(id), 1);
        EXPECT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id), 1);
        EXPECT_FALSE(Engine().IsCapturing());
        EXPECT_FALSE(TalkPortOpen());
        ASSERT_NO_FATAL_FAILURE(Restart());
    }
}

// A maker's session whose talks all get handle 7 and whose talk stop the device may refuse; it
// keeps the callback and user value of every talk it started, to call them as the SDK would.
class StickyTalkSession : public tavro_test::NullSession {
public:
    static constexpr int32_t kHandle = 7;
    struct Started {
        TalkDataCallback callback;
        void *user;
    };
    bool refuseStop = true;
    std::vector<Started> started;

    int32_t StartTalk(int32_t, void *, TalkDataCallback callback, void *user) override {
        started.push_back({callback, user});
        return kHandle;
    }
    bool StopTalk(int32_t, int32_t) override { return !refuseStop; }
    void Deliver(size_t talk, const std::vector<uint8_t> &block) const {
        started.at(talk).callback(kHandle, block.data(), static_cast<int32_t>(block.size()), 14, started.at(talk).user);
    }
};

// Audio of a device talk that would not stop, arriving after its session was deleted and a new
// session talks under the same handle (likely at the same address), reaches neither the freed
// session nor the new one; the new talk's own audio plays.
TEST_F(DevControlTalk, AudioOfATalkThatOutlivedItsSessionReachesNoSession) {
    const int32_t id = OnlineRecorder();
    StickyTalkSession device;
    tavro_test::SessionSwap swap;
    swap.Use(VendorType_Maker, &device);

    auto gone = std::make_unique<CDevControlSession>("gone", id);
    ASSERT_TRUE(gone->StartTalk());
    gone.reset();
    auto fresh = std::make_unique<CDevControlSession>("fresh", id);
    ASSERT_TRUE(fresh->StartTalk());
    ASSERT_EQ(device.started.size(), 2u);

    const std::vector<uint8_t> stale(64, 0x33), current(64, 0x44);
    device.Deliver(0, stale);
    device.Deliver(1, current);
    ASSERT_TRUE(WaitUntil([&] { return Contains(Engine().GetReceivedAudio(kTalkPort), current); }));
    EXPECT_FALSE(Contains(Engine().GetReceivedAudio(kTalkPort), stale));

    device.refuseStop = false;
    EXPECT_TRUE(fresh->StopTalk());
    fresh.reset();
    swap.Restore();
}

// Starts and stops while blocks and device audio keep coming: no stop waits for ever.
TEST_F(DevControlTalk, StopsWhileCallbacksRunDoNotDeadlock) {
    const int32_t id = OnlineRecorder();
    for (size_t round = 1; round <= 6; ++round) {
        CDevCtrlHandle::Instance()->StartTalk(id);
        ASSERT_EQ(TalkResult(EVT_DEV_TALK_STARTED, id, round), 0) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(15 * round));
        CDevCtrlHandle::Instance()->StopTalk(id);
        ASSERT_EQ(TalkResult(EVT_DEV_TALK_STOPPED, id, round), 1) << round;
    }
    EXPECT_FALSE(Engine().IsCapturing());
}

// ---- Device commands ------------------------------------------------------------------------------

// A maker's session whose reboot, clock and log-clearing answers are the test's.
class CommandSession : public tavro_test::NullSession {
public:
    bool answer = true;
    int calls = 0;
    bool RebootDevice(int32_t) override { return Answer(); }
    bool SyncDeviceTime(int32_t) override { return Answer(); }
    bool ClearDevLog(int32_t) override { return Answer(); }

private:
    bool Answer() {
        ++calls;
        return answer;
    }
};

class DevControlCommands : public tavro_test::TalkFixture {
protected:
    void TearDown() override {
        swap.Restore();
        TalkFixture::TearDown();
        tavro::Clock::SetScaleForTests(1);
    }
    tavro_test::SessionSwap swap;
    CommandSession session;
};

TEST_F(DevControlCommands, ResultTable) {
    struct Row {
        const char *what;
        bool record;
        int32_t loginHandle;
        bool vendorSession;
        bool answer;
        int32_t result;  // of the notification, as the host event carries it
    };
    const Row rows[] = {
        {"no record", false, 5, true, true, 0},       {"not logged in", true, 0, true, true, 0},
        {"negative handle", true, -1, true, true, 0}, {"no vendor session", true, 5, false, true, 0},
        {"device refuses", true, 5, true, false, 0},  {"device accepts", true, 5, true, true, 1},
    };
    struct Command {
        void (CDevCtrlHandle::*post)(int32_t);
        int32_t event;
    };
    const Command commands[] = {
        {&CDevCtrlHandle::RebootDevice, EVT_DEV_REBOOT_RESULT},
        {&CDevCtrlHandle::SycDeviceTime, EVT_DEV_TIME_SYNC_RESULT},
        {&CDevCtrlHandle::ClearDevLog, EVT_DEV_LOG_CLEARED},
    };
    const int32_t id = AddRecorder();
    ASSERT_GT(id, 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        {
            CDeviceInfoManager::DeviceLock lock(CDeviceInfoManager::Instance());
            CDeviceInfoManager::Instance()->GetDeviceInfo(id)->LoginHandle = row.loginHandle;
        }
        swap.Restore();
        swap.Use(VendorType_Maker, row.vendorSession ? &session : nullptr);
        session.answer = row.answer;
        session.calls = 0;
        const int32_t target = row.record ? id : id + 100;
        for (const Command &c : commands) {
            events.Clear();
            (CDevCtrlHandle::Instance()->*c.post)(target);
            ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, c.event));
            const HostEvent e = events.EventsOf(EVENT_DEVICE, c.event)[0];
            EXPECT_EQ(e.v1, target);
            EXPECT_EQ(e.v3, row.result) << c.event;
        }
        const bool reaches = row.record && row.loginHandle > 0 && row.vendorSession;
        EXPECT_EQ(session.calls, reaches ? 3 : 0);
    }
}

TEST_F(DevControlCommands, RebootDropsTheLinkAndTheDeviceComesBack) {
    ASSERT_TRUE(World().EditDevice(kRecorder, [](tavro_sim::DeviceProfile &d) { d.rebootMs = 300; }));
    // The login module's waits for the device's return run fast.
    World().SetWaitScale(50);
    tavro::Clock::SetScaleForTests(50);
    const int32_t id = OnlineRecorder();
    CDevCtrlHandle::Instance()->RebootDevice(id);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE, EVT_DEV_REBOOT_RESULT));
    EXPECT_EQ(events.EventsOf(EVENT_DEVICE, EVT_DEV_REBOOT_RESULT)[0].v3, 1);
    EXPECT_EQ(World().CallCount(kRecorder, tavro_sim::SdkCall::CorvexControlDevice), 1);
    ASSERT_TRUE(WaitUntil([&] { return !World().LinkUp(kRecorder); }));
    ASSERT_TRUE(WaitUntil([&] { return World().LinkUp(kRecorder); }));
    EXPECT_TRUE(WaitUntil([&] { return CDataCenter::Instance()->GetDeviceState(id) == DeviceState_Online; }, 20000ms));
}

}  // namespace
