// The device list at its full size (1000 devices) through the C exports, against the simulated
// world:
//  - add: Tavro_Client_AddDeviceByIP one device after another, each at an address of its own;
//  - list: Tavro_Client_GetLocalDeviceList of all of them, then a GetFirstDevice/GetNextDevice walk;
//  - reload: Tavro_Client_UnInit, Tavro_Client_Init and the user's login until the user's data is
//    loaded (event (3, 21));
//  - remove all: Tavro_Client_RemoveAllDevice, with a few of the devices logged in.
// Most devices sit at loopback addresses 127.0.3.x and 127.0.4.x that never answer the
// reachability check (every check there waits its whole time-out); a few are simulated devices that
// answer and log in. Each time is also given as a ratio to a reference taken in the same run: the
// same number of Devices rows inserted with plain SQLite in one transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "device/icmp_ping.h"
#include "sim/world.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The reference inserts this same number of rows, and list buffers are sized by it, so both sides
// of each ratio cover equally many devices.
constexpr int kDevices = TAVRO_MAX_DEVICES;
// Simulated devices among them, at 127.0.0.100 and up; they answer and log in.
constexpr int kSimDevices = 8;
constexpr int kFirstSimAddress = 100;
// Written to config.ini before the first start and passed to the login in Start, so the two uses
// must stay equal.
constexpr char kAdminPassword[] = "bench42";
// Goes both into the simulated profile and into the add call for the same device; if they
// differed, SimDevicesOnline would run into its time-out.
constexpr char kSimPassword[] = "bench123";

// ---- host side ------------------------------------------------------------------------------------

struct Host {
    std::mutex mutex;
    std::condition_variable cv;
    // A running count rather than a flag: Start compares it with the value from before its own
    // Init, so the load event of an earlier start is not taken for the new one.
    int loads = 0;
};
Host g_host;

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t, int32_t, int32_t, intptr_t, intptr_t, int32_t,
                           void *) {
    std::lock_guard<std::mutex> lock(g_host.mutex);
    if (category == EVENT_WINDOW && code == EVT_WND_USER_DATA_LOADED) ++g_host.loads;
    // Wakes the waiters on every event, not just the counted one; WaitHost tests its predicate
    // again after each wake-up.
    g_host.cv.notify_all();
    return 0;
}

// The predicate runs with g_host.mutex held, so it may read g_host but must not lock the mutex
// itself. It is tested before the first wait, so an event that has already arrived counts. On
// time-out the result is the predicate's last value.
template <class Pred>
bool WaitHost(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(g_host.mutex);
    return g_host.cv.wait_for(lock, timeout, pred);
}

double SecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The address of device n: the simulated ones first, then the silent ones.
std::string AddressOf(int n) {
    if (n < kSimDevices) return "127.0.0." + std::to_string(kFirstSimAddress + n);
    const int k = n - kSimDevices;
    return "127.0." + std::to_string(3 + k / 250) + "." + std::to_string(1 + k % 250);
}

// ---- the reference --------------------------------------------------------------------------------

const char kCreateDevices[] =
    "CREATE TABLE Devices (ID INTEGER PRIMARY KEY AUTOINCREMENT,GroupID INTEGER NOT NULL,"
    "Name VARCHAR(64) NOT NULL,Address VARCHAR(32),Port INTEGER NOT NULL,CloudID VARCHAR(64),"
    "MAC VARCHAR(32),UserName VARCHAR(64) NOT NULL,Password VARCHAR(64),AnalogChan INTEGER,"
    "DigitalChan INTEGER,AlarmChan INTEGER,DeviceType INTEGER,LoginType INTEGER NOT NULL,"
    "Vendor INTEGER,AlarmInputChan INTEGER)";
// Just the name, address and password vary by row; the other columns are constants in the
// statement, which leaves three binds per insert.
const char kInsertDevice[] =
    "INSERT INTO Devices (GroupID,Name,Address,Port,CloudID,MAC,UserName,Password,AnalogChan,"
    "DigitalChan,AlarmChan,DeviceType,LoginType,Vendor,AlarmInputChan) "
    "VALUES (0,?1,?2,34567,'','','admin',?3,0,0,0,2,0,0,0)";

// kDevices rows inserted into a fresh file with plain SQLite in one transaction (default settings,
// so the commit syncs the file); the seconds it took, or a negative value on failure.
double PlainInsertsSeconds(const QString &folder) {
    static int run = 0;
    const std::string path = (folder + QStringLiteral("/reference-%1.db").arg(++run)).toStdString();
    // A file left under this name would already hold the Devices table and make the CREATE TABLE
    // fail.
    std::remove(path.c_str());
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and that handle still has to be
        // closed.
        sqlite3_close(db);
        return -1;
    }
    // Stays negative unless every insert and the commit succeed, which is how callers recognise a
    // failed run.
    double seconds = -1;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_exec(db, kCreateDevices, nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, kInsertDevice, -1, &stmt, nullptr) == SQLITE_OK) {
        // The clock starts after the table is created and the statement prepared, so it covers the
        // transaction alone.
        const auto start = SteadyClock::now();
        bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (int n = 0; ok && n < kDevices; ++n) {
            const std::string name = "device " + std::to_string(n);
            const std::string address = AddressOf(n);
            // The strings end with this pass of the loop, so SQLite is told to copy them; the
            // password is a literal and can be bound without a copy.
            sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 2, address.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt, 3, "00112233445566778899aabbccddeeff", -1, SQLITE_STATIC);
            // The statement must be reset before it can be bound and run again. The first failure
            // clears ok, which ends the loop and skips the commit.
            ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_reset(stmt) == SQLITE_OK;
        }
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (ok) seconds = SecondsSince(start);
    }
    // Finalizing comes before closing, because sqlite3_close refuses a connection with open
    // statements. After a failed prepare stmt is null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    std::remove(path.c_str());
    return seconds;
}

// ---- the library ----------------------------------------------------------------------------------

// The library with the administrator logged in, in a folder of its own, kept for the whole run.
class Library {
public:
    // The first call builds the object and starts the library, which takes place outside the timed
    // sections. A failed start still yields an object, so benchmarks that use the library check
    // Running first.
    static Library &Get() {
        if (!s_library) s_library.reset(new Library);
        return *s_library;
    }
    // Stops the library before the program's own statics go.
    static void Shutdown() { s_library.reset(); }
    // The body runs before the members are destroyed, so a running library is shut down while its
    // temporary folder still exists.
    ~Library() { Stop(); }

    bool Running() const { return m_running; }
    QString Folder() const { return m_home.path(); }

    // The best of three reference runs, measured once.
    double ReferenceSeconds() {
        // A negative value means no reference yet. If all three runs fail it stays negative, and
        // the next call measures again.
        if (m_reference < 0) {
            for (int i = 0; i < 3; ++i) {
                const double s = PlainInsertsSeconds(Folder());
                if (s > 0 && (m_reference < 0 || s < m_reference)) m_reference = s;
            }
        }
        return m_reference;
    }

    bool Start() {
        int loadsBefore = 0;
        {
            std::lock_guard<std::mutex> lock(g_host.mutex);
            // Read before Init, so that a load event arriving before the wait below begins is
            // still counted as new.
            loadsBefore = g_host.loads;
        }
        if (Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) != 0) return false;
        m_running = true;
        if (Tavro_Client_UserLogin("admin", kAdminPassword, UserLogin_Local, nullptr) != 1) return false;
        // A successful login call is not the end of a start: the user's data is reported by a
        // later event, awaited here for up to 60 seconds.
        return WaitHost([&] { return g_host.loads > loadsBefore; }, 60s);
    }

    // A second call does nothing, so the reload benchmark can stop the library and the destructor
    // can call this again later.
    void Stop() {
        if (m_running) Tavro_Client_UnInit();
        m_running = false;
    }

    int32_t Count() {
        // Goes in as the capacity of the buffer and comes back as the number of devices. The -1
        // returned on failure matches neither 0 nor kDevices, so callers' comparisons fail as
        // well.
        int32_t count = kDevices;
        std::vector<DeviceInfo> buffer(kDevices);
        if (Tavro_Client_GetLocalDeviceList(0, buffer.data(), &count) < 0) return -1;
        return count;
    }

    bool AddDevice(int n) {
        const std::string address = AddressOf(n);
        const std::string name = "device " + std::to_string(n);
        const char *password = n < kSimDevices ? kSimPassword : "nobody";
        return Tavro_Client_AddDeviceByIP(address.c_str(), 34567, "admin", password, VendorType_Maker, name.c_str(), 0,
                                          0, 0, 1) > 0;
    }

    // Fills the list up to kDevices (untimed work of the benchmarks that need a full list).
    bool Fill() {
        std::vector<DeviceInfo> buffer(kDevices);
        int32_t count = kDevices;
        Tavro_Client_GetLocalDeviceList(0, buffer.data(), &count);
        std::set<std::string> present;
        // Devices are matched by address, so when an earlier benchmark left the list full, nothing
        // is added again.
        for (int32_t i = 0; i < count; ++i) present.insert(buffer[static_cast<size_t>(i)].Address);
        for (int n = 0; n < kDevices; ++n)
            if (present.count(AddressOf(n)) == 0 && !AddDevice(n)) return false;
        return Count() == kDevices;
    }

    // Waits until every simulated device is logged in.
    bool SimDevicesOnline(std::chrono::seconds timeout) {
        const auto until = SteadyClock::now() + timeout;
        while (SteadyClock::now() < until) {
            std::vector<DeviceInfo> buffer(kDevices);
            int32_t count = kDevices;
            Tavro_Client_GetLocalDeviceList(0, buffer.data(), &count);
            int online = 0;
            for (int32_t i = 0; i < count; ++i) {
                const DeviceInfo &d = buffer[static_cast<size_t>(i)];
                if (d.LoginHandle > 0 && std::strncmp(d.Address, "127.0.0.", 8) == 0) ++online;
            }
            if (online >= kSimDevices) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    Library() {
        setenv("TAVRO_HOME", m_home.path().toLocal8Bit().constData(), 1);
        QSettings settings(m_home.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Local/DefaultAdminPassword"), QString::fromLatin1(kAdminPassword));
        // Writes config.ini now. Otherwise the settings object might write it only when destroyed
        // at the end of this constructor, after Start has already run.
        settings.sync();
        // Nothing leaves the machine; the silent addresses wait out every check, the simulated
        // devices answer at once.
        tavro::SetPingOverrideForTests([](const std::string &address) -> std::optional<bool> {
            if (address.rfind("127.0.3.", 0) == 0 || address.rfind("127.0.4.", 0) == 0) return false;
            if (address.rfind("127.0.0.", 0) == 0) return true;
            return std::nullopt;
        });
        tavro_sim::World &world = tavro_sim::World::Instance();
        world.Reset();
        for (int i = 0; i < kSimDevices; ++i) {
            tavro_sim::DeviceProfile profile;
            profile.id = "store-bench-" + std::to_string(i);
            // The same function supplies the address in AddDevice, which is what ties each added
            // device to its simulated counterpart.
            profile.address = AddressOf(i);
            profile.password = kSimPassword;
            profile.name = profile.id;
            profile.serial = "STOREBENCH" + std::to_string(100000 + i);
            world.AddDevice(profile);
        }
        // Comes last, once the home folder, the password setting, the ping override and the
        // simulated devices are in place.
        m_running = Start();
    }

    static std::unique_ptr<Library> s_library;
    // Kept across Stop and Start, so a reload finds the data of the run before; the folder is
    // deleted with this object.
    QTemporaryDir m_home;
    bool m_running = false;
    double m_reference = -1;
};

std::unique_ptr<Library> Library::s_library;

// Hands the measured time to the framework, which the manual-time benchmarks need in each
// iteration. The first call may also run the reference inserts, which is harmless to the result
// because seconds is already fixed. For example, 0.5 s against a reference of 0.01 s gives ms 500,
// reference_ms 10 and x_reference 50.
void Report(benchmark::State &state, double seconds) {
    state.SetIterationTime(seconds);
    const double reference = Library::Get().ReferenceSeconds();
    state.counters["ms"] = seconds * 1e3;
    state.counters["reference_ms"] = reference * 1e3;
    if (reference > 0) state.counters["x_reference"] = seconds / reference;
}

// ---- benchmarks -----------------------------------------------------------------------------------

void BM_PlainSqliteInsertsInOneTransaction(benchmark::State &state) {
    Library &library = Library::Get();
    for (auto _ : state) {
        const double s = PlainInsertsSeconds(library.Folder());
        if (s < 0) {
            state.SkipWithError("the reference database could not be written");
            return;
        }
        state.SetIterationTime(s);
    }
    state.counters["rows"] = kDevices;
}
// No fixed iteration count here, since each pass writes a fresh file; the benchmarks below change
// or reload the whole list and run once.
BENCHMARK(BM_PlainSqliteInsertsInOneTransaction)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AddDevicesOneByOne(benchmark::State &state) {
    Library &library = Library::Get();
    for (auto _ : state) {
        // Emptying the list is untimed, and the checks stop at the first failure. The adds that
        // follow leave a full list for the next benchmarks.
        if (!library.Running() || Tavro_Client_RemoveAllDevice() != 1 || library.Count() != 0) {
            state.SkipWithError("the list could not be emptied");
            return;
        }
        const auto start = SteadyClock::now();
        for (int n = 0; n < kDevices; ++n) {
            if (!library.AddDevice(n)) {
                state.SkipWithError("an add was refused");
                return;
            }
        }
        Report(state, SecondsSince(start));
    }
    state.counters["devices"] = kDevices;
}
BENCHMARK(BM_AddDevicesOneByOne)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ListDevices(benchmark::State &state) {
    Library &library = Library::Get();
    if (!library.Running() || !library.Fill()) {
        state.SkipWithError("the list could not be filled");
        return;
    }
    std::vector<DeviceInfo> buffer(kDevices);
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        // Set again in each pass, because the call overwrites it with its result.
        int32_t count = kDevices;
        const int32_t listed = Tavro_Client_GetLocalDeviceList(0, buffer.data(), &count);
        const double listSeconds = SecondsSince(start);
        const auto walkStart = SteadyClock::now();
        DeviceInfo d;
        int walked = 0;
        // The walk ends at the first result other than success, whether that is the end of the
        // list or an error; the comparison with kDevices below tells the two apart.
        for (int32_t r = Tavro_Client_GetFirstDevice(&d, 0); r == TAVRO_SUCCESS; r = Tavro_Client_GetNextDevice(&d, 0))
            ++walked;
        const double walkSeconds = SecondsSince(walkStart);
        if (listed != kDevices || walked != kDevices) {
            state.SkipWithError("the list is not complete");
            return;
        }
        Report(state, listSeconds + walkSeconds);
        state.counters["list_ms"] = listSeconds * 1e3;
        state.counters["walk_ms"] = walkSeconds * 1e3;
    }
}
BENCHMARK(BM_ListDevices)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReloadAfterRestart(benchmark::State &state) {
    Library &library = Library::Get();
    if (!library.Running() || !library.Fill()) {
        state.SkipWithError("the list could not be filled");
        return;
    }
    for (auto _ : state) {
        // The measured span runs from the shutdown to the load event that Start waits for; the
        // count check comes after it.
        const auto start = SteadyClock::now();
        library.Stop();
        const double stopSeconds = SecondsSince(start);
        if (!library.Start()) {
            state.SkipWithError("the library did not start again");
            return;
        }
        const double seconds = SecondsSince(start);
        if (library.Count() != kDevices) {
            state.SkipWithError("devices went missing in the reload");
            return;
        }
        Report(state, seconds);
        state.counters["uninit_ms"] = stopSeconds * 1e3;
    }
}
BENCHMARK(BM_ReloadAfterRestart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RemoveAllDevices(benchmark::State &state) {
    Library &library = Library::Get();
    for (auto _ : state) {
        // Waiting for the logins is untimed, and ensures that the removal meets devices with live
        // sessions.
        if (!library.Running() || !library.Fill() || !library.SimDevicesOnline(60s)) {
            state.SkipWithError("the list could not be filled with the simulated devices online");
            return;
        }
        const auto start = SteadyClock::now();
        const int32_t r = Tavro_Client_RemoveAllDevice();
        // Taken before Count, so that the check does not add to the removal time.
        const double seconds = SecondsSince(start);
        if (r != TAVRO_SUCCESS || library.Count() != 0) {
            state.SkipWithError("devices stayed");
            return;
        }
        Report(state, seconds);
    }
    state.counters["logged_in"] = kSimDevices;
}
// Registered last, as it leaves the list empty. The benchmarks that need a full list call Fill
// themselves, so each can also be run alone through a filter.
BENCHMARK(BM_RemoveAllDevices)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Returning here needs no Shutdown, since the library is first created inside a benchmark.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    Library::Shutdown();
    benchmark::Shutdown();
    return 0;
}
