// Vendor SDK codes to device result codes, under each SDK kind, and the console lines for codes
// that the tables do not know.
#include "device/sdk_error.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Sets the high bit on n and reads the result as signed, so a code built here is negative:
// Dahua(4) is 0x80000004, which is -2147483644 as an int32_t.
constexpr int32_t Dahua(uint32_t n) { return static_cast<int32_t>(0x80000000u | n); }

// One row serves both parameterized tests. In expected, 1 is success, a negative number is the
// device result, and 0 means that the code or the kind has no mapping. The kind is a plain
// uint32_t, so a row can also hold a value such as 99, which maps nothing.
struct MappingCase {
    uint32_t kind;
    int32_t code;
    int32_t expected;
    const char *printed;  // the line on standard output, or null
};

// A pair of kind and code may stand here once: CaseName builds the test name from those two, and
// googletest refuses duplicate names in a suite.
const MappingCase kMappingCases[] = {
    // The maker's network SDK: every non-negative code is success.
    {SdkKind_Maker, 0, 1, nullptr},
    {SdkKind_Maker, 1, 1, nullptr},
    {SdkKind_Maker, 5, 1, nullptr},
    {SdkKind_Maker, 0x7fffffff, 1, nullptr},
    {SdkKind_Maker, -10000, -25, nullptr},
    {SdkKind_Maker, -10001, -11, nullptr},
    {SdkKind_Maker, -10002, -1, nullptr},
    {SdkKind_Maker, -10005, -4, nullptr},
    {SdkKind_Maker, -10007, -2, nullptr},
    {SdkKind_Maker, -11000, -25, nullptr},
    {SdkKind_Maker, -11001, -25, nullptr},
    {SdkKind_Maker, -11200, -10, nullptr},
    {SdkKind_Maker, -11201, -21, nullptr},
    {SdkKind_Maker, -11202, -10, nullptr},
    {SdkKind_Maker, -11300, -15, nullptr},
    {SdkKind_Maker, -11301, -7, nullptr},
    {SdkKind_Maker, -11302, -8, nullptr},
    {SdkKind_Maker, -11303, -27, nullptr},
    {SdkKind_Maker, -11304, -28, nullptr},
    {SdkKind_Maker, -11307, -3, nullptr},
    {SdkKind_Maker, -11314, -7, nullptr},
    {SdkKind_Maker, -11315, -7, nullptr},
    {SdkKind_Maker, -11400, -100, nullptr},
    {SdkKind_Maker, -11401, -100, nullptr},
    {SdkKind_Maker, -11404, -40, nullptr},
    {SdkKind_Maker, -11405, -41, nullptr},
    {SdkKind_Maker, -11613, -4, nullptr},
    {SdkKind_Maker, -11700, -42, nullptr},
    {SdkKind_Maker, -1, 0, "sdk untreased error = -1\n"},
    {SdkKind_Maker, -10006, 0, "sdk untreased error = -10006\n"},
    // The ONVIF client library: no code is success; -11404 and -11405 swap their meanings.
    {SdkKind_Onvif, 0, 0, "onvif sdk untreased error = 0\n"},
    {SdkKind_Onvif, 7, 0, "onvif sdk untreased error = 7\n"},
    {SdkKind_Onvif, -10000, -11, nullptr},
    {SdkKind_Onvif, -10002, -1, nullptr},
    {SdkKind_Onvif, -10005, -4, nullptr},
    {SdkKind_Onvif, -10006, -17, nullptr},
    {SdkKind_Onvif, -10012, -3, nullptr},
    {SdkKind_Onvif, -10013, -10, nullptr},
    {SdkKind_Onvif, -10015, -18, nullptr},
    {SdkKind_Onvif, -10016, -18, nullptr},
    {SdkKind_Onvif, -11300, -15, nullptr},
    {SdkKind_Onvif, -11301, -7, nullptr},
    {SdkKind_Onvif, -11302, -8, nullptr},
    {SdkKind_Onvif, -11303, -27, nullptr},
    {SdkKind_Onvif, -11304, -28, nullptr},
    {SdkKind_Onvif, -11314, -7, nullptr},
    {SdkKind_Onvif, -11315, -7, nullptr},
    {SdkKind_Onvif, -11401, -100, nullptr},
    {SdkKind_Onvif, -11402, -100, nullptr},
    {SdkKind_Onvif, -11404, -41, nullptr},
    {SdkKind_Onvif, -11405, -40, nullptr},
    {SdkKind_Onvif, -11400, 0, "onvif sdk untreased error = -11400\n"},
    // HCCorvex last-error numbers; unknown ones are silent.
    {SdkKind_Hik, 1, -7, nullptr},
    {SdkKind_Hik, 2, -15, nullptr},
    {SdkKind_Hik, 3, -11, nullptr},
    {SdkKind_Hik, 7, -5, nullptr},
    {SdkKind_Hik, 14, -4, nullptr},
    {SdkKind_Hik, 17, -1, nullptr},
    {SdkKind_Hik, 47, -8, nullptr},
    {SdkKind_Hik, 0, 0, nullptr},
    {SdkKind_Hik, 4, 0, nullptr},
    {SdkKind_Hik, -11404, 0, nullptr},
    // dhnetsdk: failures are 0x80000000 | n; -1 and codes without the high bit are unknown.
    {SdkKind_Dahua, 0, 1, nullptr},
    {SdkKind_Dahua, -1, 0, nullptr},
    {SdkKind_Dahua, Dahua(1), 1, nullptr},
    {SdkKind_Dahua, Dahua(3), -25, nullptr},
    {SdkKind_Dahua, Dahua(4), -1, nullptr},
    {SdkKind_Dahua, Dahua(5), -10, nullptr},
    {SdkKind_Dahua, Dahua(7), -1, nullptr},
    {SdkKind_Dahua, Dahua(8), -11, nullptr},
    {SdkKind_Dahua, Dahua(25), -15, nullptr},
    {SdkKind_Dahua, Dahua(29), -11, nullptr},
    {SdkKind_Dahua, Dahua(79), -25, nullptr},
    {SdkKind_Dahua, Dahua(100), -7, nullptr},
    {SdkKind_Dahua, Dahua(101), -8, nullptr},
    {SdkKind_Dahua, Dahua(104), -27, nullptr},
    {SdkKind_Dahua, Dahua(105), -28, nullptr},
    {SdkKind_Dahua, Dahua(107), -3, nullptr},
    {SdkKind_Dahua, Dahua(108), -3, nullptr},
    {SdkKind_Dahua, Dahua(147), -8, nullptr},
    {SdkKind_Dahua, Dahua(148), -15, nullptr},
    {SdkKind_Dahua, Dahua(150), -7, nullptr},
    {SdkKind_Dahua, Dahua(151), -7, nullptr},
    {SdkKind_Dahua, Dahua(379), -15, nullptr},
    {SdkKind_Dahua, Dahua(0), 0, nullptr},
    {SdkKind_Dahua, Dahua(2), 0, nullptr},
    {SdkKind_Dahua, 100, 0, nullptr},  // n without the high bit
    {SdkKind_Dahua, 1, 0, nullptr},
    {SdkKind_Dahua, -11404, 0, nullptr},
    // Other kinds give 0 at once, silently.
    {4, -11404, 0, nullptr},
    {5, 0, 0, nullptr},
    {99, -10000, 0, nullptr},
    {0xffffffffu, 1, 0, nullptr},
};

// googletest finds this by argument-dependent lookup when it describes a parameter; without it, a
// report would show the raw bytes of the struct.
void PrintTo(const MappingCase &c, std::ostream *os) { *os << "kind " << c.kind << ", code " << c.code; }

// googletest accepts letters, digits and underscores in a parameter name, so the sign is spelled
// out: kind 99 with code -10000 becomes "kind99_minus10000".
std::string CaseName(const ::testing::TestParamInfo<MappingCase> &info) {
    const MappingCase &c = info.param;
    // The code is widened before the negation because Dahua(0) is the smallest int32_t, whose
    // negative does not fit in 32 bits; in 64 bits it gives "minus2147483648".
    const std::string code =
        c.code < 0 ? "minus" + std::to_string(-static_cast<int64_t>(c.code)) : std::to_string(c.code);
    // The kind has to be part of the name, since codes such as -11404 appear under several kinds.
    return "kind" + std::to_string(c.kind) + "_" + code;
}

class MapSdkErrorTable : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MapSdkErrorTable, MapsAndPrintsOnlyUnknownMakerAndOnvifCodes) {
    const MappingCase &c = GetParam();
    ::testing::internal::CaptureStdout();
    const int32_t result = MapSdkError(c.code, c.kind);
    // The capture ends before the checks, so a failed check still reports to the real standard
    // output.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.expected);
    // A null in the row stands for no output at all, so a line printed for a mapped code, or for
    // an unknown Hik or Dahua code, fails here.
    EXPECT_EQ(printed, c.printed != nullptr ? c.printed : "");
}

TEST_P(MapSdkErrorTable, FailureFormIsAlwaysNegative) {
    const MappingCase &c = GetParam();
    for (int32_t fallback : {-5, -1, 0, 1}) {
        // A negative mapping wins over the fallback; otherwise a negative fallback is used as it
        // is, and 0 or 1 turns into -1. For the row that maps 0 to 1, the fallbacks -5, -1, 0 and
        // 1 give -5, -1, -1 and -1.
        const int32_t expected = c.expected < 0 ? c.expected : (fallback < 0 ? fallback : -1);
        ::testing::internal::CaptureStdout();
        // Unknown maker and ONVIF codes print here too; the text is captured and dropped, as the
        // test above already checks it.
        EXPECT_EQ(MapSdkFailure(c.code, c.kind, fallback), expected) << "fallback " << fallback;
        ::testing::internal::GetCapturedStdout();
    }
}

INSTANTIATE_TEST_SUITE_P(SdkError, MapSdkErrorTable, ::testing::ValuesIn(kMappingCases), CaseName);

TEST(SdkError, FailureFormDefaultsToBadArgument) {
    // Code 0 maps to 1, a success, which is no answer for a failure, so the default fallback is
    // returned.
    EXPECT_EQ(MapSdkFailure(0, SdkKind_Maker), DevErr_BadArgument);
    EXPECT_EQ(MapSdkFailure(Dahua(1), SdkKind_Dahua), DevErr_BadArgument);
    // A named fallback is ignored when the code has its own negative mapping: -11301 gives -7
    // under the maker's kind.
    EXPECT_EQ(MapSdkFailure(-11301, SdkKind_Maker, DevErr_ConnectFailed), DevErr_BadPassword);
}

}  // namespace
