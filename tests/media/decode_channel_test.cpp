// Decode channels and their pool against the real player stand-ins: the pool's index ranges, its
// creation under concurrency and its restart; the routing of every operation by decoder type, seen
// from the players' shared engine; the maker's live-display order; the host's draw callback and the
// frame and bit rates over a stepped tick clock; snapshots, time queries and display regions of
// decoded streams; talk audio; and pixels of the simulated camera's clip in a real X11 window.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/app_center.h"
#include "common/bus_codes.h"
#include "common/clock.h"
#include "common/lifecycle.h"
#include "data/data_center.h"
#include "dhplay/dhplay.h"
#include "media/decode_channel_manager.h"
#include "media/decode_soft_channel.h"
#include "platform/win_gdi.h"
#include "player_engine.h"
#include "sim/clip.h"
#include "support/fish_type_widget.h"
#include "support/private_frames.h"
#include "support/requirement.h"
#include "support/run_tool.h"
#include "support/sim_clips.h"
#include "support/temp_home.h"
#include "support/x11_test_window.h"

namespace {

using tavro_player::Call;
using tavro_player::CPlayerEngine;

// Upper bound for the polling helpers below. They return as soon as their condition holds, so a
// generous limit costs time only when something has failed.
constexpr auto kWait = std::chrono::seconds(10);

// One engine serves the players of every channel under test, so a test can tell from the port
// number alone what reached a player, whichever decoder type was used. What it holds outlives a
// test until the fixture resets it.
CPlayerEngine &Engine() { return CPlayerEngine::Instance(); }

// Texts come in the engine's log order with their arguments, as in "OpenStream(1, 2048000)".
// Comparing them checks the order and the values, while LogHas checks only that a kind of call
// occurred.
std::vector<std::string> LogTexts(int32_t port) {
    std::vector<std::string> out;
    for (const auto &record : Engine().GetCallLog(port)) out.push_back(record.text);
    return out;
}

// The search covers what the port's log still holds. A caller that wants to tie a call to one
// operation has to clear the log just before that operation.
bool LogHas(int32_t port, Call call) {
    for (const auto &record : Engine().GetCallLog(port)) {
        if (record.call == call) return true;
    }
    return false;
}

// The predicate runs repeatedly on the calling thread, with a 5 ms pause after each miss, and may
// have side effects: some tests feed one more frame on each run.
template <typename Pred>
bool WaitFor(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return pred();
}

// The picture size here is what the tests below expect back: "352,288" from ffprobe, and display
// regions scaled to 352 by 288.
std::shared_ptr<const tavro_sim::Clip> Clip() { return tavro_test::SimClip("h264", 352, 288); }

// Feeds the clip's frames until the engine has decoded `pictures` of them on the port.
bool FeedUntilDecoded(CDecodeChannel *channel, int32_t port, uint64_t pictures) {
    const auto clip = Clip();
    // Without frames the modulo below would divide by zero.
    if (clip->Empty()) return false;
    const auto until = std::chrono::steady_clock::now() + kWait;
    size_t index = 0;
    while (std::chrono::steady_clock::now() < until) {
        // The index wraps round, so a clip shorter than the wait is simply played again from its
        // first frame.
        const auto &frame = clip->frames[index % clip->frames.size()];
        // The result is ignored on purpose of the loop: a refused frame is followed by the next
        // one, and the engine's counter alone decides success.
        channel->InputData(frame.data.data(), static_cast<uint32_t>(frame.data.size()), 0, 0, 0, false);
        ++index;
        // This is the port's total, not the number decoded since this call. A second call with the
        // same `pictures` on a port that has already reached it would return after one frame.
        if (Engine().GetCounters(port).decodedFrames >= pictures) return true;
        // Frames go in at about a live stream's pace, not as fast as the loop runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The library's parts that a channel reaches: the life-cycle gate, the data centre and a fresh
// engine.
class DecodeChannelTest : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test runs without a data
    // centre. OpenGL support goes back to 0 for every test because the last test in the file
    // switches it to 1 and leaves it so.
    void SetUp() override {
        tavro::Lifecycle::Open();
        ASSERT_NE(CDataCenter::Instance(), nullptr);
        CDataCenter::Instance()->SetOpenGlSupport(0);
        Engine().ResetAll();
    }
    // GoogleTest runs this even after a fatal failure in the body. The pinned clocks are static
    // state, so a test that stopped halfway would otherwise leave its frozen time to the next one.
    void TearDown() override {
        tavro::Clock::UnpinTickForTests();
        tavro::Clock::UnpinNowForTests();
        Engine().ResetAll();
    }

    // As a fixture member it is built anew for each test, before SetUp, and destroyed after
    // TearDown, so paths from File() stay usable for the whole test.
    tavro_test::TempHome m_home;
};

// ---- Pool -------------------------------------------------------------------------------------------

TEST_F(DecodeChannelTest, PoolBeforeInitGivesNothingAndRefusesTooManyChannels) {
    // The pool is a singleton. The empty state expected here holds only while no earlier test in
    // the same process has initialised it.
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    for (int32_t index : {0, 1, 447, 490}) EXPECT_EQ(pool->GetChannel(index), nullptr) << index;
    // One more than the 448 that the other tests ask for. The refused Init must not fall back to a
    // smaller pool: the capacity stays 0 and every index tried still gives null.
    EXPECT_FALSE(pool->Init(449));
    EXPECT_EQ(pool->GetCapacity(), 0);
    for (int32_t index : {0, 447, 490}) EXPECT_EQ(pool->GetChannel(index), nullptr) << index;
}

TEST_F(DecodeChannelTest, PoolIndexRanges) {
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    ASSERT_TRUE(pool->Init(448));
    struct Case {
        int32_t index;
        bool exists;
    };
    // With 448 channels the valid indexes are 0 to 447 and the single extra index 490. The cases
    // sit on both sides of each edge: 447 and 448, then 489, 490 and 491.
    const Case cases[] = {{-1, false},  {0, true},   {255, true},  {447, true}, {448, false},
                          {489, false}, {490, true}, {491, false}, {499, false}};
    for (const Case &c : cases) {
        CDecodeChannel *channel = pool->GetChannel(c.index);
        EXPECT_EQ(channel != nullptr, c.exists) << c.index;
        if (channel != nullptr) {
            // The pool index is also the port number, which is why tests can pass the same number
            // to GetChannel and to the engine.
            EXPECT_EQ(channel->GetPort(), c.index);
            EXPECT_EQ(pool->GetChannel(c.index), channel) << "same object on the next call: " << c.index;
        }
    }
}

TEST_F(DecodeChannelTest, PoolTwoThreadsAskingForOneNewIndexGetOneChannel) {
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    ASSERT_TRUE(pool->Init(448));
    // Two threads can race to create a channel only at the first request for its index, so each
    // round moves on to another index.
    for (int32_t index = 0; index < 64; ++index) {
        std::atomic<int> ready{0};
        CDecodeChannel *seen[2] = {nullptr, nullptr};
        auto ask = [&](int slot) {
            ready.fetch_add(1);
            // A barrier by spinning: each thread reports itself and waits for the other, so both
            // ask at nearly the same moment. Without it the first thread could be finished before
            // the second has started, and the race would go untested.
            while (ready.load() < 2) {
            }
            seen[slot] = pool->GetChannel(index);
        };
        std::thread a(ask, 0);
        std::thread b(ask, 1);
        a.join();
        b.join();
        // Each thread wrote its own slot and both were joined, so the slots can be read here
        // without a lock.
        ASSERT_NE(seen[0], nullptr);
        EXPECT_EQ(seen[0], seen[1]) << index;
    }
}

TEST_F(DecodeChannelTest, PoolReleaseThenGetGivesAFreshChannel) {
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    ASSERT_TRUE(pool->Init(448));
    CDecodeChannel *first = pool->GetChannel(12);
    ASSERT_NE(first, nullptr);
    // The stream is opened so that the release has something to close, which the engine's log
    // shows below.
    ASSERT_TRUE(first->open(0, true));
    // A QPointer turns null when its object is destroyed, so the deletion can be seen without
    // touching the dead pointer. Comparing the addresses of the two channels would prove nothing,
    // since the allocator may hand out the same address again.
    QPointer<CDecodeChannel> watch(first);
    pool->ReleaseChannel(12);
    EXPECT_TRUE(watch.isNull());
    // The released channel closed its stream: the port can be opened again.
    EXPECT_TRUE(LogHas(12, Call::CloseStream));
    CDecodeChannel *second = pool->GetChannel(12);
    ASSERT_NE(second, nullptr);
    // Nothing carries over from the released channel: the new one is closed and has decoder type
    // 0, although its predecessor was open.
    EXPECT_FALSE(second->IsOpened());
    EXPECT_EQ(second->GetDecoderType(), 0);
    EXPECT_TRUE(second->open(0, true));
    pool->ReleaseChannel(12);
}

TEST_F(DecodeChannelTest, PoolRestartKeepsOneExtraChannel) {
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    ASSERT_TRUE(pool->Init(448));
    // Both channels must exist before the shutdown; the test then follows the objects themselves
    // and not just their indexes.
    QPointer<CDecodeChannel> extra(pool->GetChannel(490));
    QPointer<CDecodeChannel> live(pool->GetChannel(7));
    ASSERT_FALSE(extra.isNull());
    ASSERT_FALSE(live.isNull());

    pool->Shutdown();
    EXPECT_TRUE(live.isNull());
    EXPECT_EQ(pool->GetChannel(7), nullptr);
    // The extra channel outlives the shutdown and stays reachable as the same object, while
    // ordinary index 7 gives null until the next Init.
    EXPECT_EQ(pool->GetChannel(490), extra.data());

    ASSERT_TRUE(pool->Init(448));
    // The second Init must adopt the surviving extra channel and not create another beside it;
    // code that kept a pointer to it would otherwise talk to the wrong object.
    EXPECT_EQ(pool->GetChannel(490), extra.data());
    EXPECT_NE(pool->GetChannel(7), nullptr);
    pool->Shutdown();
}

TEST_F(DecodeChannelTest, DecodeStatusMemoDropsRepeatsWithinTenSeconds) {
    CAppCenter *center = CAppCenter::Instance();
    ASSERT_NE(center, nullptr);
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    // A fixed start makes the steps below exact: the clock is pinned before each report, so no
    // real time enters the result.
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1700000000);
    struct Step {
        int seconds;  // after the start
        int32_t index;
        int32_t code;
        bool posted;
    };
    // Index 3 reports code 7 at 0 s. At 10 s the repeat is still dropped; at 11 s it passes, so
    // the limit is inclusive and a dropped repeat does not extend it. Code 8 then passes, and so
    // does code 7 at 12 s, one second after its last post: the memo holds just the latest code.
    // Index 4 has a memo of its own, and 490, -1 and 448 post nothing.
    const Step steps[] = {
        {0, 3, 7, true},  {10, 3, 7, false},   {11, 3, 7, true},   {11, 3, 8, true},    {12, 3, 7, true},
        {12, 4, 7, true}, {13, 490, 7, false}, {13, -1, 7, false}, {13, 448, 7, false},
    };
    for (const Step &step : steps) {
        tavro::Clock::PinNowForTests(start.addSecs(step.seconds));
        pool->OnDecodeException(step.index, step.code);
        LogicMessage msg;
        // Zero means a message was waiting. Taking it also removes it, so the next step finds a
        // message only if its own report posted one.
        const bool posted = center->TakeFirstMsg(&msg) == 0;
        EXPECT_EQ(posted, step.posted) << "at " << step.seconds << " s, index " << step.index << ", code " << step.code;
        if (!posted) continue;
        EXPECT_EQ(msg.code, LOT_Notify_DecodeStatus);
        EXPECT_EQ(msg.kind, 2);
        EXPECT_EQ(msg.param[0], step.index);
        EXPECT_EQ(msg.param[6], step.code);
        // Only slot 0, the index, and slot 6, the code, carry a value; the other eight must stay
        // zero.
        for (int i : {1, 2, 3, 4, 5, 7, 8, 9}) EXPECT_EQ(msg.param[i], 0) << i;
    }
}

// ---- Channel by decoder type ---------------------------------------------------------------------------

TEST_F(DecodeChannelTest, OperationsByDecoderType) {
    // All rows share one port. This works because each row resets the engine and its channel is
    // destroyed at the end of the iteration.
    constexpr int32_t kPort = 20;
    const std::string kMakerOpen = "OpenStream(1, 2048000)";
    const std::string kHikOpen = "OpenStream(40, 4096000)";
    const std::string kDhOpen = "OpenStream(0, 4096000)";
    // For each operation: its result and whether a player reached the engine. The open's engine text
    // names the player (header length and buffer size differ per player).
    struct Row {
        int32_t type;
        bool open;
        std::string openText;
        bool preview, previewCalls;
        bool input, inputCalls;
        bool captureCalls;
        bool stop, stopCalls;
        bool close, closeCalls;
        bool fileCalls;
    };
    // Three rows stand apart. Type 5 opens and previews but refuses input. Type 6 fails to open,
    // yet its preview, stop and open-file calls still reach the engine. Type 7 accepts open,
    // preview and input without a player, and its close then returns false. Types 4 and 11 reach
    // nothing, and still their close succeeds.
    const Row rows[] = {
        // type, open, open text, preview (result, called), input (result, called), capture called,
        // stop preview (result, called), close (result, called), open file called
        {0, true, kMakerOpen, true, true, true, true, true, true, true, true, true, true},
        {1, true, kMakerOpen, true, true, true, true, true, true, true, true, true, true},
        {2, true, kHikOpen, true, true, true, true, true, true, true, true, true, true},
        {3, true, kDhOpen, true, true, true, true, true, true, true, true, true, true},
        {4, false, "", false, false, false, false, false, false, false, true, false, false},
        {5, true, kMakerOpen, true, true, false, false, true, true, true, true, true, true},
        {6, false, "", false, true, false, false, false, false, true, true, false, true},
        {7, true, "", true, false, true, false, false, false, false, false, false, false},
        {8, true, kMakerOpen, true, true, true, true, true, true, true, true, true, true},
        {9, true, kMakerOpen, true, true, true, true, true, true, true, true, true, true},
        {10, true, kMakerOpen, true, true, true, true, true, true, true, true, true, true},
        {11, false, "", false, false, false, false, false, false, false, true, false, false},
    };
    const uint8_t block[64] = {};
    const std::string snapshot = m_home.File("shot.bmp").toStdString();
    for (const Row &row : rows) {
        SCOPED_TRACE("decoder type " + std::to_string(row.type));
        Engine().ResetAll();
        // Built after the reset and destroyed before the next one, so what its destructor does to
        // the port cannot show up in the following row.
        CDecodeSoftChannel channel(kPort);

        EXPECT_EQ(channel.open(row.type, true), row.open);
        EXPECT_EQ(channel.IsOpened(), row.open);
        const auto openLog = LogTexts(kPort);
        if (row.openText.empty()) {
            EXPECT_FALSE(LogHas(kPort, Call::OpenStream));
        } else {
            // Fatal, because front() on an empty vector is undefined behaviour.
            ASSERT_FALSE(openLog.empty());
            // The open must be the first thing the engine hears on the port; any setting sent
            // before it would appear here instead.
            EXPECT_EQ(openLog.front(), row.openText);
        }

        Engine().ClearCallLog(kPort);
        EXPECT_EQ(channel.StartPreview(), row.preview);
        EXPECT_EQ(LogHas(kPort, Call::Play), row.previewCalls);

        // Result and arrival are checked apart, by comparing the block counter before and after.
        // Type 7 shows why: it answers true although no block reaches the engine.
        const uint64_t blocksBefore = Engine().GetCounters(kPort).inputBlocks;
        EXPECT_EQ(channel.InputData(block, sizeof block, 0, 0, 0, false), row.input);
        EXPECT_EQ(Engine().GetCounters(kPort).inputBlocks > blocksBefore, row.inputCalls);

        // Nothing was decoded, so no player has a picture to write.
        Engine().ClearCallLog(kPort);
        // The capture fails for every type, so its result cannot tell the types apart. Whether a
        // snapshot call was logged does.
        EXPECT_FALSE(channel.Capture(snapshot.c_str()));
        EXPECT_EQ(LogHas(kPort, Call::Snapshot), row.captureCalls);
        if (row.captureCalls) {
            // PlayCtrl hands its picture over in memory (through a file of its own); the other
            // players write the channel's path.
            const std::string want = row.type == 2 ? "playm4-bmp-" : "shot.bmp";
            EXPECT_NE(LogTexts(kPort).front().find(want), std::string::npos) << LogTexts(kPort).front();
        }

        Engine().ClearCallLog(kPort);
        EXPECT_EQ(channel.StopPreview(), row.stop);
        EXPECT_EQ(LogHas(kPort, Call::Stop), row.stopCalls);

        Engine().ClearCallLog(kPort);
        // The result and the state are separate matters: for type 7 the close answers false, yet
        // the channel must count as closed afterwards.
        EXPECT_EQ(channel.close(), row.close);
        EXPECT_EQ(LogHas(kPort, Call::CloseStream), row.closeCalls);
        EXPECT_FALSE(channel.IsOpened());

        // This player build plays no files: every player refuses, but the call reaches it.
        Engine().ClearCallLog(kPort);
        // Called on the channel just closed, with the row's type passed again. A refused file must
        // leave the channel closed, or a later open would find it occupied.
        EXPECT_FALSE(channel.OpenFile(row.type, "/nonexistent/clip.h264"));
        EXPECT_EQ(LogHas(kPort, Call::OpenFile), row.fileCalls);
        EXPECT_FALSE(channel.IsOpened());
    }
}

// Which decoder types reach a player with each setting, sound, colour, play-control and recorder
// operation, seen as the call the engine logs; the types that do not answer the operation's
// failure value at once. The read-backs tell the same for the calls the engine does not log.
TEST_F(DecodeChannelTest, SettingsAndPlayControlByDecoderType) {
    constexpr int32_t kPort = 22;
    // The list includes -1, a value outside the known types, and types whose open fails, because
    // settings can be called on a channel in any state.
    const std::vector<int32_t> kTypes = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::set<int32_t> kPlayback = {0, 1, 3, 8, 9, 10};  // the maker's player and dhplay
    const std::set<int32_t> kMakerOnly = {0, 1, 8, 9, 10};
    // Wider than the maker-only set by types 5 and 6, but without type 3, although type 3 takes
    // part in playback.
    const std::set<int32_t> kRender = {0, 1, 5, 6, 8, 9, 10};
    // Used for SetPlayMode, which must reach the engine for every listed type, even -1 and the
    // types that cannot be opened.
    std::set<int32_t> kAll(kTypes.begin(), kTypes.end());
    // A recording never reuses an existing file: each decoder type records to a path of its own.
    auto record = [this](const CDecodeSoftChannel &c) {
        return m_home.File(QString("manual-%1.h264").arg(c.GetDecoderType())).toStdString();
    };
    // One row per operation. `types` points to one of the sets above, so those sets must live as
    // long as the table.
    struct Op {
        const char *name;
        Call call;
        const std::set<int32_t> *types;
        // SetPlayParam is the one row with true here: a type without the maker's player answers
        // success and does nothing, so callers cannot use its result to learn whether it was
        // served.
        bool failure;  // the answer of a type that reaches no player
        std::function<bool(CDecodeSoftChannel &)> run;
        bool plainFileForType5 = false;  // type 5 records into a plain file of the channel's own
    };
    // The rows run in this order on one channel. The recording is started before it is stopped,
    // and the volume and colours set here are read back after the loop.
    const Op ops[] = {
        {"SetPlayMode", Call::SetPlayMode, &kAll, false, [](CDecodeSoftChannel &c) { return c.SetPlayMode(1) != 0; }},
        {"OpenSound", Call::SoundOn, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.OpenSound(); }},
        {"CloseSound", Call::SoundOff, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.CloseSound(); }},
        {"SetColorInfo", Call::SetColour, &kPlayback, false,
         [](CDecodeSoftChannel &c) { return c.SetColorInfo(1, 2, 3, 4); }},
        {"SetVolume", Call::SetVolume, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.SetVolume(0x1234); }},
        {"DisplayRegionOff", Call::SetDisplayRegion, &kPlayback, false,
         [](CDecodeSoftChannel &c) {
             // The last argument switches the region off; the call must still reach the player,
             // since that is how an earlier zoom is removed.
             return c.DisplayRegion(0, {100, 100}, {4000, 4000}, 0, 0, false);
         }},
        {"FastPlay", Call::Fast, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.FastPlay(); }},
        {"SlowPlay", Call::Slow, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.SlowPlay(); }},
        {"Pause", Call::Pause, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.Pause(true); }},
        {"SetPlayPos", Call::SetPlayPos, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.SetPlayPos(0.5f); }},
        {"NextFrame", Call::NextFrame, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.NextFrame(); }},
        {"PreFrame", Call::PrevFrame, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.PreFrame(); }},
        {"PrepareSeek", Call::PrepareSeek, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.PrepareSeek(); }},
        {"ResetBuffer", Call::ResetBuffer, &kPlayback, false, [](CDecodeSoftChannel &c) { return c.ResetBuffer(); }},
        {"SetFileEndCallBack", Call::SetFileEndCallback, &kPlayback, false,
         [](CDecodeSoftChannel &c) { return c.SetFileEndCallBack(nullptr, nullptr); }},
        {"StartManualRecord", Call::StartRecord, &kPlayback, false,
         [&record](CDecodeSoftChannel &c) { return c.StartManualRecord(record(c).c_str(), 0); }, true},
        {"StopManualRecord", Call::StopRecord, &kPlayback, false,
         [](CDecodeSoftChannel &c) { return c.StopManualRecord(); }, true},
        {"SetFluencylevel", Call::SetFluency, &kMakerOnly, false,
         [](CDecodeSoftChannel &c) { return c.SetFluencylevel(3); }},
        {"SetPlayParam", Call::SetParameter, &kMakerOnly, true,
         [](CDecodeSoftChannel &c) { return c.SetPlayParam(7); }},
        {"SetPlayRenderStatus", Call::SetParameter, &kRender, false,
         [](CDecodeSoftChannel &c) { return c.SetPlayRenderStatus(false); }},
    };
    for (int32_t type : kTypes) {
        SCOPED_TRACE("decoder type " + std::to_string(type));
        Engine().ResetAll();
        CDecodeSoftChannel channel(kPort);
        // The result is ignored because types 4, 6 and 11, among others, may not open. The channel
        // must take the type all the same, which the next line makes sure of before the operations
        // are routed by it.
        channel.open(type, true);
        ASSERT_EQ(channel.GetDecoderType(), type);
        for (const Op &op : ops) {
            SCOPED_TRACE(op.name);
            Engine().ClearCallLog(kPort);
            const bool result = op.run(channel);
            const bool served = op.types->count(type) != 0;
            // For a type that is served, only the arrival of the call is checked, not its answer:
            // the player may well refuse, for instance to set a position while no file is open.
            EXPECT_EQ(LogHas(kPort, op.call), served);
            // Type 5 is not in the playback set, so the engine must log no recording, and yet both
            // record operations must succeed through the channel's own file.
            if (op.plainFileForType5 && type == 5) {
                EXPECT_TRUE(result);
            } else if (!served) {
                EXPECT_EQ(result, op.failure);
            }
        }

        // Read-backs of what was set above.
        const bool playback = kPlayback.count(type) != 0;
        // The value was set by the SetVolume row. Types that do not pass it on must answer 0 and
        // not remember it themselves.
        EXPECT_EQ(channel.GetVolume(), playback ? 0x1234 : 0);
        int32_t colour[4] = {0, 0, 0, 0};
        EXPECT_EQ(channel.GetColorInfo(&colour[0], &colour[1], &colour[2], &colour[3]), playback);
        if (playback) {
            EXPECT_EQ(std::vector<int32_t>(colour, colour + 4), (std::vector<int32_t>{1, 2, 3, 4}));
        }
        // No file is open: the players answer -1, a type without one 0.
        EXPECT_EQ(channel.GetPlayPos(), playback ? -1.0f : 0.0f);
        // The maker's player serves the frame-time query itself and tells the size it needs.
        char shortBuffer[23] = {};
        // A value no query would report. If it is still -7 afterwards, the call left the output
        // untouched.
        int32_t needed = -7;
        EXPECT_FALSE(channel.QueryInfo(1, shortBuffer, sizeof shortBuffer, &needed));
        // For type 3 only the refusal above is checked, not the reported size.
        if (type != 3) {
            EXPECT_EQ(needed, kMakerOnly.count(type) != 0 ? 24 : -7);
        }
        channel.close();
    }
}

TEST_F(DecodeChannelTest, OpenOnAnOpenChannelKeepsThePlayerButTakesTheType) {
    CDecodeSoftChannel channel(21);
    ASSERT_TRUE(channel.open(0, true));
    Engine().ClearCallLog(21);
    // The second open succeeds without a single engine call: the stream opened for type 0 stays as
    // it is, and only the type recorded in the channel becomes 2.
    EXPECT_TRUE(channel.open(2, false));
    EXPECT_TRUE(Engine().GetCallLog(21).empty());
    EXPECT_EQ(channel.GetDecoderType(), 2);
    // Operations are routed by the current type, so it has to be 0 again for the close to go to
    // the player that holds the stream.
    channel.SetDecoderType(0);
    EXPECT_TRUE(channel.close());
}

TEST_F(DecodeChannelTest, CloseOnANeverOpenedChannelSucceedsWithoutThePlayer) {
    for (int32_t type : {0, 2, 3, 4, 7}) {
        CDecodeSoftChannel channel(22);
        // The type is set without an open, so the channel knows where a close would go but has
        // nothing to close. Even type 7, whose close after an open returns false, answers true
        // here.
        channel.SetDecoderType(type);
        EXPECT_TRUE(channel.close()) << type;
        EXPECT_TRUE(Engine().GetCallLog(22).empty()) << type;
    }
}

TEST_F(DecodeChannelTest, MakerLiveDisplayOrder) {
    constexpr int32_t kPort = 23;
    CDecodeSoftChannel channel(kPort);
    ASSERT_TRUE(channel.open(0, true));
    ASSERT_TRUE(channel.StartPreview());
    const auto clip = Clip();
    ASSERT_FALSE(clip->Empty()) << clip->error;
    const auto &frame = clip->frames[0].data;
    EXPECT_TRUE(channel.InputData(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 0, false));
    // Input does not appear in the call log compared below, so the counter has to show that the
    // block arrived.
    EXPECT_EQ(Engine().GetCounters(kPort).inputBlocks, 1u);
    ASSERT_TRUE(channel.StopPreview());
    ASSERT_TRUE(channel.close());

    // The whole log is compared, so a missing, extra or moved call fails the test. The stream
    // mode, the three callbacks and the pre-play value all have to be in place before Play.
    const std::vector<std::string> expected = {
        "OpenStream(1, 2048000)",
        "SetStreamMode(0)",
        "SetDecodeCallback(1)",
        "SetDrawCallback(1)",
        "SetInfoFrameCallback(1)",
        "SetPrePlay(8)",
        "Play(0)",
        "Stop()",
        "CloseStream()",
    };
    EXPECT_EQ(LogTexts(kPort), expected);
}

TEST_F(DecodeChannelTest, FailedOpenLeavesNothingOpenAndTheNextOpenWorks) {
    constexpr int32_t kPort = 24;
    CDecodeSoftChannel channel(kPort);
    // SetStreamMode comes right after OpenStream in the opening order, so the failure hits an open
    // that already holds a stream and has to give it back.
    Engine().FailNext(kPort, Call::SetStreamMode);
    EXPECT_FALSE(channel.open(0, false));
    EXPECT_FALSE(channel.IsOpened());
    // The stream the player had opened is closed again.
    EXPECT_TRUE(LogHas(kPort, Call::CloseStream));
    // Repeating the cycle shows that neither the failure nor a normal close leaves anything behind
    // that would block the port.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(channel.open(0, false));
        EXPECT_TRUE(channel.close());
    }
    // Now the first step itself fails. The failure applies to one call only, so the next open must
    // succeed with no close in between.
    Engine().FailNext(kPort, Call::OpenStream);
    EXPECT_FALSE(channel.open(0, false));
    EXPECT_TRUE(channel.open(0, false));
}

TEST_F(DecodeChannelTest, PlayModeAndParametersOnTheMakersPlayer) {
    constexpr int32_t kPort = 25;
    CDecodeSoftChannel channel(kPort);
    ASSERT_TRUE(channel.open(0, true));
    struct Case {
        int32_t mode;
        int32_t engineMode;
    };
    // Mode 1 becomes 2 in the engine; 0, 2 and -1 all become 1. Unknown values therefore fall back
    // to the ordinary mode and are not refused.
    for (const Case &c : {Case{1, 2}, Case{0, 1}, Case{2, 1}, Case{-1, 1}}) {
        EXPECT_NE(channel.SetPlayMode(c.mode), 0);
        EXPECT_EQ(Engine().GetPlayMode(kPort), c.engineMode) << c.mode;
    }
    EXPECT_TRUE(channel.SetPlayParam(77));
    // Read straight from the engine, which proves that the value arrived and was not merely
    // accepted by the channel.
    int32_t value = 0;
    ASSERT_TRUE(Engine().GetParameter(kPort, tavro_player::kParamStream, &value));
    EXPECT_EQ(value, 77);
    EXPECT_TRUE(channel.SetPlayRenderStatus(false));
    ASSERT_TRUE(Engine().GetParameter(kPort, tavro_player::kParamRender, &value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(channel.SetFluencylevel(5));
    EXPECT_EQ(Engine().GetFluency(kPort), 5);
    // Types without the maker's player accept the stream parameter and do nothing.
    channel.SetDecoderType(2);
    EXPECT_TRUE(channel.SetPlayParam(1));
    EXPECT_FALSE(channel.SetFluencylevel(5));
    // The open stream belongs to the player of type 0, so the type is put back before the channel
    // is destroyed.
    channel.SetDecoderType(0);
}

// ---- Window widget --------------------------------------------------------------------------------------

using tavro_test::FishTypeWidget;

// The lookup is a plain function pointer and cannot capture anything, so its table has to be
// global. The pointers do not own: the test keeps the widgets in unique_ptrs.
FishTypeWidget *g_widgets[3] = {};
// Handles 1 to 3 map to slots 0 to 2. Handle 0 and anything above 3 give null, as does a handle
// whose slot is empty.
QObject *LookupTestWidget(HWND_T hwnd) { return hwnd >= 1 && hwnd <= 3 ? g_widgets[hwnd - 1] : nullptr; }

class ChannelProbe : public CDecodeSoftChannel {
public:
    using CDecodeSoftChannel::CDecodeSoftChannel;
    // Stands in for the moment when the channel itself would announce a lens type, so the
    // connection can be tested without a stream.
    void EmitFishType(int type) { emit sig_setVRFishType(type, 0, 0); }
};

TEST_F(DecodeChannelTest, SetHwndMovesTheFishTypeSignalToTheNewWindowsWidget) {
    // The widgets are declared before the channel and so outlive it, apart from the one the test
    // destroys on purpose.
    auto first = std::make_unique<FishTypeWidget>();
    auto second = std::make_unique<FishTypeWidget>();
    g_widgets[0] = first.get();
    g_widgets[1] = second.get();
    CDecodeChannel::SetWidgetLookup(&LookupTestWidget);
    ChannelProbe channel(26);

    // A zero handle is refused and leaves the channel without a window, as the next line confirms.
    EXPECT_FALSE(channel.SetHwnd(0));
    EXPECT_EQ(channel.GetHwnd(), 0u);
    EXPECT_TRUE(channel.SetHwnd(1));
    channel.EmitFishType(1);
    // Moving to another window has to undo the old connection as well as make the new one. If it
    // did not, the first widget would also see type 2.
    EXPECT_TRUE(channel.SetHwnd(2));
    channel.EmitFishType(2);
    EXPECT_EQ(first->seen, std::vector<int>({1}));
    EXPECT_EQ(second->seen, std::vector<int>({2}));
    EXPECT_EQ(channel.GetHwnd(), 2u);

    // A widget the host destroyed is forgotten; a window without a widget connects nothing.
    second.reset();
    g_widgets[1] = nullptr;
    EXPECT_TRUE(channel.SetHwnd(3));
    channel.EmitFishType(3);
    EXPECT_EQ(first->seen, std::vector<int>({1}));
    // The lookup is shared by all channels and its table points at this test's widgets, so it must
    // not stay registered after they are gone.
    CDecodeChannel::SetWidgetLookup(nullptr);
}

// ---- Draw callback and statistics -----------------------------------------------------------------------

struct HostDraw {
    // The player's threads add entries while a test reads them, so every access to `calls` needs
    // this lock.
    std::mutex mutex;
    struct Call {
        int32_t port;
        HWND_T window;
        int32_t width, height, fps, kbps;
        void *user;
    };
    std::vector<Call> calls;
};
HostDraw g_hostDraw;

void TAVRO_CALL OnHostDraw(int32_t port, void *, HWND_T window, int32_t width, int32_t height, int32_t fps,
                           int32_t kbps, void *user) {
    std::lock_guard<std::mutex> lock(g_hostDraw.mutex);
    // `user` is kept because it tells which group's registration the call came through.
    g_hostDraw.calls.push_back({port, window, width, height, fps, kbps, user});
}

// Only the addresses matter: each element is a distinct tag for one group, and the values are
// never read.
int g_groupUser[4];

void RegisterHostDraw() {
    for (int i = 0; i < 4; ++i) {
        // Callback kind 0 is registered once per group of 64 ports, so port 191 answers with the
        // tag of group 191 / 64 = 2. The cast to void pointer drops the signature, so the compiler
        // cannot notice if OnHostDraw and the library's type drift apart.
        CDataCenter::Instance()->RegisterCallback(0, i, reinterpret_cast<void *>(&OnHostDraw), &g_groupUser[i]);
    }
    std::lock_guard<std::mutex> lock(g_hostDraw.mutex);
    // Drops calls recorded by earlier tests, since the record is global.
    g_hostDraw.calls.clear();
}

TEST_F(DecodeChannelTest, OnlyLivePortsBelow256CallTheHost) {
    RegisterHostDraw();
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    ASSERT_TRUE(pool->Init(448));
    // Ports on both sides of the group edge at 64 and of the live limit at 256, further edges up
    // to 447, and the extra channel 490.
    for (int32_t port : {0, 63, 64, 191, 255, 256, 319, 320, 383, 384, 447, 490}) {
        auto *channel = static_cast<CDecodeSoftChannel *>(pool->GetChannel(port));
        ASSERT_NE(channel, nullptr);
        ASSERT_TRUE(channel->open(0, true));
        ASSERT_TRUE(channel->StartPreview());
        {
            // The inner braces release the lock before DrawCallBack. That call runs OnHostDraw on
            // this same thread, and locking a std::mutex twice from one thread is undefined and
            // usually hangs.
            std::lock_guard<std::mutex> lock(g_hostDraw.mutex);
            g_hostDraw.calls.clear();
        }
        // What the player does after each drawn picture.
        CDecodeSoftChannel::DrawCallBack(port, nullptr, channel);
        std::lock_guard<std::mutex> lock(g_hostDraw.mutex);
        if (port < 256) {
            ASSERT_EQ(g_hostDraw.calls.size(), 1u) << port;
            const auto &call = g_hostDraw.calls[0];
            EXPECT_EQ(call.port, port);
            // Integer division picks the group: ports 0 and 63 give tag 0, 64 gives 1, 191 gives 2
            // and 255 gives 3.
            EXPECT_EQ(call.user, &g_groupUser[port / 64]) << port;
            // Nothing was decoded, so this is the size the channel reports before it knows a
            // picture.
            EXPECT_EQ(call.width, 1920);
            EXPECT_EQ(call.height, 1080);
            // Both rates are still zero because a full measuring second has not passed.
            EXPECT_EQ(call.fps, 0);
            EXPECT_EQ(call.kbps, 0);
        } else {
            EXPECT_TRUE(g_hostDraw.calls.empty()) << port;
        }
    }
    // The loop leaves its channels open; the shutdown destroys the ordinary ones, so they do not
    // run on into later tests.
    pool->Shutdown();
}

// A channel without a player (type 7) counts its input like every channel; pictures and draws are
// fed by hand on a pinned tick clock.
class StatisticsTest : public DecodeChannelTest {
protected:
    // The base comes first because it prepares the library. The tick must be pinned before the
    // first draw, or the measuring period would begin at real time and end at pinned time.
    void SetUp() override {
        DecodeChannelTest::SetUp();
        m_channel.SetDecoderType(7);
        tavro::Clock::PinTickForTests(100000);
    }
    // Only the length counts here. Type 7 passes the block to no player, so `bytes` may be far
    // larger than m_block; keep that type if the helper is reused.
    void Input(uint32_t bytes) { m_channel.InputData(m_block, bytes, 0, 0, 0, false); }
    // The channel is found through the last argument, just as when a player calls. No picture data
    // is needed, since a call counts as one picture.
    void Picture() { CDecodeSoftChannel::DecodeCallBack(30, nullptr, 0, 352, 288, 1, 0, &m_channel); }
    // Reading the statistics is what a draw does, and it also moves the measuring period on, so
    // calling this once more than intended can change later results. The -1 values would show if
    // nothing was written.
    std::pair<int32_t, int32_t> Draw() {
        int32_t fps = -1;
        int32_t kbps = -1;
        m_channel.GetStatistics(&fps, &kbps);
        return {fps, kbps};
    }
    // One second of 25 pictures of `bytes` each, starting with the period's first draw.
    std::pair<int32_t, int32_t> Second(uint32_t bytes) {
        // This draw starts the period; the 25 steps of 40 ms that follow add up to exactly 1000
        // ms, so the last draw is the one that closes it.
        Draw();
        std::pair<int32_t, int32_t> last;
        for (int i = 0; i < 25; ++i) {
            Input(bytes);
            Picture();
            tavro::Clock::StepTickForTests(40);
            last = Draw();
        }
        return last;
    }

    CDecodeSoftChannel m_channel{30};
    uint8_t m_block[16] = {};
};

TEST_F(StatisticsTest, NothingUntilAFullSecondHasPassed) {
    // Starts the measuring period; the steps below count from here.
    Draw();
    for (int i = 0; i < 24; ++i) {
        Input(4000);
        Picture();
        tavro::Clock::StepTickForTests(41);  // 984 ms in all
        EXPECT_EQ(Draw(), std::make_pair(0, 0)) << i;
    }
    Input(4000);
    Picture();
    // 984 + 16 is exactly 1000 ms, so a period closes at the full second and not only after it.
    // All 25 pictures fall into it.
    tavro::Clock::StepTickForTests(16);
    EXPECT_EQ(Draw(), std::make_pair(25, 781));  // 100000 bytes: (800000 >> 10) kbit/s
}

TEST_F(StatisticsTest, ExactRatesIncludingHighRatesAndThePeriodAfterAPause) {
    EXPECT_EQ(Second(4000), std::make_pair(25, 781));
    // 25 x 8192 bytes are 204800 bytes or 1638400 bits, and 1638400 >> 10 is 1600.
    EXPECT_EQ(Second(8192), std::make_pair(25, 1600));
    // 25 x 24 MB in a second: the bit count passes 2^32 and must not wrap.
    EXPECT_EQ(Second(24000000), std::make_pair(25, 4687500));

    // A pause: data and pictures arrive, nothing is drawn for five seconds.
    for (int i = 0; i < 100; ++i) {
        Input(100000);
        Picture();
    }
    // The next draw, the first one inside Second, closes this long period. The 100 large blocks
    // and pictures must go with it: the following second has to show only its own 25 pictures and
    // 781 kbit/s.
    tavro::Clock::StepTickForTests(5000);
    EXPECT_EQ(Second(4000), std::make_pair(25, 781));

    // Stopping the preview resets the figures.
    m_channel.ResetStatistics();
    EXPECT_EQ(Draw(), std::make_pair(0, 0));
}

// ---- Decoded streams: snapshots, time, regions ------------------------------------------------------------

std::string ProbeSize(const std::string &path) {
    const tavro_test::ToolRun probe = tavro_test::Ffprobe(path, "stream=width,height");
    if (!probe.started || !probe.finished) return "ffprobe failed: " + probe.Failure();
    return tavro_test::Trimmed(probe.out);
}

TEST_F(DecodeChannelTest, SnapshotsOfTheMakersPlayerAndOfPlayCtrlOpenInFfprobe) {
    for (int32_t type : {0, 2, 3}) {
        SCOPED_TRACE("decoder type " + std::to_string(type));
        // Types 0, 2 and 3 get ports 40, 42 and 43, so their counters stay apart within the test.
        const int32_t port = 40 + type;
        CDecodeSoftChannel channel(port);
        ASSERT_TRUE(channel.open(type, true));
        ASSERT_TRUE(channel.StartPreview());
        // A capture needs a decoded picture; without one it fails, as the test by decoder type
        // shows.
        ASSERT_TRUE(FeedUntilDecoded(&channel, port, 1));
        const std::string path = m_home.File(QString("shot-%1.bmp").arg(type)).toStdString();
        ASSERT_TRUE(channel.Capture(path.c_str()));
        EXPECT_EQ(ProbeSize(path), "352,288");
        channel.StopPreview();
        channel.close();
    }
}

TEST_F(DecodeChannelTest, HikSnapshotToAFileThatCannotBeWrittenFails) {
    constexpr int32_t kPort = 44;
    CDecodeSoftChannel channel(kPort);
    ASSERT_TRUE(channel.open(2, true));
    ASSERT_TRUE(channel.StartPreview());
    ASSERT_TRUE(FeedUntilDecoded(&channel, kPort, 1));
    // The folder does not exist, so the file cannot even be created. The byte array is a temporary
    // that lives until the end of the whole expression, long enough for the call.
    EXPECT_FALSE(channel.Capture(m_home.File("missing/dir/shot.bmp").toLocal8Bit().constData()));
    // /dev/full takes the open and refuses the bytes: a short write is no snapshot.
    EXPECT_FALSE(CDecodeSoftChannel::CaptureHikBmp(kPort, "/dev/full"));
    // The same function succeeds with an ordinary path, so the refusals above come from the target
    // and not from a missing picture.
    EXPECT_TRUE(CDecodeSoftChannel::CaptureHikBmp(kPort, m_home.File("ok.bmp").toLocal8Bit().constData()));
}

TEST_F(DecodeChannelTest, QueryInfoGivesTheFrameTimeAsSixIntegers) {
    constexpr int32_t kPort = 45;
    CDecodeSoftChannel channel(kPort);
    ASSERT_TRUE(channel.open(0, true));
    ASSERT_TRUE(channel.StartPreview());
    const auto clip = Clip();
    ASSERT_FALSE(clip->Empty());
    // The clip's own first picture, wrapped in a frame that carries a chosen date, so the time
    // read back later can be compared field by field.
    const auto frame =
        tavro_test::IFrame(clip->frames[0].data, 25, 352, 288, tavro_test::TimeWord(2024, 5, 6, 7, 8, 9));
    ASSERT_TRUE(WaitFor([&] {
        channel.InputData(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 0, false);
        // Frames go in at about a live stream's pace, not as fast as the loop runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return channel.GetPlayedTime() != 0;
    }));

    char buffer[24] = {};
    int32_t length = 0;
    // One byte too small: the call fails but still reports 24, so a caller can ask for the size
    // first and then come again with a fitting buffer.
    EXPECT_FALSE(channel.QueryInfo(1, buffer, 23, &length));
    EXPECT_EQ(length, 24);
    // Set back so that the 24 below must come from the successful call and not from the refused
    // one.
    length = 0;
    ASSERT_TRUE(channel.QueryInfo(1, buffer, 24, &length));
    EXPECT_EQ(length, 24);
    int32_t fields[6];
    // Copied because a char array need not be aligned for integers, and reading it through an
    // integer pointer would break the aliasing rules.
    std::memcpy(fields, buffer, sizeof fields);
    EXPECT_EQ(std::vector<int32_t>(fields, fields + 6), std::vector<int32_t>({2024, 5, 6, 7, 8, 9}));
    EXPECT_FALSE(channel.QueryInfo(2, buffer, 24, &length));
}

TEST_F(DecodeChannelTest, DhplayDisplayRegionIsScaledToThePicture) {
    constexpr int32_t kPort = 46;
    CDecodeSoftChannel channel(kPort);
    ASSERT_TRUE(channel.open(3, true));
    ASSERT_TRUE(channel.StartPreview());
    ASSERT_TRUE(FeedUntilDecoded(&channel, kPort, 1));
    struct Case {
        DecodePoint first, second;
        bool on;
        PLAY_RECT rect;
        int32_t enable;
    };
    // Points run from 0 to 8192 over the whole picture. So x 2048 becomes 2048 * 352 / 8192 = 88
    // and y 2048 becomes 2048 * 288 / 8192 = 72. With the region off, the full range still sets
    // the whole picture as an enabled region, while a smaller one clears it to zeros and disables
    // it.
    const Case cases[] = {
        {{2048, 2048}, {6144, 6144}, true, {88, 72, 264, 216}, 1},
        {{0, 0}, {8192, 8192}, false, {0, 0, 352, 288}, 1},
        {{0, 0}, {4096, 4096}, false, {0, 0, 0, 0}, 0},
        {{0, 0}, {8192, 8192}, true, {0, 0, 352, 288}, 1},
    };
    for (const Case &c : cases) {
        channel.DisplayRegion(0, c.first, c.second, 0, 0, c.on);
        // Values that none of the cases expects, so a query that writes nothing cannot pass.
        PLAY_RECT rect = {-1, -1, -1, -1};
        int32_t enable = -1;
        ASSERT_NE(PLAY_GetDisplayRegion(kPort, 0, &rect, &enable), 0);
        EXPECT_EQ(std::vector<int32_t>({rect.left, rect.top, rect.right, rect.bottom}),
                  std::vector<int32_t>({c.rect.left, c.rect.top, c.rect.right, c.rect.bottom}))
            << c.second.x << " on " << c.on;
        EXPECT_EQ(enable, c.enable);
    }
}

TEST_F(DecodeChannelTest, MakersDigitalZoomReachesThePlayerAsThatPartOfThePicture) {
    constexpr int32_t kPort = 47;
    CDecodeSoftChannel channel(kPort);
    ASSERT_TRUE(channel.open(0, true));
    ASSERT_TRUE(channel.StartPreview());
    ASSERT_TRUE(FeedUntilDecoded(&channel, kPort, 1));
    // Unlike dhplay's region, the points arrive unscaled: 2048 and 6144 are expected back as they
    // were given.
    ASSERT_TRUE(channel.DisplayRegion(0, {2048, 2048}, {6144, 6144}, 0, 0, true));
    tavro_player::DisplayRect rect{};
    bool on = false;
    ASSERT_TRUE(Engine().GetDisplayRegion(kPort, 0, &rect, &on));
    EXPECT_TRUE(on);
    EXPECT_EQ(std::vector<int32_t>({rect.left, rect.top, rect.right, rect.bottom}),
              std::vector<int32_t>({2048, 2048, 6144, 6144}));
    ASSERT_TRUE(channel.DisplayRegion(0, {2048, 2048}, {6144, 6144}, 0, 0, false));
    ASSERT_TRUE(Engine().GetDisplayRegion(kPort, 0, &rect, &on));
    // Only the switch is checked once the region is off; the rectangle that remains has no
    // expected value.
    EXPECT_FALSE(on);
}

// ---- Talk audio ------------------------------------------------------------------------------------------

TEST_F(DecodeChannelTest, TalkPlayServesTheMakersVendorTypes) {
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    const int32_t port = CDecodeChannelManager::kTalkPort;
    const uint8_t audio[320] = {1, 2, 3};
    for (int32_t type : {0, 1, 8, 9, 10}) {
        SCOPED_TRACE("vendor type " + std::to_string(type));
        // All types use the same talk port, so the engine is emptied before each one.
        Engine().ResetAll();
        ASSERT_TRUE(pool->StartTalkPlay(port, type));
        EXPECT_TRUE(Engine().IsSoundOn(port));
        EXPECT_TRUE(pool->InputTalkData(port, type, audio, sizeof audio));
        // The received audio has exactly the length sent, so one block was neither dropped nor
        // delivered twice.
        EXPECT_EQ(Engine().GetReceivedAudio(port).size(), sizeof audio);
        EXPECT_TRUE(pool->StopTalkPlay(port, type));
        const auto log = LogTexts(port);
        // Fatal, so that the index below stays within the log.
        ASSERT_GE(log.size(), 4u);
        // Talk opens its stream with other values than a live view, whose open reads
        // "OpenStream(1, 2048000)".
        EXPECT_EQ(log[0], "OpenStream(0, 1024000)");
    }
    for (int32_t type : {2, 3, 4, 5, 6, 7, 11}) {
        Engine().ResetAll();
        EXPECT_FALSE(pool->StartTalkPlay(port, type)) << type;
        EXPECT_FALSE(pool->InputTalkData(port, type, audio, sizeof audio)) << type;
        EXPECT_FALSE(pool->StopTalkPlay(port, type)) << type;
        // The refusal must come before any player call: an open followed by a close would also
        // return false, but it would disturb the port.
        EXPECT_TRUE(Engine().GetCallLog(port).empty()) << type;
    }
}

// ---- Player calls run as the library's ------------------------------------------------------------------

// What a procedure reached from a player's call saw: its arguments and whether its thread counted
// as the library's.
struct PlayerCallSeen {
    // Guards the fields below, which a player's thread may write while the test reads them.
    std::mutex mutex;
    int calls = 0;
    // Judged inside the call, on the thread that makes it; afterwards the mark may already be
    // gone.
    int unmarked = 0;
    int32_t port = -1;
    uint32_t bytes = 0;
    void Note(int32_t p, uint32_t length = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        if (!tavro::IsLibraryThread()) ++unmarked;
        port = p;
        bytes += length;
    }
    // Takes the lock itself, so it must not be called while the caller holds `mutex` of the same
    // object.
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

void TAVRO_CALL SeeDraw(int32_t port, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *user) {
    // The user pointer names the record to fill, so the test needs no global state and each
    // procedure can have its own.
    static_cast<PlayerCallSeen *>(user)->Note(port);
}
void SeeFileEnd(int32_t port, void *user) { static_cast<PlayerCallSeen *>(user)->Note(port); }
void SeeCapturedBlock(const char *, uint32_t length, void *user) {
    // A captured block comes without a port, so -1 is noted and the lengths are added up instead.
    static_cast<PlayerCallSeen *>(user)->Note(-1, length);
}

TEST_F(DecodeChannelTest, PlayerCallsRunAsLibraryThreadsAndLeaveACallersThreadAsItWas) {
    constexpr int32_t kPort = 23;
    CDecodeSoftChannel channel(kPort);
    ASSERT_TRUE(channel.open(0, true));
    PlayerCallSeen drawn, ended;
    channel.SetCallBack(DCK_Draw, reinterpret_cast<void *>(&SeeDraw), &drawn);
    ASSERT_TRUE(channel.SetFileEndCallBack(&SeeFileEnd, &ended));
    // The static entry points are called directly in place of a player, which makes the thread and
    // the number of calls certain.
    const struct {
        const char *entry;
        PlayerCallSeen *seen;
        std::function<void()> call;
    } entries[] = {
        {"DrawCallBack", &drawn, [&] { CDecodeSoftChannel::DrawCallBack(kPort, nullptr, &channel); }},
        {"FileEndCallBack", &ended, [&] { CDecodeSoftChannel::FileEndCallBack(kPort, &channel); }},
    };
    for (const auto &e : entries) {
        SCOPED_TRACE(e.entry);
        // A thread of the caller's that a player calls back on synchronously is the library's only
        // during the call.
        bool before = true, after = true;
        // A new thread starts without the library's mark. The entry must set the mark for its own
        // duration and then restore what it found, or the caller's thread would count as the
        // library's for good.
        std::thread caller([&] {
            before = tavro::IsLibraryThread();
            e.call();
            after = tavro::IsLibraryThread();
        });
        caller.join();
        EXPECT_FALSE(before);
        EXPECT_FALSE(after);
        std::lock_guard<std::mutex> lock(e.seen->mutex);
        EXPECT_EQ(e.seen->calls, 1);
        EXPECT_EQ(e.seen->unmarked, 0);
        EXPECT_EQ(e.seen->port, kPort);
    }
    EXPECT_TRUE(channel.SetFileEndCallBack(nullptr, nullptr));
    // With the procedure cleared, a late report from a player must be dropped and not passed to a
    // null pointer; the count below stays at 1.
    CDecodeSoftChannel::FileEndCallBack(kPort, &channel);
    EXPECT_EQ(ended.Calls(), 1) << "a cleared file-end procedure hears nothing";
    EXPECT_TRUE(channel.close());
}

TEST_F(DecodeChannelTest, TalkCaptureBlocksReachTheProcedureOnALibraryThreadUntilTheStop) {
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    PlayerCallSeen captured;
    // Types whose microphone the maker's player does not capture start nothing.
    EXPECT_FALSE(pool->StartTalkCapture(&SeeCapturedBlock, 16, 8000, 640, 0, &captured, VendorType_Onvif));
    ASSERT_TRUE(pool->StartTalkCapture(&SeeCapturedBlock, 16, 8000, 640, 0, &captured, VendorType_Maker));
    // One capture at a time: a second start is refused and the first one goes on to its procedure.
    PlayerCallSeen other;
    // The second start brings its own record, so a block that went to the wrong procedure would
    // show up in `other`.
    EXPECT_FALSE(pool->StartTalkCapture(&SeeCapturedBlock, 16, 8000, 640, 0, &other, VendorType_Maker));
    ASSERT_TRUE(WaitFor([&] { return captured.Calls() >= 2; }));
    ASSERT_TRUE(pool->StopTalkCapture(VendorType_Maker));
    // Read after the stop and compared again below, so a block that arrives later would be
    // noticed.
    const int calls = captured.Calls();
    EXPECT_FALSE(pool->StopTalkCapture(VendorType_Maker8)) << "nothing runs any more";
    std::lock_guard<std::mutex> lock(captured.mutex);
    EXPECT_EQ(captured.calls, calls);
    EXPECT_EQ(captured.unmarked, 0);
    // Each block is 640 bytes long, the size requested at the start; three calls, for example,
    // must add up to 1920.
    EXPECT_EQ(captured.bytes, static_cast<uint32_t>(640 * calls));
    EXPECT_EQ(other.Calls(), 0);
}

TEST_F(DecodeChannelTest, TalkPlayUndoesTheStepsBeforeAFailure) {
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    const int32_t port = CDecodeChannelManager::kTalkPort;
    struct Case {
        Call failing;
        bool stops;
    };
    // The undoing follows how far the start got. A failure in SetStreamMode or Play comes before
    // anything plays, so the stream is just closed; a failure in SoundOn comes after Play, so a
    // stop is needed as well.
    for (const Case &c : {Case{Call::SetStreamMode, false}, Case{Call::Play, false}, Case{Call::SoundOn, true}}) {
        Engine().ResetAll();
        Engine().FailNext(port, c.failing);
        EXPECT_FALSE(pool->StartTalkPlay(port, 0));
        EXPECT_EQ(LogHas(port, Call::Stop), c.stops) << tavro_player::CallName(c.failing);
        EXPECT_TRUE(LogHas(port, Call::CloseStream)) << tavro_player::CallName(c.failing);
        // The port is free again.
        EXPECT_TRUE(pool->StartTalkPlay(port, 0));
        EXPECT_TRUE(pool->StopTalkPlay(port, 0));
    }
}

// ---- Pixels in a real window -------------------------------------------------------------------------------

using tavro_test::X11TestWindow;

TEST_F(DecodeChannelTest, TheSimulatedClipIsDrawnIntoARealWindow) {
    auto window = X11TestWindow::Create(352, 288);
    // Without a display there is no window object, so this has to come before the first use of
    // `window`.
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    RegisterHostDraw();
    CDecodeChannelManager *pool = CDecodeChannelManager::Instance();
    ASSERT_TRUE(pool->Init(448));
    constexpr int32_t kPort = 3;
    CDecodeChannel *channel = pool->GetChannel(kPort);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(channel->SetHwnd(window->Handle()));
    // The window must start out dark, or pixels that were already lit would count as the player's
    // drawing.
    ASSERT_EQ(window->LitPixels(), 0);
    ASSERT_TRUE(channel->open(0, true));
    ASSERT_TRUE(channel->StartPreview());

    const auto clip = Clip();
    ASSERT_FALSE(clip->Empty()) << clip->error;
    size_t index = 0;
    // Each poll feeds one more frame and then looks at the counter, so the clip advances at the
    // pace of the polling and wraps round when it ends.
    const bool drawn = WaitFor([&] {
        const auto &frame = clip->frames[index++ % clip->frames.size()].data;
        channel->InputData(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 0, false);
        return Engine().GetCounters(kPort).drawnFrames >= 5;
    });
    ASSERT_TRUE(drawn);
    // The bound is 198 lit pixels out of 101376, low enough for a dark picture and still
    // impossible for a window left black.
    EXPECT_GT(window->LitPixels(), 22 * 18 / 2) << "the window shows the picture, not its black background";
    {
        // The braces give the lock back before the preview stops. A player thread may be waiting
        // for it in OnHostDraw, and a stop that waits for such a thread could then never finish.
        std::lock_guard<std::mutex> lock(g_hostDraw.mutex);
        ASSERT_FALSE(g_hostDraw.calls.empty());
        EXPECT_EQ(g_hostDraw.calls.back().port, kPort);
        EXPECT_EQ(g_hostDraw.calls.back().window, window->Handle());
        // Port 3 belongs to group 3 / 64 = 0.
        EXPECT_EQ(g_hostDraw.calls.back().user, &g_groupUser[0]);
    }
    EXPECT_TRUE(channel->StopPreview());
    EXPECT_TRUE(channel->close());
    pool->Shutdown();
}

// The player's threads draw and report while control threads restart the preview and the stream
// carries information frames: run under the race checker.
TEST_F(DecodeChannelTest, DrawingWhilePreviewRestartsAndInformationFramesArrive) {
    auto window = X11TestWindow::Create(176, 144);
    TAVRO_REQUIRE(window != nullptr, "an X display (run under xvfb-run)");
    RegisterHostDraw();
    // Needed for the fisheye thread to take part. Nothing here sets it back; the next test's SetUp
    // does.
    CDataCenter::Instance()->SetOpenGlSupport(1);
    constexpr int32_t kPort = 5;
    CDecodeSoftChannel channel(kPort);
    channel.SetHwnd(window->Handle());
    ASSERT_TRUE(channel.open(0, true));
    ASSERT_TRUE(channel.StartPreview());
    const auto clip = Clip();
    ASSERT_FALSE(clip->Empty());
    std::atomic<bool> stop{false};
    // The thread uses the channel, the clip and the flag by reference and must be joined before
    // they go. Until then the checks are EXPECT and not ASSERT: a fatal one would return with the
    // thread still joinable, and destroying it would end the process.
    std::thread feeder([&] {
        size_t index = 0;
        while (!stop.load()) {
            const auto &frame = clip->frames[index++ % clip->frames.size()].data;
            channel.InputData(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 0, false);
            // A live stream's pace, while the main thread restarts the preview.
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    // The information frames below describe a fisheye lens, and from the second one on the fisheye
    // thread draws the window instead of the player, which then calls the host no more: the player's
    // own drawing is seen before they arrive.
    EXPECT_TRUE(WaitFor([] {
        // The lock is needed because the player's threads append to the list while this predicate
        // looks at it.
        std::lock_guard<std::mutex> lock(g_hostDraw.mutex);
        return !g_hostDraw.calls.empty();
    }));
    const uint8_t lens[40] = {0, 2};
    for (int i = 0; i < 20; ++i) {
        // The preview is started again without a stop in between, and each of these starts has to
        // succeed while frames keep coming in.
        EXPECT_TRUE(channel.StartPreview());
        Engine().InjectInfoFrame(kPort, tavro_player::kInfoKindLens, lens, sizeof lens);
        // Each restart meets frames in flight: the point of the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The feeder ends before the preview is stopped and the channel closed, so no input can meet a
    // channel that is being taken down.
    stop.store(true);
    feeder.join();
    EXPECT_TRUE(channel.StopPreview());
    EXPECT_TRUE(channel.close());
    // The close must also have ended the fisheye thread; one left behind would go on drawing into
    // a window that is about to be destroyed.
    EXPECT_EQ(channel.GetOpenGLThread(), nullptr);
}

}  // namespace
