/*
 * Translates the return codes of four device SDKs into DeviceError values. MapSdkError picks a
 * mapper by SDK kind; the mapper brings the code into the form its table uses and looks it up
 * there, and a miss ends as DevErr_Unknown. MapSdkFailure sits on top for calls already known to
 * have failed. The tables are constant and nothing is kept between calls, so no lock or call order
 * is needed.
 */
#include "device/sdk_error.h"

#include <cstdio>

namespace {

// Rows are matched by value, so their order carries no meaning while each code occurs once per
// table; of two rows with the same code the first would win.
struct CodeMapping {
    int32_t vendor;
    int32_t result;
};

// clang-format off
// The maker's network SDK. Positive codes are folded to 1 before the lookup.
constexpr CodeMapping kMakerCodes[] = {
    {0, DevErr_Success},           {1, DevErr_Success},
    {-10000, DevErr_NotSupported}, {-10001, DevErr_NotInitialised},
    {-10002, DevErr_BadArgument},  {-10005, DevErr_Timeout},
    {-10007, DevErr_Vendor2},      {-11000, DevErr_NotSupported},
    {-11001, DevErr_NotSupported}, {-11200, DevErr_ChannelOpen},
    {-11201, DevErr_Vendor21},     {-11202, DevErr_ChannelOpen},
    {-11300, DevErr_NoPermission}, {-11301, DevErr_BadPassword},
    {-11302, DevErr_UnknownUser},  {-11303, DevErr_UserLocked},
    {-11304, DevErr_UserBlacklisted}, {-11307, DevErr_Unreachable},
    {-11314, DevErr_BadPassword},  {-11315, DevErr_BadPassword},
    {-11400, DevErr_Vendor100},    {-11401, DevErr_Vendor100},
    {-11404, DevErr_Vendor40},     {-11405, DevErr_Vendor41},
    {-11613, DevErr_Timeout},      {-11700, DevErr_Vendor42},
};

// The ONVIF client library. -11404 and -11405 map the other way round than the maker's SDK.
constexpr CodeMapping kOnvifCodes[] = {
    {-10000, DevErr_NotInitialised}, {-10002, DevErr_BadArgument},
    {-10005, DevErr_Timeout},        {-10006, DevErr_Vendor17},
    {-10012, DevErr_Unreachable},    {-10013, DevErr_ChannelOpen},
    {-10015, DevErr_Vendor18},       {-10016, DevErr_Vendor18},
    {-11300, DevErr_NoPermission},   {-11301, DevErr_BadPassword},
    {-11302, DevErr_UnknownUser},    {-11303, DevErr_UserLocked},
    {-11304, DevErr_UserBlacklisted}, {-11314, DevErr_BadPassword},
    {-11315, DevErr_BadPassword},    {-11401, DevErr_Vendor100},
    {-11402, DevErr_Vendor100},      {-11404, DevErr_Vendor41},
    {-11405, DevErr_Vendor40},
};

// HCCorvex last-error numbers.
constexpr CodeMapping kHikCodes[] = {
    {1, DevErr_BadPassword}, {2, DevErr_NoPermission}, {3, DevErr_NotInitialised}, {7, DevErr_ConnectFailed},
    {14, DevErr_Timeout},    {17, DevErr_BadArgument}, {47, DevErr_UnknownUser},
};

// dhnetsdk: n of a failure code 0x80000000 | n.
constexpr CodeMapping kDahuaFailures[] = {
    {1, DevErr_Success},         {3, DevErr_NotSupported},   {4, DevErr_BadArgument},
    {5, DevErr_ChannelOpen},     {7, DevErr_BadArgument},    {8, DevErr_NotInitialised},
    {25, DevErr_NoPermission},   {29, DevErr_NotInitialised}, {79, DevErr_NotSupported},
    {100, DevErr_BadPassword},   {101, DevErr_UnknownUser},  {104, DevErr_UserLocked},
    {105, DevErr_UserBlacklisted}, {107, DevErr_Unreachable}, {108, DevErr_Unreachable},
    {147, DevErr_UnknownUser},   {148, DevErr_NoPermission}, {150, DevErr_BadPassword},
    {151, DevErr_BadPassword},   {379, DevErr_NoPermission},
};

// clang-format on

constexpr uint32_t kDahuaFailureBit = 0x80000000u;

// The array is taken by reference so that N is deduced: a new row is searched without a count to
// update. The returned pointer stays valid, as the tables have static storage; null means a miss.
template <size_t N>
const CodeMapping *Lookup(const CodeMapping (&table)[N], int32_t vendor) {
    for (const CodeMapping &m : table)
        if (m.vendor == vendor) return &m;
    return nullptr;
}

// The diagnostic line of an unknown code: the only output of the mapping, so that unknown codes
// can be collected from a console without the framework's debug output.
int32_t Untreated(const char *format, int32_t code) {
    std::printf(format, code);
    // Output to a pipe or file is usually block-buffered; without the flush the line could appear
    // much later.
    std::fflush(stdout);
    return DevErr_Unknown;
}

// 37 is folded to 1 and gives DevErr_Success, and 0 has its own row, so only negative codes can
// miss and be printed.
int32_t MapMaker(int32_t code) {
    if (code > 0) code = 1;
    const CodeMapping *m = Lookup(kMakerCodes, code);
    return m != nullptr ? m->result : Untreated("sdk untreased error = %d\n", code);
}

// Nothing is folded and no row gives success: 0 or 5 misses, is printed and becomes
// DevErr_Unknown. -11404 gives -41 here, but -40 in MapMaker.
int32_t MapOnvif(int32_t code) {
    const CodeMapping *m = Lookup(kOnvifCodes, code);
    return m != nullptr ? m->result : Untreated("onvif sdk untreased error = %d\n", code);
}

// A miss is silent here, and a last-error value of 0 is a miss too.
int32_t MapHik(int32_t code) {
    const CodeMapping *m = Lookup(kHikCodes, code);
    return m != nullptr ? m->result : DevErr_Unknown;
}

// 0x80000064 arrives as -2147483548; clearing the top bit leaves 100, which maps to
// DevErr_BadPassword (-7).
int32_t MapDahua(int32_t code) {
    if (code == 0) return DevErr_Success;
    const uint32_t bits = static_cast<uint32_t>(code);
    // -1 has the failure bit set too, but is no failure code of the form 0x80000000 | n.
    if (code == -1 || (bits & kDahuaFailureBit) == 0) return DevErr_Unknown;
    // With the top bit cleared the value fits int32_t and is not negative, as the table's keys
    // require.
    const CodeMapping *m = Lookup(kDahuaFailures, static_cast<int32_t>(bits & ~kDahuaFailureBit));
    return m != nullptr ? m->result : DevErr_Unknown;
}

}  // namespace

int32_t MapSdkError(int32_t code, uint32_t kind) {
    switch (kind) {
        case SdkKind_Maker: return MapMaker(code);
        case SdkKind_Onvif: return MapOnvif(code);
        case SdkKind_Hik: return MapHik(code);
        case SdkKind_Dahua: return MapDahua(code);
        default: return DevErr_Unknown;
    }
}

// A dhnetsdk code 0x80000001 maps to DevErr_Success (1); with fallback -5 the caller gets -5. An
// unknown maker or ONVIF code is still printed on this path, although only the fallback is
// returned.
int32_t MapSdkFailure(int32_t code, uint32_t kind, int32_t fallback) {
    const int32_t mapped = MapSdkError(code, kind);
    if (mapped < 0) return mapped;
    return fallback < 0 ? fallback : DevErr_BadArgument;
}
