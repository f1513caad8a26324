// Md5Hex and the MAC-derived device id, checked against openssl.

#include "data/md5_hex.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QRandomGenerator>
#include <cstring>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

// `openssl dgst -md5` of `data`, as 32 lower-case digits.
std::string OpensslMd5(const std::string &data) {
    const tavro_test::ToolRun openssl = tavro_test::RunTool("openssl", {"dgst", "-md5", "-r"}, {data, 10000});
    // The error text can never equal a real digest, so a failed openssl run fails the caller's
    // comparison and shows the reason there.
    if (!openssl.Ok()) return "openssl failed: " + openssl.Failure();
    // "-r" prints "<digest> *stdin".
    return openssl.out.substr(0, 32);
}

// Types 0 and 1 expect the middle 16 digits of the full digest (characters 8 to 23, counted from
// 0), and types 2 and 3 all 32. The odd types are the upper-case forms.
struct Md5Case {
    int type;
    const char *expected;
};

TEST(Md5Hex, AbcInEveryType) {
    const Md5Case cases[] = {
        {0, "3cd24fb0d6963f7d"},
        {1, "3CD24FB0D6963F7D"},
        {2, "900150983cd24fb0d6963f7d28e17f72"},
        {3, "900150983CD24FB0D6963F7D28E17F72"},
    };
    for (const Md5Case &c : cases) {
        char out[64];
        // The fill leaves no zero byte in the buffer, so the comparison passes only if Md5Hex
        // writes its own terminator.
        std::memset(out, 'x', sizeof(out));
        ASSERT_TRUE(Md5Hex(out, sizeof(out), "abc", c.type)) << c.type;
        EXPECT_STREQ(out, c.expected) << c.type;
    }
}

TEST(Md5Hex, RefusalsLeaveOutputUnchanged) {
    struct Refusal {
        int type;
        size_t outSize;
    };
    // Unknown types, then buffers without room for the digits and their terminator.
    const Refusal refusals[] = {{4, 64}, {-1, 64}, {100, 64}, {0, 16}, {3, 32}, {2, 0}};
    for (const Refusal &r : refusals) {
        char out[64];
        std::memset(out, 'x', sizeof(out));
        EXPECT_FALSE(Md5Hex(out, r.outSize, "abc", r.type)) << r.type << " " << r.outSize;
        // All 64 bytes are compared, not just the outSize that was announced, so a write past the
        // stated size would show as well.
        EXPECT_EQ(std::string(out, sizeof(out)), std::string(sizeof(out), 'x')) << r.type;
    }
    char out[8] = "keep";
    EXPECT_FALSE(Md5Hex(out, sizeof(out), nullptr, 0));
    EXPECT_STREQ(out, "keep");
}

TEST(Md5Hex, ExactFitIsEnough) {
    // 16 digits and the terminator make 17 bytes, one more than the size refused for type 0 above.
    char out[17];
    ASSERT_TRUE(Md5Hex(out, sizeof(out), "abc", 0));
    EXPECT_STREQ(out, "3cd24fb0d6963f7d");
}

TEST(Md5Hex, MatchesOpenssl) {
    std::vector<std::string> texts = {
        "", "a", std::string(55, 'q'), std::string(56, 'q'), std::string(64, 'z'), "\xE5\xAF\x86\xE7\xA0\x81 password"};
    // The fixed texts sit at MD5's padding edges (55, 56, 64 bytes); two random printable texts
    // of random length join them.
    auto *random = QRandomGenerator::global();
    for (int i = 0; i < 2; ++i) {
        // The upper bound of bounded() is exclusive, so lengths run from 1 to 199 and characters
        // from 0x20 to 0x7E. No zero byte can occur, and c_str() hands over the whole text.
        std::string text(static_cast<size_t>(random->bounded(1, 200)), ' ');
        for (char &c : text) c = static_cast<char>(random->bounded(0x20, 0x7F));
        texts.push_back(text);
    }
    for (const std::string &text : texts) {
        char out[33];
        ASSERT_TRUE(Md5Hex(out, sizeof(out), text.c_str(), 2));
        EXPECT_EQ(std::string(out), OpensslMd5(text)) << text;
        char upper[33];
        ASSERT_TRUE(Md5Hex(upper, sizeof(upper), text.c_str(), 3));
        // Type 2 has just been checked against openssl, so type 3 only has to match it apart from
        // letter case.
        EXPECT_EQ(QByteArray(upper).toLower().toStdString(), std::string(out));
    }
}

TEST(MacToDeviceId, DerivesIdFromMacPlusFive) {
    // Colons and letter case must not change the id. All three spellings are the number
    // 0x00123456789A, which becomes 0x00123456789F once 5 is added.
    const struct {
        const char *mac;
        const char *id;
    } cases[] = {
        {"00:12:34:56:78:9A", "7b6ecbf6732ba646"},
        {"00:12:34:56:78:9a", "7b6ecbf6732ba646"},
        {"00123456789A", "7b6ecbf6732ba646"},
    };
    for (const auto &c : cases) {
        char out[17];
        ASSERT_TRUE(MacToDeviceId(c.mac, out, sizeof(out))) << c.mac;
        EXPECT_STREQ(out, c.id) << c.mac;
    }
}

TEST(MacToDeviceId, SumIsWrittenAsTwelveDigitsBeforeHashing) {
    // FF:FF:FF:FF:FF:FB + 5 carries into a 13th digit; 00:00:00:00:00:00 + 5 is zero-filled.
    const struct {
        const char *mac;
        const char *number;
    } cases[] = {
        {"00:00:00:00:00:00", "000000000005"},
        {"FF:FF:FF:FF:FF:FB", "1000000000000"},
    };
    for (const auto &c : cases) {
        char expected[17];
        // The expected id comes from Md5Hex itself, so this test pins down only the text that gets
        // hashed. 0xFFFFFFFFFFFB + 5 is 0x1000000000000, which must keep all 13 digits.
        ASSERT_TRUE(Md5Hex(expected, sizeof(expected), c.number, 0));
        char out[17];
        ASSERT_TRUE(MacToDeviceId(c.mac, out, sizeof(out))) << c.mac;
        EXPECT_STREQ(out, expected) << c.mac;
    }
}

TEST(MacToDeviceId, RefusalsLeaveOutputUnchanged) {
    // In order: no digits at all, separators only, a separator other than the colon, a non-hex
    // letter, and nine pairs where a MAC has six.
    const char *macs[] = {"", ":::", "00-12-34-56-78-9A", "00:12:34:56:78:9G", "11:22:33:44:55:66:77:88:99"};
    for (const char *mac : macs) {
        char out[32] = "unchanged";
        EXPECT_FALSE(MacToDeviceId(mac, out, sizeof(out))) << mac;
        EXPECT_STREQ(out, "unchanged") << mac;
    }
    // One byte short of the 17 that the id needs.
    char small[16] = "unchanged";
    EXPECT_FALSE(MacToDeviceId("00:12:34:56:78:9A", small, sizeof(small)));
    EXPECT_STREQ(small, "unchanged");
}

}  // namespace
