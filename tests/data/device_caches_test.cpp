// The run-time device caches: LAN results and their lookups, online and channel video states,
// recording flags, PTZ presets, tours and tour info, and the default LAN record.
#include "data/device_caches.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/logic_message.h"
#include "common/records.h"

namespace {

// Starts from the default record, so the fields not filled here, the port among them, keep the
// values of MakeLanDeviceInfo. Address, serial and MAC are the three texts the lookups in these
// tests match on.
LanDeviceInfo Lan(const char *ip, const char *serial, const char *mac) {
    LanDeviceInfo info = MakeLanDeviceInfo();
    CopyTextField(info.IP, ip);
    CopyTextField(info.CloudSn, serial);
    CopyTextField(info.MAC, mac);
    return info;
}

// Serial, underscore, MAC, as in "SERIALA_00:12:34:56:78:9a". Records are stored under this text
// and an exact lookup has to repeat it character for character.
QString KeyOf(const LanDeviceInfo &info) { return QString::fromLatin1(info.CloudSn) + "_" + info.MAC; }

// Byte 1 is the number by which the preset table finds a record. Byte 10 has no part in the
// matching; tests put a marker there to tell which of two records with one number was kept.
PtzPresetInfo Preset(uint8_t number, uint8_t marker = 0) {
    PtzPresetInfo p{};
    p.bytes[1] = number;
    p.bytes[10] = marker;
    return p;
}

// A point is a tour number followed by a whole preset record, so the point's preset number sits in
// byte 1 of that record. The marker stays 0.
PtzTourPoint Point(uint8_t tour, uint8_t preset) { return PtzTourPoint{tour, Preset(preset)}; }

}  // namespace

TEST(LanDeviceRecord, FreshRecordIsZeroExceptTheDefaultPort) {
    const LanDeviceInfo info = MakeLanDeviceInfo();
    // Walking the raw bytes also covers padding and fields this test does not name.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&info);
    for (size_t i = 0; i < sizeof info; ++i) {
        if (i >= offsetof(LanDeviceInfo, Port) && i < offsetof(LanDeviceInfo, Port) + sizeof info.Port) continue;
        // ASSERT ends the test at the first wrong byte instead of reporting hundreds of them.
        ASSERT_EQ(bytes[i], 0u) << "byte " << i;
    }
    EXPECT_EQ(info.Port, TAVRO_DEFAULT_DEVICE_PORT);
    // The sizes are pinned so that an added field or new padding shows up here. A tour point is 1
    // + 68 = 69 bytes, which leaves no gap between the tour number and the preset.
    EXPECT_EQ(sizeof(LanDeviceInfo), 424u);
    EXPECT_EQ(sizeof(ModifyIPInfo), 588u);
    EXPECT_EQ(sizeof(PtzPresetInfo), 68u);
    EXPECT_EQ(sizeof(PtzTourPoint), 69u);
}

// The two records differ in serial, MAC and address, so the address that comes back tells which
// record a key matched.
TEST(LanCaches, LookupByExactKeyAndByTwelveZeroSerial) {
    CDeviceCaches caches;
    const LanDeviceInfo a = Lan("127.0.0.20", "SERIALA", "00:12:34:56:78:9a");
    const LanDeviceInfo b = Lan("127.0.0.21", "SERIALB", "00:12:34:56:78:9b");
    caches.StoreLanDevice(KeyOf(a), a);
    caches.StoreLanDevice(KeyOf(b), b);

    struct Case {
        const char *key;
        bool found;
        const char *ip;
    };
    const Case cases[] = {
        {"SERIALB_00:12:34:56:78:9b", true, "127.0.0.21"},
        {"SERIALA_00:12:34:56:78:9b", false, ""},                // exact keys only
        {"000000000000_00:12:34:56:78:9b", true, "127.0.0.21"},  // any serial with that MAC
        {"000000000000", true, "127.0.0.20"},                    // only zeros: the first record
        {"000000000000_00:00:00:00:00:01", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // A new output record for each case keeps the address found by one key from passing for
        // the result of the next.
        LanDeviceInfo out = MakeLanDeviceInfo();
        EXPECT_EQ(caches.GetLanDeviceInfo(QString::fromLatin1(c.key), &out), c.found);
        if (c.found) {
            EXPECT_STREQ(out.IP, c.ip);
        }
    }
    // The key is stored, so the refusal comes from the null output alone.
    EXPECT_FALSE(caches.GetLanDeviceInfo(KeyOf(a), nullptr));
}

// Storing a result serves two readers. Take hands a record out once and erases it from the pending
// map, while Find reads a map that Take leaves alone.
TEST(LanCaches, TakeErasesFromThePendingMapWhileFindStillFinds) {
    CDeviceCaches caches;
    const LanDeviceInfo a = Lan("127.0.0.30", "S1", "00:00:00:00:00:01");
    caches.StoreLanDevice(KeyOf(a), a);
    LanDeviceInfo out = MakeLanDeviceInfo();
    EXPECT_TRUE(caches.TakeLanDeviceByAddress(QStringLiteral("127.0.0.30"), &out));
    EXPECT_STREQ(out.CloudSn, "S1");
    // The first take consumed the pending entry, so the same address now yields nothing.
    EXPECT_FALSE(caches.TakeLanDeviceByAddress(QStringLiteral("127.0.0.30"), &out));
    EXPECT_TRUE(caches.FindLanDeviceByAddress(QStringLiteral("127.0.0.30"), &out));
    EXPECT_FALSE(caches.FindLanDeviceByAddress(QStringLiteral("127.0.0.31"), &out));
    EXPECT_FALSE(caches.TakeLanDeviceByAddress(QStringLiteral("127.0.0.30"), nullptr));
    // Find still holds this address, as shown above, so false here is the answer to the null
    // output.
    EXPECT_FALSE(caches.FindLanDeviceByAddress(QStringLiteral("127.0.0.30"), nullptr));
    // A new result for the key is pending again.
    caches.StoreLanDevice(KeyOf(a), a);
    EXPECT_TRUE(caches.TakeLanDeviceByAddress(QStringLiteral("127.0.0.30"), &out));
}

// Only the address of the record passed in counts, and the record itself is included: a and b
// share one address and give 2, c stands alone and gives 1. A null record gives 0.
TEST(LanCaches, CountsRecordsAtAnAddress) {
    CDeviceCaches caches;
    const LanDeviceInfo a = Lan("127.0.0.40", "S1", "00:00:00:00:00:01");
    const LanDeviceInfo b = Lan("127.0.0.40", "S2", "00:00:00:00:00:02");
    const LanDeviceInfo c = Lan("127.0.0.41", "S3", "00:00:00:00:00:03");
    // The keys differ in serial and MAC, so the shared address does not make b overwrite a.
    for (const LanDeviceInfo &r : {a, b, c}) caches.StoreLanDevice(KeyOf(r), r);
    EXPECT_EQ(caches.CountLanDevicesByAddress(&a), 2);
    EXPECT_EQ(caches.CountLanDevicesByAddress(&c), 1);
    EXPECT_EQ(caches.CountLanDevicesByAddress(nullptr), 0);
}

// A device without an entry reads as offline, so a caller cannot tell an erased state from one
// that was never set.
TEST(StateCaches, DeviceStateIsOfflineUntilSet) {
    CDeviceCaches caches;
    EXPECT_EQ(caches.GetDeviceState(7), DeviceState_Offline);
    caches.SetDeviceState(7, DeviceState_Online);
    EXPECT_EQ(caches.GetDeviceState(7), DeviceState_Online);
    caches.EraseDeviceState(7);
    EXPECT_EQ(caches.GetDeviceState(7), DeviceState_Offline);
}

TEST(StateCaches, DeviceVideoStatesTouchOnlyKeysNamingTheDevice) {
    CDeviceCaches caches;
    // Devices 10 and 12 also start with the digit 1. A match that ignored the colon would change
    // their entries together with those of device 1.
    for (const char *key : {"1:0", "1:5", "10:0", "12:3"})
        caches.SetChannelVideoState(QString::fromLatin1(key), ChannelVideoState{1, 1});
    caches.SetDeviceVideoStates(1, 0, 0);
    ChannelVideoState s;
    ASSERT_TRUE(caches.GetChannelVideoState(QStringLiteral("1:0"), &s));
    EXPECT_EQ(s.opened, 0);
    ASSERT_TRUE(caches.GetChannelVideoState(QStringLiteral("1:5"), &s));
    EXPECT_EQ(s.opened, 0);
    ASSERT_TRUE(caches.GetChannelVideoState(QStringLiteral("10:0"), &s));
    EXPECT_EQ(s.opened, 1);
    ASSERT_TRUE(caches.GetChannelVideoState(QStringLiteral("12:3"), &s));
    EXPECT_EQ(s.opened, 1);
    caches.SetDeviceVideoStates(3, 1, 0);  // a device without entries gets none
    EXPECT_FALSE(caches.GetChannelVideoState(QStringLiteral("3:0"), &s));

    // Erasing follows the same rule as setting: both channels of device 1 go, devices 10 and 12
    // stay.
    caches.EraseDeviceVideoStates(1);
    EXPECT_FALSE(caches.GetChannelVideoState(QStringLiteral("1:0"), &s));
    EXPECT_FALSE(caches.GetChannelVideoState(QStringLiteral("1:5"), &s));
    EXPECT_TRUE(caches.GetChannelVideoState(QStringLiteral("10:0"), &s));
    EXPECT_TRUE(caches.GetChannelVideoState(QStringLiteral("12:3"), &s));
}

TEST(StateCaches, RecordingFlagsDefaultToZero) {
    CDeviceCaches caches;
    EXPECT_EQ(caches.GetRecordingFlag(QStringLiteral("2:0")), 0);
    // The 0 returned here is not the flag just stored, which reads back as 1 on the next line.
    EXPECT_EQ(caches.SetRecordingFlag(QStringLiteral("2:0"), 1), 0);
    EXPECT_EQ(caches.GetRecordingFlag(QStringLiteral("2:0")), 1);
    // Key "20:0" starts with the digit of device 2 and has to survive the erasure.
    caches.SetRecordingFlag(QStringLiteral("20:0"), 1);
    caches.EraseDeviceRecordingFlags(2);
    EXPECT_EQ(caches.GetRecordingFlag(QStringLiteral("2:0")), 0);
    EXPECT_EQ(caches.GetRecordingFlag(QStringLiteral("20:0")), 1);
}

TEST(KeyNames, DecimalIdBeforeTheColon) {
    EXPECT_EQ(tavro::DeviceChannelKey(12, 0), QStringLiteral("12:0"));
    EXPECT_TRUE(tavro::KeyNamesDevice(QStringLiteral("1:0"), 1));
    EXPECT_FALSE(tavro::KeyNamesDevice(QStringLiteral("10:0"), 1));
    // A key without a colon, or with nothing before it, names no device, even when the number 1
    // appears in it.
    EXPECT_FALSE(tavro::KeyNamesDevice(QStringLiteral("1"), 1));
    EXPECT_FALSE(tavro::KeyNamesDevice(QStringLiteral(":1"), 1));
}

TEST(PtzCaches, PresetTable) {
    CDeviceCaches caches;
    const QString key = QStringLiteral("4:0");
    PtzPresetInfo out{};
    // A count of -1 means the key was never stored. A known key whose presets are all gone counts
    // 0, so callers can tell the two apart.
    EXPECT_EQ(caches.PtzPresetCount(key), -1);
    EXPECT_FALSE(caches.FindPtzPreset(key, 3, &out));

    caches.SetPtzPreset(key, Preset(3, 0xA1));
    caches.SetPtzPreset(key, Preset(3, 0xA2));  // the same number overwrites
    caches.SetPtzPreset(key, Preset(5, 0xB1));
    // Three sets give two entries, since number 3 was stored twice; the marker 0xA2 below shows
    // that the later record won.
    EXPECT_EQ(caches.PtzPresetCount(key), 2);
    ASSERT_TRUE(caches.FindPtzPreset(key, 3, &out));
    EXPECT_EQ(out.bytes[10], 0xA2);

    // Removal matches by number alone: the record passed has marker 0, the stored one 0xA2.
    caches.RemovePtzPreset(key, Preset(3));
    EXPECT_FALSE(caches.FindPtzPreset(key, 3, &out));
    caches.RemovePtzPreset(key, Preset(5));
    EXPECT_EQ(caches.PtzPresetCount(key), 0);                  // the key stays, with an empty list
    caches.RemovePtzPreset(QStringLiteral("9:9"), Preset(5));  // unknown key: nothing
}

TEST(PtzCaches, TourTable) {
    CDeviceCaches caches;
    const QString key = QStringLiteral("4:1");
    using Numbers = std::vector<uint8_t>;
    // A tour keeps its points in the order of adding and may visit a preset repeatedly, so preset
    // 1 appears twice.
    for (uint8_t p : {1, 2, 1, 3}) caches.AddPtzTourPoint(key, Point(7, p));
    caches.AddPtzTourPoint(key, Point(8, 2));
    EXPECT_EQ(caches.PtzTourPresetNumbers(key, 7), (Numbers{1, 2, 1, 3}));

    // The steps share one tour, each starting from the list the former left. Index 4 equals the
    // length of {1, 2, 1, 3} and changes nothing. Index 1 drops the 2 whatever preset is passed,
    // and -1 then drops both points of preset 1, leaving {3}.
    struct Step {
        const char *what;
        int32_t index;
        uint8_t preset;
        Numbers after;
    };
    const Step steps[] = {
        {"index past the end", 4, 0, {1, 2, 1, 3}},
        {"index below -1", -2, 0, {1, 2, 1, 3}},
        {"index 1", 1, 0, {1, 1, 3}},
        {"-1 removes every point of the preset", -1, 1, {3}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        caches.RemovePtzTourPoint(key, Point(7, s.preset), s.index);
        EXPECT_EQ(caches.PtzTourPresetNumbers(key, 7), s.after);
    }

    // Tour 7 is now {3, 2} and tour 8 is {2}. Removing preset 2 leaves {3} and an empty tour.
    caches.AddPtzTourPoint(key, Point(7, 2));
    caches.RemovePresetFromPtzTours(key, Preset(2));  // a preset deleted from every tour
    EXPECT_EQ(caches.PtzTourPresetNumbers(key, 7), (Numbers{3}));
    EXPECT_EQ(caches.PtzTourPresetNumbers(key, 8), Numbers{});
    caches.ClearPtzTour(key, 7);
    EXPECT_EQ(caches.PtzTourPresetNumbers(key, 7), Numbers{});
    caches.RemovePtzTourPoint(QStringLiteral("5:5"), Point(1, 1), -1);  // unknown key: nothing
}

TEST(PtzCaches, TourInfoAndPurgeOfADevice) {
    CDeviceCaches caches;
    PtzTourInfo info{};
    // For tour info, -1 means nothing is stored for the key and 0 means success.
    EXPECT_EQ(caches.GetPtzTourInfo(QStringLiteral("6:0"), &info), -1);
    EXPECT_EQ(caches.SetPtzTourInfo(QStringLiteral("6:0"), PtzTourInfo{{1, 2, 3, 4}}), 0);
    ASSERT_EQ(caches.GetPtzTourInfo(QStringLiteral("6:0"), &info), 0);
    EXPECT_EQ(info.values[3], 4);

    // Device 6 gets entries on channels 0 and 2, so the purge has to reach every channel in three
    // tables. Device 60 shares the leading digit and must keep its preset.
    caches.SetPtzPreset(QStringLiteral("6:0"), Preset(1));
    caches.SetPtzPreset(QStringLiteral("60:0"), Preset(1));
    caches.AddPtzTourPoint(QStringLiteral("6:2"), Point(1, 1));
    caches.EraseDevicePtz(6);
    EXPECT_EQ(caches.PtzPresetCount(QStringLiteral("6:0")), -1);
    EXPECT_EQ(caches.PtzPresetCount(QStringLiteral("60:0")), 1);
    EXPECT_EQ(caches.PtzTourPresetNumbers(QStringLiteral("6:2"), 1), std::vector<uint8_t>{});
    EXPECT_EQ(caches.GetPtzTourInfo(QStringLiteral("6:0"), &info), -1);
}

TEST(ConfigBlocks, StoredByDeviceAndErased) {
    CDeviceCaches caches;
    // The setter takes a bare pointer without a length, so the buffer is made exactly as long as
    // the constant says.
    std::vector<uint8_t> block(CDeviceCaches::kDeviceConfigBlockSize, 0x5A);
    // A null block is refused with -1 and leaves no entry behind.
    EXPECT_EQ(caches.SetDeviceConfigBlock(3, nullptr), -1);
    EXPECT_FALSE(caches.HasDeviceConfigBlock(3));
    EXPECT_EQ(caches.SetDeviceConfigBlock(3, block.data()), 0);
    EXPECT_TRUE(caches.HasDeviceConfigBlock(3));
    caches.EraseDeviceConfigBlock(3);
    EXPECT_FALSE(caches.HasDeviceConfigBlock(3));
}
