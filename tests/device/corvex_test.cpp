// The Corvex stand-in against the simulated world: logins and their codes, the callback threads and
// their drain guarantees, streams as outside tools read them, configuration, logs, LAN search,
// recordings, talk and upgrade.
#include "corvex/corvex.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/world.h"
#include "support/sim_world.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using tavro_sim::SdkCall;
using tavro_sim::World;
using tavro_test::TempDir;
using namespace std::chrono_literals;

// The world divides its simulated waits by this. A login allowed 5000 ms for each of two tries is
// expected to take at least 10000 / 50 = 200 ms of real time.
constexpr int kWaitScale = 50;

// ---- Helpers ------------------------------------------------------------------------------------------

// Waits until `done` holds, polling; false after `timeout`.
bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5000ms) {
    // The qualified name reaches the support helper. An unqualified call would find this function
    // itself and recurse.
    return tavro_test::WaitUntil(done, timeout);
}

// What ffprobe reports of the first video stream of a file.
std::map<std::string, std::string> Probe(const std::string &path) {
    // -count_frames makes ffprobe read the stream to its end, so nb_read_frames is counted and not
    // taken from a header. The noprint_wrappers form gives bare key=value lines. Messages on
    // stderr join the same pipe, and those without an equals sign are dropped below.
    const std::string command =
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
        path + "' 2>&1";
    std::map<std::string, std::string> out;
    FILE *pipe = popen(command.c_str(), "r");
    // An empty map is enough as a failure report: callers index it with [], which yields empty
    // strings, so their comparisons fail without a crash.
    if (!pipe) return out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const size_t eq = text.find('=');
        // The split is at the first equals sign: "codec_name=h264" is stored as key "codec_name"
        // with value "h264".
        if (eq != std::string::npos) out[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // pclose also waits for ffprobe to end, so no child process outlives the call.
    pclose(pipe);
    return out;
}

// Reads four bytes, lowest first; the caller must make sure that four are there. Each byte is
// widened to 32 bits unsigned before its shift, so a high top byte does not shift into a sign bit.
// The bytes 40 01 00 00 give 0x140, which is 320.
uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One frame of the maker's framing, taken apart.
struct ParsedFrame {
    // Set last, after the length check. While it is false the other fields can be partly filled
    // and mean nothing.
    bool valid = false;
    uint8_t type = 0;  // 0xFC, 0xFD, 0xFA
    // These four are filled from 0xFC frames; for 0xFD and 0xFA frames they stay 0.
    int codec = 0, fps = 0, width = 0, height = 0;
    // A packed local time, also taken from 0xFC frames. The tests read the year minus 2000 from
    // bit 26 upward and the day of the month from the five bits at 17.
    uint32_t time = 0;
    // The bytes after the header, with no framing left in them.
    std::vector<uint8_t> payload;
};

// Takes one buffer as one frame and picks the header by its fourth byte: 0xFC has 16 bytes with
// the length at 12, 0xFD has 8 with the length at 4, 0xFA has 8 with a 16-bit length at 6.
// Whatever does not fit returns with valid still false.
ParsedFrame Parse(const std::vector<uint8_t> &f) {
    ParsedFrame p;
    // Eight bytes are the shortest header, so the size test comes first and covers the reads up to
    // f[7]. The frame must begin with 00 00 01.
    if (f.size() < 8 || f[0] != 0 || f[1] != 0 || f[2] != 1) return p;
    p.type = f[3];
    size_t header = 8;
    size_t length = 0;
    if (p.type == 0xFC) {
        // The long header needs its own check, because the time and the length lie in bytes 8 to
        // 15.
        if (f.size() < 16) return p;
        header = 16;
        p.codec = f[4] & 0x0F;
        // The low five bits hold the frame rate, so 31 is the largest value that can be read here.
        p.fps = f[5] & 0x1F;
        // Width and height are ten-bit counts of 8-pixel units. The low eight bits have a byte of
        // their own, and the upper two sit in f[4], bits 4-5 for width and 6-7 for height. A width
        // of 352 is 44 units: f[6] is 44 and the upper bits are 0.
        p.width = (((f[4] >> 4) & 3) << 8 | f[6]) * 8;
        p.height = (((f[4] >> 6) & 3) << 8 | f[7]) * 8;
        p.time = Le32(&f[8]);
        length = Le32(&f[12]);
    } else if (p.type == 0xFD) {
        length = Le32(&f[4]);
    } else if (p.type == 0xFA) {
        // An 0xFA frame must also carry 0E 02 in the next two bytes, which leaves the last two of
        // its eight header bytes for the length.
        if (f[4] != 0x0E || f[5] != 0x02) return p;
        length = static_cast<size_t>(f[6]) | static_cast<size_t>(f[7]) << 8;
    } else {
        return p;
    }
    // The sizes must match exactly, so a cut frame and one with bytes left over are both refused.
    // This is how the tests see that each callback carries one whole frame.
    if (f.size() != header + length) return p;
    p.payload.assign(f.begin() + static_cast<std::ptrdiff_t>(header), f.end());
    p.valid = true;
    return p;
}

// Collects what a data callback receives.
struct FrameSink {
    // Guards frames, types and threads, which the callback thread writes while the test reads. The
    // atomics below are read without it.
    std::mutex mutex;
    // Runs in step with types: the frame at index i has the type at index i, so both are appended
    // under one lock.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int32_t> types;
    std::set<std::thread::id> threads;
    // Counts finished calls. It goes up after the hold, so frames can be one ahead of it while a
    // call is in progress.
    std::atomic<int> calls{0};
    // True from the start of a call until its last step. A test that finds it false after a stop
    // knows that the stop did not return during a call.
    std::atomic<bool> inside{false};
    // A plain int that the callback thread reads, so it has to be set before the stream starts.
    int holdMs = 0;  // how long each call takes

    // Static, so that it fits the library's plain function pointer; the sink arrives as the user
    // value. The sink must therefore live until the stream is stopped or its callback is taken
    // off.
    static int32_t CORVEX_CALL Callback(int32_t, int32_t type, const unsigned char *data, int32_t length, void *user) {
        auto *self = static_cast<FrameSink *>(user);
        self->inside = true;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            // Copies the bytes, so the test can parse them long after this call has returned.
            self->frames.emplace_back(data, data + length);
            self->types.push_back(type);
            self->threads.insert(std::this_thread::get_id());
        }
        // The sleep is outside the lock, so a test can still count frames while a call is being
        // held.
        if (self->holdMs) std::this_thread::sleep_for(std::chrono::milliseconds(self->holdMs));
        // Counted before inside is cleared: once inside reads false, calls already includes the
        // call that just ended.
        ++self->calls;
        self->inside = false;
        return 1;
    }
    // Returns copies in order of arrival. An index into the result counts frames of this type
    // alone, which the tests use to find the first frame after some event.
    std::vector<std::vector<uint8_t>> Frames(int32_t type) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (types[i] == type) out.push_back(frames[i]);
        }
        return out;
    }
    // Copies the matching frames just to count them. That is affordable for the few dozen frames a
    // test collects.
    size_t CountOf(int32_t type) { return Frames(type).size(); }
};

// Records the SDK's event callbacks.
struct EventLog {
    struct Event {
        std::string kind;
        int32_t login = 0;
        // Their meaning depends on the kind: a disconnect puts the port in a, a reconnect puts its
        // event in a and its value in b, and a message puts its type in a and its length in b.
        int32_t a = 0, b = 0;
        std::vector<char> data;
        std::string text;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Event> events;

    // Stamps the event with the calling thread before it is stored, so a test can tell whether the
    // library called back on a thread of its own.
    void Add(Event e) {
        e.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
    }
    // Returns copies in order of arrival, so the test can look at them without the lock while
    // further events come in.
    std::vector<Event> Of(const std::string &kind) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Event> out;
        for (const Event &e : events) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }
    // Counts from the start of the test, because the log is not cleared in between. To wait for a
    // second reconnect, ask for 2 and not for 1 more.
    bool WaitFor(const std::string &kind, size_t count = 1) {
        return WaitUntil([&] { return Of(kind).size() >= count; });
    }

    static void CORVEX_CALL OnDisconnect(int32_t login, const char *address, int32_t port, void *user) {
        // A null address becomes an empty string, since building a std::string from null is
        // undefined. The last pair of braces leaves the thread id for Add to fill.
        static_cast<EventLog *>(user)->Add({"disconnect", login, port, 0, {}, address ? address : "", {}});
    }
    static void CORVEX_CALL OnReconnect(int32_t login, int32_t event, int32_t value, void *user) {
        static_cast<EventLog *>(user)->Add({"reconnect", login, event, value, {}, "", {}});
    }
    static int32_t CORVEX_CALL OnMessage(int32_t login, const char *data, uint32_t length, void *user, int32_t type) {
        // The payload is copied into a vector, and its length is kept in b as well. Returning 1 is
        // what each of the value-returning callbacks here does.
        static_cast<EventLog *>(user)->Add(
            {"message", login, type, static_cast<int32_t>(length), std::vector<char>(data, data + length), "", {}});
        return 1;
    }
};

// Gives each test a reset world and an initialised library whose three event callbacks write into
// one log. Tests that need devices of their own load a world as JSON on top of this.
class CorvexTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removed before the world is touched, so that a value left in the environment of whoever
        // runs the tests is not present during them.
        unsetenv("TAVRO_SIM_WORLD");
        World &world = World::Instance();
        world.Reset();
        world.SetWaitScale(kWaitScale);
        // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs on a library
        // that did not start.
        ASSERT_EQ(CORVEX_Init(&EventLog::OnDisconnect, &m_events), 1);
        ASSERT_EQ(CORVEX_SetReconnectCallback(&EventLog::OnReconnect, &m_events), 1);
        ASSERT_EQ(CORVEX_SetMessageCallback(&EventLog::OnMessage, &m_events), 1);
    }
    // Gtest destroys the fixture after TearDown, so m_events is still alive while the library
    // shuts down its callbacks.
    void TearDown() override { CORVEX_Cleanup(); }

    World &world() { return World::Instance(); }

    // Returns the handle, or 0 on failure with the code in error when the caller passes one. A
    // caller with no interest in the answer gets a local one.
    int32_t Login(const char *address, uint16_t port, const char *user, const char *password,
                  CORVEX_LOGIN_ANSWER *answer = nullptr, int32_t *error = nullptr) {
        CORVEX_LOGIN_ANSWER local;
        // The record is cleared because it is not purely output: loginOption goes in with the
        // call. A caller passing its own answer has to set that field too.
        std::memset(&local, 0, sizeof local);
        return CORVEX_Login(address, port, user, password, answer ? answer : &local, error, CORVEX_LOGIN_ADDRESS);
    }
    // Logs in to the device that the world's own calls name "recorder". It has four channels, 0 to
    // 3, which the channel checks below rely on.
    int32_t LoginRecorder() { return Login("127.0.0.10", 34567, "admin", "admin123"); }

    // Starting and registering are two calls. The callback is attached only to a positive handle;
    // on failure the 0 goes back to the test, which can then read the last error.
    int32_t StartStream(int32_t login, int32_t channel, int32_t streamType, FrameSink *sink) {
        CORVEX_REALPLAY_REQUEST request = {channel, streamType, {0, 0, 0}};
        const int32_t stream = CORVEX_StartRealPlay(login, &request);
        if (stream > 0) CORVEX_SetRealDataCallback(stream, &FrameSink::Callback, sink);
        return stream;
    }

    // The user value of all three event callbacks. Being a member, it outlives the locals of the
    // test body and the cleanup in TearDown.
    EventLog m_events;
};

// ---- Records ------------------------------------------------------------------------------------------

TEST(CorvexRecords, LayoutsKeepTheOffsetsTheLibraryReads) {
    struct Field {
        size_t offset, expected;
        const char *name;
    };
    // From httpPort to mac, the LAN answer repeats the network block 160 bytes further on: 76 and
    // 236, 80 and 240, 100 and 260, 108 and 268, 109 and 269. A change to one of the two records
    // is a reason to look at the other.
    const Field fields[] = {
        {offsetof(CORVEX_LOGIN_ANSWER, serial), 224, "answer serial"},
        {offsetof(CORVEX_LOGIN_ANSWER, videoChannels), 288, "answer video channels"},
        {offsetof(CORVEX_LOGIN_ANSWER, alarmInputs), 296, "answer alarm inputs"},
        {offsetof(CORVEX_LOGIN_ANSWER, alarmOutputs), 300, "answer alarm outputs"},
        {offsetof(CORVEX_LOGIN_ANSWER, digitalChannels), 324, "answer digital channels"},
        {offsetof(CORVEX_LOGIN_ANSWER, deviceType), 332, "answer device type"},
        {offsetof(CORVEX_LOGIN_ANSWER, deviceText), 336, "answer device text"},
        {offsetof(CORVEX_LOGIN_ANSWER, diagnostic), 444, "answer diagnostic"},
        {offsetof(CORVEX_LOGIN_ANSWER, loginOption), 828, "answer login option"},
        {offsetof(CORVEX_ALARM_BLOCK, event), 4, "alarm event"},
        {offsetof(CORVEX_ALARM_BLOCK, year), 12, "alarm year"},
        {offsetof(CORVEX_ALARM_BLOCK, hour), 28, "alarm hour"},
        {offsetof(CORVEX_FILE_RECORD, fileName), 8, "file name"},
        {offsetof(CORVEX_FILE_RECORD, begin), 116, "file begin"},
        {offsetof(CORVEX_FILE_RECORD, end), 148, "file end"},
        {offsetof(CORVEX_FILE_RECORD, recordId), 180, "file vendor value"},
        {offsetof(CORVEX_LOG_ENTRY, data), 56, "log data"},
        {offsetof(CORVEX_LOG_ENTRY, time), 124, "log time"},
        {offsetof(CORVEX_LOG_ENTRY, position), 156, "log position"},
        {offsetof(CORVEX_LAN_ANSWER, address), 64, "LAN address"},
        {offsetof(CORVEX_LAN_ANSWER, model), 76, "LAN text 76"},
        {offsetof(CORVEX_LAN_ANSWER, firmware), 108, "LAN text 108"},
        {offsetof(CORVEX_LAN_ANSWER, buildDate), 172, "LAN text 172"},
        {offsetof(CORVEX_LAN_ANSWER, httpPort), 236, "LAN 236"},
        {offsetof(CORVEX_LAN_ANSWER, port), 240, "LAN port"},
        {offsetof(CORVEX_LAN_ANSWER, netMode), 260, "LAN 260"},
        {offsetof(CORVEX_LAN_ANSWER, dhcp), 268, "LAN 268"},
        {offsetof(CORVEX_LAN_ANSWER, mac), 269, "LAN MAC"},
        {offsetof(CORVEX_LAN_ANSWER, serial), 301, "LAN serial"},
        {offsetof(CORVEX_NET_BLOCK, address), 64, "net address"},
        {offsetof(CORVEX_NET_BLOCK, httpPort), 76, "net 76"},
        {offsetof(CORVEX_NET_BLOCK, port), 80, "net port"},
        {offsetof(CORVEX_NET_BLOCK, netMode), 100, "net 100"},
        {offsetof(CORVEX_NET_BLOCK, dhcp), 108, "net 108"},
        {offsetof(CORVEX_NET_BLOCK, mac), 109, "net MAC"},
        {offsetof(CORVEX_NET_BLOCK, user), 141, "net user"},
        {offsetof(CORVEX_NET_BLOCK, password), 205, "net password"},
        {offsetof(CORVEX_NET_BLOCK, hostMac), 269, "net host MAC"},
        {offsetof(CORVEX_NET_BLOCK, flag), 304, "net flag"},
    };
    for (const Field &f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
    // The sizes are checked as well because offsets do not show padding after the last field. For
    // the log result, 4 bytes of count and 128 entries of 160 bytes make 20484.
    EXPECT_EQ(sizeof(CORVEX_LOGIN_ANSWER), 832u);
    EXPECT_EQ(sizeof(CORVEX_ALARM_BLOCK), 172u);
    EXPECT_EQ(sizeof(CORVEX_FILE_RECORD), 188u);
    EXPECT_EQ(sizeof(CORVEX_LOG_CONDITION), 72u);
    EXPECT_EQ(sizeof(CORVEX_LOG_RESULT), 20484u);
    EXPECT_EQ(sizeof(CORVEX_LAN_ANSWER), 560u);
    EXPECT_EQ(sizeof(CORVEX_NET_BLOCK), 400u);
    EXPECT_EQ(sizeof(CORVEX_REALPLAY_REQUEST), 20u);
}

// ---- Logins -------------------------------------------------------------------------------------------

struct LoginCase {
    // Becomes part of the gtest name, so it must be unique within the table and use only letters,
    // digits and underscores.
    const char *name;
    // An address, a serial or a cloud ID, depending on kind. The rows that go by serial or cloud
    // ID pass port 0.
    const char *target;
    uint16_t port;
    const char *user;
    const char *password;
    int32_t kind;
    int32_t expected;  // 0: success
};

// Gtest finds this by argument-dependent lookup and prints the case's name; without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }

// Joins the fixture with a parameter, so each row gets its own reset world and initialised
// library.
class CorvexLoginCases : public CorvexTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(CorvexLoginCases, AnswerOrCode) {
    const LoginCase &c = GetParam();
    CORVEX_LOGIN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    // A value no row expects. It shows that the call writes the error on success too, where it has
    // to become 0.
    int32_t error = 12345;
    const int32_t handle = CORVEX_Login(c.target, c.port, c.user, c.password, &answer, &error, c.kind);
    if (c.expected == 0) {
        EXPECT_GT(handle, 0);
        EXPECT_EQ(error, 0);
        // The code must come back by both routes, the out parameter and the last error of the
        // thread.
        EXPECT_EQ(CORVEX_GetLastError(), 0);
    } else {
        EXPECT_EQ(handle, 0);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(CORVEX_GetLastError(), c.expected);
        // A refused login also leaves a readable text in the answer, though it returns no handle.
        EXPECT_GT(std::strlen(answer.diagnostic), 0u);
    }
}

// Each failing row differs from a working login in what its name says. A host name and an address
// outside 127.x.x.x are both unreachable, and so is another vendor's device, even at its right
// port. The fallback row hands a serial to the cloud ID kind and still gets in.
INSTANTIATE_TEST_SUITE_P(
    DefaultWorld, CorvexLoginCases,
    ::testing::Values(
        LoginCase{"address", "127.0.0.10", 34567, "admin", "admin123", CORVEX_LOGIN_ADDRESS, 0},
        LoginCase{"second_account", "127.0.0.10", 34567, "viewer", "view123", CORVEX_LOGIN_ADDRESS, 0},
        LoginCase{"second_login_kind", "127.0.0.10", 34567, "admin", "admin123", CORVEX_LOGIN_SECOND, 0},
        LoginCase{"serial", "TVR4A10000000001", 0, "admin", "admin123", CORVEX_LOGIN_SERIAL, 0},
        LoginCase{"cloud_id", "CLD4A100001", 0, "admin", "admin123", CORVEX_LOGIN_CLOUD_ID, 0},
        LoginCase{"cloud_id_falls_back_to_serial", "TVR4A11000000002", 0, "admin", "admin123", CORVEX_LOGIN_CLOUD_ID,
                  0},
        LoginCase{"wrong_password", "127.0.0.10", 34567, "admin", "nope", CORVEX_LOGIN_ADDRESS, CORVEX_ERR_PASSWORD},
        LoginCase{"unknown_user", "127.0.0.10", 34567, "guest", "x", CORVEX_LOGIN_ADDRESS, CORVEX_ERR_NO_USER},
        LoginCase{"unknown_address", "127.0.0.99", 34567, "admin", "admin123", CORVEX_LOGIN_ADDRESS,
                  CORVEX_ERR_UNREACHABLE},
        LoginCase{"wrong_port", "127.0.0.10", 34568, "admin", "admin123", CORVEX_LOGIN_ADDRESS, CORVEX_ERR_UNREACHABLE},
        LoginCase{"outside_loopback", "192.0.2.10", 34567, "admin", "admin123", CORVEX_LOGIN_ADDRESS,
                  CORVEX_ERR_UNREACHABLE},
        LoginCase{"host_name", "localhost", 34567, "admin", "admin123", CORVEX_LOGIN_ADDRESS, CORVEX_ERR_UNREACHABLE},
        LoginCase{"other_vendor", "127.0.0.20", 80, "admin", "onvif123", CORVEX_LOGIN_ADDRESS, CORVEX_ERR_UNREACHABLE},
        LoginCase{"unknown_serial", "TVR0000000000000", 0, "admin", "admin123", CORVEX_LOGIN_SERIAL,
                  CORVEX_ERR_NO_SUCH_DEVICE},
        LoginCase{"unknown_kind", "127.0.0.10", 34567, "admin", "admin123", 3, CORVEX_ERR_BAD_ARGUMENT}),
    [](const ::testing::TestParamInfo<LoginCase> &info) { return std::string(info.param.name); });

TEST_F(CorvexTest, LoginAnswerCarriesTheDevice) {
    struct Case {
        const char *address;
        const char *password;
        const char *serial;
        // Analog and digital channels are reported in separate fields: the four-channel device has
        // 4 and 0, the eight-channel one has 0 and 8. A channel count read from videoChannels
        // alone would be 0 for the latter.
        int32_t analog, digital, alarmIn, alarmOut, type;
        const char *text;
    };
    const Case cases[] = {
        {"127.0.0.10", "admin123", "TVR4A10000000001", 4, 0, 4, 1, 1, "SIM-NVR-4CH"},
        {"127.0.0.11", "admin123", "TVR4A11000000002", 1, 0, 1, 1, 0, "SIM-IPC-1CH"},
        {"127.0.0.13", "nvr12345", "TVR4A13000000004", 0, 8, 2, 0, 2, "SIM-NVR-8CH"},
    };
    for (const Case &c : cases) {
        CORVEX_LOGIN_ANSWER answer;
        // Filled with a pattern, so a field that the login leaves alone shows up as garbage and
        // does not pass for a zero.
        std::memset(&answer, 0xA5, sizeof answer);
        // Put back to 0 after the pattern, because this field is an input to the login.
        answer.loginOption = 0;
        // ASSERT, since the comparisons below would say nothing about an answer that was not
        // filled in.
        ASSERT_GT(Login(c.address, 34567, "admin", c.password, &answer), 0) << c.address;
        EXPECT_STREQ(answer.serial, c.serial);
        EXPECT_EQ(answer.videoChannels, c.analog);
        EXPECT_EQ(answer.digitalChannels, c.digital);
        EXPECT_EQ(answer.alarmInputs, c.alarmIn);
        EXPECT_EQ(answer.alarmOutputs, c.alarmOut);
        EXPECT_EQ(answer.deviceType, c.type);
        EXPECT_STREQ(answer.deviceText, c.text);
        EXPECT_EQ(answer.reserved0[0], 0) << "the answer is filled whole";
    }
}

TEST_F(CorvexTest, ScriptedRefusalFailsLoginsUntilAccepted) {
    // The refusal is in force from time 0, so the first login meets it. The timeline lifts it at
    // 0.3.
    ASSERT_TRUE(world().LoadJson(R"({"devices": [{
        "id": "cam", "address": "127.0.0.77", "password": "pw",
        "timeline": [ {"at": 0, "do": "refuse-login", "error": -11301},
                      {"at": 0.3, "do": "accept-login"} ] }]})"));
    int32_t error = 0;
    EXPECT_EQ(Login("127.0.0.77", 34567, "admin", "pw", nullptr, &error), 0);
    // The scripted number reaches the caller unchanged.
    EXPECT_EQ(error, -11301);
    // Polled, because acceptance comes later on the timeline. The failed tries in between do no
    // harm, as this device sets no lock limit.
    EXPECT_TRUE(WaitUntil([&] { return Login("127.0.0.77", 34567, "admin", "pw") > 0; }));
}

TEST_F(CorvexTest, WrongPasswordsLockTheAccount) {
    // The second account is marked as blacklisted. It shows that the lock on admin and the refusal
    // of a banned user are told apart.
    ASSERT_TRUE(world().LoadJson(R"({"devices": [{
        "id": "cam", "address": "127.0.0.78", "password": "pw", "lockAfter": 2,
        "users": [ {"name": "banned", "password": "b", "blacklisted": true} ] }]})"));
    // With lockAfter at 2, the first two wrong passwords still report a password error; the third
    // try meets the lock.
    const int32_t expected[] = {CORVEX_ERR_PASSWORD, CORVEX_ERR_PASSWORD, CORVEX_ERR_LOCKED};
    for (int32_t code : expected) {
        int32_t error = 0;
        EXPECT_EQ(Login("127.0.0.78", 34567, "admin", "bad", nullptr, &error), 0);
        EXPECT_EQ(error, code);
    }
    int32_t error = 0;
    EXPECT_EQ(Login("127.0.0.78", 34567, "admin", "pw", nullptr, &error), 0) << "a locked account stays locked";
    EXPECT_EQ(error, CORVEX_ERR_LOCKED);
    // The password is right here, so the code comes from the blacklist and not from the password
    // check. It is also not the lock code, as the lock belongs to the other account.
    EXPECT_EQ(Login("127.0.0.78", 34567, "banned", "b", nullptr, &error), 0);
    EXPECT_EQ(error, CORVEX_ERR_BLACKLISTED);
}

TEST_F(CorvexTest, LastErrorBelongsToTheCallingThread) {
    // The successful call on the other thread comes between the failed call and the read of its error.
    std::atomic<bool> failed{false}, succeeded{false};
    // Plain integers suffice: each is written by one thread and read after both are joined.
    // goodError starts at -1, so a 0 has to come from the library.
    int32_t failedError = 0, goodError = -1;
    std::thread failing([&] {
        Login("127.0.0.10", 34567, "admin", "wrong");
        failed = true;
        // Holds this thread until the other one has succeeded. With one error shared by the
        // process, the read below would give 0 and not the password code.
        EXPECT_TRUE(WaitUntil([&] { return succeeded.load(); }));
        failedError = CORVEX_GetLastError();
    });
    std::thread good([&] {
        EXPECT_TRUE(WaitUntil([&] { return failed.load(); }));
        EXPECT_GT(LoginRecorder(), 0);
        goodError = CORVEX_GetLastError();
        succeeded = true;
    });
    failing.join();
    good.join();
    EXPECT_EQ(failedError, CORVEX_ERR_PASSWORD);
    EXPECT_EQ(goodError, 0);
    // The calls made here were those in SetUp, and neither of the two threads' results reaches
    // this thread.
    EXPECT_EQ(CORVEX_GetLastError(), 0) << "the test thread made only successful calls";
}

TEST_F(CorvexTest, LoginsOnManyThreadsGetDistinctHandles) {
    std::vector<int32_t> handles(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < handles.size(); ++i) {
        // Each thread writes its own element, and the vector keeps its size while they run, so no
        // lock is needed.
        threads.emplace_back([&, i] { handles[i] = LoginRecorder(); });
    }
    for (std::thread &t : threads) t.join();
    std::set<int32_t> distinct(handles.begin(), handles.end());
    EXPECT_EQ(distinct.size(), handles.size());
    // The set is sorted, so a positive first element proves that all handles are positive. A
    // failed login would put its 0 there.
    EXPECT_GT(*distinct.begin(), 0);
    ASSERT_EQ(CORVEX_Logout(handles[0]), 1);
    EXPECT_EQ(CORVEX_Logout(handles[0]), 0) << "a released handle is unknown";
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_BAD_ARGUMENT);
    // The released number may be given out again, so it is taken out first; the check below covers
    // the seven logins still open.
    distinct.erase(handles[0]);
    const int32_t next = LoginRecorder();
    EXPECT_GT(next, 0);
    EXPECT_FALSE(distinct.count(next)) << "a live handle is never handed out twice";
}

TEST_F(CorvexTest, ConnectTimeOutIsRecordedAndBoundsALoginToASilentDevice) {
    ASSERT_EQ(CORVEX_SetConnectTime(5000, 2), 1);
    // Reads the world's record of what the library was told. One Init is expected, the one made in
    // SetUp after the reset.
    const tavro_sim::SdkCounters counters = world().Sdk("corvex");
    EXPECT_EQ(counters.connectWaitMs, 5000);
    EXPECT_EQ(counters.connectTries, 2);
    EXPECT_EQ(counters.initCalls, 1);

    // From here on the device does not answer, so the login has to use up its whole allowance.
    world().DropLink("recorder");
    const auto start = std::chrono::steady_clock::now();
    int32_t error = 0;
    EXPECT_EQ(Login("127.0.0.10", 34567, "admin", "admin123", nullptr, &error), 0);
    EXPECT_EQ(error, CORVEX_ERR_TIMEOUT);
    // Two tries of 5000 ms are 10000 ms, or 200 ms after scaling. Only the lower bound is checked,
    // because a busy machine can stretch the time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000 / kWaitScale));
    const std::vector<tavro_sim::CallRecord> log = world().CallLog("recorder");
    // Guards the calls to back(), which are undefined on an empty vector.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().call, tavro_sim::SdkCall::CorvexLogin);
    // The login's log entry carries the limits in force when it was made, which ties the values
    // set above to this call.
    EXPECT_NE(log.back().detail.find("wait=5000 tries=2"), std::string::npos) << log.back().detail;
}

TEST_F(CorvexTest, CallsBeforeInitFail) {
    // Undoes the Init from SetUp, so the calls below meet a library that is not running.
    CORVEX_Cleanup();
    int32_t error = 0;
    EXPECT_EQ(Login("127.0.0.10", 34567, "admin", "admin123", nullptr, &error), 0);
    EXPECT_EQ(error, CORVEX_ERR_NOT_INIT);
    char buffer[CORVEX_LAN_ANSWER_SIZE];
    int32_t bytes = 0;
    // This call has no error parameter; its code can be read through the last error alone.
    EXPECT_EQ(CORVEX_SearchDevice(buffer, sizeof buffer, &bytes, 10), 0);
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_NOT_INIT);
    EXPECT_EQ(world().Sdk("corvex").cleanupCalls, 1);
    // Starts the library again, so the Cleanup in TearDown has something to end. Null callbacks
    // are accepted. The counters outlast a Cleanup, which is why initCalls reads 2.
    ASSERT_EQ(CORVEX_Init(nullptr, nullptr), 1);
    EXPECT_EQ(world().Sdk("corvex").initCalls, 2);
}

TEST_F(CorvexTest, ArmedFailureAndDelayHitOnlyTheirCall) {
    const int32_t login = LoginRecorder();
    ASSERT_GT(login, 0);
    // Arms one failure for one kind of call on one device. The login above is already done and is
    // not affected.
    world().FailNext(SdkCall::CorvexGetDevConfig, -11000, "recorder");
    char block[202];
    int32_t bytes = 0;
    // This call returns the error code itself and also sets the last error. Logins and streams
    // return 0 and leave the code to the last error.
    EXPECT_EQ(CORVEX_GetDevConfig(login, 9, -1, block, sizeof block, &bytes, 3000), -11000);
    EXPECT_EQ(CORVEX_GetLastError(), -11000);
    EXPECT_EQ(CORVEX_GetDevConfig(login, 9, -1, block, sizeof block, &bytes, 3000), 1);

    // This delay is not divided by the wait scale: the full 150 ms must pass.
    world().DelayNext("recorder", 150);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CORVEX_GetDevConfig(login, 9, -1, block, sizeof block, &bytes, 3000), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // The armed failure is counted as a call as well: one failed, one good, one delayed.
    EXPECT_EQ(world().CallCount("recorder", tavro_sim::SdkCall::CorvexGetDevConfig), 3);
}

// ---- Callbacks: threads and drain --------------------------------------------------------------------------

TEST_F(CorvexTest, DropAndRestoreReachTheCallbacksOnAnSdkThread) {
    const int32_t login = LoginRecorder();
    ASSERT_GT(login, 0);
    world().DropLink("recorder");
    ASSERT_TRUE(m_events.WaitFor("disconnect"));
    // The disconnect carries the login handle, the address and the port, so a program with several
    // logins can tell which one was lost.
    EventLog::Event down = m_events.Of("disconnect")[0];
    EXPECT_EQ(down.login, login);
    EXPECT_EQ(down.text, "127.0.0.10");
    EXPECT_EQ(down.a, 34567);
    EXPECT_NE(down.thread, std::this_thread::get_id());

    char block[64];
    // The handle stays known while the link is down: the code is a timeout, not the bad-argument
    // code that a released handle gets.
    EXPECT_EQ(CORVEX_GetDevConfig(login, 224, -1, block, sizeof block, nullptr, 3000), CORVEX_ERR_TIMEOUT)
        << "a call on a lost link waits and times out";

    world().RestoreLink("recorder");
    ASSERT_TRUE(m_events.WaitFor("reconnect"));
    EventLog::Event up = m_events.Of("reconnect")[0];
    EXPECT_EQ(up.login, login);
    EXPECT_EQ(up.a, CORVEX_RECONNECT_RESTORED);
    EXPECT_EQ(up.b, 1);
    EXPECT_NE(up.thread, std::this_thread::get_id());
    // The same handle works again after the restore, with no new login.
    EXPECT_EQ(CORVEX_GetDevConfig(login, 224, -1, block, sizeof block, nullptr, 3000), 1);
    // One drop gives one report, even though a call timed out on the lost link in the meantime.
    EXPECT_EQ(m_events.Of("disconnect").size(), 1u);
}

TEST_F(CorvexTest, TimelineDropsAndRestoresTheLink) {
    ASSERT_TRUE(world().LoadJson(R"({"devices": [{
        "id": "cam", "address": "127.0.0.79", "password": "pw",
        "timeline": [ {"at": 0.2, "do": "drop"}, {"at": 0.5, "do": "restore"},
                      {"at": 0.8, "do": "drop"}, {"at": 1.0, "do": "restore"} ] }]})"));
    const int32_t login = Login("127.0.0.79", 34567, "admin", "pw");
    ASSERT_GT(login, 0);
    // Waits for the last event on the timeline. Both drops come before it, so their count can then
    // be checked at once.
    ASSERT_TRUE(m_events.WaitFor("reconnect", 2));
    EXPECT_EQ(m_events.Of("disconnect").size(), 2u);
    EXPECT_EQ(m_events.Of("reconnect")[1].b, 2) << "the value counts the returns of the link";
}

TEST_F(CorvexTest, AlarmsReachListeningLoginsAsTheAlarmBlock) {
    // Logged in but not listening. If it received the alarm too, there would be two messages and
    // the count below would show it.
    const int32_t quiet = LoginRecorder();
    const int32_t listening = LoginRecorder();
    ASSERT_GT(quiet, 0);
    ASSERT_EQ(CORVEX_StartAlarmListen(listening), 1);
    world().RaiseAlarm("recorder", 2, CORVEX_EVENT_MOTION, {7, 8});
    // Waits until the pending callbacks have run. That allows a check for exactly one message;
    // polling could only prove that there is at least one.
    ASSERT_TRUE(world().WaitCallbacksDrained());
    std::vector<EventLog::Event> messages = m_events.Of("message");
    ASSERT_EQ(messages.size(), 1u);
    const EventLog::Event &m = messages[0];
    EXPECT_EQ(m.login, listening);
    EXPECT_EQ(m.a, CORVEX_MSG_ALARM);
    ASSERT_EQ(m.data.size(), 172u);
    CORVEX_ALARM_BLOCK block;
    // Copied into a real record because the payload is a vector of char. The size check before it
    // keeps the copy within the payload.
    std::memcpy(&block, m.data.data(), sizeof block);
    EXPECT_EQ(block.channel, 2);
    EXPECT_EQ(block.event, CORVEX_EVENT_MOTION);
    EXPECT_EQ(block.state, 1);
    EXPECT_EQ(block.values[0], 7);
    EXPECT_EQ(block.values[1], 8);
    EXPECT_GE(block.year, 2024);
    EXPECT_NE(m.thread, std::this_thread::get_id());

    ASSERT_EQ(CORVEX_StopAlarmListen(listening), 1);
    // The wait after this makes the missing message meaningful: the message had its chance to
    // arrive before the count is read.
    world().RaiseMessage("recorder", CORVEX_MSG_DEVICE, {1, 2, 3});
    ASSERT_TRUE(world().WaitCallbacksDrained());
    EXPECT_EQ(m_events.Of("message").size(), 1u) << "no login listens any more";
}

TEST_F(CorvexTest, TimelineAlarmAndDeviceMessage) {
    ASSERT_TRUE(world().LoadJson(R"({"devices": [{
        "id": "cam", "address": "127.0.0.80", "password": "pw", "alarmInputs": 2,
        "timeline": [ {"at": 0.2, "do": "alarm", "kind": 1, "channel": 1},
                      {"at": 0.3, "do": "message", "type": 2} ] }]})"));
    const int32_t login = Login("127.0.0.80", 34567, "admin", "pw");
    // Listening starts before the alarm at 0.2 is due; a login that is not listening would miss
    // it.
    ASSERT_EQ(CORVEX_StartAlarmListen(login), 1);
    ASSERT_TRUE(m_events.WaitFor("message", 2));
    std::vector<EventLog::Event> messages = m_events.Of("message");
    CORVEX_ALARM_BLOCK block;
    // Checked before the copy, so a short payload fails the test and is not read past its end.
    ASSERT_EQ(messages[0].data.size(), sizeof block);
    std::memcpy(&block, messages[0].data.data(), sizeof block);
    EXPECT_EQ(block.event, CORVEX_EVENT_LOCAL_ALARM);
    EXPECT_EQ(block.channel, 1);
    EXPECT_EQ(messages[1].a, CORVEX_MSG_DEVICE);
}

TEST_F(CorvexTest, NoFrameFollowsAStopOrAnUnregistration) {
    // Lives outside the loop because the logout case captures it by reference and so sees the
    // handle of the current round.
    int32_t login = 0;
    struct Case {
        const char *name;
        // A std::function and not a function pointer, since one of the cases captures a variable.
        std::function<void(int32_t stream)> stop;
    };
    // Cleanup comes last: after it the library is no longer initialised, and a further round could
    // not log in.
    const Case cases[] = {
        {"stop", [](int32_t stream) { EXPECT_EQ(CORVEX_StopRealPlay(stream), 1); }},
        {"unregister", [](int32_t stream) { EXPECT_EQ(CORVEX_SetRealDataCallback(stream, nullptr, nullptr), 1); }},
        {"logout", [&](int32_t) { EXPECT_EQ(CORVEX_Logout(login), 1); }},
        {"cleanup", [](int32_t) { EXPECT_EQ(CORVEX_Cleanup(), 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FrameSink sink;
        sink.holdMs = 20;  // the stop meets a callback in flight
        login = LoginRecorder();
        const int32_t stream = StartStream(login, 0, 0, &sink);
        ASSERT_GT(stream, 0);
        // Three finished calls show that the stream is running. The next wait then catches a call
        // in progress, which the 20 ms hold makes easy, so the stop starts while a callback is at
        // work.
        ASSERT_TRUE(WaitUntil([&] { return sink.calls >= 3; }));
        ASSERT_TRUE(WaitUntil([&] { return sink.inside.load(); }));
        c.stop(stream);
        // Each of the four ways to stop must wait for the running callback. The sink dies at the
        // end of the round, so a late call would write into freed stack memory.
        EXPECT_FALSE(sink.inside) << "returned while a callback ran";
        const int calls = sink.calls;
        // Stopped: no further frame may come; the time is given for a wrong one to show.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sink.calls, calls);
        EXPECT_FALSE(sink.threads.count(std::this_thread::get_id()));
        // Needed for the unregister case, where the stream itself is still open. In the other
        // cases the handle is already gone, so the result is not checked.
        CORVEX_StopRealPlay(stream);
    }
}

TEST_F(CorvexTest, StopFromInsideTheCallbackEndsTheStream) {
    const int32_t login = LoginRecorder();
    // Atomic throughout, as the callback thread writes while the test polls. stopResult starts at
    // -1, so neither a 0 nor a 1 can be mistaken for "not called yet".
    struct Ctx {
        std::atomic<int> calls{0};
        std::atomic<int32_t> stream{0};
        std::atomic<int32_t> stopResult{-1};
    } ctx;
    auto callback = [](int32_t handle, int32_t, const unsigned char *, int32_t, void *user) -> int32_t {
        auto *c = static_cast<Ctx *>(user);
        // A stop normally waits for the running callback, and here that callback is its own
        // caller. The call has to notice this and return, or the thread would wait for itself.
        if (++c->calls == 2) c->stopResult = CORVEX_StopRealPlay(handle);
        return 1;
    };
    CORVEX_REALPLAY_REQUEST request = {0, 0, {0, 0, 0}};
    ctx.stream = CORVEX_StartRealPlay(login, &request);
    // The lambda captures nothing, so it converts to the function pointer the library takes. Its
    // state travels through the user value.
    ASSERT_EQ(CORVEX_SetRealDataCallback(ctx.stream, callback, &ctx), 1);
    ASSERT_TRUE(WaitUntil([&] { return ctx.stopResult == 1; }));
    // Stopped from its own callback: no third call may come; the time is given for one to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ctx.calls, 2);
}

// ---- Streams --------------------------------------------------------------------------------------------

struct StreamCase {
    const char *name;
    const char *address;
    const char *password;
    int32_t streamType;
    // The codec is stated twice: as the name ffprobe prints, and below as the number in the frame
    // header, 2 for h264 and 5 for hevc.
    const char *codecName;
    int codec, width, height, fps;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class CorvexStreamCases : public CorvexTest, public ::testing::WithParamInterface<StreamCase> {};

// Checks a stream from two sides: the header fields against the table, and the payloads, joined
// into one file, against what ffprobe makes of them.
TEST_P(CorvexStreamCases, DumpedStreamIsWhatFfprobeReads) {
    const StreamCase &c = GetParam();
    const int32_t login = Login(c.address, 34567, "admin", c.password);
    ASSERT_GT(login, 0);
    FrameSink sink;
    const int32_t stream = StartStream(login, 0, c.streamType, &sink);
    ASSERT_GT(stream, 0);
    const size_t wanted = 30;
    // The slowest row runs at 10 frames a second, where 30 frames are 3 s of video, so the limit
    // is raised from 5 s to 10 s.
    ASSERT_TRUE(WaitUntil([&] { return sink.CountOf(CORVEX_DATA_VIDEO) >= wanted; }, 10000ms));
    // Stopped before the frames are read, so the list no longer grows and its size can be compared
    // with ffprobe's count.
    ASSERT_EQ(CORVEX_StopRealPlay(stream), 1);

    TempDir dir;
    const std::string path = dir.File(std::string(c.name) + ".es");
    std::ofstream out(path, std::ios::binary);
    std::vector<std::vector<uint8_t>> frames = sink.Frames(CORVEX_DATA_VIDEO);
    for (size_t i = 0; i < frames.size(); ++i) {
        const ParsedFrame p = Parse(frames[i]);
        ASSERT_TRUE(p.valid) << "frame " << i;
        if (i == 0) {
            // A decoder can only start at a key frame. The header fields checked below are also
            // present in this frame type alone.
            ASSERT_EQ(p.type, 0xFC) << "a stream starts with a key frame";
            EXPECT_EQ(p.codec, c.codec);
            EXPECT_EQ(p.width, c.width);
            EXPECT_EQ(p.height, c.height);
            EXPECT_EQ(p.fps, c.fps);
            // Shifting by 26 leaves the top six bits, the year counted from 2000: 2024 reads as
            // 24.
            EXPECT_EQ(p.time >> 26, static_cast<uint32_t>(tavro_sim::FromTime(time(nullptr)).year - 2000));
        } else {
            EXPECT_TRUE(p.type == 0xFC || p.type == 0xFD);
        }
        // Writes the payload without its header. The payloads in a row form a plain elementary
        // stream, which ffprobe can read.
        out.write(reinterpret_cast<const char *>(p.payload.data()), static_cast<std::streamsize>(p.payload.size()));
    }
    // Closed before probing, since buffered bytes would otherwise be missing from the file and the
    // frame count would fall short.
    out.close();
    std::map<std::string, std::string> probe = Probe(path);
    EXPECT_EQ(probe["codec_name"], c.codecName);
    EXPECT_EQ(probe["width"], std::to_string(c.width));
    EXPECT_EQ(probe["height"], std::to_string(c.height));
    // Compared with the frames actually received, as more than the wanted 30 can arrive before the
    // stop takes effect.
    EXPECT_EQ(probe["nb_read_frames"], std::to_string(frames.size()));
    EXPECT_FALSE(sink.threads.count(std::this_thread::get_id()));
}

INSTANTIATE_TEST_SUITE_P(
    DefaultWorld, CorvexStreamCases,
    ::testing::Values(StreamCase{"h264_main", "127.0.0.10", "admin123", 0, "h264", 2, 352, 288, 25},
                      StreamCase{"h264_sub", "127.0.0.10", "admin123", 1, "h264", 2, 176, 144, 25},
                      StreamCase{"hevc_main", "127.0.0.11", "admin123", 0, "hevc", 5, 320, 240, 25},
                      StreamCase{"h264_digital", "127.0.0.13", "nvr12345", 0, "h264", 2, 176, 144, 10}),
    [](const ::testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

TEST_F(CorvexTest, AudioFramesFollowTheVideoOfADeviceWithAudio) {
    const int32_t login = Login("127.0.0.11", 34567, "admin", "admin123");
    FrameSink sink;
    const int32_t stream = StartStream(login, 0, 0, &sink);
    ASSERT_TRUE(WaitUntil([&] { return sink.CountOf(CORVEX_DATA_AUDIO) >= 3; }, 10000ms));
    CORVEX_StopRealPlay(stream);
    // At 25 video frames a second, 8000 samples a second leave 320 for each frame; the payload
    // size shows one byte for each sample.
    for (const std::vector<uint8_t> &f : sink.Frames(CORVEX_DATA_AUDIO)) {
        const ParsedFrame p = Parse(f);
        ASSERT_TRUE(p.valid);
        EXPECT_EQ(p.type, 0xFA);
        EXPECT_EQ(p.payload.size(), 320u) << "8000 Hz / 25 fps";
    }
}

TEST_F(CorvexTest, StreamRequestsOutsideTheDeviceFail) {
    const int32_t login = LoginRecorder();
    // Channel 4 is one past the recorder's last, -1 does not stand for "all channels" here, and 2
    // is no stream type of this device. All three report the same code.
    const CORVEX_REALPLAY_REQUEST requests[] = {{4, 0, {0, 0, 0}}, {-1, 0, {0, 0, 0}}, {0, 2, {0, 0, 0}}};
    for (const CORVEX_REALPLAY_REQUEST &r : requests) {
        EXPECT_EQ(CORVEX_StartRealPlay(login, &r), 0);
        EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_CHANNEL);
    }
    // The request has a bad channel as well, yet the code is the one for a bad argument: the login
    // is checked before the channel.
    EXPECT_EQ(CORVEX_StartRealPlay(login + 1000, &requests[0]), 0);
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_BAD_ARGUMENT);
}

TEST_F(CorvexTest, StreamPausesWhileTheLinkIsDownAndResumesWithAKeyFrame) {
    const int32_t login = LoginRecorder();
    FrameSink sink;
    const int32_t stream = StartStream(login, 0, 0, &sink);
    ASSERT_TRUE(WaitUntil([&] { return sink.calls >= 3; }));
    world().DropLink("recorder");
    ASSERT_TRUE(m_events.WaitFor("disconnect"));
    // Frames that had passed the link check when the link dropped may still land: nothing tells when, so they
    // are given the time.
    std::this_thread::sleep_for(100ms);
    // Taken after the grace time, so frames that were still on their way do not count against the
    // paused stream.
    const size_t before = sink.CountOf(CORVEX_DATA_VIDEO);
    // Link down: no frame may come; the time is given for a wrong one to show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.CountOf(CORVEX_DATA_VIDEO), before);
    world().RestoreLink("recorder");
    ASSERT_TRUE(WaitUntil([&] { return sink.CountOf(CORVEX_DATA_VIDEO) > before; }));
    // The index counts from 0, so this is the first video frame after the restore. It must be a
    // key frame, as a decoder has lost its reference during the gap.
    EXPECT_EQ(Parse(sink.Frames(CORVEX_DATA_VIDEO)[before]).type, 0xFC);
    CORVEX_StopRealPlay(stream);
}

TEST_F(CorvexTest, KeyFrameRequestMakesTheNextFrameAKeyFrame) {
    const int32_t login = LoginRecorder();
    FrameSink sink;
    const int32_t stream = StartStream(login, 1, 0, &sink);
    ASSERT_TRUE(WaitUntil([&] { return sink.calls >= 2; }));
    // Frame 1 of the clip is not a key frame; ask while the stream is there.
    ASSERT_EQ(CORVEX_MakeKeyFrame(login, 1, 0), 1);
    // Read after the request has returned. A frame may have been under way at that moment, so the
    // key frame can be the next one or the one after it, and both are accepted.
    const size_t asked = sink.CountOf(CORVEX_DATA_VIDEO);
    // Asks for two more frames than before, so that both indexes used below exist.
    ASSERT_TRUE(WaitUntil([&] { return sink.CountOf(CORVEX_DATA_VIDEO) > asked + 1; }));
    std::vector<std::vector<uint8_t>> frames = sink.Frames(CORVEX_DATA_VIDEO);
    const bool keySoon = Parse(frames[asked]).type == 0xFC || Parse(frames[asked + 1]).type == 0xFC;
    EXPECT_TRUE(keySoon);
    CORVEX_StopRealPlay(stream);
}

// ---- Configuration ----------------------------------------------------------------------------------------

TEST_F(CorvexTest, ConfigurationBlocksReadBackWhatWasWritten) {
    const int32_t login = Login("127.0.0.12", 34567, "admin", "fish1234");
    ASSERT_GT(login, 0);
    uint8_t functions[202];
    int32_t bytes = 0;
    ASSERT_EQ(CORVEX_GetDevConfig(login, CORVEX_CMD_SYSTEM_FUNCTION, -1, functions, sizeof functions, &bytes, 3000), 1);
    // The call reports how much it wrote, which here is the size of the whole block.
    EXPECT_EQ(bytes, 202);
    EXPECT_EQ(functions[170], 1) << "fisheye lens";
    EXPECT_EQ(functions[201], 1) << "a single-channel camera has volume control";

    uint8_t status[232];
    ASSERT_EQ(CORVEX_GetDevConfig(login, CORVEX_CMD_STATUS, -1, status, sizeof status, &bytes, 3000), 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(status + 168), "V1.0.0.0");

    uint8_t small[100];
    // A buffer too small for the block is refused outright; the call does not hand back a
    // shortened block.
    EXPECT_EQ(CORVEX_GetDevConfig(login, CORVEX_CMD_STATUS, -1, small, sizeof small, &bytes, 3000),
              CORVEX_ERR_BAD_ARGUMENT);

    uint8_t unknown[52];
    // The pattern proves that the call wrote all 52 bytes. A command that the device does not know
    // succeeds and fills the buffer with zeros.
    std::memset(unknown, 0x77, sizeof unknown);
    ASSERT_EQ(CORVEX_GetDevConfig(login, 0x8000019b, 0, unknown, sizeof unknown, &bytes, 3000), 1);
    EXPECT_EQ(bytes, 52);
    EXPECT_EQ(std::count(unknown, unknown + 52, 0), 52);

    // The bytes not listed are zero. The whole block is compared after reading it back, so a
    // change to those zeros would be noticed too.
    uint8_t mode[64] = {2, 0, 0, 0, 6};
    ASSERT_EQ(CORVEX_SetDevConfig(login, CORVEX_CMD_FISHEYE_MODE, -1, mode, sizeof mode, 5000), 1);
    uint8_t back[64] = {};
    ASSERT_EQ(CORVEX_GetDevConfig(login, CORVEX_CMD_FISHEYE_MODE, -1, back, sizeof back, &bytes, 3000), 1);
    EXPECT_EQ(std::memcmp(mode, back, sizeof mode), 0);
    // The camera has a single channel, so channel 5 is out of range, while -1 is accepted in the
    // calls above.
    EXPECT_EQ(CORVEX_GetDevConfig(login, 9, 5, functions, sizeof functions, &bytes, 3000), CORVEX_ERR_CHANNEL);
}

TEST_F(CorvexTest, ClockBlocksAreChecked) {
    const int32_t login = LoginRecorder();
    // The eight integers are year, month, day, a value these rows leave at 0, hour, minute, second
    // and one more 0. Each bad row spoils one field of the good one: month 13, day 0, year 1999,
    // hour 24.
    struct Case {
        int32_t clock[8];
        int32_t expected;
    };
    const Case cases[] = {
        {{2024, 1, 2, 0, 3, 4, 5, 0}, 1},
        {{2024, 13, 2, 0, 3, 4, 5, 0}, CORVEX_ERR_BAD_ARGUMENT},
        {{2024, 1, 0, 0, 3, 4, 5, 0}, CORVEX_ERR_BAD_ARGUMENT},
        {{1999, 1, 2, 0, 3, 4, 5, 0}, CORVEX_ERR_BAD_ARGUMENT},
        {{2024, 1, 2, 0, 24, 4, 5, 0}, CORVEX_ERR_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CORVEX_SetDevConfig(login, CORVEX_CMD_CLOCK, -1, c.clock, sizeof c.clock, 5000), c.expected)
            << c.clock[0] << "-" << c.clock[1] << "-" << c.clock[2] << " " << c.clock[4];
    }
}

// Expects text that ends in a zero byte. Text that does not parse marks the test as failed but
// still returns a value, so the caller's own checks go on and add detail.
Json::Value ParseJson(const char *text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    // newCharReader hands ownership to the caller, hence the unique_ptr.
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text, text + std::strlen(text), &v, nullptr)) << text;
    return v;
}

TEST_F(CorvexTest, JsonConfigurationByName) {
    const int32_t login = Login("127.0.0.11", 34567, "admin", "admin123");
    std::vector<char> buffer(1024);
    int32_t bytes = 0;
    ASSERT_EQ(CORVEX_GetDevConfig_JsonV2(login, "fVideo.Volume", 1042, -1, buffer.data(), 1024, &bytes, 8000), 1);
    Json::Value answer = ParseJson(buffer.data());
    // The reported length leaves out the terminating zero, although the buffer has one.
    EXPECT_EQ(bytes, static_cast<int32_t>(std::strlen(buffer.data())));
    EXPECT_EQ(answer["Name"].asString(), "fVideo.Volume");
    EXPECT_EQ(answer["Ret"].asInt(), 100);
    // The value sits under its own name and is an array, here with one element for the camera's
    // channel.
    EXPECT_EQ(answer["fVideo.Volume"][0]["LeftVolume"].asInt(), 50);

    const char *text = R"([{"AudioMode": "Stereo", "LeftVolume": 10, "RightVolume": 90}])";
    // The length is passed without the terminating zero. The write uses a bare array, while the
    // answer to a read wraps that array in an object.
    ASSERT_EQ(CORVEX_SetDevConfig_JsonV2(login, "fVideo.Volume", 1040, -1, text,
                                         static_cast<int32_t>(std::strlen(text)), 5000),
              1);
    ASSERT_EQ(CORVEX_GetDevConfig_JsonV2(login, "fVideo.Volume", 1042, -1, buffer.data(), 1024, &bytes, 8000), 1);
    answer = ParseJson(buffer.data());
    EXPECT_EQ(answer["fVideo.Volume"][0]["AudioMode"].asString(), "Stereo");
    EXPECT_EQ(answer["fVideo.Volume"][0]["RightVolume"].asInt(), 90);

    // Reading an unknown name fails, while writing an unknown name succeeds, as the device log
    // test further down relies on.
    EXPECT_EQ(CORVEX_GetDevConfig_JsonV2(login, "No.Such.Name", 1042, -1, buffer.data(), 1024, &bytes, 8000),
              CORVEX_ERR_UNKNOWN_NAME);
    // Eight bytes cannot hold the answer, so the call fails and does not return JSON cut in the
    // middle.
    EXPECT_EQ(CORVEX_GetDevConfig_JsonV2(login, "fVideo.Volume", 1042, -1, buffer.data(), 8, &bytes, 8000),
              CORVEX_ERR_BAD_ARGUMENT);
    // The text is checked as JSON before it is stored; 7 is the length of "{broken".
    EXPECT_EQ(CORVEX_SetDevConfig_JsonV2(login, "fVideo.Volume", 1040, -1, "{broken", 7, 5000),
              CORVEX_ERR_BAD_ARGUMENT);
}

TEST_F(CorvexTest, ChannelAbilitiesAreCutToTheChannel) {
    const int32_t login = LoginRecorder();
    std::vector<char> buffer(307200);
    // Channel -1 asks for all channels and gives an array with one entry for each of the four.
    // Naming a channel gives an array of one, so the entry for channel 1 is then at index 0.
    ASSERT_EQ(CORVEX_GetChannelAbility_Json(login, "ChannelCameraAbility", -1, buffer.data(), 307200, 20000), 1);
    EXPECT_EQ(ParseJson(buffer.data())["ChannelCameraAbility"].size(), 4u);
    ASSERT_EQ(
        CORVEX_GetChannelAbility_Json(login, "ChannelSystemFunction@SmartH264V2", 1, buffer.data(), 307200, 20000), 1);
    Json::Value one = ParseJson(buffer.data())["ChannelSystemFunction@SmartH264V2"];
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(one[0].asBool()) << "channel 1's own entry";
    EXPECT_EQ(CORVEX_GetChannelAbility_Json(login, "ChannelCameraAbility", 4, buffer.data(), 307200, 20000),
              CORVEX_ERR_CHANNEL);
}

TEST_F(CorvexTest, StateQueriesAnswerAWord) {
    const int32_t login = LoginRecorder();
    for (int32_t subCode : {CORVEX_QUERY_LINK, CORVEX_QUERY_STORAGE, CORVEX_QUERY_CLOUD}) {
        // Starts at -1, so the 1 checked below has to come from the call.
        int32_t word = -1;
        EXPECT_EQ(CORVEX_QueryDevState(login, &word, subCode, 10000), 1) << subCode;
        EXPECT_EQ(word, 1);
    }
    int32_t word = 0;
    // Fails in the manner of a login: the result is 0 and the code is in the last error.
    EXPECT_EQ(CORVEX_QueryDevState(login, &word, 5, 10000), 0);
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_UNKNOWN_COMMAND);
}

// ---- Device log -----------------------------------------------------------------------------------------

TEST_F(CorvexTest, DeviceLogPagesByPositionAndFiltersByCategory) {
    const int32_t login = LoginRecorder();  // the login itself adds an entry: 151 in all
    // Returns one page of the log. It uses EXPECT because ASSERT needs a function that returns
    // nothing. The result record is over 20 KB, so it is kept on the heap.
    auto query = [&](int32_t type, int32_t position) {
        CORVEX_LOG_CONDITION condition;
        std::memset(&condition, 0, sizeof condition);
        condition.logType = type;
        condition.position = position;
        auto result = std::make_unique<CORVEX_LOG_RESULT>();
        EXPECT_EQ(CORVEX_FindDevLog(login, &condition, result.get(), sizeof *result, 4000), 1);
        return result;
    };
    // A page holds 128 entries. The 151 entries split into 128 and 23, and the newest, this test's
    // own login, is at index 22 of the second page, which is position 150.
    auto first = query(0, 0);
    ASSERT_EQ(first->count, 128);
    EXPECT_EQ(first->entries[127].position, 127);
    auto second = query(0, 128);
    EXPECT_EQ(second->count, 23);
    EXPECT_STREQ(second->entries[22].type, "LogIn");
    EXPECT_EQ(second->entries[0].position, 128);
    auto account = query(6, 0);
    // Makes sure that the loop below has something to check; an empty result would otherwise pass.
    ASSERT_GT(account->count, 0);
    for (int i = 0; i < account->count; ++i) {
        const std::string type = account->entries[i].type;
        EXPECT_TRUE(type == "LogIn" || type == "LogOut" || type == "ModifyPassword") << type;
    }

    // Clearing leaves one entry, because the act of clearing is itself logged afterwards.
    ASSERT_EQ(CORVEX_ControlDevice(login, CORVEX_CONTROL_CLEAR_LOG, 4000), 1);
    auto cleared = query(0, 0);
    ASSERT_EQ(cleared->count, 1);
    EXPECT_STREQ(cleared->entries[0].type, "ClearLog");
}

TEST_F(CorvexTest, DeviceLogKeepsItsNewestEntriesWithinItsBound) {
    const int32_t login = LoginRecorder();
    // Two thousand configuration writes, each one log entry, after the 151 there were.
    for (int i = 0; i < 2000; ++i) {
        // Each name is new, and the device logs it as the entry's data. That lets the check below
        // see exactly which entries survived.
        const std::string key = "Key" + std::to_string(i);
        ASSERT_EQ(CORVEX_SetDevConfig_JsonV2(login, key.c_str(), 0, -1, "{}", 2, 1000), 1) << i;
    }
    const std::optional<tavro_sim::DeviceProfile> device = world().Device("recorder");
    ASSERT_TRUE(device);
    // The log may be anywhere from 768 to 1024 entries long, so a batch may be dropped when the
    // bound is reached and not just one entry at a time.
    EXPECT_LE(device->logs.size(), 1024u);
    EXPECT_GE(device->logs.size(), 768u);
    std::vector<std::string> kept, newest;
    for (const tavro_sim::LogEntry &e : device->logs) kept.push_back(e.data);
    // Builds the names that should be left: with 1000 entries kept, these are Key1000 to Key1999.
    // Comparing the lists in order catches a gap or a swap as well as a wrong count.
    for (size_t i = 2000 - kept.size(); i < 2000; ++i) newest.push_back("Key" + std::to_string(i));
    EXPECT_EQ(kept, newest);
}

TEST_F(CorvexTest, RebootDropsTheLinkAndBringsItBack) {
    // A short rebootMs brings the device back well within the time that the wait allows.
    ASSERT_TRUE(world().LoadJson(R"({"devices": [{"id": "cam", "address": "127.0.0.81", "password": "pw",
                                                   "rebootMs": 200}]})"));
    const int32_t login = Login("127.0.0.81", 34567, "admin", "pw");
    ASSERT_EQ(CORVEX_ControlDevice(login, CORVEX_CONTROL_REBOOT, 4000), 1);
    ASSERT_TRUE(m_events.WaitFor("reconnect"));
    EXPECT_EQ(m_events.Of("disconnect").size(), 1u);
}

// ---- LAN search and configuration without login ---------------------------------------------------------

TEST_F(CorvexTest, LanSearchFindsTheMakersDevices) {
    std::vector<char> buffer(CORVEX_LAN_BUFFER_SIZE);
    int32_t bytes = 0;
    ASSERT_EQ(CORVEX_SearchDevice(buffer.data(), CORVEX_LAN_BUFFER_SIZE, &bytes, 3000), 1);
    // The answers follow one another with nothing in between, 560 bytes each, so the byte count
    // also gives the number of devices.
    ASSERT_EQ(bytes % CORVEX_LAN_ANSWER_SIZE, 0);
    std::map<std::string, CORVEX_LAN_ANSWER> byAddress;
    for (int32_t i = 0; i < bytes / CORVEX_LAN_ANSWER_SIZE; ++i) {
        CORVEX_LAN_ANSWER a;
        std::memcpy(&a, buffer.data() + i * CORVEX_LAN_ANSWER_SIZE, sizeof a);
        // The address is four bytes in reading order, so no byte swapping is needed to print it.
        byAddress[std::to_string(a.address[0]) + "." + std::to_string(a.address[1]) + "." +
                  std::to_string(a.address[2]) + "." + std::to_string(a.address[3])] = a;
    }
    const std::set<std::string> expected = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.50"};
    std::set<std::string> found;
    for (const auto &entry : byAddress) found.insert(entry.first);
    EXPECT_EQ(found, expected);
    EXPECT_STREQ(byAddress["127.0.0.10"].mac, "00:12:34:4a:10:01");
    EXPECT_STREQ(byAddress["127.0.0.10"].serial, "TVR4A10000000001");
    EXPECT_EQ(byAddress["127.0.0.10"].port, 34567);
    EXPECT_STREQ(byAddress["127.0.0.50"].serial, "") << "a device without a serial";
    EXPECT_STREQ(byAddress["127.0.0.50"].mac, "00:12:34:56:78:9a");

    int32_t fewBytes = 0;
    // 600 bytes hold one answer of 560, and the 40 left over stay unused. The buffer's size sets
    // the limit, not the number of devices.
    ASSERT_EQ(CORVEX_SearchDevice(buffer.data(), 600, &fewBytes, 100), 1);
    EXPECT_EQ(fewBytes, CORVEX_LAN_ANSWER_SIZE) << "only whole answers fit";
}

TEST_F(CorvexTest, LanSearchByCallbackAnswersOnTheSearchThread) {
    // Has no lock: the call returns after the answers have been delivered, so the test reads this
    // when the search thread is done with it.
    struct Found {
        std::vector<std::string> macs;
        std::set<std::thread::id> threads;
    } found;
    auto callback = [](CORVEX_LAN_ANSWER *answer, void *user) {
        auto *f = static_cast<Found *>(user);
        f->macs.push_back(answer->mac);
        f->threads.insert(std::this_thread::get_id());
    };
    // The callback gets a pointer to the answer, and the MAC is copied out of it into a string
    // during the call.
    ASSERT_EQ(CORVEX_SearchDeviceByCallback(callback, &found, 1000), 1);
    EXPECT_EQ(found.macs.size(), 5u);
    EXPECT_FALSE(found.threads.count(std::this_thread::get_id()));
}

TEST_F(CorvexTest, NetworkChangeWithoutLoginMovesTheDevice) {
    // Builds a network block for 127.0.0.x. The device is picked by its MAC, since a change
    // without login has no handle to name it.
    auto block = [](const char *mac, const char *user, const char *password, uint8_t last) {
        CORVEX_NET_BLOCK b;
        std::memset(&b, 0, sizeof b);
        const uint8_t address[4] = {127, 0, 0, last};
        // The address bytes are copied in the order they are written, so the result does not
        // depend on the byte order of the machine.
        std::memcpy(&b.address, address, 4);
        const uint8_t mask[4] = {255, 0, 0, 0};
        std::memcpy(&b.mask, mask, 4);
        b.port = 34567;
        std::strcpy(b.mac, mac);
        std::strcpy(b.user, user);
        std::strcpy(b.password, password);
        b.flag = 1;
        return b;
    };
    struct Case {
        const char *name;
        CORVEX_NET_BLOCK block;
        int32_t expected;
    };
    Case cases[] = {
        {"wrong password", block("00:12:34:4a:11:02", "admin", "bad", 61), CORVEX_ERR_NET_PASSWORD},
        {"unknown MAC", block("00:00:00:00:00:01", "admin", "admin123", 61), CORVEX_ERR_TIMEOUT},
        {"address in use", block("00:12:34:4a:11:02", "admin", "admin123", 10), CORVEX_ERR_BAD_ARGUMENT},
        {"moved", block("00:12:34:4a:11:02", "admin", "admin123", 61), 1},
    };
    for (Case &c : cases) {
        EXPECT_EQ(CORVEX_SetConfigNoLogin(CORVEX_NOLOGIN_NETWORK, -1, &c.block, sizeof c.block, 7000), c.expected)
            << c.name;
    }
    // The device answers at its new address and no longer at the old one, so it has moved and was
    // not copied.
    EXPECT_GT(Login("127.0.0.61", 34567, "admin", "admin123"), 0);
    EXPECT_EQ(Login("127.0.0.11", 34567, "admin", "admin123"), 0);
    CORVEX_NET_BLOCK b = block("00:12:34:4a:10:01", "admin", "admin123", 62);
    // The block is a good one; the refusal comes from the command number alone.
    EXPECT_EQ(CORVEX_SetConfigNoLogin(7, -1, &b, sizeof b, 7000), CORVEX_ERR_UNKNOWN_COMMAND);
}

TEST_F(CorvexTest, ScriptedAnswersReplaceTheCallsWork) {
    const int32_t login = LoginRecorder();
    // Arms one answer: the result to return, then the last error to set, for one call on one
    // device.
    world().AnswerNext(SdkCall::CorvexFindDevLog, 0, 0, "recorder");
    CORVEX_LOG_CONDITION condition;
    std::memset(&condition, 0, sizeof condition);
    auto result = std::make_unique<CORVEX_LOG_RESULT>();
    // A marker that real work would overwrite. It is still 42 after the scripted call, and the
    // next call succeeds, as the script serves one call.
    result->count = 42;
    EXPECT_EQ(CORVEX_FindDevLog(login, &condition, result.get(), sizeof *result, 4000), 0);
    EXPECT_EQ(CORVEX_GetLastError(), 0) << "a failure with last error 0";
    EXPECT_EQ(result->count, 42) << "the call did no work";
    EXPECT_EQ(CORVEX_FindDevLog(login, &condition, result.get(), sizeof *result, 4000), 1);

    world().AnswerNext(SdkCall::CorvexSetDevConfig, 0, CORVEX_ERR_PASSWORD, "recorder");
    const int32_t clock[8] = {2024, 1, 2, 0, 3, 4, 5, 0};
    EXPECT_EQ(CORVEX_SetDevConfig(login, CORVEX_CMD_CLOCK, -1, clock, sizeof clock, 5000), 0);
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_PASSWORD);
    // The stored configuration is keyed by command and channel. The scripted refusal took the
    // place of the work, so nothing was stored.
    EXPECT_FALSE(world().Device("recorder")->config.count(std::make_pair(244u, -1)));
    world().AnswerNext(SdkCall::CorvexGetDevConfig, 7, 0, "recorder");
    uint8_t block[8];
    // The scripted result is passed on as it stands, even a value such as 7 that is neither
    // success nor an error code.
    EXPECT_EQ(CORVEX_GetDevConfig(login, 300, -1, block, sizeof block, nullptr, 3000), 7);
}

TEST_F(CorvexTest, LanSearchSetsCanEndInAPartOfAnAnswer) {
    ASSERT_TRUE(world().LoadJson(R"({"lanSearch": {"extraBytes": 40}, "devices": [],
        "lan": [{"name": "one", "address": "127.0.0.50", "mac": "00:00:00:00:00:01", "word256": 9}]})"));
    world().SetWaitScale(kWaitScale);
    // Filled with 0x11, so the 40 zeros checked below are known to have been written by the call.
    std::vector<char> buffer(CORVEX_LAN_BUFFER_SIZE, 0x11);
    int32_t bytes = 0;
    ASSERT_EQ(CORVEX_SearchDevice(buffer.data(), CORVEX_LAN_BUFFER_SIZE, &bytes, 1000), 1);
    // One answer of 560 bytes and the 40 scripted extra bytes. A reader has to divide by the
    // answer size and ignore the rest.
    EXPECT_EQ(bytes, 600);
    CORVEX_LAN_ANSWER a;
    std::memcpy(&a, buffer.data(), sizeof a);
    EXPECT_EQ(a.reserved256, 9);
    EXPECT_EQ(std::count(buffer.begin() + 560, buffer.begin() + 600, 0), 40);
    // 580 bytes hold the answer and 20 of the extra bytes. The tail is cut to the buffer, unlike a
    // whole answer, which is left out when it does not fit.
    ASSERT_EQ(CORVEX_SearchDevice(buffer.data(), 580, &bytes, 1000), 1);
    EXPECT_EQ(bytes, 580) << "no more than the buffer";
}

TEST_F(CorvexTest, LanSearchByCallbackFromSeveralThreadsAtOnce) {
    Json::Value root(Json::objectValue);
    root["devices"] = Json::Value(Json::arrayValue);
    root["lanSearch"]["threads"] = 3;
    for (int i = 0; i < 12; ++i) {
        Json::Value a(Json::objectValue);
        a["address"] = "127.0.1." + std::to_string(i + 1);
        // Counting from 10 keeps the last part at two digits, from 10 to 21, so that all twelve
        // MACs are distinct and well formed.
        a["mac"] = "00:00:00:00:01:" + std::to_string(10 + i);
        root["lan"].append(a);
    }
    ASSERT_TRUE(world().LoadJson(Json::writeString(Json::StreamWriterBuilder(), root)));
    world().SetWaitScale(kWaitScale);
    struct Found {
        std::mutex mutex;
        std::set<std::string> macs;
        std::set<std::thread::id> threads;
        // The number of callbacks running at this moment; most keeps the highest number seen.
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
    } found;
    auto callback = [](CORVEX_LAN_ANSWER *answer, void *user) {
        auto *f = static_cast<Found *>(user);
        const int now = ++f->inside;
        int most = f->most.load();
        // Raises most to now unless it is already as high. A failed exchange reloads most: if
        // threads bring 2 and 3 at once and 3 is stored first, the one with 2 sees 3 and leaves
        // the loop.
        while (now > most && !f->most.compare_exchange_weak(most, now)) {
        }
        // Sleeps before taking the lock. Under the lock, the threads would pass one by one and the
        // overlap would be harder to see.
        std::this_thread::sleep_for(5ms);
        {
            std::lock_guard<std::mutex> lock(f->mutex);
            f->macs.insert(answer->mac);
            f->threads.insert(std::this_thread::get_id());
        }
        --f->inside;
    };
    ASSERT_EQ(CORVEX_SearchDeviceByCallback(callback, &found, 500), 1);
    EXPECT_EQ(found.macs.size(), 12u) << "every answer before the call returns";
    // With twelve answers, each of the three threads has to deliver at least one.
    EXPECT_EQ(found.threads.size(), 3u);
    EXPECT_GT(found.most.load(), 1) << "the threads answer at once";
    EXPECT_FALSE(found.threads.count(std::this_thread::get_id()));
}

TEST_F(CorvexTest, NetworkChangeKeepsTheLastBlock) {
    CORVEX_NET_BLOCK b;
    std::memset(&b, 0x00, sizeof b);
    const uint8_t address[4] = {127, 0, 0, 63};
    std::memcpy(&b.address, address, 4);
    std::strcpy(b.mac, "00:12:34:4a:11:02");
    std::strcpy(b.user, "admin");
    std::strcpy(b.password, "admin123");
    std::strcpy(b.hostMac, "02:00:00:00:00:09");
    // The reserved fields get values of their own to show that the block is recorded byte for byte
    // and not rebuilt from the fields that the call understands.
    b.reserved96 = 96;
    b.reserved104 = 104;
    b.flag = 1;
    ASSERT_EQ(CORVEX_SetConfigNoLogin(CORVEX_NOLOGIN_NETWORK, -1, &b, sizeof b, 7000), 1);
    // The world keeps the last block under the name of the function that received it.
    const std::vector<uint8_t> kept = world().Sdk("corvex").lastBlocks["CORVEX_SetConfigNoLogin"];
    ASSERT_EQ(kept.size(), sizeof b);
    EXPECT_EQ(std::memcmp(kept.data(), &b, sizeof b), 0);
    EXPECT_EQ(world().Device("gate-camera")->address, "127.0.0.63");
}

// ---- Recordings ----------------------------------------------------------------------------------------

// `count` recordings of `seconds` each, a minute apart from `base` (by default this time yesterday).
std::string RecordingsWorld(int count, int seconds, time_t base = time(nullptr) - 86400) {
    // Starts from a device at a fixed address that the recording tests below log in to, and
    // appends the recordings to it.
    Json::Value device = tavro_test::RecordTestDevice("dvr", "127.0.0.82");
    const char kinds[] = {'R', 'M', 'A', 'H'};
    for (int i = 0; i < count; ++i) {
        Json::Value r = tavro_test::RecordingJson(base + i * 60, seconds);
        // The kinds repeat in fours: recordings 0, 4 and 8 are R, recording 5 is M. The one-letter
        // string is built explicitly, because a char given to Json::Value would be stored as a
        // number.
        r["kind"] = std::string(1, kinds[i % 4]);
        device["recordings"].append(r);
    }
    return tavro_test::WorldText({device});
}

// Writes a time as the six integers that search conditions use. The records that come back use
// eight, so the two forms cannot be copied onto each other.
void PutTime6(int32_t out[6], time_t t) {
    const tavro_sim::LocalTime l = tavro_sim::FromTime(t);
    const int32_t v[6] = {l.year, l.month, l.day, l.hour, l.minute, l.second};
    std::memcpy(out, v, sizeof v);
}

TEST_F(CorvexTest, FileSearchPagesOf64) {
    ASSERT_TRUE(world().LoadJson(RecordingsWorld(150, 50)));
    const int32_t login = Login("127.0.0.82", 34567, "admin", "pw");
    CORVEX_TIME_CONDITION condition;
    std::memset(&condition, 0, sizeof condition);
    // The window of two days holds all 150 recordings, which begin yesterday and span two and a
    // half hours.
    PutTime6(condition.begin, time(nullptr) - 2 * 86400);
    PutTime6(condition.end, time(nullptr));
    // Room for 512 records, so the page size of 64 comes from the device and not from the buffer.
    std::vector<CORVEX_FILE_RECORD> files(512);
    std::vector<int32_t> pages;
    for (int page = 0; page < 5; ++page) {
        int32_t count = -1;
        ASSERT_EQ(CORVEX_FindFile(login, &condition, files.data(), 512 * 188, &count, 5000), 1);
        pages.push_back(count);
        // A page with fewer than 64 records is the last. The loop's limit of five ends the test
        // even if full pages kept coming.
        if (count != 64) break;
        // The next search begins where the last file ended. Index 3 of the eight integers is
        // skipped, as hour, minute and second follow at 4 to 6. Recording 63 ends 3830 s after the
        // base and recording 64 begins at 3840 s, so nothing is returned twice or missed.
        const int32_t *end = files[63].end;
        const int32_t next[6] = {end[0], end[1], end[2], end[4], end[5], end[6]};
        std::memcpy(condition.begin, next, sizeof next);
    }
    EXPECT_EQ(pages, (std::vector<int32_t>{64, 64, 22}));

    struct Case {
        int32_t type;
        char tag;
    };
    for (const Case c : {Case{1, 'A'}, Case{2, 'M'}, Case{3, 'R'}, Case{4, 'H'}}) {
        // The paging above has moved the beginning forward, so it is set back for each type.
        PutTime6(condition.begin, time(nullptr) - 2 * 86400);
        condition.fileType = c.type;
        int32_t count = 0;
        ASSERT_EQ(CORVEX_FindFile(login, &condition, files.data(), 512 * 188, &count, 5000), 1);
        ASSERT_GT(count, 0);
        for (int32_t i = 0; i < count; ++i) {
            // The kind of a recording is part of its file name, as a letter in square brackets.
            EXPECT_NE(std::string(files[i].fileName).find(std::string("[") + c.tag + "]"), std::string::npos);
        }
    }
    // Type 0 puts no limit on the kind, so the empty result below comes from the channel. A search
    // that finds nothing succeeds with a count of 0.
    condition.fileType = 0;
    condition.channel = 1;
    int32_t count = -1;
    ASSERT_EQ(CORVEX_FindFile(login, &condition, files.data(), 512 * 188, &count, 5000), 1);
    EXPECT_EQ(count, 0) << "nothing was recorded on channel 1";
}

TEST_F(CorvexTest, PlaybackByNameDeliversTheRecordingAndEnds) {
    ASSERT_TRUE(world().LoadJson(RecordingsWorld(1, 2)));
    const int32_t login = Login("127.0.0.82", 34567, "admin", "pw");
    CORVEX_TIME_CONDITION condition;
    std::memset(&condition, 0, sizeof condition);
    PutTime6(condition.begin, time(nullptr) - 2 * 86400);
    PutTime6(condition.end, time(nullptr));
    // One record is enough for the single recording, and the size passed below limits the search
    // to it.
    CORVEX_FILE_RECORD file;
    int32_t count = 0;
    ASSERT_EQ(CORVEX_FindFile(login, &condition, &file, sizeof file, &count, 5000), 1);
    ASSERT_EQ(count, 1);

    struct Positions {
        std::mutex mutex;
        std::vector<std::pair<int32_t, int32_t>> reports;
    };
    // The user value is shared by both callbacks, so one object carries both records.
    struct Both {
        FrameSink frames;
        Positions positions;
    } both;
    // Reports come as total and position. Their lock is separate from the one in the frame sink,
    // so the two records do not hold each other up.
    auto onPos = [](int32_t, int32_t total, int32_t position, void *user) {
        auto *b = static_cast<Both *>(user);
        std::lock_guard<std::mutex> lock(b->positions.mutex);
        b->positions.reports.emplace_back(total, position);
    };
    auto onData = [](int32_t h, int32_t type, const unsigned char *data, int32_t length, void *user) -> int32_t {
        // Passes the call on with the sink inside the shared object as user value, since the
        // sink's callback casts that value straight to FrameSink.
        return FrameSink::Callback(h, type, data, length, &static_cast<Both *>(user)->frames);
    };
    const int32_t play = CORVEX_PlayBackByName(login, &file, onPos, onData, &both);
    ASSERT_GT(play, 0);
    // A position of -1 marks the end. Waiting for it means that the frames are complete before
    // they are counted.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(both.positions.mutex);
        return !both.positions.reports.empty() && both.positions.reports.back().second == -1;
    }));
    EXPECT_EQ(both.frames.CountOf(CORVEX_DATA_VIDEO), 20u) << "2 s at 10 frames/s";
    const ParsedFrame first = Parse(both.frames.Frames(CORVEX_DATA_VIDEO)[0]);
    const tavro_sim::LocalTime begin = tavro_sim::FromTime(time(nullptr) - 86400);
    // The day of the month is the five bits from bit 17. It is yesterday's, which shows that the
    // frames are not stamped with the time of playing.
    EXPECT_EQ((first.time >> 17) & 0x1F, static_cast<uint32_t>(begin.day)) << "frames carry the recording's time";
    {
        // Positions count the bytes of the stream: after the first second, what its ten frames
        // held, of the total the twenty frames hold; the end follows once.
        const std::vector<std::vector<uint8_t>> video = both.frames.Frames(CORVEX_DATA_VIDEO);
        int32_t firstSecond = 0, total = 0;
        for (size_t i = 0; i < video.size(); ++i) {
            total += static_cast<int32_t>(video[i].size());
            // Sums the first ten frames, which are one second at ten frames a second.
            if (i < 10) firstSecond += static_cast<int32_t>(video[i].size());
        }
        std::lock_guard<std::mutex> lock(both.positions.mutex);
        EXPECT_EQ(both.positions.reports.front(), std::make_pair(total, firstSecond));
        EXPECT_EQ(std::count_if(both.positions.reports.begin(), both.positions.reports.end(),
                                [](const std::pair<int32_t, int32_t> &r) { return r.second == -1; }),
                  1);
    }
    // The handle stays valid after the recording has ended by itself and must still be stopped.
    EXPECT_EQ(CORVEX_StopPlayBack(play), 1);

    // The record keeps its valid times and channel, so the failure shows that the file name
    // decides what is played.
    CORVEX_FILE_RECORD missing = file;
    std::strcpy(missing.fileName, "nothing.h264");
    EXPECT_EQ(CORVEX_PlayBackByName(login, &missing, onPos, onData, &both), 0);
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_NO_RECORD);
}

TEST_F(CorvexTest, DownloadByTimeWritesTheFramedStream) {
    // The span asked for is exactly the recording's, whatever second the clock turns to meanwhile.
    const time_t begin = time(nullptr) - 86400;
    ASSERT_TRUE(world().LoadJson(RecordingsWorld(1, 3, begin)));
    const int32_t login = Login("127.0.0.82", 34567, "admin", "pw");
    CORVEX_TIME_CONDITION condition;
    std::memset(&condition, 0, sizeof condition);
    PutTime6(condition.begin, begin);
    PutTime6(condition.end, begin + 3);
    TempDir dir;
    struct Done {
        std::atomic<int32_t> last{0};
        std::atomic<int32_t> total{0};
    } done;
    auto onPos = [](int32_t, int32_t total, int32_t position, void *user) {
        auto *d = static_cast<Done *>(user);
        // The total is stored before the position. A test that sees -1 in last therefore finds the
        // final total already in place.
        d->total = total;
        d->last = position;
    };
    // A directory is passed, not a file. The library picks the name and writes it into
    // condition.fileName, which the test then reads.
    const int32_t download = CORVEX_GetFileByTime(login, &condition, dir.Path().c_str(), 1, onPos, &done, 0);
    ASSERT_GT(download, 0);
    ASSERT_TRUE(WaitUntil([&] { return done.last == -1; }));
    EXPECT_EQ(CORVEX_StopGetFile(download), 1);
    const std::string path = dir.File(condition.fileName);
    ASSERT_TRUE(std::filesystem::exists(path)) << condition.fileName;
    // The total counts the framing too, so it equals the size of the file as written and not of
    // the bare video.
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), done.total) << "positions count bytes";

    // Strip the framing and let ffprobe read the video.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream es(dir.File("stripped.h264"), std::ios::binary);
    size_t at = 0, frames = 0;
    // Walks from frame to frame by the length in each header: a key frame has 16 bytes of header
    // with the length at 12, the others have 8 with the length at 4.
    while (at + 8 <= all.size()) {
        const bool key = all[at + 3] == 0xFC;
        const size_t header = key ? 16 : 8;
        const size_t length = Le32(&all[at + (key ? 12 : 4)]);
        // Checked before the payload is used, so a wrong length ends the test and does not read
        // past the file.
        ASSERT_LE(at + header + length, all.size());
        es.write(reinterpret_cast<const char *>(&all[at + header]), static_cast<std::streamsize>(length));
        at += header + length;
        ++frames;
    }
    es.close();
    // The walk must end exactly at the end of the file, so there is no half frame and nothing
    // after the last one.
    EXPECT_EQ(at, all.size());
    // Three seconds at ten frames a second.
    EXPECT_EQ(frames, 30u);
    std::map<std::string, std::string> probe = Probe(dir.File("stripped.h264"));
    EXPECT_EQ(probe["codec_name"], "h264");
    EXPECT_EQ(probe["nb_read_frames"], "30");
}

TEST_F(CorvexTest, PlayControlChecksItsValues) {
    ASSERT_TRUE(world().LoadJson(RecordingsWorld(1, 600)));
    const int32_t login = Login("127.0.0.82", 34567, "admin", "pw");
    CORVEX_TIME_CONDITION condition;
    std::memset(&condition, 0, sizeof condition);
    const time_t begin = time(nullptr) - 86400;
    PutTime6(condition.begin, begin);
    PutTime6(condition.end, begin + 600);
    FrameSink sink;
    const int32_t play = CORVEX_PlayBackByTime(login, &condition, &FrameSink::Callback, &sink, nullptr, nullptr);
    ASSERT_GT(play, 0);
    struct Case {
        int32_t action, value, expected;
    };
    // Pairs of rows mark the limits: speed 3 is accepted and 4 refused, and a seek into the 600 s
    // span is accepted but not one to 601. The last row is an action that does not exist.
    const Case cases[] = {
        {CORVEX_PLAY_PAUSE, 0, 1}, {CORVEX_PLAY_RESUME, 0, 1}, {CORVEX_PLAY_FAST, 3, 1},   {CORVEX_PLAY_FAST, 4, 0},
        {CORVEX_PLAY_SLOW, 1, 1},  {CORVEX_PLAY_SEEK, 300, 1}, {CORVEX_PLAY_SEEK, 601, 0}, {9, 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(CORVEX_PlayBackControl(play, c.action, c.value, 0), c.expected) << c.action << " " << c.value;
    }
    ASSERT_TRUE(WaitUntil([&] { return sink.calls > 0; }));
    EXPECT_EQ(CORVEX_StopPlayBack(play), 1);
    const int calls = sink.calls;
    // Stopped: no further frame may come; the time is given for a wrong one to show.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sink.calls, calls);
    // The two kinds of handle are kept apart: one call does not release what another kind of call
    // opened.
    EXPECT_EQ(CORVEX_StopGetFile(play), 0) << "a playback is not a download";
}

// ---- Talk, PTZ, upgrade ------------------------------------------------------------------------------------

TEST_F(CorvexTest, TalkCarriesAudioBothWays) {
    const int32_t login = LoginRecorder();
    struct Audio {
        std::mutex mutex;
        std::vector<std::vector<char>> frames;
        std::set<std::thread::id> threads;
        std::atomic<bool> inside{false};
    } audio;
    auto callback = [](int32_t, const char *data, int32_t length, char kind, void *user) {
        auto *a = static_cast<Audio *>(user);
        // Set before the sleep and cleared at the end, so the 5 ms hold makes it likely that the
        // stop below meets a callback in progress.
        a->inside = true;
        std::this_thread::sleep_for(5ms);
        std::lock_guard<std::mutex> lock(a->mutex);
        // Blocks of other kinds are not kept, though their thread is still recorded.
        if (kind == 14) a->frames.emplace_back(data, data + length);
        a->threads.insert(std::this_thread::get_id());
        a->inside = false;
    };
    const int32_t talk = CORVEX_StartTalk(login, callback, &audio);
    ASSERT_GT(talk, 0);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(audio.mutex);
        return audio.frames.size() >= 3;
    }));
    const std::vector<char> frame(328, 0x55);
    // The return value is the number of bytes taken: 8 of header and 320 of audio.
    EXPECT_EQ(CORVEX_SendTalkData(talk, frame.data(), 328), 328);
    EXPECT_EQ(CORVEX_StopTalk(talk), 1);
    EXPECT_FALSE(audio.inside);
    // Declared outside the block, so the lock is released before the sleep. A late callback could
    // then still add its frame and be noticed; with the lock held it would merely wait.
    size_t count;
    {
        std::lock_guard<std::mutex> lock(audio.mutex);
        count = audio.frames.size();
        const std::vector<char> &f = audio.frames[0];
        ASSERT_EQ(f.size(), 328u);
        // The same header that Parse accepts for audio. The last two bytes, 40 01, are the length
        // with the low byte first: 0x140, or 320.
        const unsigned char header[8] = {0, 0, 1, 0xFA, 0x0E, 0x02, 0x40, 0x01};
        EXPECT_EQ(std::memcmp(f.data(), header, 8), 0);
        EXPECT_FALSE(audio.threads.count(std::this_thread::get_id()));
    }
    // Stopped: no further block may come; the time is given for a wrong one to show.
    std::this_thread::sleep_for(120ms);
    std::lock_guard<std::mutex> lock(audio.mutex);
    EXPECT_EQ(audio.frames.size(), count);
    // The handle is gone after the stop, so the call takes 0 bytes.
    EXPECT_EQ(CORVEX_SendTalkData(talk, frame.data(), 328), 0);
}

TEST_F(CorvexTest, PtzFormsCheckTheChannel) {
    const int32_t login = LoginRecorder();
    const int32_t values[4] = {1, 2, 3, 1};
    EXPECT_EQ(CORVEX_PTZControl(login, 0, 13, 0, 4), 1);
    EXPECT_EQ(CORVEX_PTZControlValues(login, 3, values), 1);
    EXPECT_EQ(CORVEX_PTZControlEx(login, 2, 17, 5, 0, 0, 0), 1);
    // The same command as in the line before, with a channel one past the last of the recorder's
    // four.
    EXPECT_EQ(CORVEX_PTZControlEx(login, 4, 17, 5, 0, 0, 0), 0);
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_CHANNEL);
    const std::vector<tavro_sim::CallRecord> log = world().CallLog("recorder");
    bool found = false;
    for (const tavro_sim::CallRecord &r : log) {
        // Compares the whole text, so the channel, the command, the stop flag and the speed must
        // all have arrived in their places.
        found = found ||
                (r.call == tavro_sim::SdkCall::CorvexPTZControl && r.detail == "channel=0 command=13 stop=0 speed=4");
    }
    EXPECT_TRUE(found);
}

TEST_F(CorvexTest, UpgradeReportsProgressAndInstallsTheFirmware) {
    // Shortens the reboot that follows the upgrade, so that the reconnect comes within the time
    // the test waits.
    world().EditDevice("recorder", [](tavro_sim::DeviceProfile &d) { d.rebootMs = 200; });
    const int32_t login = LoginRecorder();
    TempDir dir;
    // The name matters: the device takes its new firmware version from it, without the ".bin".
    const std::string path = dir.File("V2.5.0.1.bin");
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(1000, 'x');
    }
    struct Progress {
        std::mutex mutex;
        std::vector<std::pair<int32_t, int32_t>> reports;
        std::vector<int32_t> states;
        std::atomic<int32_t> closeResult{0};
    } progress;
    auto callback = [](int32_t, int32_t upgrade, int32_t total, int32_t sent, void *user) {
        auto *p = static_cast<Progress *>(user);
        // Asked inside the callback and before the lock, so each state belongs to the report
        // stored with it, and no library call is made while the lock is held.
        const int32_t state = CORVEX_GetUpgradeState(upgrade);
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            p->reports.emplace_back(total, sent);
            p->states.push_back(state);
        }
        // Closes the upgrade from within its own callback once it is done. The test waits for the
        // result, so the last report is recorded by then.
        if (state == CORVEX_UPGRADE_DONE) p->closeResult = CORVEX_CloseUpgradeHandle(upgrade);
    };
    const int32_t upgrade = CORVEX_Upgrade(login, path.c_str(), 0, callback, &progress);
    ASSERT_GT(upgrade, 0);
    ASSERT_TRUE(WaitUntil([&] { return progress.closeResult == 1; }));
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        ASSERT_GE(progress.reports.size(), 3u);
        // The file has 1000 bytes and the first report covers 100 of them. The report before the
        // last carries -1 in place of a byte count.
        EXPECT_EQ(progress.reports.front(), std::make_pair(1000, 100));
        EXPECT_EQ(progress.reports[progress.reports.size() - 2], std::make_pair(1000, -1));
        EXPECT_EQ(progress.states.back(), CORVEX_UPGRADE_DONE);
        EXPECT_EQ(progress.states.front(), CORVEX_UPGRADE_RUNNING);
    }
    EXPECT_EQ(world().Device("recorder")->firmware, "V2.5.0.1");
    ASSERT_TRUE(m_events.WaitFor("reconnect")) << "the device reboots after the upgrade";
    // A file that cannot be found is refused at once: no handle is given.
    EXPECT_EQ(CORVEX_Upgrade(login, dir.File("missing.bin").c_str(), 0, callback, &progress), 0);
    EXPECT_EQ(CORVEX_GetLastError(), CORVEX_ERR_BAD_ARGUMENT);
}

}  // namespace

namespace {

// What an upgrade's callback receives, and a closing callback's switch.
struct UpgradeLog {
    // Guards the two lists and the thread set. Both lists grow together, so a state has the same
    // index as its report.
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> reports;  // (total, sent)
    std::vector<int32_t> states;
    std::set<std::thread::id> threads;
    std::atomic<bool> closeInside{false};  // the callback closes its upgrade at its first report
    std::atomic<int32_t> closeResult{0};
    std::atomic<bool> inside{false};

    static void CORVEX_CALL Callback(int32_t, int32_t upgrade, int32_t total, int32_t sent, void *user) {
        auto *log = static_cast<UpgradeLog *>(user);
        log->inside = true;
        const int32_t state = CORVEX_GetUpgradeState(upgrade);
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->reports.emplace_back(total, sent);
            log->states.push_back(state);
            log->threads.insert(std::this_thread::get_id());
        }
        // Done after the report is stored and the lock released. Closing from inside must not wait
        // for this very call, or the thread would block itself.
        if (log->closeInside) log->closeResult = CORVEX_CloseUpgradeHandle(upgrade);
        log->inside = false;
    }
    // Takes the lock for the size alone, which keeps it cheap to poll.
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    }
};

}  // namespace

// Two logins to one device with one account are independent: each has its own handle, and
// releasing one leaves the other working.
TEST_F(CorvexTest, ASecondLoginRunsAlongsideTheFirst) {
    const int32_t first = LoginRecorder();
    CORVEX_LOGIN_ANSWER answer;
    std::memset(&answer, 0, sizeof answer);
    int32_t error = -1;
    const int32_t second = CORVEX_Login("127.0.0.10", 34567, "admin", "admin123", &answer, &error, CORVEX_LOGIN_SECOND);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(answer.videoChannels, 4);
    EXPECT_EQ(CORVEX_Logout(second), 1);
    char block[4];
    EXPECT_EQ(CORVEX_GetDevConfig(first, CORVEX_CMD_LANGUAGE, -1, block, sizeof block, nullptr, 1000), 1)
        << "the first login outlives the second";
    // The released handle is treated as unknown, with the code of a bad argument and not of a lost
    // link.
    EXPECT_EQ(CORVEX_GetDevConfig(second, CORVEX_CMD_LANGUAGE, -1, block, sizeof block, nullptr, 1000),
              CORVEX_ERR_BAD_ARGUMENT);
}

TEST_F(CorvexTest, AScriptedUpgradeReportsItsSequenceOnItsOwnThread) {
    const int32_t login = LoginRecorder();
    TempDir dir;
    const std::string path = dir.File("V8.0.0.0.bin");
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(10, 'x');
    }
    // Each entry is the state, the total, the bytes sent and a wait that is divided by the wait
    // scale, so 500 becomes 10 ms. The odd pair 7 and -3 shows that the numbers are passed on
    // unchecked.
    ASSERT_TRUE(world().ScriptUpgrade("recorder", {{2, 100, 10, 0}, {3, 7, -3, 500}, {1, 0, 0, 0}}));
    UpgradeLog log;
    const int32_t upgrade = CORVEX_UpgradeEx(login, path.c_str(), 0, &UpgradeLog::Callback, &log);
    ASSERT_GT(upgrade, 0);
    ASSERT_TRUE(WaitUntil([&] { return log.Count() == 3; }));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(log.reports, (std::vector<std::pair<int32_t, int32_t>>{{100, 10}, {7, -3}, {0, 0}}));
        EXPECT_EQ(log.states, (std::vector<int32_t>{2, 3, 1}));
        EXPECT_EQ(log.threads.size(), 1u);
        EXPECT_FALSE(log.threads.count(std::this_thread::get_id()));
    }
    // The state can still be asked for after the last report, until the handle is closed.
    EXPECT_EQ(CORVEX_GetUpgradeState(upgrade), CORVEX_UPGRADE_DONE) << "the last report's state stays";
    EXPECT_EQ(world().Device("recorder")->firmware, "V1.0.0.0") << "a script installs nothing";
    EXPECT_EQ(CORVEX_CloseUpgradeHandle(upgrade), 1);
    EXPECT_EQ(CORVEX_GetUpgradeState(upgrade), CORVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(CORVEX_CloseUpgradeHandle(upgrade), 0);
    // The script served one upgrade: the next one sends the file again.
    UpgradeLog next;
    // Set before the upgrade starts, as the first report can come at any moment after that.
    next.closeInside = true;
    ASSERT_GT(CORVEX_Upgrade(login, path.c_str(), 0, &UpgradeLog::Callback, &next), 0);
    ASSERT_TRUE(WaitUntil([&] { return next.closeResult == 1; }));
    // Gives a second report the time to arrive. Without this pause, the check for exactly one
    // could pass too early.
    std::this_thread::sleep_for(30ms);
    std::lock_guard<std::mutex> lock(next.mutex);
    // The file has 10 bytes and the first report covers 1 of them, the same tenth as 100 of 1000
    // in the unscripted upgrade above.
    EXPECT_EQ(next.reports, (std::vector<std::pair<int32_t, int32_t>>{{10, 1}})) << "closed inside its first report";
}

TEST_F(CorvexTest, NoUpgradeReportAfterCloseOrLogoutReturned) {
    const int32_t login = LoginRecorder();
    TempDir dir;
    const std::string path = dir.File("V8.1.0.0.bin");
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(10, 'x');
    }
    for (const bool byLogout : {false, true}) {
        SCOPED_TRACE(byLogout ? "logout" : "close");
        CORVEX_LOGIN_ANSWER answer;
        std::memset(&answer, 0, sizeof answer);
        // Each round has a login of its own, so the logout round can end it while the first login
        // stays open for the check at the end.
        const int32_t second =
            CORVEX_Login("127.0.0.10", 34567, "admin", "admin123", &answer, nullptr, CORVEX_LOGIN_SECOND);
        ASSERT_GT(second, 0);
        // A report every 2 ms until the upgrade stops.
        std::vector<tavro_sim::UpgradeReport> script(100000, tavro_sim::UpgradeReport{2, 1000, 1, 100});
        ASSERT_TRUE(world().ScriptUpgrade("recorder", script));
        UpgradeLog log;
        const int32_t upgrade = CORVEX_Upgrade(second, path.c_str(), 0, &UpgradeLog::Callback, &log);
        ASSERT_GT(upgrade, 0);
        // Three reports show that the upgrade is running when the stop arrives.
        ASSERT_TRUE(WaitUntil([&] { return log.Count() >= 3; }));
        EXPECT_EQ(byLogout ? CORVEX_Logout(second) : CORVEX_CloseUpgradeHandle(upgrade), 1);
        // Both ways to stop wait for a callback in progress. The log dies at the end of the round,
        // so a later report would write into it after its lifetime.
        EXPECT_FALSE(log.inside);
        // The 30 ms that follow are time for some fifteen more reports, so a stop that did not
        // work would show clearly.
        const size_t count = log.Count();
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(log.Count(), count);
        char block[4];
        EXPECT_GT(CORVEX_GetDevConfig(login, CORVEX_CMD_LANGUAGE, -1, block, sizeof block, nullptr, 1000), 0)
            << "the first login is not touched";
    }
}
