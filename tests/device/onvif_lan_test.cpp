// The ONVIF LAN search: the conversion of the library's 720-byte answers into LAN records, checked
// byte by byte at the answer's and the record's offsets, the MAC-derived id checked with openssl,
// and the bounds of the search itself.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/onvif_session.h"
#include "support/run_tool.h"

namespace {

using tavro_sim::World;

// Feeds hand-built answers to COnvifConnect::FillLanDevice and reads the record back by raw
// offset, so a field that moved shows up here. The fill byte is laid over records before the calls
// whose writes are checked; a byte that still holds it afterwards counts as untouched. The search
// tests use the same fill to see which entries of the caller's array SearchDevice wrote, this time
// through a session on the simulated world. The expected id for a device without a serial comes
// from openssl, so it does not depend on the conversion it checks. The last test reads channel
// counts from a raw table.
constexpr unsigned char kFill = 0xA5;

// A 720-byte answer, written at the offsets of the library's answer layout.
struct RawAnswer {
    uint8_t bytes[ONDREL_LAN_ANSWER_SIZE] = {};
    // Copies the characters without a terminator. A shorter text ends at the zeros the array
    // starts with, while one as long as its field leaves the field unterminated, which some cases
    // need. There is no bounds check: offset plus length must stay within the answer.
    void Text(size_t offset, const std::string &text) { std::memcpy(bytes + offset, text.data(), text.size()); }
    void Word(size_t offset, int32_t value) { std::memcpy(bytes + offset, &value, sizeof value); }
    // Copies the bytes into a typed answer instead of casting the array, so neither alignment nor
    // aliasing matters.
    ONDREL_LAN_ANSWER Answer() const {
        ONDREL_LAN_ANSWER a;
        std::memcpy(&a, bytes, sizeof a);
        return a;
    }
};

// The length stops at the field's width, so a field without a terminator gives exactly `width`
// characters instead of running on into the next field.
std::string TextAt(const LanDeviceInfo &e, size_t offset, size_t width) {
    const char *p = reinterpret_cast<const char *>(&e) + offset;
    return std::string(p, strnlen(p, width));
}
int32_t WordAt(const LanDeviceInfo &e, size_t offset) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const char *>(&e) + offset, sizeof v);
    return v;
}

// md5 of `text` by openssl, characters 9 to 24 of its hex digest.
std::string OpensslId(const std::string &text) {
    const tavro_test::ToolRun run = tavro_test::RunTool("openssl", {"md5"}, {text, 10000});
    EXPECT_TRUE(run.Ok()) << "openssl failed: " << run.Failure();
    const std::string out = tavro_test::Trimmed(run.out);
    // The tool may print a label before the digest, so the part after the last space is taken;
    // output without a space is used whole.
    const size_t at = out.rfind(' ');
    const std::string digest = at == std::string::npos ? out : out.substr(at + 1);
    // Zero-based position 8 and length 16 are the characters 9 to 24. Output that is too short
    // gives an empty text.
    return digest.size() >= 24 ? digest.substr(8, 16) : "";
}

TEST(OnvifLanAnswer, FieldsGoWhereTheLayoutsSay) {
    const std::string longName(80, 'N');
    struct Case {
        const char *what;
        std::string serial, name, ip, mac;
        std::string cloudSn, nameOut, ipOut;  // what the record gets
    };
    // "00:12:34:56:78:9a" plus 5 is 0x00123456789f.
    const std::string derived = OpensslId("00123456789f");
    // An empty id from a failed tool run would otherwise become the expected value of the
    // empty-serial case and make it meaningless.
    ASSERT_EQ(derived.size(), 16u);
    // The last case shows the cut: the record's name field is 64 bytes and its address field 16,
    // and the last byte of each is kept for the terminator, so 64 characters become 63 and 16
    // become 15.
    const Case cases[] = {
        {"a full answer", "ONV2000000000005", "Parking", "127.0.0.20", "00:12:34:20:00:05", "ONV2000000000005",
         "Parking", "127.0.0.20"},
        {"an empty serial gives the MAC's id", "", "Unregistered", "127.0.0.50", "00:12:34:56:78:9a", derived,
         "Unregistered", "127.0.0.50"},
        {"no serial and no usable MAC", "", "x", "127.0.0.51", "not a mac", "", "x", "127.0.0.51"},
        {"a serial of the whole field, unterminated", std::string(32, 'S'), "x", "127.0.0.52", "", std::string(32, 'S'),
         "x", "127.0.0.52"},
        {"an unterminated name and address are cut", "S1", longName.substr(0, 64), "1234567890123456", "", "S1",
         longName.substr(0, 63), "123456789012345"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawAnswer raw;
        raw.Text(0, c.serial);
        // This word has to come out at offset 248 of the record.
        raw.Word(128, 77);
        raw.Text(196, c.name);
        raw.Text(324, c.ip);
        raw.Text(356, "255.0.0.0");
        raw.Text(388, "127.0.0.1");
        raw.Text(420, c.mac);
        raw.Word(580, 8899);
        raw.Word(584, 8080);
        raw.Word(588, 8443);
        LanDeviceInfo entry;
        std::memset(&entry, kFill, sizeof entry);
        // Keeps the filled state, against which the bytes outside the answer's reach are compared
        // at the end.
        const LanDeviceInfo before = entry;
        COnvifConnect::FillLanDevice(raw.Answer(), &entry);

        EXPECT_EQ(TextAt(entry, 0, 64), c.nameOut);
        EXPECT_EQ(TextAt(entry, 64, 16), c.ipOut);
        EXPECT_EQ(TextAt(entry, 80, 16), "255.0.0.0");
        EXPECT_EQ(TextAt(entry, 96, 16), "127.0.0.1");
        EXPECT_EQ(TextAt(entry, 112, 64), c.cloudSn);
        EXPECT_EQ(TextAt(entry, 176, 32), c.mac);
        EXPECT_EQ(WordAt(entry, 208), 8899);
        EXPECT_EQ(WordAt(entry, 212), 8080);
        EXPECT_EQ(WordAt(entry, 216), 8443);
        EXPECT_EQ(WordAt(entry, 244), VendorType_Onvif);
        EXPECT_EQ(WordAt(entry, 248), 77);
        // Every text ends within its field.
        for (const auto &field : {std::pair<size_t, size_t>{0, 64}, {64, 16}, {80, 16}, {96, 16}, {112, 64}, {176, 32}})
            EXPECT_NE(std::memchr(reinterpret_cast<const char *>(&entry) + field.first, 0, field.second), nullptr);
        // What the answer does not carry stays as it was: reply words 220 to 236, the flag and
        // padding, the word at 252 and everything from 256 on.
        const auto *a = reinterpret_cast<const uint8_t *>(&entry);
        const auto *b = reinterpret_cast<const uint8_t *>(&before);
        // 24 bytes: the five words at 220 to 236 take 20, the flag and its padding the other 4.
        EXPECT_EQ(std::memcmp(a + 220, b + 220, 244 - 220), 0);
        EXPECT_EQ(std::memcmp(a + 252, b + 252, sizeof entry - 252), 0);
    }
}

class OnvifLanSearch : public tavro_test::OnvifSessionTest {};

TEST_F(OnvifLanSearch, TheDefaultWorldsCameraIsFound) {
    // More room than there are cameras, so the entry behind the single result can show that the
    // search left it alone.
    LanDeviceInfo found[4];
    std::memset(found, kFill, sizeof found);
    int32_t count = 4;
    ASSERT_TRUE(Session()->SearchDevice(found, 4, &count, 1000));
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(found[0].CloudSn, "ONV2000000000005");
    EXPECT_STREQ(found[0].Name, "Parking ONVIF Camera");
    EXPECT_STREQ(found[0].IP, "127.0.0.20");
    EXPECT_STREQ(found[0].Mask, "255.0.0.0");
    EXPECT_STREQ(found[0].Gateway, "127.0.0.1");
    EXPECT_STREQ(found[0].MAC, "00:12:34:20:00:05");
    EXPECT_EQ(found[0].Port, 80);
    EXPECT_EQ(found[0].VendorType, VendorType_Onvif);
    LanDeviceInfo untouched;
    std::memset(&untouched, kFill, sizeof untouched);
    EXPECT_EQ(std::memcmp(&found[1], &untouched, sizeof untouched), 0);
}

TEST_F(OnvifLanSearch, TheSearchStaysInsideTheCallersArray) {
    World &world = World::Instance();
    // The camera answers without a serial.
    world.EditDevice(tavro_test::kOnvifCamera, [](tavro_sim::DeviceProfile &d) { d.lan.serial = ""; });
    tavro_sim::OnvifOptions options;
    // Makes the library report more devices than it was asked for; a count taken over unchecked
    // would reach past the caller's array.
    options.lanExtraFound = 5;
    tavro_sim::SetOnvifOptions(options);
    const struct {
        const char *what;
        int32_t capacity, count;
        bool found;
        int32_t countAfter;
        int32_t asked;  // the count the library was asked for, 0 when it was not asked
    } cases[] = {
        {"found above the number asked", 4, 1, true, 1, 1}, {"the capacity bounds the count", 1, 4, true, 1, 1},
        {"count 0 asks nothing", 4, 0, false, 0, 0},        {"capacity 0 asks nothing", 0, 4, false, 4, 0},
        {"a negative count", 4, -3, false, -3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One entry more than the largest capacity in the table, so that a write just past the
        // capacity lands in memory that the loop below inspects.
        std::vector<LanDeviceInfo> devices(5);
        std::memset(devices.data(), kFill, devices.size() * sizeof(LanDeviceInfo));
        int32_t count = c.count;
        // The call counter keeps running across the cases, so the difference around the search is
        // what tells whether the library was asked.
        const int before = LibraryCalls(tavro_sim::SdkCall::OndrelSearchDevice);
        EXPECT_EQ(Session()->SearchDevice(devices.data(), c.capacity, &count, 500), c.found);
        EXPECT_EQ(count, c.countAfter);
        EXPECT_EQ(LibraryCalls(tavro_sim::SdkCall::OndrelSearchDevice) - before, c.asked > 0 ? 1 : 0);
        if (c.asked > 0) {
            // The first word of the recorded block is the count handed to the library. With
            // capacity 4 and count 1, or capacity 1 and count 4, it has to be 1, the smaller of
            // the two.
            const std::vector<uint8_t> words = world.Sdk("ondrel").lastBlocks["ONDREL_SearchDevice"];
            ASSERT_EQ(words.size(), 8u);
            int32_t asked = 0;
            std::memcpy(&asked, words.data(), sizeof asked);
            EXPECT_EQ(asked, c.asked);
        }
        LanDeviceInfo untouched;
        std::memset(&untouched, kFill, sizeof untouched);
        // After a successful search the entries from `count` on must still hold the fill; after a
        // refused one the whole array must.
        for (size_t i = c.found ? static_cast<size_t>(count) : 0; i < devices.size(); ++i)
            EXPECT_EQ(std::memcmp(&devices[i], &untouched, sizeof untouched), 0) << "entry " << i;
        if (c.found) {
            // The serial was emptied above, so the id comes from the MAC: 0x001234200005 plus 5 is
            // 0x00123420000a.
            EXPECT_EQ(std::string(devices[0].CloudSn), OpensslId("00123420000a")) << "MAC 00:12:34:20:00:05 + 5";
        }
    }
    int32_t count = 1;
    // Without an array or without a count there is nowhere to put an answer, and the search
    // reports failure.
    EXPECT_FALSE(Session()->SearchDevice(nullptr, 4, &count, 500));
    LanDeviceInfo one;
    EXPECT_FALSE(Session()->SearchDevice(&one, 1, nullptr, 500));
}

TEST_F(OnvifLanSearch, ChannelTableEntriesAreReadInsideTheTable) {
    // The table is a 4-byte head followed by entries of 304 bytes, each made of two halves of 152.
    // A half's count is its word 0 plus its word 5: here 2 + 3 = 5 digital, and 4 + 1 = 5 analog
    // from offsets 152 and 172.
    std::vector<uint8_t> table(ONDREL_CHANNEL_TABLE_SIZE, 0);
    auto put = [&](size_t offset, int32_t v) { std::memcpy(table.data() + offset, &v, sizeof v); };
    // Entry 31, the last: 4 + 31 * 304.
    put(4 + 31 * 304, 2);
    put(4 + 31 * 304 + 20, 3);   // word 5 of the first half
    put(4 + 31 * 304 + 24, 50);  // word 6: not summed
    put(4 + 31 * 304 + 152, 4);
    put(4 + 31 * 304 + 172, 1);
    // The last row's size ends one byte before entry 31 does, so the entry is refused although
    // most of it is there.
    const struct {
        int32_t index;
        size_t size;
        bool ok;
        int32_t digital, analog;
    } cases[] = {
        {31, table.size(), true, 5, 5},    {0, table.size(), true, 0, 0},           {32, table.size(), false, -1, -1},
        {-1, table.size(), false, -1, -1}, {31, 4 + 31 * 304 + 303, false, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " size " + std::to_string(c.size));
        // Preset to -1 so that a refused read can be seen to leave both outputs alone, while an
        // empty entry writes 0.
        int32_t digital = -1, analog = -1;
        EXPECT_EQ(COnvifConnect::ChannelCountsOf(table.data(), c.size, c.index, &digital, &analog), c.ok);
        EXPECT_EQ(digital, c.digital);
        EXPECT_EQ(analog, c.analog);
    }
}

}  // namespace
