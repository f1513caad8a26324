// A fisheye window for tests: a real X11 window with a widget stand-in behind it, a decode channel
// of the maker's player that plays the simulated camera's clip into it (fed by a thread of the
// rig's at a live stream's pace), and the information frames a fisheye camera would send, put
// into the channel's stream through the player's test hook.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/lifecycle.h"
#include "data/data_center.h"
#include "media/decode_soft_channel.h"
#include "media/opengl_thread.h"
#include "orbisk/orbisk_control.h"
#include "pivane/pivane.h"
#include "platform/win_gl.h"
#include "player_engine.h"
#include "support/fisheye_widget.h"
#include "support/sim_clips.h"
#include "support/wait_until.h"
#include "support/x11_test_window.h"

namespace tavro_orbisk {
// A call by its name in a failure's message.
inline void PrintTo(OrbiskCall call, std::ostream *os) { *os << CallName(call); }
}  // namespace tavro_orbisk

namespace tavro_test {

inline tavro_player::CPlayerEngine &FisheyeEngine() { return tavro_player::CPlayerEngine::Instance(); }

// A lens block: byte 1 the lens type, the five 16-bit values little-endian from byte 2.
inline std::vector<uint8_t> LensBlock(int type, std::array<int, 5> params = {160, 120, 110, 0, 0}) {
    std::vector<uint8_t> block(40, 0);
    block[1] = static_cast<uint8_t>(static_cast<int8_t>(type));
    for (size_t i = 0; i < params.size(); ++i) {
        block[2 + 2 * i] = static_cast<uint8_t>(params[i] & 0xFF);
        block[3 + 2 * i] = static_cast<uint8_t>(params[i] >> 8);
    }
    return block;
}

// A rectangle block with the count byte as given and `rects` rectangles written from byte 4 (as
// far as the 64 bytes reach).
inline std::vector<uint8_t> RectBlock(int countByte, int rects) {
    std::vector<uint8_t> block(64, 0);
    block[1] = static_cast<uint8_t>(static_cast<int8_t>(countByte));
    for (int i = 0; i < rects && 4 + 8 * i + 8 <= 64; ++i) {
        const uint16_t values[4] = {static_cast<uint16_t>(100 * (i + 1)), 200, 4000, 4100};
        std::memcpy(&block[4 + 8 * static_cast<size_t>(i)], values, sizeof values);
    }
    return block;
}

using tavro_orbisk::OrbiskCall;

// How often the renderer stand-in saw the call, on every renderer.
inline int CallCount(OrbiskCall call) {
    int n = 0;
    for (const tavro_orbisk::CallRecord &record : tavro_orbisk::CallLog()) n += record.call == call ? 1 : 0;
    return n;
}

class FisheyeRig {
public:
    static constexpr int32_t kPort = 7;

    ~FisheyeRig() { Close(); }

    // Window, widget, channel playing the clip; the player's own drawing off from the start when
    // `playerDraws` is false (so that what lights the window is the renderer's). True once the
    // channel has made its render thread.
    bool Open(int width, int height, bool playerDraws) {
        m_window = X11TestWindow::Create(width, height);
        if (m_window == nullptr) return false;
        s_widget = &m_widget;
        s_handle = m_window->Handle();
        CDecodeChannel::SetWidgetLookup(&FisheyeRig::Lookup);
        CDataCenter::Instance()->SetOpenGlSupport(1);
        m_channel = std::make_unique<CDecodeSoftChannel>(kPort);
        m_channel->SetHwnd(m_window->Handle());
        if (!m_channel->open(0, true)) return false;
        if (!playerDraws) SetPlayerDrawing(0);
        if (!m_channel->StartPreview()) return false;
        m_feeding.store(true);
        m_feeder = std::thread([this] { Feed(); });
        return WaitUntil([this] { return m_channel->GetOpenGLThread() != nullptr; });
    }

    // No picture is fed after this; the ones already fed may still be decoded.
    void StopFeeding() {
        m_feeding.store(false);
        if (m_feeder.joinable()) m_feeder.join();
    }

    void Close() {
        StopFeeding();
        if (m_channel) {
            m_channel->StopPreview();
            m_channel->close();
            m_channel.reset();
        }
        CDecodeChannel::SetWidgetLookup(nullptr);
        s_widget = nullptr;
    }

    void Inject(int kind, const std::vector<uint8_t> &block) {
        FisheyeEngine().InjectInfoFrame(kPort, kind, block.data(), static_cast<int32_t>(block.size()));
    }
    void Lens(int type) { Inject(PIVANE_INFO_LENS, LensBlock(type)); }

    COpenGLThread *Thread() { return m_channel->GetOpenGLThread(); }
    CDecodeSoftChannel &Channel() { return *m_channel; }
    X11TestWindow &Window() { return *m_window; }
    FisheyeWidget &Widget() { return m_widget; }
    ORBISK_HANDLE Renderer() {
        COpenGLThread *thread = Thread();
        return thread != nullptr ? thread->Renderer() : nullptr;
    }
    tavro_orbisk::State State() {
        tavro_orbisk::State state;
        tavro_orbisk::StateOf(Renderer(), &state);
        return state;
    }
    bool Rendering() {
        COpenGLThread *thread = Thread();
        return thread != nullptr && thread->Running() && thread->Renderer() != nullptr && State().draws > 0;
    }
    bool Running() {
        COpenGLThread *thread = Thread();
        return thread != nullptr && thread->Running();
    }
    int PlayerDrawing() {
        int32_t value = -1;
        FisheyeEngine().GetParameter(kPort, tavro_player::kParamRender, &value);
        return value;
    }
    uint64_t PlayerDrawn() { return FisheyeEngine().GetCounters(kPort).drawnFrames; }
    void SetPlayerDrawing(int32_t on) { PIVANE_SetParam(kPort, PIVANE_PARAM_OWN_DRAW, &on); }

    // The fisheye types the widget received so far (the queued signal needs the event loop).
    std::vector<FisheyeWidget::FishType> Types() {
        QCoreApplication::processEvents();
        return m_widget.Types();
    }

private:
    static QObject *Lookup(HWND_T hwnd) { return hwnd == s_handle ? s_widget : nullptr; }

    void Feed() {
        const auto clip = SimClip("h264", 320, 240);
        if (clip->Empty()) return;
        size_t index = 0;
        while (m_feeding.load()) {
            const auto &frame = clip->frames[index++ % clip->frames.size()].data;
            m_channel->InputData(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 0, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static inline FisheyeWidget *s_widget = nullptr;
    static inline HWND_T s_handle = 0;

    FisheyeWidget m_widget;
    std::unique_ptr<X11TestWindow> m_window;
    std::unique_ptr<CDecodeSoftChannel> m_channel;
    std::atomic<bool> m_feeding{false};
    std::thread m_feeder;
};

// The fixture of the fisheye suites: a Qt application object for the render thread's signals, the
// library's life cycle open, and the player, the renderer stand-in and the GL failure seams reset
// before and after each test.
class FisheyeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = std::make_unique<QCoreApplication>(m_argc, m_argv);
        tavro::Lifecycle::Open();
        ASSERT_NE(CDataCenter::Instance(), nullptr);
        FisheyeEngine().ResetAll();
        tavro_orbisk::ResetForTests();
    }
    void TearDown() override {
        m_rig.Close();
        tavro_platform::FailContextCreationForTests(0);
        tavro_platform::FailGlewInitForTests(0);
        tavro_orbisk::ResetForTests();
        FisheyeEngine().ResetAll();
    }

    int m_argc = 1;
    char m_name[16] = "fisheye_test";
    char *m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_app;
    FisheyeRig m_rig;
};

}  // namespace tavro_test
