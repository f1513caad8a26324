// A host reads and writes every configuration type of a logged-in recorder of the simulated world
// through the exports, each once with a buffer one byte shorter than the type needs and once with
// one that fits exactly. The buffers are heap blocks of exactly the length passed, so that a read
// or write past them shows under AddressSanitizer; a short buffer must be refused before anything
// is queued.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "host/device_host_fixture.h"

namespace {

using tavro_host_test::kOutcomeWait;
using tavro_test::HostEvent;

constexpr uint8_t kMark = 0xEE;

// The sizes of the table in TavroClient.h. `upTo`: the type copies at most `length` bytes, so a
// shorter buffer is read into as far as it goes; else the type needs `bytes`.
struct TypeSize {
    int32_t type;
    int32_t bytes;
    bool upTo;
    int32_t extra = 0;
};

const TypeSize kReads[] = {
    {0, 202, true},        {1, 1076, true},       {2, 3024, true},       {3, 264, false},     {4, 84, false},
    {5, 716, true},        {7, 472, true},        {8, 2048, true},       {9, 64, true},       {11, 212, true},
    {12, 3024, false},     {13, 516, true},       {16, 216, true},       {17, 1720, true},    {18, 464, true},
    {19, 208, true},       {20, 16, true},        {21, 452, true},       {22, 4484, false},   {23, 1380, true},
    {24, 232, false},      {26, 56, false},       {27, 140, false},      {28, 228, false},    {29, 140, false},
    {30, 2104, false},     {31, 144, false},      {32, 9064, false},     {33, 212, false},    {34, 168, false},
    {35, 392, false},      {36, 5224, true},      {37, 1372, true},      {38, 1356, true},    {39, 8812, true},
    {40, 14, true},        {41, 3917152, false},  {42, 1376640, true},   {43, 3917152, true}, {44, 17172, true},
    {45, 90872, true},     {46, 12848, false},    {47, 88220, true},     {48, 2584, true},    {49, 2580, true},
    {50, 166692, true, 0}, {51, 528, true},       {54, 721972, true},    {62, 721972, true},  {63, 4096, false},
    {64, 8192, false},     {65, 3024, false, -1}, {65, 28000, false, 3}, {67, 3308, true},    {68, 3084, false},
    {69, 1024, false},     {70, 2048, false},     {71, 1024, false},     {72, 2048, false},   {73, 2048, false},
    {74, 2048, false},     {75, 4016, true},      {76, 14176, true},     {188, 84, true},     {252, 591112, true},
    {340, 2, false},       {500, 88220, true},    {501, 2564, true},
};

const TypeSize kWrites[] = {
    {2, 3024, false},     {3, 264, false},      {4, 84, false},       {5, 716, false},    {6, 716, false},
    {7, 472, false},      {8, 2048, false},     {10, 2004, false},    {11, 212, false},   {12, 3020, false},
    {13, 516, false},     {16, 216, false},     {17, 1720, false},    {18, 464, false},   {19, 208, false},
    {20, 16, false},      {21, 452, false},     {23, 1380, false},    {24, 232, false},   {25, 4, false},
    {26, 56, false},      {27, 140, false},     {28, 228, false},     {29, 140, false},   {30, 2104, false},
    {31, 144, false},     {32, 9064, false},    {33, 212, false},     {34, 168, false},   {35, 392, false},
    {36, 5224, false},    {37, 1372, false},    {38, 1356, false},    {39, 8812, false},  {40, 14, false},
    {41, 3917152, false}, {42, 1376640, false}, {43, 3917152, false}, {44, 17172, false}, {45, 90872, false},
    {46, 12848, false},   {47, 88220, false},   {48, 2584, false},    {49, 2580, false},  {50, 166692, false},
    {51, 528, false},     {55, 6536, false},    {56, 6468, false},    {57, 6568, false},  {58, 6500, false},
    {59, 96, false},      {60, 6536, false},    {61, 6468, false},    {63, 4096, false},  {66, 1024, false},
    {67, 3308, false},    {68, 3084, false},    {69, 1024, false},    {71, 1024, false},  {72, 2048, false},
    {73, 2048, false},    {74, 2048, false},    {75, 4016, false},    {76, 14176, false}, {93, 8, true},
    {188, 84, false},     {252, 591112, false}, {340, 8, true},       {343, 528, false},  {501, 2564, false},
};

// A heap block of exactly `size` bytes, marked.
std::unique_ptr<uint8_t[]> Block(size_t size) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    for (size_t i = 0; i < size; ++i) block[i] = kMark;
    return block;
}

class HostConfigBuffers : public tavro_host_test::DeviceHost {
protected:
    void SetUp() override {
        DeviceHost::SetUp();
        if (HasFatalFailure()) return;
        recorder = AddLoggedIn(tavro_host_test::kRecorder);
        ASSERT_GT(recorder, 0);
    }

    // Every buffer handed over stays alive to the end of the test: a late write would still land
    // in memory of ours.
    uint8_t *Keep(size_t size) {
        kept.push_back(Block(size));
        return kept.back().get();
    }

    int32_t recorder = 0;
    std::vector<std::unique_ptr<uint8_t[]>> kept;
};

TEST_F(HostConfigBuffers, EveryReadTypeStaysInsideTheBuffer) {
    for (const TypeSize &t : kReads) {
        const std::string what = "get type " + std::to_string(t.type) + " extra " + std::to_string(t.extra);
        const int32_t channel = 1;
        // One byte short: refused at once, unless the type stops at the length.
        const int32_t shortLength = t.bytes - 1;
        uint8_t *shortBuffer = Keep(static_cast<size_t>(shortLength));
        size_t mark = Mark(EVENT_CONFIG, EVT_CFG_READ);
        if (t.upTo) {
            ASSERT_EQ(Tavro_Client_GetDeviceConfig(recorder, channel, t.type, shortBuffer, shortLength, t.extra), 1)
                << what;
            const auto read = NextEvent(EVENT_CONFIG, EVT_CFG_READ, mark);
            ASSERT_TRUE(read.has_value()) << what;
            EXPECT_EQ(read->v3, t.type) << what;
            EXPECT_EQ(read->v4, reinterpret_cast<intptr_t>(shortBuffer)) << what;
            EXPECT_EQ(read->v5, shortLength) << what;
            mark = Mark(EVENT_CONFIG, EVT_CFG_READ);
        } else {
            EXPECT_EQ(Tavro_Client_GetDeviceConfig(recorder, channel, t.type, shortBuffer, shortLength, t.extra), -1)
                << what;
        }
        // The exact size: read, and reported with this buffer (the refused call queued nothing
        // before it).
        uint8_t *exact = Keep(static_cast<size_t>(t.bytes));
        ASSERT_EQ(Tavro_Client_GetDeviceConfig(recorder, channel, t.type, exact, t.bytes, t.extra), 1) << what;
        const auto read = NextEvent(EVENT_CONFIG, EVT_CFG_READ, mark);
        ASSERT_TRUE(read.has_value()) << what;
        EXPECT_EQ(read->v1, recorder) << what;
        EXPECT_EQ(read->v2, channel) << what;
        EXPECT_EQ(read->v3, t.type) << what;
        EXPECT_EQ(read->v4, reinterpret_cast<intptr_t>(exact)) << what;
        EXPECT_EQ(read->v5, t.type == 65 ? t.extra : t.bytes) << what;
        EXPECT_EQ(Mark(EVENT_CONFIG, EVT_CFG_READ), mark + 1) << what;
    }
    // The two stream parts of type 41's record came as well, before the library let go of it.
    EXPECT_TRUE(events.WaitFor(EVENT_CONFIG, EVT_CFG_STREAM_PART, 2, kOutcomeWait));
}

TEST_F(HostConfigBuffers, EveryWriteTypeReadsOnlyWhatTheBufferHolds) {
    for (const TypeSize &t : kWrites) {
        const std::string what = "set type " + std::to_string(t.type);
        const int32_t channel = 2;
        size_t mark = Mark(EVENT_CONFIG, EVT_CFG_WRITTEN);
        const int32_t shortLength = t.bytes - 1;
        const uint8_t *shortBuffer = Keep(static_cast<size_t>(shortLength));
        if (t.upTo) {
            // The raw commands send exactly `length` bytes: any length is taken.
            ASSERT_EQ(Tavro_Client_SetDeviceConfig(recorder, channel, t.type, shortBuffer, shortLength), 1) << what;
            ASSERT_TRUE(NextEvent(EVENT_CONFIG, EVT_CFG_WRITTEN, mark).has_value()) << what;
            mark = Mark(EVENT_CONFIG, EVT_CFG_WRITTEN);
        } else {
            EXPECT_EQ(Tavro_Client_SetDeviceConfig(recorder, channel, t.type, shortBuffer, shortLength), -1) << what;
        }
        const uint8_t *exact = Keep(static_cast<size_t>(t.bytes));
        ASSERT_EQ(Tavro_Client_SetDeviceConfig(recorder, channel, t.type, exact, t.bytes), 1) << what;
        const auto written = NextEvent(EVENT_CONFIG, EVT_CFG_WRITTEN, mark);
        ASSERT_TRUE(written.has_value()) << what;
        EXPECT_EQ(written->v1, recorder) << what;
        EXPECT_EQ(written->v2, channel) << what;
        EXPECT_EQ(written->v3, t.type) << what;
        EXPECT_EQ(Mark(EVENT_CONFIG, EVT_CFG_WRITTEN), mark + 1) << what;
    }
}

// Types the library does not read or write take any length and report that nothing was done; a
// read of type 53 cannot get its video format through this call and is refused.
TEST_F(HostConfigBuffers, TypesWithoutATableRowAndTheFrameChangeRead) {
    uint8_t *small = Keep(4);
    size_t mark = Mark(EVENT_CONFIG, EVT_CFG_READ);
    for (int32_t type : {6, 14, 9999}) {
        ASSERT_EQ(Tavro_Client_GetDeviceConfig(recorder, 0, type, small, 0, 0), 1) << type;
        const auto read = NextEvent(EVENT_CONFIG, EVT_CFG_READ, mark++);
        ASSERT_TRUE(read.has_value()) << type;
        EXPECT_EQ(read->v3, type);
        EXPECT_EQ(read->v6, 0);
    }
    mark = Mark(EVENT_CONFIG, EVT_CFG_WRITTEN);
    for (int32_t type : {0, 22, 9999}) {
        ASSERT_EQ(Tavro_Client_SetDeviceConfig(recorder, 0, type, small, 0), 1) << type;
        const auto written = NextEvent(EVENT_CONFIG, EVT_CFG_WRITTEN, mark++);
        ASSERT_TRUE(written.has_value()) << type;
        EXPECT_EQ(written->v3, type);
        EXPECT_EQ(written->v4, -25);
    }
    for (int32_t length : {0, 28, 3917152})
        EXPECT_EQ(Tavro_Client_GetDeviceConfig(recorder, 0, 53, Keep(28), length, 0), -1) << length;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(small[i], kMark);
}

}  // namespace
