// A host that knows nothing but the exported functions: capability constants, callback
// registration, argument checks and results of the window, snapshot and recording exports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "host/host_fixture.h"

namespace {

using tavro_host_test::IgnoreFrames;

class HostExports : public tavro_host_test::StartedLibrary {};

TEST_F(HostExports, CapabilitiesAreConstant) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Tavro_Client_GetVendorCap(), 143);
        EXPECT_EQ(Tavro_Client_GetPlatformCap(), 3);
    }
}

TEST_F(HostExports, RegisterAllCallbackAlwaysAnswersOne) {
    int user = 0;
    void *f = reinterpret_cast<void *>(&IgnoreFrames);
    const struct { int32_t type, index; } cases[] = {{0, 0}, {0, 3}, {0, 7}, {0, -1}, {1, 1}, {2, 2}, {9, 0}};
    for (const auto &c : cases) EXPECT_EQ(Tavro_Client_RegisterAllCallback(c.type, c.index, f, &user), 1);
    EXPECT_EQ(Tavro_Client_RegisterAllCallback(0, 0, nullptr, nullptr), 1);
}

TEST_F(HostExports, NullPointersAndUnknownWindows) {
    int32_t dev = 5, ch = 5, values[4] = {9, 9, 9, 9};
    char buffer[16];
    const struct {
        const char *name;
        int32_t got, want;
    } cases[] = {
        {"channel info null device", Tavro_Client_GetWndChannelInfo(1, nullptr, &ch), -1},
        {"channel info null channel", Tavro_Client_GetWndChannelInfo(1, &dev, nullptr), -1},
        {"channel info null before unknown", Tavro_Client_GetWndChannelInfo(400, nullptr, nullptr), -1},
        {"channel info unknown window", Tavro_Client_GetWndChannelInfo(400, &dev, &ch), -37},
        {"channel info live 256 does not exist", Tavro_Client_GetWndChannelInfo(256, &dev, &ch), -37},
        {"channel info idle window", Tavro_Client_GetWndChannelInfo(1, &dev, &ch), 0},
        {"colour get null", Tavro_Client_GetColorInfo(1, nullptr), 0},
        {"colour set null", Tavro_Client_SetColorInfo(1, nullptr), 0},
        {"colour get idle", Tavro_Client_GetColorInfo(1, values), 0},
        {"video size null", Tavro_Client_GetVideoSize(1, nullptr, &ch), 0},
        {"capture path set null", Tavro_Client_SetCapturePath(nullptr), -1},
        {"capture path get null", Tavro_Client_GetCapturePath(nullptr, 8), -1},
        {"capture path get zero length", Tavro_Client_GetCapturePath(buffer, 0), -1},
        {"capture path get negative length", Tavro_Client_GetCapturePath(buffer, -4), -1},
        {"record path null", Tavro_Client_RecordPath(nullptr, 0), 0},
        {"save capture info", Tavro_Client_SaveCaptureInfo(1), -25},
        {"query capture info", Tavro_Client_QueryCaptureInfo(1, 2, 3, 4, 5, 6), -25},
        {"update check null", Tavro_Client_CheckAppUpdate(nullptr), -1},
        {"alarm draw", Tavro_Client_AlarmDraw(1), 0},
        {"idle window not playing", Tavro_Client_IsWindowPlaying(1), 0},
        {"unknown window not playing", Tavro_Client_IsWindowPlaying(400), 0},
        {"unknown window not sounding", Tavro_Client_isSounding(400), 0},
        {"unknown window not recording", Tavro_Client_isRecording(400), 0},
        {"capture of an idle window", Tavro_Client_CaptureByWnd(1, 0, "/tmp/never.bmp"), 0},
        {"manual record of an unknown window", Tavro_Client_StartManualRecord(400, 0, "/tmp/rec"), -1},
        {"opengl without window 0", Tavro_Client_IsSupportOpenGL(), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(dev, 0);  // copied from the idle window
    EXPECT_EQ(std::vector<int32_t>(values, values + 4), (std::vector<int32_t>{9, 9, 9, 9}));
}

TEST_F(HostExports, CapturePathIsAlwaysTerminated) {
    const std::string path = "/tmp/snapshots/caméra";  // a two-byte character near the end
    ASSERT_EQ(Tavro_Client_SetCapturePath(path.c_str()), 1);
    for (int32_t length : {1, 2, 5, 19, 20, 21, 22, 23, 64}) {
        std::vector<char> buffer(static_cast<size_t>(length) + 4, '#');
        ASSERT_EQ(Tavro_Client_GetCapturePath(buffer.data(), length), 1) << length;
        const size_t len = strnlen(buffer.data(), buffer.size());
        EXPECT_LT(len, static_cast<size_t>(length)) << length;
        EXPECT_EQ(std::string(buffer.data(), len), path.substr(0, len)) << length;
        // Never half a character: "é" is the two bytes at 18 and 19.
        EXPECT_NE(len, 19u) << length;
        EXPECT_EQ(buffer[static_cast<size_t>(length)], '#') << length;
    }
}

TEST_F(HostExports, RecordPathSetAndGet) {
    char empty[4] = "";
    EXPECT_EQ(Tavro_Client_RecordPath(empty, 1), 0);
    std::string tooLong(TAVRO_RECORD_PATH_SIZE, 'r');
    tooLong[0] = '/';
    EXPECT_EQ(Tavro_Client_RecordPath(&tooLong[0], 1), 0);
    std::string longest = "/" + std::string(TAVRO_RECORD_PATH_SIZE - 2, 'r');
    EXPECT_EQ(Tavro_Client_RecordPath(&longest[0], 1), 1);
    std::vector<char> out(TAVRO_RECORD_PATH_SIZE, '#');
    EXPECT_EQ(Tavro_Client_RecordPath(out.data(), 0), 1);
    EXPECT_EQ(std::string(out.data()), longest);
}

TEST_F(HostExports, CreatePlayWindowAcceptsItsRangesOnly) {
    const struct {
        int32_t window, type;
        bool liveExists;
    } cases[] = {
        {330, 0, true},  {447, 0, true},  {448, 0, false}, {490, 0, false}, {256, 0, false},
        {300, 1, false}, {320, 1, false}, {460, 2, false}, {-1, 0, false},
    };
    int32_t dev = 0, ch = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(Tavro_Client_CreatePlayWindow(c.window, 0x42, c.type), 0);
        EXPECT_EQ(Tavro_Client_GetWndChannelInfo(c.window, &dev, &ch), c.liveExists ? 0 : -37)
            << c.window << " type " << c.type;
    }
}

TEST_F(HostExports, ExportsWithoutOutcomeAnswerOne) {
    EXPECT_EQ(Tavro_Client_StopPreviewByWnd(3), 1);
    EXPECT_EQ(Tavro_Client_StopPreview(99, 0), 1);
    EXPECT_EQ(Tavro_Client_SetPlayRenderStatus(3, 1, 5), 1);
    EXPECT_EQ(Tavro_Client_SetFluencylevel(0), 1);
    EXPECT_EQ(Tavro_Client_SendPTZCommand(3, 40, 0, 0), 1);
    EXPECT_EQ(Tavro_Client_OpenSound(-1), 1);
    EXPECT_EQ(Tavro_Client_CloseSound(-1), 1);
    EXPECT_EQ(Tavro_Client_StopManualRecord(-1), 1);
    EXPECT_EQ(Tavro_Client_StopAllRecord(), 1);
    LocalLogInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(sizeof info, 376u);
    EXPECT_EQ(Tavro_Client_WriteLocalLogInfo(info), 0);
}

}  // namespace
