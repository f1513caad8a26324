// Layouts of the bus messages, code by code: which word carries which field of each view, that a
// made message carries those words and nothing else, that a view reads back exactly its words, and
// that writing a view into a message leaves every other field alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common/bus_msg_config.h"
#include "common/bus_msg_device.h"
#include "common/bus_msg_live.h"
#include "common/bus_msg_playback.h"

namespace {

// Two slot numbers past the parameter words stand for the record's tag and seq fields, so a view
// can name them like any other word. The loops below run from 0 to kSeq inclusive: they rely on
// kSeq being the highest slot, and on each number below it other than kTag being a valid index
// into param.
constexpr int kTag = bus::kTagSlot;
constexpr int kSeq = bus::kSeqSlot;

// One field of a view and the slot that carries it. Equality looks at both, so the right fields in
// swapped slots still count as a mismatch.
struct Word {
    std::string field;
    int slot;
    bool operator==(const Word &o) const { return field == o.field && slot == o.slot; }
};

// GoogleTest finds this operator when a comparison fails and prints the words as, for example,
// "hwnd@4" instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Word &w) { return os << w.field << "@" << w.slot; }

// The raw value of a slot, as the record holds it.
intptr_t RawSlot(const LogicMessage &m, int slot) {
    // tag and seq are 32 bits wide and are widened with their sign, so a tag of -5 reads as -5
    // here, just as it would from a parameter word.
    if (slot == kTag) return m.tag;
    if (slot == kSeq) return m.seq;
    return m.param[slot];
}

// The counterpart of RawSlot. tag and seq take only the low 32 bits of the value, so what a test
// writes must fit in an int32_t to read back the same; the markers and the -5 used below do.
void SetRawSlot(LogicMessage &m, int slot, intptr_t value) {
    if (slot == kTag) {
        m.tag = static_cast<int32_t>(value);
    } else if (slot == kSeq) {
        m.seq = static_cast<int32_t>(value);
    } else {
        m.param[slot] = value;
    }
}

// A value per slot that no other slot has and that fits every field type the views use.
intptr_t Marker(int slot) { return 0x1100 + slot * 0x23; }

// Puts a raw word into a field of whatever type the view declares. A pointer needs
// reinterpret_cast and a number static_cast, and neither cast compiles for the other's case, so
// the branch must be chosen with if constexpr. A field too narrow for its marker would lose bits
// here and then fail the comparisons in CheckView; a bool, for one, would turn every marker into
// 1.
template <class T>
void Assign(T &field, intptr_t raw) {
    if constexpr (std::is_pointer_v<T>) {
        field = reinterpret_cast<T>(raw);
    } else {
        field = static_cast<T>(raw);
    }
}

// The inverse of Assign: it brings a field back to the raw word, so pointers, numbers and enums
// can all be compared with a marker in the same way.
template <class T>
intptr_t AsRaw(const T &field) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<intptr_t>(field);
    } else {
        return static_cast<intptr_t>(field);
    }
}

// The operations on one view type behind plain function pointers. The views are unrelated types;
// with the type hidden here, the rows for all of them fit in one vector and one loop can test
// them.
struct Probe {
    std::vector<Word> (*words)();
    void (*check)(int32_t code, int32_t kind);
    bool (*serves)(int32_t code);
};

// Lists a view's fields by letting V::Fields call the lambda once per field with its slot, the
// field and its name. The object exists only because Fields visits one; its values are not read.
// The result has the order in which Fields visits, which is why callers sort it before comparing.
template <class V>
std::vector<Word> WordsOf() {
    V v{};
    std::vector<Word> out;
    V::Fields(v, [&](int slot, auto &, const char *name) { out.push_back({name, slot}); });
    return out;
}

// Checks one view type with one code in three directions: made into a new message, read from a
// message, and written into an existing one. The code must be one the view serves, as making or
// reading with another is stopped by the view's debug check. The EXPECT macros let the later
// directions run even when an earlier one fails.
template <class V>
void CheckView(int32_t code, int32_t kind) {
    EXPECT_EQ(V::kKind, kind);
    // The slots the view claims, gathered while it is filled; both the made and the written
    // message are judged by this list.
    std::vector<int> slots;
    V filled{};
    // Each field gets the marker of its own slot: slot 0 gives 0x1100 and slot 4 gives 0x1100 + 4
    // * 0x23 = 0x118C. No marker is 0, so a field that was never copied differs from one that was.
    // Two fields on the same slot would get the same marker and pass here; the layout test looks
    // for that separately.
    V::Fields(filled, [&](int slot, auto &field, const char *) {
        slots.push_back(slot);
        Assign(field, Marker(slot));
    });

    // Made: the view's words carry its fields, every other field of the record stays 0.
    const LogicMessage made = filled.Make(code);
    EXPECT_EQ(made.code, code);
    EXPECT_EQ(made.kind, kind);
    EXPECT_EQ(made.result, 0);
    // For a view with fields in slots 0 and 6 only, slot 6 must hold 0x1100 + 6 * 0x23 = 0x11D2
    // and slot 1 must hold 0. Unclaimed slots are checked too, so a stray write by Make shows up.
    for (int slot = 0; slot <= kSeq; ++slot) {
        const bool used = std::find(slots.begin(), slots.end(), slot) != slots.end();
        EXPECT_EQ(RawSlot(made, slot), used ? Marker(slot) : 0) << "slot " << slot;
    }
    // The text fields are compared over their whole size with those of a fresh message, so bytes
    // left behind a terminating zero count as a difference as well.
    const LogicMessage blank = MakeLogicMessage(0, 0);
    EXPECT_EQ(std::memcmp(made.text1, blank.text1, sizeof made.text1), 0);
    EXPECT_EQ(std::memcmp(made.text2, blank.text2, sizeof made.text2), 0);

    // Read: each field comes from its own word.
    LogicMessage raw = MakeLogicMessage(code, kind);
    // Every slot is marked, not just the view's own: a field read from the wrong slot then carries
    // that slot's marker, and the failure is printed with the field's name.
    for (int slot = 0; slot <= kSeq; ++slot) SetRawSlot(raw, slot, Marker(slot));
    const V read = V::From(raw);
    V::Fields(read,
              [&](int slot, const auto &field, const char *name) { EXPECT_EQ(AsRaw(field), Marker(slot)) << name; });

    // Written into a message: the words of other fields keep their values.
    LogicMessage kept = MakeLogicMessage(code, kind);
    // -5 is neither 0 nor a marker, so a word that Into clears is noticed as well as one it
    // overwrites.
    for (int slot = 0; slot <= kSeq; ++slot) SetRawSlot(kept, slot, -5);
    // Taken before the write, as the reference for every word the view does not claim.
    const LogicMessage before = kept;
    filled.Into(kept);
    for (int slot = 0; slot <= kSeq; ++slot) {
        // A claimed slot must now hold its marker; any other must still hold the -5 from before.
        const bool used = std::find(slots.begin(), slots.end(), slot) != slots.end();
        EXPECT_EQ(RawSlot(kept, slot), used ? Marker(slot) : RawSlot(before, slot)) << "slot " << slot;
    }
    EXPECT_EQ(kept.code, code);
    EXPECT_EQ(kept.result, before.result);
}

// Naming the templates here is what instantiates them for V. The lambda captures nothing, so it
// converts to the plain function pointer that Probe stores.
template <class V>
Probe ProbeOf() {
    return Probe{&WordsOf<V>, &CheckView<V>, [](int32_t code) { return V::Serves(code); }};
}

// The expected side of the tests for one view. The view string only labels failures; codes must
// list every code the view serves, since a code that is served but not listed fails the test just
// as a listed one that is not served.
struct Layout {
    const char *view;
    std::vector<int32_t> codes;
    int32_t kind;
    std::vector<Word> words;
    Probe probe;
};

constexpr int32_t kRequest = LOT_Kind_Request;
constexpr int32_t kNotify = LOT_Kind_Notify;

// The table is written out in plain numbers, so moving a field or changing a code in the bus
// headers fails a test instead of silently changing both sides. The same field name may sit in
// different words: "value" is in slot 2 of DeviceAlarmNotice, 8 of AlarmEventNotice and 7 of
// AlarmRecordRequest. A change to a view's fields or codes needs the matching change in its row.
std::vector<Layout> Layouts() {
    using namespace bus;
    // Within a row the order of the words is free, because both sides are sorted before they are
    // compared. A code may stand in several rows: 276 is a request in QueryDeviceLogRequest and a
    // notice in DeviceLogItemNotice, and code 1 belongs to two notices that keep deviceId in
    // different slots, 0 in LoginDoneNotice and 6 in DeviceValueNotice.
    return {
        // ---- live video
        {"OpenVideoNotice",
         {166},
         kNotify,
         {{"deviceId", 6},
          {"channel", 0},
          {"stream", 1},
          {"boundValue", 2},
          {"playMode", 3},
          {"hwnd", 4},
          {"captureFlag", 7},
          {"window", 8}},
         ProbeOf<OpenVideoNotice>()},
        {"CloseVideoByWndRequest",
         {152},
         kRequest,
         {{"deviceId", 6}, {"channel", 0}, {"window", 1}, {"recording", 2}, {"hwnd", 4}, {"flag", 9}},
         ProbeOf<CloseVideoByWndRequest>()},
        {"DeviceChannelRequest", {153}, kRequest, {{"deviceId", 6}, {"channel", 0}}, ProbeOf<DeviceChannelRequest>()},
        {"CloseVideoByDeviceRequest",
         {154},
         kRequest,
         {{"deviceId", 6}, {"logoutFlag", 0}},
         ProbeOf<CloseVideoByDeviceRequest>()},
        {"ManualRecordRequest",
         {157, 158},
         kRequest,
         {{"deviceId", 6}, {"channel", 0}, {"window", kTag}},
         ProbeOf<ManualRecordRequest>()},
        {"PlanRecordRequest",
         {159, 160},
         kRequest,
         {{"deviceId", 6}, {"channel", 0}, {"window", 1}},
         ProbeOf<PlanRecordRequest>()},
        {"AlarmRecordRequest",
         {162, 163},
         kRequest,
         {{"deviceId", 6}, {"channel", 0}, {"kind", 1}, {"value", 7}, {"time", 8}},
         ProbeOf<AlarmRecordRequest>()},
        {"CaptureRequest",
         {168},
         kRequest,
         {{"deviceId", 6}, {"channel", 0}, {"window", 1}, {"bound", 2}, {"explicitPath", 3}, {"value", 7}},
         ProbeOf<CaptureRequest>()},
        {"SoundNotice", {169, 170}, kNotify, {{"deviceId", 6}, {"channel", 0}, {"window", 8}}, ProbeOf<SoundNotice>()},
        {"SetColorNotice",
         {171},
         kNotify,
         {{"deviceId", 6},
          {"channel", 0},
          {"color1", 1},
          {"color2", 2},
          {"color3", kTag},
          {"color4", kSeq},
          {"window", 8}},
         ProbeOf<SetColorNotice>()},
        {"VolumeNotice", {172, 173}, kNotify, {{"deviceId", 6}, {"channel", 0}, {"level", 1}}, ProbeOf<VolumeNotice>()},
        {"DisplayRegionNotice",
         {175},
         kNotify,
         {{"deviceId", 6}, {"channel", 0}, {"hwnd", 4}, {"first", 1}, {"second", 2}, {"on", 3}, {"window", 8}},
         ProbeOf<DisplayRegionNotice>()},
        {"RenderStatusNotice", {176}, kNotify, {{"first", 0}, {"end", 1}, {"flag", 2}}, ProbeOf<RenderStatusNotice>()},
        {"FluencyNotice", {177}, kNotify, {{"level", 0}}, ProbeOf<FluencyNotice>()},
        {"ProbeOpenGLNotice", {178}, kNotify, {{"port", 0}, {"hwnd", 4}}, ProbeOf<ProbeOpenGLNotice>()},
        {"OpenVideoResultNotice",
         {3},
         kNotify,
         {{"result", 0}, {"stream", 1}, {"window", 2}, {"channel", 3}, {"displaced", 4}, {"deviceId", 9}},
         ProbeOf<OpenVideoResultNotice>()},
        {"LoginDoneNotice", {1}, kNotify, {{"deviceId", 0}}, ProbeOf<LoginDoneNotice>()},
        {"RecordFileClosedNotice",
         {10},
         kNotify,
         {{"channel", 0},
          {"rotated", 1},
          {"window", 2},
          {"recordType", 3},
          {"manual", 4},
          {"deviceId", 6},
          {"startTime", 7},
          {"stopTime", 8}},
         ProbeOf<RecordFileClosedNotice>()},
        {"ChannelResultNotice",
         {13, 29, 30, 31},
         kNotify,
         {{"deviceId", 6}, {"channel", 0}, {"value", 1}, {"result", 2}},
         ProbeOf<ChannelResultNotice>()},
        {"ReleaseLinkRecordNotice", {4}, kNotify, {{"record", 0}}, ProbeOf<ReleaseLinkRecordNotice>()},
        {"DecodeStatusNotice", {14}, kNotify, {{"port", 0}, {"status", 6}}, ProbeOf<DecodeStatusNotice>()},
        // ---- devices
        {"DeviceRequest", {202, 203, 269, 274}, kRequest, {{"deviceId", 6}}, ProbeOf<DeviceRequest>()},
        {"DeviceNotice",
         {8, 26, 27, 28, 34, 36, 38, 101, 179, 354},
         kNotify,
         {{"deviceId", 6}},
         ProbeOf<DeviceNotice>()},
        {"DeviceControlRequest",
         {352, 353, 355, 356, 358},
         kRequest,
         {{"deviceId", 6}, {"mode", 0}},
         ProbeOf<DeviceControlRequest>()},
        {"DeviceValueNotice", {1, 8, 34, 37}, kNotify, {{"deviceId", 6}, {"value", 7}}, ProbeOf<DeviceValueNotice>()},
        {"LogoutDeviceNotice", {204}, kNotify, {{"deviceId", 6}, {"loginHandle", 7}}, ProbeOf<LogoutDeviceNotice>()},
        {"LogoutHandleNotice",
         {205},
         kNotify,
         {{"deviceType", 0}, {"vendorType", 1}, {"deviceId", 6}, {"loginHandle", 7}},
         ProbeOf<LogoutHandleNotice>()},
        {"TalkLoginEndedNotice",
         {359},
         kNotify,
         {{"deviceId", 6}, {"loginHandle", 7}},
         ProbeOf<TalkLoginEndedNotice>()},
        {"LostLoginNotice", {35, 701}, kNotify, {{"vendorType", 1}, {"loginHandle", 7}}, ProbeOf<LostLoginNotice>()},
        {"AddressChangeNotice", {209, 210}, kNotify, {{"deviceId", 6}, {"info", 4}}, ProbeOf<AddressChangeNotice>()},
        {"DeviceAlarmNotice",
         {2},
         kNotify,
         {{"channel", 0}, {"kind", 1}, {"value", 2}, {"deviceId", 6}, {"time", 7}},
         ProbeOf<DeviceAlarmNotice>()},
        {"AlarmEventNotice",
         {5},
         kNotify,
         {{"deviceId", 6}, {"channel", 0}, {"kind", 1}, {"time", 7}, {"value", 8}},
         ProbeOf<AlarmEventNotice>()},
        // ---- configuration
        {"PtzRequest",
         {253, 254, 255, 257, 258, 259, 260, 261, 262},
         kRequest,
         {{"deviceId", 6},
          {"channel", 0},
          {"command", 1},
          {"value", 2},
          {"pointPreset", 3},
          {"preset", 7},
          {"stop", 8}},
         ProbeOf<PtzRequest>()},
        {"GetConfigRequest",
         {263, 265, 266},
         kRequest,
         {{"deviceId", 6}, {"channel", 0}, {"type", 1}, {"length", 2}, {"extra", 3}, {"buffer", 4}, {"second", 5}},
         ProbeOf<GetConfigRequest>()},
        {"SetConfigRequest",
         {264},
         kRequest,
         {{"deviceId", 6}, {"channel", 0}, {"type", 1}, {"length", 2}, {"buffer", 4}},
         ProbeOf<SetConfigRequest>()},
        {"BufferRequest", {267, 268}, kRequest, {{"deviceId", 6}, {"buffer", 4}}, ProbeOf<BufferRequest>()},
        {"FunctionConfigRequest",
         {270, 271},
         kRequest,
         {{"deviceId", 6}, {"channel", 0}, {"function", 1}, {"extra1", 2}, {"extra2", 3}, {"buffer", 4}},
         ProbeOf<FunctionConfigRequest>()},
        {"StartUpgradeRequest",
         {272},
         kRequest,
         {{"deviceId", 6}, {"value", 0}, {"mode", 1}},
         ProbeOf<StartUpgradeRequest>()},
        {"FishEyeModeRequest",
         {273},
         kRequest,
         {{"deviceId", 6}, {"value", 0}, {"mode", 1}},
         ProbeOf<FishEyeModeRequest>()},
        {"QueryDeviceLogRequest",
         {276},
         kRequest,
         {{"deviceId", 6}, {"value", 0}, {"logType", 1}, {"page", 2}, {"begin", 7}, {"end", 8}},
         ProbeOf<QueryDeviceLogRequest>()},
        {"GetConfigResultNotice",
         {16},
         kNotify,
         {{"deviceId", 6}, {"channel", 0}, {"type", 1}, {"length", 2}, {"result", 3}, {"buffer", 4}},
         ProbeOf<GetConfigResultNotice>()},
        {"ConfigResultNotice",
         {17, 23, 24},
         kNotify,
         {{"deviceId", 6}, {"channel", 0}, {"type", 1}, {"result", 2}},
         ProbeOf<ConfigResultNotice>()},
        {"StreamConfigResultNotice",
         {18},
         kNotify,
         {{"deviceId", 6}, {"channel", 0}, {"type", 1}, {"stream", 2}},
         ProbeOf<StreamConfigResultNotice>()},
        {"BitRateResultNotice",
         {25},
         kNotify,
         {{"deviceId", 6}, {"channel", 0}, {"stream", 1}, {"result", 2}},
         ProbeOf<BitRateResultNotice>()},
        {"BufferResultNotice",
         {19, 20},
         kNotify,
         {{"deviceId", 6}, {"result", 0}, {"buffer", 4}},
         ProbeOf<BufferResultNotice>()},
        {"ConfigResult21Notice",
         {21},
         kNotify,
         {{"deviceId", 6}, {"value0", 0}, {"value1", 1}, {"value2", 2}},
         ProbeOf<ConfigResult21Notice>()},
        {"OemStatusResultNotice", {22}, kNotify, {{"deviceId", 6}, {"result", 0}}, ProbeOf<OemStatusResultNotice>()},
        {"UpgradeProgressNotice",
         {32},
         kNotify,
         {{"deviceId", 6}, {"mode", 0}, {"percent", 1}, {"state", 2}, {"error", 3}, {"upgrade", 7}},
         ProbeOf<UpgradeProgressNotice>()},
        {"DeviceLogItemNotice", {276}, kNotify, {{"deviceId", 6}, {"count", 0}}, ProbeOf<DeviceLogItemNotice>()},
        {"DeviceLogEndNotice",
         {277},
         kNotify,
         {{"deviceId", 6}, {"earlier", 0}, {"later", 1}},
         ProbeOf<DeviceLogEndNotice>()},
        // ---- playback
        {"SearchRecordRequest",
         {402},
         kRequest,
         {{"deviceId", 6}, {"channel", 0}, {"recordType", 2}, {"queryId", 3}, {"startTime", 8}, {"endTime", 9}},
         ProbeOf<SearchRecordRequest>()},
        {"RecordFileFoundNotice",
         {402},
         kNotify,
         {{"deviceId", 6}, {"channel", 7}, {"value", 0}},
         ProbeOf<RecordFileFoundNotice>()},
        {"StartPlaybackRequest",
         {403},
         kRequest,
         {{"taskId", 0}, {"mode", 1}, {"flag", 2}, {"byTime", 6}, {"start", kTag}},
         ProbeOf<StartPlaybackRequest>()},
        {"StopPlaybackRequest",
         {404},
         kRequest,
         {{"taskId", 0},
          {"mode", 1},
          {"flag", 2},
          {"channel", 3},
          {"stop", 6},
          {"value", 7},
          {"window", 8},
          {"deviceId", 9},
          {"start", kTag}},
         ProbeOf<StopPlaybackRequest>()},
        {"PausePlaybackRequest",
         {406},
         kRequest,
         {{"taskId", 0}, {"mode", 1}, {"unused", 3}, {"pause", 6}, {"leaveSteps", 7}, {"window", 8}},
         ProbeOf<PausePlaybackRequest>()},
        {"SeekPlaybackRequest",
         {407},
         kRequest,
         {{"taskId", 0}, {"mode", 1}, {"unused", 3}, {"restart", 6}, {"position", 7}, {"window", 8}},
         ProbeOf<SeekPlaybackRequest>()},
        {"SpeedOrStepRequest",
         {408, 409, 410, 411},
         kRequest,
         {{"taskId", 6}, {"speed", 0}, {"mode", 1}, {"window", 8}},
         ProbeOf<SpeedOrStepRequest>()},
        {"PlaybackRegionNotice",
         {412},
         kNotify,
         {{"deviceId", 6}, {"channel", 0}, {"hwnd", 4}, {"first", 1}, {"second", 2}, {"on", 3}, {"mode", 7}},
         ProbeOf<PlaybackRegionNotice>()},
        {"PlaybackSoundNotice",
         {413, 414},
         kNotify,
         {{"deviceId", 6}, {"channel", 0}, {"windowType", 1}, {"mode", 7}},
         ProbeOf<PlaybackSoundNotice>()},
        {"PlaybackEventNotice",
         {7},
         kNotify,
         {{"event", 0}, {"mode", 1}, {"channel", 2}, {"taskId", 6}, {"value", 7}, {"deviceId", 8}, {"start", kTag}},
         ProbeOf<PlaybackEventNotice>()},
    };
}

// Works on its own copy, so the caller's list keeps its order. Only the slot decides the order;
// two words with equal slots may end up either way round.
std::vector<Word> Sorted(std::vector<Word> words) {
    std::sort(words.begin(), words.end(), [](const Word &a, const Word &b) { return a.slot < b.slot; });
    return words;
}

TEST(BusLayout, EachViewCarriesItsFieldsInTheirWords) {
    for (const Layout &layout : Layouts()) {
        SCOPED_TRACE(layout.view);
        const std::vector<Word> actual = Sorted(layout.probe.words());
        EXPECT_EQ(actual, Sorted(layout.words));
        // After sorting, equal slots are neighbours, so comparing each word with the one before it
        // finds any duplicate. Starting at 1 keeps the index valid for a list of one word or none.
        for (size_t i = 1; i < actual.size(); ++i) EXPECT_NE(actual[i - 1].slot, actual[i].slot) << "a word twice";
        // The round trips run once per code, since a view with several codes takes the code as an
        // argument to Make. The nested traces put both the view and the code into a failure
        // message.
        for (const int32_t code : layout.codes) {
            SCOPED_TRACE(code);
            layout.probe.check(code, layout.kind);
        }
    }
}

// A view serves exactly the codes of its layout: the one its receivers read, and its debug check
// stops a read or make of any other code of the bus.
TEST(BusLayout, EachViewServesExactlyItsCodes) {
    // The codes of all rows together, so each view is also asked about the codes of every other
    // view. Codes shared by rows appear more than once, which only repeats a check.
    std::vector<int32_t> every;
    for (const Layout &layout : Layouts()) every.insert(every.end(), layout.codes.begin(), layout.codes.end());
    for (const Layout &layout : Layouts()) {
        SCOPED_TRACE(layout.view);
        for (const int32_t code : every) {
            // With code 276 the answer must be true for QueryDeviceLogRequest and
            // DeviceLogItemNotice and false for DeviceLogEndNotice, which lists only 277. Serves
            // is asked directly, without making a message, so an unlisted code does not run into
            // the debug check.
            const bool listed = std::find(layout.codes.begin(), layout.codes.end(), code) != layout.codes.end();
            EXPECT_EQ(layout.probe.serves(code), listed) << "code " << code;
        }
    }
}

// The views that serve one code only make that code.
TEST(BusLayout, SingleCodeViewsMakeTheirCode) {
    // made is the code the view put into its message, code the number it is expected to be.
    struct Case {
        int32_t made;
        int32_t code;
    };
    // Make is called without an argument here, so the code comes from the view itself and not from
    // the test. The views are default-built, as only the code of the message is looked at.
    const Case cases[] = {
        {bus::OpenVideoNotice{}.Make().code, 166},
        {bus::CloseVideoByWndRequest{}.Make().code, 152},
        {bus::CloseVideoByDeviceRequest{}.Make().code, 154},
        {bus::CaptureRequest{}.Make().code, 168},
        {bus::SetColorNotice{}.Make().code, 171},
        {bus::DisplayRegionNotice{}.Make().code, 175},
        {bus::RenderStatusNotice{}.Make().code, 176},
        {bus::FluencyNotice{}.Make().code, 177},
        {bus::ProbeOpenGLNotice{}.Make().code, 178},
        {bus::OpenVideoResultNotice{}.Make().code, 3},
        {bus::LoginDoneNotice{}.Make().code, 1},
        {bus::RecordFileClosedNotice{}.Make().code, 10},
        {bus::ReleaseLinkRecordNotice{}.Make().code, 4},
        {bus::DecodeStatusNotice{}.Make().code, 14},
        {bus::LogoutDeviceNotice{}.Make().code, 204},
        {bus::LogoutHandleNotice{}.Make().code, 205},
        {bus::DeviceAlarmNotice{}.Make().code, 2},
        {bus::AlarmEventNotice{}.Make().code, 5},
        {bus::SetConfigRequest{}.Make().code, 264},
        {bus::StartUpgradeRequest{}.Make().code, 272},
        {bus::FishEyeModeRequest{}.Make().code, 273},
        {bus::QueryDeviceLogRequest{}.Make().code, 276},
        {bus::GetConfigResultNotice{}.Make().code, 16},
        {bus::StreamConfigResultNotice{}.Make().code, 18},
        {bus::BitRateResultNotice{}.Make().code, 25},
        {bus::ConfigResult21Notice{}.Make().code, 21},
        {bus::OemStatusResultNotice{}.Make().code, 22},
        {bus::UpgradeProgressNotice{}.Make().code, 32},
        {bus::DeviceLogItemNotice{}.Make().code, 276},
        {bus::DeviceLogEndNotice{}.Make().code, 277},
        {bus::SearchRecordRequest{}.Make().code, 402},
        {bus::RecordFileFoundNotice{}.Make().code, 402},
        {bus::StartPlaybackRequest{}.Make().code, 403},
        {bus::StopPlaybackRequest{}.Make().code, 404},
        {bus::PausePlaybackRequest{}.Make().code, 406},
        {bus::SeekPlaybackRequest{}.Make().code, 407},
        {bus::PlaybackRegionNotice{}.Make().code, 412},
        {bus::PlaybackEventNotice{}.Make().code, 7},
    };
    for (const Case &c : cases) EXPECT_EQ(c.made, c.code);
}

// Pointers and window handles keep every bit of this build, and 32-bit values their sign.
TEST(BusLayout, WordsKeepPointersAndSigns) {
    // Only the address of this variable matters. The markers in CheckView are small positive
    // numbers and would survive a word that is too narrow; a real address and a negative length
    // put more of the word to use.
    int buffer = 0;
    bus::GetConfigRequest get;
    get.buffer = &buffer;
    get.length = -3;
    // GetConfigRequest serves several codes, so Make has to be told which one to use.
    const bus::GetConfigRequest back = bus::GetConfigRequest::From(get.Make(LOT_Request_GetDeviceConfig));
    EXPECT_EQ(back.buffer, &buffer);
    EXPECT_EQ(back.length, -3);

    bus::OpenVideoNotice open;
    // A handle with its top bits set: the same bits read as a signed intptr_t are -6, and the trip
    // through the message must give back the original unsigned value.
    open.hwnd = static_cast<HWND_T>(UINTPTR_MAX - 5);
    EXPECT_EQ(bus::OpenVideoNotice::From(open.Make()).hwnd, open.hwnd);

    bus::StartPlaybackRequest start;
    // start travels in the 32-bit signed tag. 0xFFFFFFF0 is 4294967280 unsigned and becomes -16
    // there; the tag is checked in that form first, and then From must turn it back into
    // 4294967280.
    start.start = 0xFFFFFFF0u;
    const LogicMessage m = start.Make();
    EXPECT_EQ(m.tag, static_cast<int32_t>(0xFFFFFFF0u));
    EXPECT_EQ(bus::StartPlaybackRequest::From(m).start, 0xFFFFFFF0u);
}

}  // namespace
