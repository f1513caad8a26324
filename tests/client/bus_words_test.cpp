// The named words of the bus message and the window ranges: each view field reads and writes its own
// parameter and nothing else, the message stays plain data, and every window number falls into the
// range that the exports, the registry and the live-video module agree on.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "TavroClient.h"
#include "common/bus_msg_device.h"
#include "common/bus_msg_live.h"
#include "common/logic_message.h"
#include "common/window_ranges.h"
#include "media/monitor_mdl.h"

namespace {

// The tests below compare whole messages with memcmp, which only makes sense while a message is
// nothing but its bytes.
static_assert(std::is_trivially_copyable<LogicMessage>::value, "copied whole at every hop");
static_assert(std::is_standard_layout<LogicMessage>::value, "laid out as declared");
static_assert(std::is_trivially_copyable<ModuleMsg>::value, "copied whole at every hop");

TEST(BusWords, EachAccessorOwnsOneParameter) {
    struct Case {
        const char *name;
        int32_t code;
        // Index into LogicMessage::param where the field must live, written out here so that a
        // view that moves its word fails the test.
        int index;
        void (*set)(LogicMessage &, int32_t);
        int32_t (*get)(const LogicMessage &);
    };
    const Case cases[] = {
        {"device id", LOT_Request_LoginDevice, 6,
         [](LogicMessage &m, int32_t v) {
             // The inner empty braces fill what comes before deviceId in the aggregate.
             bus::DeviceRequest{{}, v}.Into(m);
         },
         [](const LogicMessage &m) { return bus::DeviceRequest::From(m).deviceId; }},
        {"channel", LOT_Request_CloseVideoByCamera, 0,
         [](LogicMessage &m, int32_t v) {
             // A view with several fields is read, changed and written back, so the fields this
             // row does not touch keep what the message held.
             bus::DeviceChannelRequest view = bus::DeviceChannelRequest::From(m);
             view.channel = v;
             view.Into(m);
         },
         [](const LogicMessage &m) { return bus::DeviceChannelRequest::From(m).channel; }},
        {"login handle", LOT_Notify_LogoutDevice, 7,
         [](LogicMessage &m, int32_t v) {
             bus::LogoutDeviceNotice view = bus::LogoutDeviceNotice::From(m);
             view.loginHandle = v;
             view.Into(m);
         },
         [](const LogicMessage &m) { return bus::LogoutDeviceNotice::From(m).loginHandle; }},
        {"window handle", LOT_Notify_OpenVideo, 4,
         [](LogicMessage &m, int32_t v) {
             bus::OpenVideoNotice view = bus::OpenVideoNotice::From(m);
             view.hwnd = static_cast<HWND_T>(v);
             view.Into(m);
         },
         [](const LogicMessage &m) { return static_cast<int32_t>(bus::OpenVideoNotice::From(m).hwnd); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The message gets the code that the row's view belongs to, because builds with the debug
        // checks stop on a view of another code.
        LogicMessage m = MakeLogicMessage(c.code, LOT_Kind_Notify);
        const LogicMessage before = m;
        c.set(m, 0x1234);
        EXPECT_EQ(m.param[c.index], 0x1234);
        EXPECT_EQ(c.get(m), 0x1234);
        EXPECT_EQ(static_cast<int32_t>(m.param[c.index]), 0x1234);
        // A new message has zero parameters, so putting the one expected word back to 0 must
        // restore the copy byte for byte. A setter that also wrote param[3], for example, would
        // leave a difference here.
        m.param[c.index] = 0;
        EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << "another field changed";
        // A negative number must come back with its sign, although the parameter may be wider than
        // the 32-bit field.
        m.param[c.index] = -7;
        EXPECT_EQ(c.get(m), -7);
    }
}

TEST(BusWords, WindowHandleKeepsAllItsBits) {
    LogicMessage m = MakeLogicMessage(LOT_Notify_OpenVideo, LOT_Kind_Notify);
    // The value has its high bits set. With 64-bit pointers, a trip through an unsigned 32-bit
    // word would bring back only 0xFFFFFFFA.
    const HWND_T big = static_cast<HWND_T>(UINTPTR_MAX - 5);
    bus::OpenVideoNotice view;
    view.hwnd = big;
    view.Into(m);
    EXPECT_EQ(bus::OpenVideoNotice::From(m).hwnd, big);
}

TEST(WindowRanges, EveryNumberHasItsKind) {
    struct Case {
        int32_t window;
        bool live, playback, second, third;
        // 1 for the second-login range, 2 for the third, and 0 for all other rows, including
        // numbers outside every range.
        int32_t sessionClass;
    };
    // The rows sit on both sides of each border: 255 and 256, 319 and 320, 383 and 384, 447 and
    // 448. The snapshot channel and the talk port must not be taken for windows.
    const Case cases[] = {
        {-1, false, false, false, false, 0},
        {0, true, false, false, false, 0},
        {255, true, false, false, false, 0},
        {256, false, true, false, false, 0},
        {319, false, true, false, false, 0},
        {320, false, false, true, false, 1},
        {383, false, false, true, false, 1},
        {384, false, false, false, true, 2},
        {447, false, false, false, true, 2},
        {448, false, false, false, false, 0},
        {tavro::kSnapshotChannel, false, false, false, false, 0},
        {tavro::kTalkPort, false, false, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        EXPECT_EQ(tavro::IsLiveWindow(c.window), c.live);
        EXPECT_EQ(tavro::IsPlaybackWindow(c.window), c.playback);
        EXPECT_EQ(tavro::IsSecondLoginWindow(c.window), c.second);
        EXPECT_EQ(tavro::IsThirdLoginWindow(c.window), c.third);
        // The extra-login range is exactly the second and third ranges together, 320 to 447.
        EXPECT_EQ(tavro::IsExtraLoginWindow(c.window), c.second || c.third);
        EXPECT_EQ(CMonitorMdl::SessionKeyClass(c.window), c.sessionClass);
    }
    // The counts follow from the borders: 0 to 255 is 256 windows, 256 to 319 is 64, and two more
    // ranges of 64 give 448 decode channels.
    EXPECT_EQ(tavro::kLiveWindowCount, 256);
    EXPECT_EQ(tavro::kPlaybackWindowCount, 64);
    EXPECT_EQ(tavro::kDecodeChannelCount, 448);
}

}  // namespace

// A message read, made or written through the view of another code is a slip that the debug checks stop
// where it happens (the words would mean something else).
TEST(BusWords, AViewOfAnotherCodeStopsTheDebugBuild) {
#ifdef TAVRO_DEBUG_CHECKS
    // LOT_Notify_OpenVideo is the code 166 in the expected texts. EXPECT_DEATH runs its statement
    // in a child process, so the refused Into leaves this process's copy as it was for the
    // comparison further down.
    const LogicMessage open = MakeLogicMessage(LOT_Notify_OpenVideo, LOT_Kind_Notify);
    EXPECT_DEATH(bus::DeviceRequest::From(open), "a message of code 166 read as");
    EXPECT_DEATH(bus::DeviceRequest{}.Make(LOT_Notify_OpenVideo), "a message of code 166 made from");
    LogicMessage written = open;
    EXPECT_DEATH((bus::DeviceRequest{{}, 3}.Into(written)), "a message of code 166 written from");
    EXPECT_EQ(bus::OpenVideoNotice::From(open).deviceId, 0) << "its own view reads it";
    bus::OpenVideoNotice{}.Into(written);
    EXPECT_EQ(std::memcmp(&written, &open, sizeof written), 0) << "and writes it";
#else
    GTEST_SKIP() << "the checks are compiled into debug and sanitizer builds only";
#endif
}
