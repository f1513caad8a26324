// The device configuration session against the simulated world through the maker's real session:
// its registration, the checks and routes of the three callbacks, the JSON abilities with their
// bounds, the volume setting, the alarm-output toggle, the status refresh, the raw commands and
// the configuration by function type.
#include "device/device_config_session.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/lifecycle.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "sim/world.h"
#include "support/module_bus_setup.h"
#include "support/sim_calls.h"
#include "support/store_setup.h"
#include "support/temp_home.h"
#include "tessel/tessel_control.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;

// Both blocks travel to and from the device as raw bytes, and the tests read them at fixed
// offsets, so a changed member or packing has to fail at compile time. For the status block, 168
// bytes before the version text plus its 64 bytes make 232.
static_assert(sizeof(VideoVolumeBlock) == 2564, "volume block");
static_assert(sizeof(DeviceStatusInfo) == 232, "status block");

// Copies the word with memcpy, so the offset need not be aligned and the block may be of any type.
// The value comes out in the machine's own byte order. There is no bounds check: the caller must
// keep offset + 4 within the block.
int32_t WordAt(const void *block, size_t offset) {
    int32_t v = 0;
    std::memcpy(&v, static_cast<const uint8_t *>(block) + offset, sizeof v);
    return v;
}

// The counterpart of WordAt, with the same rule that offset + 4 must stay within the block.
void PutWord(void *block, size_t offset, int32_t v) { std::memcpy(static_cast<uint8_t *>(block) + offset, &v, 4); }

// The count runs on from earlier steps of the test, so callers take it before and after an action
// and compare the difference.
int Calls(const std::string &device, tavro_sim::SdkCall call) { return World::Instance().CallCount(device, call); }

// The debug lines of the device category while a capture is alive.
class DebugCapture {
public:
    // The category is switched on by its filter rule and the handler is put in last, when s_lines
    // already points to this object's list. Because the list pointer and the handler are shared by
    // the whole process, captures must not overlap.
    DebugCapture() {
        QLoggingCategory::setFilterRules(QStringLiteral("tavro.device.debug=true"));
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler(&DebugCapture::Handler);
    }
    // Undoes the constructor in reverse: the earlier handler comes back before the list pointer is
    // cleared. The filter rules are set to an empty string, not to whatever rules were in force
    // before the capture.
    ~DebugCapture() {
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    // Returns a copy made under the lock, so a caller can walk the lines while the handler may
    // still be adding to the list.
    std::vector<QString> Lines() {
        std::lock_guard<std::mutex> lock(s_mutex);
        return m_lines;
    }

private:
    // Qt takes a plain function pointer here, so the handler is static and finds the current list
    // through s_lines. It takes messages of every type and category, and does not pass them on to
    // the previous handler, so they are not printed during a capture.
    static void Handler(QtMsgType, const QMessageLogContext &, const QString &text) {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_lines != nullptr) s_lines->push_back(text);
    }
    static inline std::mutex s_mutex;
    static inline std::vector<QString> *s_lines = nullptr;
    std::vector<QString> m_lines;
    QtMessageHandler m_previous = nullptr;
};

// Gives each test a reset world, a user store in a temporary home and the data centre, and owns
// the sessions made through Session(). Tests change three things independently: the stored record,
// the device's state in the data centre, and what the simulated device answers.
class ConfigSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavro::Lifecycle::Open();
        // The world is one object for the whole process, so edits made by an earlier test would
        // otherwise still be in its devices.
        World::Instance().Reset();
        World::Instance().SetWaitScale(50);
        dc = CDataCenter::Instance();
        ASSERT_NE(dc, nullptr);
        ASSERT_TRUE(tavro_test::BindTestUserStore(home.File(QStringLiteral("data/users/tester")), &store));
        // Throws away library calls recorded before this test. Several tests check the exact
        // number of calls taken, which holds only when the record starts empty.
        tavro_tessel::TakeCalls();
    }
    void TearDown() override {
        // The sessions must go first: each is registered for as long as it lives, so the check on
        // the next line could not hold while the vector still owns one.
        sessions.clear();
        EXPECT_TRUE(tavro_tessel::RegisteredDevices().empty());
        CDataCenter::UnInstance();
        ReleaseSocketInterFace(0, VendorType_Maker);
        tavro::Lifecycle::Close();
    }

    // A stored device, logged in to the simulated world through the maker's session and online.
    int32_t AddOnline(const char *name, const char *address, const char *password, int32_t analog, int32_t digital,
                      int32_t vendor = VendorType_Maker) {
        const int32_t id = tavro_test::AddStoredDevice(name, address, password, vendor);
        // EXPECT is used instead of ASSERT because this method returns a value, and a fatal
        // assertion of GoogleTest works only in functions that return void.
        EXPECT_GT(id, 0) << name;
        DeviceInfo copy{};
        EXPECT_TRUE(store->CopyDeviceInfo(id, &copy));
        DeviceInfo live{};
        // The login always goes through the VendorType_Maker session, also for a record stored
        // under another vendor such as the network recorder's. Only the returned handle is carried
        // on; the channel counts in the record come from the caller.
        const int32_t login = GetSocketInterFace(0, VendorType_Maker)->ConnectDevice(copy, &live);
        EXPECT_GT(login, 0) << name;
        SetRecord(id, login, analog, digital);
        // The handle is in the record before the device is marked online. The raw callbacks need
        // both: a handle above 0 and the online state.
        dc->SetDeviceState(id, DeviceState_Online);
        return id;
    }
    // Four analogue channels and no digital ones make this a device that is refused the volume
    // setting.
    int32_t AddRecorder() { return AddOnline("Lobby Recorder", "127.0.0.10", "admin123", 4, 0); }
    // One analogue and no digital channel is the shape that the volume setting requires.
    int32_t AddCamera() { return AddOnline("Gate Camera", "127.0.0.11", "admin123", 1, 0); }
    int32_t AddNetworkRecorder() {
        return AddOnline("Yard Recorder", "127.0.0.13", "nvr12345", 0, 8, VendorType_Maker8);
    }

    // Writes the three fields under one device lock, so that a reader using the same lock sees
    // them change together. The ASSERT leaves just this helper, not the calling test.
    void SetRecord(int32_t id, int32_t login, int32_t analog, int32_t digital) {
        DeviceInfo *d = dc->GetDeviceInfo(id);
        ASSERT_NE(d, nullptr);
        CDeviceInfoManager::DeviceLock lock(store);
        d->LoginHandle = login;
        d->AnalogChan = analog;
        d->DigitalChan = digital;
    }
    // The id must belong to a stored device, since the record pointer is used without a check.
    // CallbackChecks uses this to point a logged-in device at a vendor number that has no session.
    void SetVendor(int32_t id, int32_t vendor) {
        DeviceInfo *d = dc->GetDeviceInfo(id);
        CDeviceInfoManager::DeviceLock lock(store);
        d->Vendor = vendor;
    }
    int32_t LoginOf(int32_t id) {
        CDeviceInfoManager::DeviceLock lock(store);
        return dc->GetDeviceInfo(id)->LoginHandle;
    }

    // The vector owns the session and TearDown destroys it. The returned pointer stays valid when
    // more sessions are added, because growth moves the unique_ptr and not the object it holds.
    CDeviceConfigSession *Session(int32_t id) {
        sessions.push_back(std::make_unique<CDeviceConfigSession>(std::to_string(id), id, -1, -1));
        return sessions.back().get();
    }

    // Edits a raw configuration block that the world's device answers with.
    void EditBlock(const std::string &device, uint32_t command, int32_t channel,
                   const std::function<void(std::vector<uint8_t> &)> &edit) {
        // The callbacks passed in write to fixed offsets of the vector without checking its size,
        // so the block for this command and channel must already be long enough when it is edited.
        ASSERT_TRUE(World::Instance().EditDevice(
            device, [&](tavro_sim::DeviceProfile &d) { edit(d.config[std::make_pair(command, channel)]); }));
    }
    // Replaces the whole answer stored under the name, so the value passed must be complete and
    // not just the members that change.
    void EditJson(const std::string &device, const std::string &name, const Json::Value &value) {
        ASSERT_TRUE(World::Instance().EditDevice(device, [&](tavro_sim::DeviceProfile &d) { d.json[name] = value; }));
    }

    // Declared first and so destroyed last, after the sessions. The store bound in SetUp lives in
    // a folder under this home.
    tavro_test::TempHome home;
    CDataCenter *dc = nullptr;
    CDeviceInfoManager *store = nullptr;
    std::vector<std::unique_ptr<CDeviceConfigSession>> sessions;
};

// ---- Life ------------------------------------------------------------------------------------

TEST_F(ConfigSessionTest, ASessionIsRegisteredForItsLife) {
    const int32_t a = AddRecorder();
    const int32_t b = AddCamera();
    {
        CDeviceConfigSession first(std::to_string(b), b, -1, -1);
        EXPECT_EQ(first.GetDeviceID(), b);
        EXPECT_EQ(first.Name(), std::to_string(b));
        EXPECT_EQ(first.ValueA(), -1);
        EXPECT_EQ(first.ValueB(), -1);
        EXPECT_EQ(tavro_tessel::RegisteredDevices(), (std::vector<int32_t>{b}));
        {
            CDeviceConfigSession second("", a, -1, -1);
            // The second session is registered after the first, yet the list is expected in
            // ascending id order. The min and max spell that order out without assuming which
            // device got the lower id.
            EXPECT_EQ(tavro_tessel::RegisteredDevices(), (std::vector<int32_t>{std::min(a, b), std::max(a, b)}));
        }
        EXPECT_EQ(tavro_tessel::RegisteredDevices(), (std::vector<int32_t>{b}));
    }
    EXPECT_TRUE(tavro_tessel::RegisteredDevices().empty());
}

// ---- The raw callbacks ---------------------------------------------------------------------------

TEST_F(ConfigSessionTest, TypedCallsReadAndWriteTheDevicesBlocks) {
    const int32_t id = AddRecorder();
    CDeviceConfigSession *s = Session(id);
    std::vector<uint8_t> in(TESSEL_SIZE_RECORD_CONFIG);
    // Gives neighbouring bytes different values, so a shifted or shortened block would not compare
    // equal. The cast wraps the product: byte 36 is 252 and byte 37 is 259 - 256 = 3.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(s->Save(&TesselApi_SaveRecordConfigInfo, in.data(), 2), 1);
    // The filler differs from the written pattern except where the index modulo 256 is 34 (34 * 7
    // = 238 = 0xEE), so a read that leaves bytes unfilled shows up in the comparison.
    std::vector<uint8_t> out(TESSEL_SIZE_RECORD_CONFIG, 0xEE);
    EXPECT_EQ(s->Get(&TesselApi_GetRecordConfigInfo, out.data(), out.size(), 2), 1);
    EXPECT_EQ(out, in);
    // Taking the calls also empties the record, so the second batch further down is counted from
    // zero.
    const auto calls = tavro_tessel::TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "TesselApi_SaveRecordConfigInfo");
    EXPECT_EQ(calls[0].command, 406);
    EXPECT_EQ(calls[0].channel, 2);
    EXPECT_EQ(calls[1].function, "TesselApi_GetRecordConfigInfo");
    EXPECT_EQ(calls[1].result, 1);
    const auto last = tavro_test::LastCall("recorder", tavro_sim::SdkCall::CorvexGetDevConfig);
    ASSERT_TRUE(last);
    // The world's own record of the call shows that command, channel and block size reached the
    // SDK, and not just the library.
    EXPECT_NE(last->detail.find("command=406 channel=2 size=1372"), std::string::npos) << last->detail;

    // The system function is the device's own command 9 block.
    uint8_t functions[TESSEL_SIZE_SYSTEM_FUNCTION];
    EXPECT_EQ(s->ReadSystemFunction(functions), 1);
    // Three of these bytes decide what the session does in later tests: byte 34 gates the motion
    // alarm read, byte 178 the status refresh and byte 201 the volume setting.
    EXPECT_EQ(functions[16], 1);
    EXPECT_EQ(functions[34], 1);
    EXPECT_EQ(functions[178], 1);
    EXPECT_EQ(functions[201], 0);  // not a single-channel camera
    EXPECT_EQ(s->ReadSystemFunction(nullptr), -1);

    // Net services, alarm inputs and deletions go through the same exchange.
    std::vector<uint8_t> net(TesselApi_NetServiceSize(22), 3);
    EXPECT_EQ(s->Save(&TesselApi_SaveNetServiceConfigInfo, net.data(), 22), 1);
    std::vector<uint8_t> netBack(net.size());
    EXPECT_EQ(s->Get(&TesselApi_GetNetServiceConfigInfo, netBack.data(), netBack.size(), 22), 1);
    EXPECT_EQ(netBack, net);
    std::vector<uint8_t> alarmIn(TESSEL_SIZE_ALARM_IN, 9);
    EXPECT_EQ(s->SaveAlarmIn(alarmIn.data(), 1, 3), 1);
    std::vector<uint8_t> alarmBack(TESSEL_SIZE_ALARM_IN);
    EXPECT_EQ(s->GetAlarmIn(alarmBack.data(), alarmBack.size(), 1, 3), 1);
    EXPECT_EQ(alarmBack, alarmIn);
    EXPECT_EQ(s->DeleteUser("viewer"), 1);
    EXPECT_EQ(s->DeleteGroup("night"), 1);
    const auto more = tavro_tessel::TakeCalls();
    // In order: the system function read, net service save and get, alarm input save and get, then
    // the two deletions. The system function read with a null pointer adds no entry, which keeps
    // the count at seven.
    ASSERT_EQ(more.size(), 7u);
    EXPECT_EQ(more[1].command, 20022);
    EXPECT_EQ(more[4].command, 1103);
    // SaveAlarmIn and GetAlarmIn were given 1 and 3; the first of the two numbers is what arrives
    // as the channel.
    EXPECT_EQ(more[4].channel, 1);
    EXPECT_EQ(more[6].command, 444);

    // Null pointers call nothing.
    EXPECT_EQ(s->Get(static_cast<CDeviceConfigSession::DeviceGet>(nullptr), out.data(), 4), -1);
    EXPECT_EQ(s->Get(&TesselApi_GetRecordConfigInfo, nullptr, 4, 0), -1);
    EXPECT_EQ(s->Save(&TesselApi_SaveGeneralConfigInfo, nullptr), -1);
    EXPECT_EQ(s->Save(static_cast<CDeviceConfigSession::ChannelSave>(nullptr), in.data(), 0), -1);
    EXPECT_EQ(s->GetAlarmIn(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(s->SaveAlarmIn(nullptr, 0, 0), -1);
    EXPECT_EQ(s->DeleteUser(nullptr), -1);
    EXPECT_EQ(s->DeleteGroup(nullptr), -1);
    EXPECT_TRUE(tavro_tessel::TakeCalls().empty());
}

TEST_F(ConfigSessionTest, TheEncodeSaveGoesStraightToTheSdkWithTheLongWait) {
    const int32_t id = AddRecorder();
    CDeviceConfigSession *s = Session(id);
    std::vector<uint8_t> encode(TESSEL_SIZE_ENCODE_CONFIG, 0);
    // Just the first 4096 bytes carry a pattern. The rest of this block of nearly four megabytes
    // stays 0 and is still compared after the read.
    for (size_t i = 0; i < 4096; ++i) encode[i] = static_cast<uint8_t>(i);
    const int before = Calls("recorder", tavro_sim::SdkCall::CorvexSetDevConfig);
    EXPECT_EQ(s->Save(&TesselApi_SaveEncodeConfigInfo, encode.data()), 1);
    // Exactly one more write: the block must not also be sent a second time through the library's
    // set callback.
    EXPECT_EQ(Calls("recorder", tavro_sim::SdkCall::CorvexSetDevConfig), before + 1);
    const auto last = tavro_test::LastCall("recorder", tavro_sim::SdkCall::CorvexSetDevConfig);
    ASSERT_TRUE(last);
    EXPECT_NE(last->detail.find("command=29 channel=-1 size=3917152 wait=300000"), std::string::npos) << last->detail;
    // The device's encode block reads back.
    std::vector<uint8_t> back(TESSEL_SIZE_ENCODE_CONFIG, 0xFF);
    EXPECT_EQ(s->Get(&TesselApi_GetEncodeConfigInfo, back.data(), back.size(), -1), 1);
    EXPECT_TRUE(back == encode);

    // Any other save goes through the device session with its own wait.
    uint8_t general[TESSEL_SIZE_GENERAL_CONFIG] = {};
    EXPECT_EQ(s->Save(&TesselApi_SaveGeneralConfigInfo, general), 1);
    const auto other = tavro_test::LastCall("recorder", tavro_sim::SdkCall::CorvexSetDevConfig);
    // The wait is the visible difference between the two routes: 5000 here against 300000 for the
    // encode save above.
    EXPECT_NE(other->detail.find("command=408 channel=-1 size=8812 wait=5000"), std::string::npos) << other->detail;
}

TEST_F(ConfigSessionTest, CallbackChecks) {
    const int32_t id = AddRecorder();
    const int32_t login = LoginOf(id);
    CDeviceConfigSession *s = Session(id);
    // A live session for a device id that is not stored. It gets past the check for a missing
    // session and is stopped by the one for a missing record.
    CDeviceConfigSession unknown("", 9999, -1, -1);
    uint8_t block[64] = {};
    TESSEL_ABILITY_RULE_LIMIT rule{};
    // A marker for "not written". A refused get must leave the caller's byte count alone, so it
    // has to be -5 still after each refusal.
    int32_t bytes = -5;

    // No session, no record.
    EXPECT_EQ(CDeviceConfigSession::GetConfigCallBack(77, -1, block, 64, nullptr, &bytes), -1);
    // Here the session argument itself is null, which gives -1. The calls with 9999 below reach a
    // session but find no device record, which gives -2.
    EXPECT_EQ(CDeviceConfigSession::SetConfigCallBack(77, -1, block, 64, nullptr, 0), -1);
    EXPECT_EQ(CDeviceConfigSession::JsonCallBack(7, -1, &rule, 0, nullptr, 0), -1);
    EXPECT_EQ(tavro_tessel::InvokeGetForTests(9999, 77, -1, block, 64, &bytes), -2);
    EXPECT_EQ(tavro_tessel::InvokeSetForTests(9999, 77, -1, block, 64), -2);
    EXPECT_EQ(tavro_tessel::InvokeJsonForTests(9999, 7, -1, &rule), -2);
    EXPECT_EQ(bytes, -5);

    struct Case {
        const char *what;
        int32_t login;
        int32_t state;
        int32_t vendor;
        int32_t get;   // the raw get's and set's answer
        int32_t json;  // the JSON ability's
    };
    // The raw get and set need a handle above 0, the online state and a vendor session, and answer
    // -3 when one of them is missing. The JSON ability goes by the handle alone, so an offline
    // device with a good handle still answers 1.
    const Case cases[] = {
        {"logged in and online", login, DeviceState_Online, VendorType_Maker, 1, 1},
        {"login handle 0", 0, DeviceState_Online, VendorType_Maker, -3, -3},
        {"login handle -4", -4, DeviceState_Online, VendorType_Maker, -3, -3},
        {"offline", login, DeviceState_Offline, VendorType_Maker, -3, 1},
        {"logging in", login, DeviceState_LoggingIn, VendorType_Maker, -3, 1},
        {"disconnected", login, DeviceState_Disconnected, VendorType_Maker, -3, 1},
        {"no vendor session", login, DeviceState_Online, 5, -3, 1},
    };
    for (const Case &c : cases) {
        // Handle, state and vendor are all set anew for each case, so no case inherits anything
        // from the one before and the order of the table does not matter.
        SetRecord(id, c.login, 4, 0);
        dc->SetDeviceState(id, c.state);
        SetVendor(id, c.vendor);
        const int reads = Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfig);
        const int writes = Calls("recorder", tavro_sim::SdkCall::CorvexSetDevConfig);
        bytes = -5;
        EXPECT_EQ(tavro_tessel::InvokeGetForTests(id, 77, -1, block, 64, &bytes), c.get) << c.what;
        EXPECT_EQ(tavro_tessel::InvokeSetForTests(id, 77, -1, block, 64), c.get) << c.what;
        EXPECT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_HUMAN_RULE, -1, &rule), c.json) << c.what;
        // A successful raw get or set is exactly one SDK call; a refused one must not reach the
        // SDK at all, so its count stays where it was.
        const int made = c.get == 1 ? 1 : 0;
        EXPECT_EQ(Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfig), reads + made) << c.what;
        EXPECT_EQ(Calls("recorder", tavro_sim::SdkCall::CorvexSetDevConfig), writes + made) << c.what;
        EXPECT_EQ(bytes, c.get == 1 ? 64 : -5) << c.what;
    }

    // A typed get for a device that went offline: the callback's -3, which the library passed on.
    SetRecord(id, login, 4, 0);
    // The last case left vendor 5 in the record. With the handle and vendor put back, being
    // offline is the one remaining reason for the -3.
    SetVendor(id, VendorType_Maker);
    dc->SetDeviceState(id, DeviceState_Offline);
    uint8_t general[TESSEL_SIZE_GENERAL_CONFIG];
    EXPECT_EQ(s->Get(&TesselApi_GetGeneralConfigInfo, general, sizeof general), -3);
    EXPECT_EQ(tavro_tessel::TakeCalls().back().result, -3);
    // A device the SDK refuses: its own code, mapped.
    dc->SetDeviceState(id, DeviceState_Online);
    World::Instance().FailNext(SdkCall::CorvexGetDevConfig, -11307, "recorder");
    // The same -3 as above by another path: there the callback refused before any SDK call, here
    // the SDK was asked and its -11307 was mapped. A caller cannot tell the two apart from the
    // number.
    EXPECT_EQ(s->Get(&TesselApi_GetGeneralConfigInfo, general, sizeof general), -3);
}

// Vendor 7 is unlike vendor 5 in CallbackChecks: its get answers 0 instead of -3. Since 0 comes
// with the block and byte count untouched, a caller must not take it to mean that data was read.
TEST_F(ConfigSessionTest, AVendorWithoutConfigurationReadsNothing) {
    const int32_t id = AddRecorder();
    // The returned pointer is not needed. The session just has to be registered, because the
    // invoke helpers find it by device id.
    Session(id);
    SetVendor(id, 7);
    uint8_t block[64];
    // A recognisable filler, so the test can tell an untouched block from one that was cleared.
    std::memset(block, 0x5A, sizeof block);
    int32_t bytes = -5;
    const int reads = Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfig);
    EXPECT_EQ(tavro_tessel::InvokeGetForTests(id, 77, -1, block, 64, &bytes), 0);
    EXPECT_EQ(Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfig), reads);
    EXPECT_EQ(bytes, -5);
    EXPECT_EQ(block[0], 0x5A);
    // There is no session to write through.
    EXPECT_EQ(tavro_tessel::InvokeSetForTests(id, 77, -1, block, 64), -3);
}

// ---- JSON abilities ------------------------------------------------------------------------------

Json::Value CameraElement(int n) {
    // Values are derived from n so that each element can be recognised: n = 2 gives Count 2,
    // ElecLevel 12, Luminace 22, SupportIntellDoubleLight 0 and Version "cam-2".
    Json::Value e(Json::objectValue);
    e["Count"] = n;
    e["ElecLevel"] = 10 + n;
    e["Luminace"] = 20 + n;
    // The speeds are hexadecimal texts, read with or without the 0x prefix: "0x1F" gives 31 and
    // "ff" gives 255. A text that cannot be used still takes up its place, so later speeds keep
    // their index.
    e["Speeds"].append("0x1F");
    e["Speeds"].append("ff");
    e["Speeds"].append("0x100000000");  // does not fit: left 0
    e["Speeds"].append("0x12zz");       // not a number: left 0
    e["Status"] = 1;
    e["SupportIntellDoubleLight"] = n % 2;
    e["SupportPreventOverExpo"] = 1;
    e["Version"] = "cam-" + std::to_string(n);
    return e;
}

TEST_F(ConfigSessionTest, CameraAbilityOfTheDeviceAndOfOneChannel) {
    const int32_t id = AddRecorder();
    Session(id);
    // The position in the array is the channel. Channel 0 therefore holds the element made with n
    // = 1 and channel 1 the one made with n = 2.
    Json::Value two(Json::arrayValue);
    two.append(CameraElement(1));
    two.append(CameraElement(2));
    EditJson("recorder", "ChannelCameraAbility", two);

    auto all = std::make_unique<TESSEL_ABILITY_CAMERA_INFO>();
    std::memset(all.get(), 0, sizeof *all);
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_CAMERA, -1, all.get()), 1);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(all.get());
    EXPECT_STREQ(reinterpret_cast<const char *>(raw), "ChannelCameraAbility");
    EXPECT_EQ(WordAt(raw, 120), 100);
    char session[16];
    // The expected session text is the login handle as eight hexadecimal digits. With the prefix
    // and the terminator it needs 11 of the 16 bytes.
    std::snprintf(session, sizeof session, "0x%08X", static_cast<unsigned>(LoginOf(id)));
    EXPECT_STREQ(reinterpret_cast<const char *>(raw + 124), session);
    EXPECT_EQ(WordAt(raw, 144), 2);
    for (int m = 0; m < 2; ++m) {
        // Elements are 300 bytes each from offset 288, so the first is at 288 and the second at
        // 588. For m = 1 the checks expect Count 2, ElecLevel 12 and Luminace 22.
        const size_t at = 288 + 300 * static_cast<size_t>(m);
        EXPECT_EQ(WordAt(raw, at + 0), m + 1);
        EXPECT_EQ(WordAt(raw, at + 4), 11 + m);
        EXPECT_EQ(WordAt(raw, at + 8), 21 + m);
        EXPECT_EQ(WordAt(raw, at + 12), 0x1F);
        EXPECT_EQ(WordAt(raw, at + 16), 0xFF);
        EXPECT_EQ(WordAt(raw, at + 20), 0);
        EXPECT_EQ(WordAt(raw, at + 24), 0);
        // Status follows the eight speed words directly: 12 + 8 * 4 = 44.
        EXPECT_EQ(WordAt(raw, at + 44), 1);
        EXPECT_EQ(WordAt(raw, at + 48), (m + 1) % 2);
        EXPECT_EQ(WordAt(raw, at + 52), 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw + at + 56)), "cam-" + std::to_string(m + 1));
    }
    // 288 + 600 is where a third element would begin. It is still 0, so nothing was written past
    // the count.
    EXPECT_EQ(WordAt(raw, 288 + 600), 0);

    // One channel: its element at 144.
    auto one = std::make_unique<TESSEL_ABILITY_CAMERA_INFO>();
    std::memset(one.get(), 0, sizeof *one);
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_CAMERA, 1, one.get()), 1);
    // Channel 1 is the second array entry, so its Count is 2 and its version "cam-2".
    EXPECT_EQ(one->u.one.count, 2);
    EXPECT_STREQ(one->u.one.version, "cam-2");
    // 288 is where the elements of the whole-device form begin. It is still 0, so just the
    // single-channel form was filled.
    EXPECT_EQ(WordAt(one.get(), 288), 0);
    const auto last = tavro_test::LastCall("recorder", tavro_sim::SdkCall::CorvexGetChannelAbilityJson);
    ASSERT_TRUE(last);
    EXPECT_NE(last->detail.find("name=ChannelCameraAbility channel=1"), std::string::npos) << last->detail;

    // The camera-parameter get takes its channel's element into its block.
    std::vector<uint8_t> param(TESSEL_SIZE_CAMERA_PARAM);
    ASSERT_EQ(Session(id)->Get(&TesselApi_GetCameraParamInfo, param.data(), param.size(), 0), 1);
    // An element begins with its Count, and channel 0 holds the element made with n = 1, so the
    // word at the ability offset is 1.
    EXPECT_EQ(WordAt(param.data(), TESSEL_CAMERA_PARAM_ABILITY_OFFSET), 1);
}

TEST_F(ConfigSessionTest, FlagVoiceTipAndRuleAbilities) {
    const int32_t id = AddRecorder();
    Session(id);
    // The default world: SmartH264V2 on even channels of the four.
    TESSEL_ABILITY_FLAGS flags{};
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_SMART_H264_V2, -1, &flags), 1);
    EXPECT_STREQ(flags.header.name, "ChannelSystemFunction@SmartH264V2");
    EXPECT_EQ(flags.count, 4);
    // Five flags are compared although the count is four; the fifth must have stayed 0.
    EXPECT_EQ(std::vector<uint8_t>(flags.flags, flags.flags + 5), (std::vector<uint8_t>{1, 0, 1, 0, 0}));

    // Voice tips, their texts converted from UTF-8.
    Json::Value tips(Json::objectValue);
    // One text with an umlaut, one in Chinese and one in plain ASCII. The expected bytes below
    // come from Qt's own conversion to the local encoding, so the check follows the locale the
    // test runs in.
    const char *texts[] = {"Bitte zurücktreten", "请离开", "Plain"};
    for (int i = 0; i < 3; ++i) {
        Json::Value tip(Json::objectValue);
        tip["VoiceEnum"] = 500 + i;
        tip["VoiceText"] = texts[i];
        // The first append turns the missing member into an array, so VoiceTip needs no separate
        // set-up.
        tips["VoiceTip"].append(tip);
    }
    EditJson("recorder", "Ability.VoiceTipType", tips);
    auto voice = std::make_unique<TESSEL_ABILITY_VOICE_TIPS>();
    std::memset(voice.get(), 0, sizeof *voice);
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_VOICE_TIP, -1, voice.get()), 1);
    EXPECT_EQ(WordAt(voice.get(), 144), 3);
    for (int i = 0; i < 3; ++i) {
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(voice.get());
        // Each entry takes 156 bytes from offset 148, with the number first and the text 4 bytes
        // later. Entry 1 therefore has its number at 304 and its text at 308.
        EXPECT_EQ(WordAt(raw, 148 + 156 * static_cast<size_t>(i)), 500 + i);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(raw + 152 + 156 * i)),
                  QString::fromUtf8(texts[i]).toLocal8Bit());
    }
    const auto voiceCall = tavro_test::LastCall("recorder", tavro_sim::SdkCall::CorvexGetDevConfigJsonV2);
    ASSERT_TRUE(voiceCall);
    EXPECT_NE(voiceCall->detail.find("name=Ability.VoiceTipType command=1042 channel=-1"), std::string::npos);

    // The rule limits: "0x%08X" texts read with a checked parser; a text that does not match
    // leaves the member as it was.
    Json::Value rule(Json::objectValue);
    rule["dwLowObjectType"] = "0x0000001F";
    rule["dwHighObjectType"] = "0xFFFFFFFF";
    rule["dwAreaLine"] = "0x123456789";  // the grammar reads eight digits
    rule["LineNum"] = 6;
    rule["dwLineDirect"] = "12";  // no prefix
    rule["AreaNum"] = 3;
    rule["dwAreaDirect"] = 7;  // not a text
    EditJson("recorder", "HumanRuleLimit", rule);
    TESSEL_ABILITY_RULE_LIMIT limit;
    std::memset(&limit, 0, sizeof limit);
    // These two markers stand where the answer holds an unusable value. They must survive, which
    // tells "left as it was" apart from "set to 0".
    limit.lineDirect = 0xAAAA;
    limit.areaDirect = 0xBBBB;
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_HUMAN_RULE, 2, &limit), 1);
    EXPECT_EQ(limit.lowObjectType, 0x1Fu);
    EXPECT_EQ(limit.highObjectType, 0xFFFFFFFFu);
    EXPECT_EQ(limit.areaLine, 0x12345678u);
    EXPECT_EQ(limit.lineNum, 6);
    EXPECT_EQ(limit.lineDirect, 0xAAAAu);
    EXPECT_EQ(limit.areaNum, 3);
    EXPECT_EQ(limit.areaDirect, 0xBBBBu);
    const auto ruleCall = tavro_test::LastCall("recorder", tavro_sim::SdkCall::CorvexGetDevConfigJsonV2);
    // The ability was asked for channel 2, yet the SDK call carries channel -1: this limit is read
    // for the device as a whole.
    EXPECT_NE(ruleCall->detail.find("name=HumanRuleLimit command=1360 channel=-1"), std::string::npos)
        << ruleCall->detail;

    // The channel rule limit: the default world's, of one channel.
    TESSEL_ABILITY_RULE_LIMIT channelLimit{};
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_CHANNEL_HUMAN_RULE, 1, &channelLimit), 1);
    EXPECT_EQ(channelLimit.lowObjectType, 1u);
    EXPECT_EQ(channelLimit.areaLine, 3u);
    EXPECT_EQ(channelLimit.lineNum, 4);

    // Index 5 asks the device nothing; an index outside the table is refused.
    const int before = Calls("recorder", tavro_sim::SdkCall::CorvexGetChannelAbilityJson) +
                       Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfigJsonV2);
    TESSEL_ABILITY_HEADER header{};
    EXPECT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_DIGITAL_HUMAN, -1, &header), 1);
    // 9 and -1 test both ends of the table. They are refused with -1, while index 5 above answers
    // 1 without filling anything.
    EXPECT_EQ(tavro_tessel::InvokeJsonForTests(id, 9, -1, &header), -1);
    EXPECT_EQ(tavro_tessel::InvokeJsonForTests(id, -1, -1, &header), -1);
    EXPECT_EQ(Calls("recorder", tavro_sim::SdkCall::CorvexGetChannelAbilityJson) +
                  Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfigJsonV2),
              before);
    // The header's name is still empty, so even the accepted index 5 did not write to the
    // structure.
    EXPECT_EQ(header.name[0], 0);

    // An SDK failure is the callback's answer and fills nothing.
    TESSEL_ABILITY_FLAGS none{};
    // Channel 9 lies beyond the four flags the default recorder holds. The SDK's code comes back
    // unchanged, while the typed gets answer with a mapped one.
    EXPECT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_SMART_H264, 9, &none), -11200);
    EXPECT_EQ(none.header.name[0], 0);
}

TEST_F(ConfigSessionTest, TheDefaultGateCameraAnswersItsOwnAbilities) {
    const int32_t id = AddCamera();
    Session(id);
    auto voice = std::make_unique<TESSEL_ABILITY_VOICE_TIPS>();
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_VOICE_TIP, -1, voice.get()), 1);
    ASSERT_EQ(voice->count, 3);
    // This check goes the other way from the previous test, from the local encoding back to
    // Unicode, so it needs a local encoding that can hold the umlaut.
    EXPECT_EQ(QString::fromLocal8Bit(voice->entries[1].voiceText), QString::fromUtf8("Zone überwacht"));
    TESSEL_ABILITY_CAMERA_INFO camera{};
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_CAMERA, 0, &camera), 1);
    EXPECT_EQ(camera.u.one.supportIntellDoubleLight, 1);
    EXPECT_EQ(camera.u.one.speeds[3], 8u);
    TESSEL_ABILITY_FLAGS pea{};
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_PEA_IN_HUMAN_PED, -1, &pea), 1);
    EXPECT_EQ(pea.count, 1);
    EXPECT_EQ(pea.flags[0], 1);
    // The fault setters answer false for a device the world does not have. That is why tests can
    // assert on them to catch a mistyped name, which would otherwise leave the fault unset.
    EXPECT_FALSE(World::Instance().SetNextJsonAnswer("no-such-device", World::JsonAnswerFault::Malformed));
    EXPECT_FALSE(World::Instance().SetJsonRet("no-such-device", 5));
}

TEST_F(ConfigSessionTest, OversizedArraysStopAtTheStructuresCapacity) {
    const int32_t id = AddRecorder();
    Session(id);
    Json::Value cameras(Json::arrayValue);
    Json::Value flags(Json::arrayValue);
    Json::Value tips(Json::objectValue);
    // Fills all three lists in one loop: 300 flags, 70 cameras and 40 voice tips, each more than
    // its structure holds. Cameras and tips carry their own index, so the last stored entry shows
    // which source entry it came from.
    for (int i = 0; i < 300; ++i) {
        if (i < 70) cameras.append(CameraElement(i));
        flags.append(true);
        if (i < 40) {
            Json::Value tip(Json::objectValue);
            tip["VoiceEnum"] = i;
            tip["VoiceText"] = std::string(400, 'v');  // longer than its field too
            tips["VoiceTip"].append(tip);
        }
    }
    // With the four speeds from CameraElement, camera 0 now has 16 for eight places. A ninth would
    // fall on the status word that follows them.
    for (int k = 0; k < 12; ++k) cameras[0]["Speeds"].append("0x2");
    EditJson("recorder", "ChannelCameraAbility", cameras);
    EditJson("recorder", "ChannelSystemFunction@SmartH264", flags);
    EditJson("recorder", "Ability.VoiceTipType", tips);

    // Each structure on the heap at exactly its size, so that a write past it is caught.
    auto camera = std::make_unique<TESSEL_ABILITY_CAMERA_INFO>();
    std::memset(camera.get(), 0, sizeof *camera);
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_CAMERA, -1, camera.get()), 1);
    EXPECT_EQ(camera->u.all.count, TESSEL_ABILITY_CAMERA_MAX);
    // The last place holds the camera with the same index, so the array was filled in order from
    // the front and the surplus at the end was dropped.
    EXPECT_EQ(camera->u.all.elements[TESSEL_ABILITY_CAMERA_MAX - 1].count, TESSEL_ABILITY_CAMERA_MAX - 1);
    EXPECT_EQ(camera->u.all.elements[0].status, 1);  // the speeds stopped at eight

    auto flagBlock = std::make_unique<TESSEL_ABILITY_FLAGS>();
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_SMART_H264, -1, flagBlock.get()), 1);
    EXPECT_EQ(flagBlock->count, TESSEL_ABILITY_FLAGS_MAX);
    EXPECT_EQ(flagBlock->flags[TESSEL_ABILITY_FLAGS_MAX - 1], 1);

    auto voice = std::make_unique<TESSEL_ABILITY_VOICE_TIPS>();
    ASSERT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_VOICE_TIP, -1, voice.get()), 1);
    EXPECT_EQ(voice->count, TESSEL_ABILITY_VOICE_TIPS_MAX);
    // The 400-character text is cut to one less than its field, which leaves room for the
    // terminator. Entry 31 is checked because overrunning it would leave the array.
    EXPECT_EQ(std::strlen(voice->entries[31].voiceText), sizeof voice->entries[31].voiceText - 1);
    EXPECT_EQ(voice->entries[31].voiceEnum, 31);
}

TEST_F(ConfigSessionTest, FaultyJsonAnswersLeaveTheStructureAsItWas) {
    const int32_t id = AddRecorder();
    Session(id);
    // Three ways an answer can be unusable although the SDK call itself succeeds. Each is tried
    // with each of the five abilities below, fifteen runs in all.
    const World::JsonAnswerFault faults[] = {World::JsonAnswerFault::Malformed, World::JsonAnswerFault::Oversized,
                                             World::JsonAnswerFault::Unterminated};
    for (World::JsonAnswerFault fault : faults) {
        for (int32_t ability : {TESSEL_ABILITY_CAMERA, TESSEL_ABILITY_SOFT_PHOTO_MASK, TESSEL_ABILITY_VOICE_TIP,
                                TESSEL_ABILITY_HUMAN_RULE, TESSEL_ABILITY_CHANNEL_HUMAN_RULE}) {
            auto block = std::make_unique<TESSEL_ABILITY_CAMERA_INFO>();  // the largest structure
            std::memset(block.get(), 0x5A, sizeof *block);
            // The copy is taken after the fill. Comparing the whole of the largest structure also
            // catches stray writes behind the smaller structure that an ability really uses.
            const auto before = std::make_unique<TESSEL_ABILITY_CAMERA_INFO>(*block);
            // A fault holds for one answer, so it has to be set again before every call.
            ASSERT_TRUE(World::Instance().SetNextJsonAnswer("recorder", fault));
            // The answer is 1 because the SDK call succeeded, even though nothing was filled in. A
            // caller who needs to know whether data arrived must clear the structure beforehand
            // and look at its content.
            EXPECT_EQ(tavro_tessel::InvokeJsonForTests(id, ability, -1, block.get()), 1)
                << static_cast<int>(fault) << "/" << ability;
            EXPECT_EQ(std::memcmp(block.get(), before.get(), sizeof *block), 0)
                << static_cast<int>(fault) << "/" << ability;
        }
    }
    // The next answer is whole again.
    TESSEL_ABILITY_FLAGS flags{};
    EXPECT_EQ(tavro_tessel::InvokeJsonForTests(id, TESSEL_ABILITY_SOFT_PHOTO_MASK, -1, &flags), 1);
    EXPECT_EQ(flags.count, 4);
}

// ---- Volume ----------------------------------------------------------------------------------------

TEST_F(ConfigSessionTest, VolumeWrittenAsStyledJsonAndReadBack) {
    const int32_t id = AddCamera();
    CDeviceConfigSession *s = Session(id);
    VideoVolumeBlock in{};
    std::strcpy(in.audioMode, "Stereo");
    in.leftVolume = 30;
    in.rightVolume = 70;
    EXPECT_EQ(s->SetVideoVolume(&in), 1);
    const auto call = tavro_test::LastCall("gate-camera", tavro_sim::SdkCall::CorvexSetDevConfigJsonV2);
    ASSERT_TRUE(call);
    // The write goes out as command 1040, while the read further down uses 1042 for the same name.
    EXPECT_NE(call->detail.find("name=fVideo.Volume command=1040 channel=-1"), std::string::npos) << call->detail;
    // What the device took is the text as jsoncpp parsed it.
    const Json::Value stored = World::Instance().Device("gate-camera")->json["fVideo.Volume"];
    ASSERT_TRUE(stored.isArray());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["AudioMode"].asString(), "Stereo");
    EXPECT_EQ(stored[0]["LeftVolume"].asInt(), 30);
    EXPECT_EQ(stored[0]["RightVolume"].asInt(), 70);
    // Three members and no more: the block's valid field is not sent to the device.
    EXPECT_EQ(stored[0].size(), 3u);
    // The text sent is jsoncpp's styled form of that array.
    Json::StreamWriterBuilder styled;
    // The world records the length of the text and not the text itself, so the same array is
    // written again with an indent of three spaces and the lengths are compared.
    styled["indentation"] = "   ";
    const std::string text = Json::writeString(styled, stored);
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_NE(call->detail.find("length=" + std::to_string(text.size())), std::string::npos) << call->detail;

    VideoVolumeBlock out{};
    EXPECT_EQ(s->GetVideoVolume(&out), 1);
    // The block that was written had valid at 0, so the 1 here is set by the read and does not
    // come from the device.
    EXPECT_EQ(out.valid, 1);
    EXPECT_STREQ(out.audioMode, "Stereo");
    EXPECT_EQ(out.leftVolume, 30);
    EXPECT_EQ(out.rightVolume, 70);
    const auto read = tavro_test::LastCall("gate-camera", tavro_sim::SdkCall::CorvexGetDevConfigJsonV2);
    EXPECT_NE(read->detail.find("name=fVideo.Volume command=1042 channel=-1"), std::string::npos);

    // An audio mode longer than its field is cut.
    Json::Value loud(Json::arrayValue);
    loud[0]["AudioMode"] = std::string(60, 'm');
    loud[0]["LeftVolume"] = 1;
    loud[0]["RightVolume"] = 2;
    EditJson("gate-camera", "fVideo.Volume", loud);
    EXPECT_EQ(s->GetVideoVolume(&out), 1);
    // 31 characters and the terminator fill the mode field; the other 29 of the 60 are dropped.
    EXPECT_EQ(std::string(out.audioMode), std::string(31, 'm'));
    EXPECT_EQ(s->SetVideoVolume(nullptr), -1);
    EXPECT_EQ(s->GetVideoVolume(nullptr), -1);
}

TEST_F(ConfigSessionTest, VolumeOnlyForSingleChannelCamerasThatHaveIt) {
    const int32_t camera = AddCamera();
    const int32_t recorder = AddRecorder();
    const int32_t nvr = AddNetworkRecorder();
    struct Case {
        const char *what;
        int32_t id;
        std::function<void()> arrange;
        bool asked;  // the device's volume setting was read
    };
    // These cases must run in order, since the camera's record and the world carry over from one
    // to the next. The fourth undoes the third's digital channel, the fifth gives back the volume
    // control, the sixth sets Ret back to 100 and the seventh builds on that.
    const Case cases[] = {
        {"four analogue channels", recorder, [] {}, false},
        {"digital channels", nvr, [] {}, false},
        {"one analogue and one digital channel", camera, [&] { SetRecord(camera, LoginOf(camera), 1, 1); }, false},
        {"no volume control", camera,
         [&] {
             // Back to a single analogue channel, so that the cleared byte 201 is the one reason
             // left for the refusal.
             SetRecord(camera, LoginOf(camera), 1, 0);
             EditBlock("gate-camera", 9, -1, [](std::vector<uint8_t> &b) { b[201] = 0; });
         },
         false},
        {"Ret other than 100", camera,
         [&] {
             EditBlock("gate-camera", 9, -1, [](std::vector<uint8_t> &b) { b[201] = 1; });
             World::Instance().SetJsonRet("gate-camera", 102);
         },
         true},
        {"malformed answer", camera,
         [&] {
             // Without this the Ret of 102 from the case before would still be in force, and the
             // malformed text would not be what is tested.
             World::Instance().SetJsonRet("gate-camera", 100);
             World::Instance().SetNextJsonAnswer("gate-camera", World::JsonAnswerFault::Malformed);
         },
         true},
        {"unterminated answer", camera,
         [&] { World::Instance().SetNextJsonAnswer("gate-camera", World::JsonAnswerFault::Unterminated); }, true},
    };
    for (const Case &c : cases) {
        c.arrange();
        CDeviceConfigSession s("", c.id, -1, -1);
        // Counted without naming a device, because the cases use three different ones.
        const int before = tavro_test::SdkCalls(tavro_sim::SdkCall::CorvexGetDevConfigJsonV2);
        VideoVolumeBlock block{};
        // Recognisable content in the block: a failed read must leave it exactly as it was, not
        // cleared or half filled.
        std::strcpy(block.audioMode, "kept");
        block.leftVolume = 5;
        const VideoVolumeBlock copy = block;
        EXPECT_NE(s.GetVideoVolume(&block), 1) << c.what;
        EXPECT_EQ(std::memcmp(&block, &copy, sizeof block), 0) << c.what;
        EXPECT_EQ(block.valid, 0) << c.what;
        // Devices ruled out by their channel counts or by byte 201 are not asked at all. The
        // others are asked once and fail on the answer.
        EXPECT_EQ(tavro_test::SdkCalls(tavro_sim::SdkCall::CorvexGetDevConfigJsonV2), before + (c.asked ? 1 : 0))
            << c.what;
        // Writing is tried just where the device is ruled out beforehand: it must answer -1
        // without an SDK write. In the remaining cases the device does have the volume control and
        // only the read's answer is bad.
        if (!c.asked) {
            const int writes = tavro_test::SdkCalls(tavro_sim::SdkCall::CorvexSetDevConfigJsonV2);
            EXPECT_EQ(s.SetVideoVolume(&copy), -1) << c.what;
            EXPECT_EQ(tavro_test::SdkCalls(tavro_sim::SdkCall::CorvexSetDevConfigJsonV2), writes) << c.what;
        }
    }
}

// ---- Alarm outputs -----------------------------------------------------------------------------------

TEST_F(ConfigSessionTest, ToggleAlarmOutput) {
    const int32_t id = AddRecorder();
    CDeviceConfigSession *s = Session(id);
    // The device's outputs: entry 0 is 0, entry 2 is 1, entry 63 is 2; second words set.
    uint8_t outputs[TESSEL_SIZE_ALARM_OUT] = {};
    // Entries take 8 bytes each from offset 16, so entry 2 starts at 32 and entry 63 at 520.
    auto entry = [](int n) { return 16 + 8 * static_cast<size_t>(n); };
    PutWord(outputs, entry(2), 1);
    PutWord(outputs, entry(63), 2);
    // The 9s are there to be cleared: after a toggle the entry's second word must be 0, which
    // could not be seen if it had been 0 from the start.
    for (int n : {0, 2, 63}) PutWord(outputs, entry(n) + 4, 9);
    ASSERT_EQ(s->Save(&TesselApi_SaveAlarmOutConfigInfo, outputs), 1);

    struct Case {
        int32_t n;
        int32_t result;
        int32_t first;  // the entry's first word afterwards
    };
    // A toggle turns 0 into 1, 1 into 2 and 2 into 1, so repeated toggles alternate between 1 and
    // 2. The numbers -1 and 64 lie just outside the range 0 to 63.
    const Case cases[] = {{-1, -1, 0}, {0, 1, 1}, {2, 1, 2}, {63, 1, 1}, {64, -1, 0}};
    for (const Case &c : cases) {
        uint8_t request[TESSEL_SIZE_ALARM_OUT] = {};
        // The request names its output in the word at offset 12. The state to toggle from is the
        // device's own, since the rest of the request is 0.
        PutWord(request, 12, c.n);
        const int writes = Calls("recorder", tavro_sim::SdkCall::CorvexSetDevConfig);
        EXPECT_EQ(s->ToggleAlarmOutput(request), c.result) << c.n;
        EXPECT_EQ(Calls("recorder", tavro_sim::SdkCall::CorvexSetDevConfig), writes + (c.result == 1 ? 1 : 0)) << c.n;
        // A refused number has no entry to look at, and -1 would give an offset before the first
        // entry.
        if (c.result != 1) continue;
        uint8_t now[TESSEL_SIZE_ALARM_OUT];
        ASSERT_EQ(s->Get(&TesselApi_GetAlarmOutConfigInfo, now, sizeof now), 1);
        EXPECT_EQ(WordAt(now, entry(c.n)), c.first) << c.n;
        EXPECT_EQ(WordAt(now, entry(c.n) + 4), 0) << c.n;
    }
    // A null request answers 0 here, unlike the other methods of the session, which answer -1 for
    // a null pointer.
    EXPECT_EQ(s->ToggleAlarmOutput(nullptr), 0);

    // A device without alarm outputs.
    const int32_t nvr = AddNetworkRecorder();
    uint8_t request[TESSEL_SIZE_ALARM_OUT] = {};
    EXPECT_EQ(Session(nvr)->ToggleAlarmOutput(request), -25);
}

// ---- Status refresh -------------------------------------------------------------------------------------

TEST_F(ConfigSessionTest, RefreshDeviceStatus) {
    const int32_t id = AddRecorder();
    CDeviceConfigSession *s = Session(id);
    {
        DebugCapture capture;
        EXPECT_EQ(s->RefreshDeviceStatus(), 1);
        // Searches all captured lines, because the refresh may log others as well and their order
        // is not part of the rule.
        bool seen = false;
        for (const QString &line : capture.Lines()) {
            if (line == QStringLiteral("CDeviceConfigSession DeviceStatusInfo --->>> Version:V1.0.0.0")) seen = true;
        }
        EXPECT_TRUE(seen);
    }
    const DeviceInfo *record = dc->GetDeviceInfo(id);
    ASSERT_NE(record->StatusBlock, nullptr);
    // This pointer is taken once and read again after the second refresh, so the refresh has to
    // reuse the record's status block and not replace it.
    const auto *status = static_cast<const uint8_t *>(record->StatusBlock);
    EXPECT_STREQ(reinterpret_cast<const char *>(status + 168), "V1.0.0.0");
    const auto last = tavro_test::LastCall("recorder", tavro_sim::SdkCall::CorvexGetDevConfig);
    EXPECT_NE(last->detail.find("command=275 channel=-1 size=232"), std::string::npos) << last->detail;

    // A version text that fills its 64 bytes to the end of the block is read within them.
    EditBlock("recorder", 275, -1, [](std::vector<uint8_t> &b) { std::memset(b.data() + 168, 'A', 64); });
    {
        DebugCapture capture;
        EXPECT_EQ(s->RefreshDeviceStatus(), 1);
        bool seen = false;
        for (const QString &line : capture.Lines()) {
            // The text begins at 168 and runs to 232, the end of the block, so no terminator
            // follows it. The logged version must be exactly these 64 characters.
            if (line == QStringLiteral("CDeviceConfigSession DeviceStatusInfo --->>> Version:") + QString(64, 'A')) {
                seen = true;
            }
        }
        EXPECT_TRUE(seen);
    }
    // Offset 231 is the last byte of the 232-byte block, so the second refresh reached the record
    // in full.
    EXPECT_EQ(status[231], 'A');

    // Without the status block flag nothing is read.
    EditBlock("recorder", 9, -1, [](std::vector<uint8_t> &b) { b[178] = 0; });
    // The session read byte 178 as 1 before, yet the next refresh must notice the change: the
    // system function is read again each time and not remembered.
    const int reads = Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfig);
    EXPECT_EQ(s->RefreshDeviceStatus(), 0);
    EXPECT_EQ(Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfig), reads + 1);  // the system function only
    EXPECT_NE(tavro_test::LastCall("recorder", tavro_sim::SdkCall::CorvexGetDevConfig)->detail.find("command=9 "),
              std::string::npos);

    // Without a device record, 0.
    CDeviceConfigSession gone("", 9999, -1, -1);
    EXPECT_EQ(gone.RefreshDeviceStatus(), 0);
}

// ---- Motion alarm behind the capability check -----------------------------------------------------------

TEST_F(ConfigSessionTest, MotionAlarmBehindTheCapabilityCheck) {
    const int32_t id = AddRecorder();
    CDeviceConfigSession *s = Session(id);
    std::vector<uint8_t> block(TESSEL_SIZE_MOTION_ALARM, 0x11);
    EXPECT_EQ(s->GetMotionAlarmChecked(1, block.data()), 1);
    // The 0x11 filler is gone, so the device's block was really copied in.
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(tavro_tessel::TakeCalls().back().function, "TesselApi_GetMotionAlarmConfigInfo");
    EXPECT_EQ(s->GetMotionAlarmChecked(1, nullptr), -1);
    EditBlock("recorder", 9, -1, [](std::vector<uint8_t> &b) { b[34] = 0; });
    EXPECT_EQ(s->GetMotionAlarmChecked(1, block.data()), -1);
    // The last library call is the capability read, so with byte 34 cleared the motion alarm
    // itself is not requested from the device.
    EXPECT_EQ(tavro_tessel::TakeCalls().back().function, "TesselApi_GetSystemFunction");
}

// ---- Raw commands and configuration by function -----------------------------------------------------------

TEST_F(ConfigSessionTest, RawCommands) {
    const int32_t id = AddRecorder();
    CDeviceConfigSession *s = Session(id);
    uint8_t in[84];
    // The values run from 1 to 84 and none is 0, so a read that leaves part of the zeroed output
    // unfilled is noticed.
    for (int i = 0; i < 84; ++i) in[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(s->WriteCommand188(in), 1);
    uint8_t out[84] = {};
    EXPECT_EQ(s->ReadCommand188(out), 1);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    uint8_t two[2] = {7, 7};
    EXPECT_EQ(s->ReadCommand340(two), 1);
    // The buffer started as 7, so the 0 shows that the read wrote to it.
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(s->WriteCommand235(in), 1);
    const auto stored = World::Instance().Device("recorder")->config.at(std::make_pair(235u, -1));
    // Command 235 sends 16 bytes whatever the size of the caller's array, so a buffer passed to it
    // must hold at least that many.
    EXPECT_EQ(stored, std::vector<uint8_t>(in, in + 16));
    EXPECT_EQ(s->ReadCommand188(nullptr), -1);
    EXPECT_EQ(s->WriteCommand235(nullptr), -1);
    dc->SetDeviceState(id, DeviceState_Offline);
    // The raw commands are bound to the online state as well and give the same -3 as the
    // callbacks.
    EXPECT_EQ(s->ReadCommand188(out), -3);
}

TEST_F(ConfigSessionTest, ConfigurationByFunctionType) {
    const int32_t id = AddRecorder();
    CDeviceConfigSession *s = Session(id);
    // Type 12 goes to the plate check block. The recorded calls below show it as command 435 with
    // the caller's channel passed on.
    std::vector<uint8_t> plate(TESSEL_SIZE_PLATE_CHECK, 4);
    EXPECT_EQ(s->SetConfigByFunction(12, 1, plate.data()), 1);
    std::vector<uint8_t> back(TESSEL_SIZE_PLATE_CHECK);
    EXPECT_EQ(s->GetConfigByFunction(12, 1, back.data()), 1);
    EXPECT_EQ(back, plate);
    const auto calls = tavro_tessel::TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command, 435);
    EXPECT_EQ(calls[0].channel, 1);
    EXPECT_EQ(s->GetConfigByFunction(12, 1, nullptr), -1);

    uint8_t raw[32];
    std::memset(raw, 0x42, sizeof raw);
    EXPECT_EQ(s->SetConfigByFunction(13, 0, raw), 1);
    // Type 13 ends up as command 235, so 16 of the 32 bytes in raw are stored.
    EXPECT_EQ(World::Instance().Device("recorder")->config.at(std::make_pair(235u, -1)).size(), 16u);

    // Type 7 does not need a block: with null it answers 1 for a stored device and, below, 0 when
    // there is no record.
    EXPECT_EQ(s->GetConfigByFunction(7, 0, nullptr), 1);
    CDeviceConfigSession gone("", 9999, -1, -1);
    EXPECT_EQ(gone.GetConfigByFunction(7, 0, nullptr), 0);
    const int reads = Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfig);
    const int writes = Calls("recorder", tavro_sim::SdkCall::CorvexSetDevConfig);
    // Unhandled types answer 0 and not an error. Type 13 is in this list because it can be set but
    // not read; type 7 is in the list for setting below for the opposite reason.
    for (int32_t type : {0, 1, 3, 4, 5, 6, 8, 10, 11, 13, 99}) {
        EXPECT_EQ(s->GetConfigByFunction(type, 0, raw), 0) << type;
    }
    for (int32_t type : {0, 1, 3, 4, 5, 6, 7, 8, 10, 11, 99}) {
        EXPECT_EQ(s->SetConfigByFunction(type, 0, raw), 0) << type;
    }
    // Neither count has moved, so none of the types in the two lists reached the SDK.
    EXPECT_EQ(Calls("recorder", tavro_sim::SdkCall::CorvexGetDevConfig), reads);
    EXPECT_EQ(Calls("recorder", tavro_sim::SdkCall::CorvexSetDevConfig), writes);
}

// ---- Stream values -------------------------------------------------------------------------------

TEST_F(ConfigSessionTest, StreamValuesOfTheEncodeStructure) {
    const int32_t id = AddRecorder();
    CDeviceConfigSession *s = Session(id);
    std::vector<uint8_t> encode(TESSEL_SIZE_ENCODE_CONFIG, 0);
    TESSEL_ENCODE_ENTRY entry{};
    entry.profiles[1].width = 352;
    entry.profiles[1].height = 288;
    entry.profiles[1].fps = 25;
    // One entry size past the start of the entries is entry 1. Its profile 1 is the single one
    // that is filled in.
    std::memcpy(encode.data() + TESSEL_ENCODE_ENTRY_OFFSET + TESSEL_ENCODE_ENTRY_SIZE, &entry, sizeof entry);
    TESSEL_STREAM_VALUE v{};
    EXPECT_EQ(s->GetCodeStreamValue(encode.data(), 1, 1, &v), 1);
    EXPECT_EQ(v.width, 352);
    // 352 * 288 * 25 is 2534400, and divided by 2048 that is 1237.5. The integer division drops
    // the rest, so 1237 is expected.
    EXPECT_EQ(v.suggested, 352 * 288 * 25 / 2048);
    TESSEL_VIDEO_FORMAT f;
    std::memset(&f, 0xFF, sizeof f);  // every word -1: the profile as it is
    TESSEL_STREAM_VALUE w{};
    EXPECT_EQ(s->FrameChange(encode.data(), 1, &f, 1, &w), 1);
    // With every word at -1 the format changes nothing, so FrameChange has to give the same values
    // as GetCodeStreamValue for the same entry and profile.
    EXPECT_EQ(std::memcmp(&v, &w, sizeof v), 0);
    EXPECT_EQ(s->GetCodeStreamValue(nullptr, 1, 1, &v), -1);
    EXPECT_EQ(s->FrameChange(encode.data(), 1, nullptr, 1, &w), -1);
    EXPECT_EQ(s->GetCodeStreamValue(encode.data(), 1, 5, &v), 0);  // the library's bad argument, unknown to the mapping
}

// ---- Text conversion ------------------------------------------------------------------------------------

TEST(ConfigSessionText, Utf8ToLocal) {
    struct Case {
        const char *what;
        std::string in;
        size_t length;
        size_t field;
        bool ok;
        QByteArray out;
    };
    // The length passed for this text is in bytes: the umlaut takes two in UTF-8, so it is 4 and
    // not 3.
    const std::string umlaut = "Tür";
    // The length bounds the source and the field bounds the result with its terminator, so a field
    // of 4 holds "abc". Stopping at the length counts as success; cutting at the field or meeting
    // invalid UTF-8 answers false, though the converted text is still written. A character that
    // does not fit whole is left out.
    const Case cases[] = {
        {"ascii", "Plain", 5, 16, true, "Plain"},
        {"umlaut", umlaut, umlaut.size(), 16, true, QString::fromUtf8("Tür").toLocal8Bit()},
        {"bounded by the length", "Plain text", 5, 16, true, "Plain"},
        {"cut by the field", "abcdefgh", 8, 4, false, "abc"},
        {"cut before a character", "ab\xC3\xBC", 4, 4, false, "ab"},
        {"invalid UTF-8",
         "a\xFF"
         "b",
         3, 16, false,
         QString::fromUtf8("a\xFF"
                           "b")
             .toLocal8Bit()},
    };
    for (const Case &c : cases) {
        char field[16];
        // The filler contains no 0, so a terminator found afterwards was written by the
        // conversion.
        std::memset(field, 0x5A, sizeof field);
        EXPECT_EQ(CDeviceConfigSession::Utf8ToLocal(field, c.field, c.in.c_str(), c.length), c.ok) << c.what;
        // The text is read up to its first 0, so this also relies on the result being terminated.
        EXPECT_EQ(QByteArray(field), c.out) << c.what;
        EXPECT_EQ(field[c.field - 1] == 0 || std::strlen(field) < c.field, true) << c.what;
    }
    EXPECT_FALSE(CDeviceConfigSession::Utf8ToLocal(nullptr, 4, "a", 1));
    char one[1] = {'x'};
    // A field of one byte has room for the terminator alone. An empty text loses nothing by that
    // and counts as success.
    EXPECT_TRUE(CDeviceConfigSession::Utf8ToLocal(one, 1, "", 0));
    EXPECT_EQ(one[0], 0);
}

}  // namespace
