/*
 * Keeps the state of a simulated set of devices and of the SDKs that talk to them: links, logins,
 * armed failures and delays, stream and record controls, and call logs. Callers change that state
 * under m_mutex, which is released before observers are told, so an observer may ask the world in
 * turn. Observers, blocking waits and scheduled events each have a mutex of their own. A timeline
 * thread runs scheduled actions by due time through the same public methods. Settings for a next
 * call are read and cleared under one lock, so one call gets each of them.
 */
#include "sim/world.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "sim/thread_name.h"

namespace tavro_sim {

namespace {

// Compares without regard to case; it works on C strings, so text after an embedded NUL is not
// compared.
bool SameText(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The text with every run of white space (the reader's errors span lines) made one space.
std::string OneLine(const std::string &text) {
    // A space is only remembered here and written before the next visible character, so none is
    // left at either end: " a\n\n b " becomes "a b".
    std::string out;
    bool space = false;
    for (char c : text) {
        // std::isspace is undefined for negative values, which a plain char can have for bytes
        // above 127, hence the cast.
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// On failure `text` keeps what it held. An empty file counts as read and gives an empty text.
bool ReadFile(const std::string &path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

}  // namespace

World &World::Instance() {
    // Built at the first call; the language makes sure that concurrent first calls build it once.
    static World world;
    return world;
}

World::World() : m_start(std::chrono::steady_clock::now()) {
    // The thread starts in the body, when the members it uses are built, and sleeps on an empty
    // schedule until an event is added.
    StartTimeline();
    Reset();
}

// The timeline thread uses this object's members, so it is joined before they are destroyed.
World::~World() { StopTimeline(); }

// ---- Loading ----------------------------------------------------------------------------------------

bool World::LoadFile(const std::string &path, std::string *error) {
    std::string text;
    if (!ReadFile(path, &text)) {
        if (error) *error = "cannot read the world file " + path;
        return false;
    }
    return LoadWorldText(text, error);
}

bool World::LoadJson(const std::string &text, std::string *error) { return LoadWorldText(text, error); }

void World::Reset() {
    {
        // The lock covers only the clearing and is free again before the load. Login handles set
        // for a next login don't survive a reset.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sdks.clear();
        m_nextLoginHandles.clear();
    }
    const char *path = std::getenv("TAVRO_SIM_WORLD");
    // A variable that is set but empty counts as unset and goes to the default world without a
    // message.
    if (path && *path) {
        std::string error;
        if (LoadFile(path, &error)) return;
        // The simulated world has no log of its own: whoever runs it reads why on the standard
        // error, on one line that names the file.
        std::fprintf(stderr, "tavro_sim: the world file %s is refused (%s); using the default world\n", path,
                     OneLine(error).c_str());
    }
    std::string error;
    if (!LoadWorldText(DefaultWorldJson(), &error)) {
        std::fprintf(stderr, "tavro_sim: the default world does not load: %s\n", error.c_str());
    }
}

double World::Elapsed() const {
    // Uses the steady clock, so a change of the system time doesn't move the world's time.
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

// ---- Devices ----------------------------------------------------------------------------------------

bool World::AddDevice(const DeviceProfile &profile, std::string *error) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!AddDeviceLocked(profile, error)) return false;
    }
    // Runs after m_mutex is released, because events at 0 are carried out inside this call and
    // lock it themselves.
    ScheduleTimeline(profile);
    return true;
}

// The caller holds m_mutex. Both checks come before the insertion, so a refused device leaves the
// world unchanged, and `error` may be null.
bool World::AddDeviceLocked(const DeviceProfile &profile, std::string *error) {
    auto fail = [error](const std::string &text) {
        if (error) *error = text;
        return false;
    };
    if (profile.id.empty()) return fail("a device needs an id");
    if (m_devices.count(profile.id)) return fail("a device with the id " + profile.id + " exists");
    for (const auto &entry : m_devices) {
        // Address and port count together: two devices may share an address when their ports
        // differ.
        if (entry.second.profile.address == profile.address && entry.second.profile.port == profile.port) {
            return fail("a device at " + profile.address + ":" + std::to_string(profile.port) + " exists");
        }
    }
    DeviceState state;
    state.profile = profile;
    m_devices.emplace(profile.id, std::move(state));
    return true;
}

bool World::RemoveDevice(const std::string &id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_devices.erase(id)) return false;
        // The log is one list for all devices, so this device's records are picked out by id; left
        // in, they would show up for a later device with the same id.
        m_calls.erase(
            std::remove_if(m_calls.begin(), m_calls.end(), [&](const LoggedCall &c) { return c.deviceId == id; }),
            m_calls.end());
    }
    // Observers are told when the device is already gone, so a lookup of the id from
    // OnDeviceRemoved finds nothing.
    NotifyRemoved({id});
    return true;
}

std::vector<std::string> World::DeviceIds() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> ids;
    for (const auto &entry : m_devices) ids.push_back(entry.first);
    return ids;
}

// Returns a copy, so the caller can read it without the lock, and later edits don't reach it.
std::optional<DeviceProfile> World::Device(const std::string &id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (it == m_devices.end()) return std::nullopt;
    return it->second.profile;
}

// `edit` runs under m_mutex, so it must not call a World method that locks it. The checks of
// AddDeviceLocked are not repeated and the map key stays, so an edit has to leave the id alone and
// keep address and port unique.
bool World::EditDevice(const std::string &id, const std::function<void(DeviceProfile &)> &edit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (it == m_devices.end()) return false;
    edit(it->second.profile);
    return true;
}

// `match` is called under m_mutex and must not call back into the world. The first match in the
// map's order wins; an empty result means none, which can't be confused with a device because
// AddDeviceLocked refuses empty ids.
std::string World::FindFirst(const std::function<bool(const DeviceProfile &)> &match) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &entry : m_devices) {
        if (match(entry.second.profile)) return entry.first;
    }
    return {};
}

std::string World::FindByAddress(const std::string &address, int port) const {
    return FindFirst([&](const DeviceProfile &d) { return d.address == address && d.port == port; });
}

std::string World::FindBySerial(const std::string &serial) const {
    // Without this test an empty serial would match the first device that has none.
    if (serial.empty()) return {};
    return FindFirst([&](const DeviceProfile &d) { return SameText(d.serial, serial); });
}

std::string World::FindByCloudId(const std::string &cloudId) const {
    if (cloudId.empty()) return {};
    // A device without a cloud id is found by its serial instead; one that has a cloud id is no
    // longer found here by its serial.
    return FindFirst(
        [&](const DeviceProfile &d) { return SameText(d.cloudId.empty() ? d.serial : d.cloudId, cloudId); });
}

std::string World::FindByMac(const std::string &mac) const {
    if (mac.empty()) return {};
    return FindFirst([&](const DeviceProfile &d) { return SameText(d.mac, mac); });
}

std::vector<LanAnswer> World::LanAnswers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LanAnswer> out;
    for (const auto &entry : m_devices) {
        const DeviceProfile &d = entry.second.profile;
        // A device whose link is down doesn't answer a search, just as a hidden one doesn't.
        if (!d.lan.visible || !entry.second.linkUp) continue;
        LanAnswer a;
        a.vendor = d.vendor;
        a.deviceId = d.id;
        a.name = d.name;
        a.address = d.address;
        a.port = d.port;
        a.mac = d.mac;
        // The search answer may differ from the device's own data: a value set in `lan` wins even
        // when it is an empty string, and only an unset one falls back.
        a.serial = d.lan.serial.value_or(d.serial);
        a.firmware = d.lan.firmware.value_or(d.firmware);
        a.lan = d.lan;
        if (a.lan.model.empty()) a.lan.model = d.deviceText;
        out.push_back(a);
    }
    // These answers have no device behind them, so deviceId stays empty, and no link state can
    // hide them.
    for (const LanOnlyAnswer &l : m_lanOnly) {
        LanAnswer a;
        a.vendor = l.vendor;
        a.name = l.name;
        a.address = l.address;
        a.port = l.port;
        a.mac = l.mac;
        a.serial = l.lan.serial.value_or(l.serial);
        a.firmware = l.lan.firmware.value_or(l.firmware);
        a.lan = l.lan;
        out.push_back(a);
    }
    return out;
}

// ---- Links and alarms ---------------------------------------------------------------------------------

void World::DropLink(const std::string &id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(id);
        // The test and the change share one lock, so of two calls at once only one goes on to tell
        // the observers.
        if (it == m_devices.end() || !it->second.linkUp) return;
        it->second.linkUp = false;
    }
    // m_mutex is free by now: an observer that asks for the link state from OnLinkDown would
    // otherwise lock up.
    Notify([&](WorldObserver *o) { o->OnLinkDown(id); });
}

void World::RestoreLink(const std::string &id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(id);
        // A link that is already up stays silent, so observers see OnLinkUp only for a real
        // change.
        if (it == m_devices.end() || it->second.linkUp) return;
        it->second.linkUp = true;
    }
    Notify([&](WorldObserver *o) { o->OnLinkUp(id); });
}

bool World::LinkUp(const std::string &id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    return it != m_devices.end() && it->second.linkUp;
}

void World::Reboot(const std::string &id) {
    int rebootMs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(id);
        if (it == m_devices.end()) return;
        rebootMs = it->second.profile.rebootMs;
    }
    // Such a device takes the reboot without losing its link.
    if (rebootMs <= 0) return;
    // The device answers the reboot command first, then goes away for a while.
    RunLater(100, [this, id] { DropLink(id); });
    // Both times count from now: with rebootMs 3000 the link drops after 100 ms and returns after
    // 3100 ms, so it is down for 3000. The method itself returns at once.
    RunLater(100 + rebootMs, [this, id] { RestoreLink(id); });
}

void World::RaiseAlarm(const std::string &id, int channel, int code, std::vector<int32_t> values, int state) {
    AlarmEvent alarm;
    alarm.channel = channel;
    alarm.code = code;
    alarm.state = state;
    alarm.values = std::move(values);
    // The alarm carries wall-clock seconds, unlike the schedule, which runs on the steady clock.
    alarm.when = time(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(id);
        if (it == m_devices.end() || !it->second.linkUp) return;  // a device without a link tells nobody
    }
    Notify([&](WorldObserver *o) { o->OnAlarm(id, alarm); });
}

void World::RaiseMessage(const std::string &id, int type, std::vector<uint8_t> data) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_devices.find(id);
        // An unknown device and one without a link both drop the message silently, as in
        // RaiseAlarm.
        if (it == m_devices.end() || !it->second.linkUp) return;
    }
    Notify([&](WorldObserver *o) { o->OnDeviceMessage(id, type, data); });
}

bool World::WaitCallbacksDrained(int timeoutMs) {
    std::vector<WorldObserver *> observers;
    {
        std::lock_guard<std::mutex> lock(m_observerMutex);
        // Drain may block, so it works on a copy with the lock released, and events can still be
        // sent meanwhile. The observers must therefore stay alive until this returns.
        observers = m_observers;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (WorldObserver *o : observers) {
        // All observers share one time limit: with 500 ms, if the first takes 300, the second gets
        // about 200. Once the time is used up the rest are still asked, with 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!o->Drain(static_cast<int>(std::max<int64_t>(0, left.count())))) return false;
    }
    return true;
}

// Callbacks run one at a time under m_observerMutex. From inside one, on the same thread, an
// observer must not add or remove observers or cause another notification, such as by DropLink,
// since that would lock the mutex twice.
void World::Notify(const std::function<void(WorldObserver *)> &what) {
    std::lock_guard<std::mutex> lock(m_observerMutex);
    for (WorldObserver *o : m_observers) what(o);
}

void World::NotifyRemoved(const std::vector<std::string> &ids) {
    for (const std::string &id : ids) Notify([&](WorldObserver *o) { o->OnDeviceRemoved(id); });
}

// ---- Failures and delays ----------------------------------------------------------------------------------

// Arming a call that never asks the world would wait for ever in silence: a slip of the test.
static void CheckArmable(SdkCall call) {
    if (SdkCallArmable(call)) return;
    std::fprintf(stderr, "sim: %s cannot be armed (it never asks the world)\n", SdkCallName(call));
    std::abort();
}

// Each entry serves one call, so arming twice makes two calls fail. An empty deviceId matches a
// call on any device.
void World::FailNext(SdkCall call, int code, const std::string &deviceId) {
    CheckArmable(call);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures.push_back({call, deviceId, code});
}

void World::DelayNext(const std::string &deviceId, int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    // A new delay replaces the one still armed rather than adding to it, and 0 disarms it. An
    // unknown device is ignored.
    if (it != m_devices.end()) it->second.delayMs = ms;
}

bool World::DelayArmed(const std::string &deviceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    // Tells only of a delay that no call has taken yet; a call already sleeping in it is counted
    // by DelayedCalls.
    return it != m_devices.end() && it->second.delayMs > 0;
}

void World::RefuseLogins(const std::string &id, int code, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (it == m_devices.end()) return;
    it->second.refuseCode = code;
    // Negative counts all become -1, which TakeLoginRefusal never counts down, so the refusals
    // last until AcceptLogins or another RefuseLogins.
    it->second.refuseCount = count < 0 ? -1 : count;
}

void World::AcceptLogins(const std::string &id) { RefuseLogins(id, 0, 0); }

// Checks in a fixed order: the name, the blacklist, the lock, then the password. A locked account
// is therefore reported as locked even with the right password, and an unknown name changes no
// counter.
World::AccountCheck World::CheckAccount(const std::string &deviceId, const std::string &user,
                                        const std::string &password) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_devices.find(deviceId);
    if (found == m_devices.end()) return AccountCheck::Accepted;
    DeviceProfile &d = found->second.profile;
    auto it = std::find_if(d.users.begin(), d.users.end(), [&](const UserAccount &a) { return a.name == user; });
    // The profile's main user gets an entry in the list at its first login, so that its failures
    // and lock have a place to stay. Its password is copied on each check, so an edit of the
    // profile takes effect at the next login.
    if (user == d.user) {
        if (it == d.users.end()) {
            d.users.push_back(UserAccount{d.user, d.password, false, false, 0});
            // push_back may move the list's storage, which would leave the old iterator invalid,
            // so it is taken anew.
            it = d.users.end() - 1;
        }
        it->password = d.password;
    }
    if (it == d.users.end()) return AccountCheck::NoUser;
    if (it->blacklisted) return AccountCheck::Blacklisted;
    if (it->locked) return AccountCheck::Locked;
    if (it->password != password) {
        ++it->failures;
        // With lockAfter 3 the third wrong password is still answered WrongPassword but sets the
        // lock; the fourth attempt gets Locked. With 0 or less an account is never locked here.
        if (d.lockAfter > 0 && it->failures >= d.lockAfter) it->locked = true;
        return AccountCheck::WrongPassword;
    }
    // Only failures in a row count towards the lock.
    it->failures = 0;
    return AccountCheck::Accepted;
}

void World::SetWaitScale(int factor) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // At least 1, so ScaledWaitMs can't divide by zero or lengthen a wait.
    m_waitScale = std::max(1, factor);
}

int64_t World::ScaledWaitMs(int64_t ms) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // With a scale of 10, 5000 ms become 500. A wait of 5 ms would divide to 0 and is kept at 1,
    // so a positive wait stays a wait.
    return ms <= 0 ? 0 : std::max<int64_t>(1, ms / m_waitScale);
}

void World::AnswerNext(SdkCall call, int result, int lastError, const std::string &deviceId) {
    CheckArmable(call);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Goes into the same queue as the failures of FailNext, so the two kinds are used up in the
    // order they were armed.
    m_failures.push_back({call, deviceId, lastError, true, result});
}

void World::SetLanSearch(const LanSearchOptions &options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lanSearch = options;
    m_lanSearch.threads = std::max(1, options.threads);
    m_lanSearch.extraBytes = std::max(0, options.extraBytes);
}

LanSearchOptions World::LanSearch() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lanSearch;
}

// Takes the oldest entry that fits, not the closest one: if a failure for any device was armed
// before one for this device, the general one is used first and the other waits for the next call.
World::Armed World::TakeArmed(SdkCall call, const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Armed armed;
    for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
        if (it->call == call && (it->deviceId.empty() || it->deviceId == deviceId)) {
            armed.answered = it->answered;
            if (it->answered) {
                armed.result = it->result;
                // An answered entry keeps its error code in the same field as a plain failure, but
                // it is handed out as lastError beside the result.
                armed.lastError = it->code;
            } else {
                armed.code = it->code;
            }
            m_failures.erase(it);
            break;
        }
    }
    return armed;
}

// A stand-in that only knows failures sees a scripted answer as a failure with its last error.
int World::TakeFailure(SdkCall call, const std::string &deviceId) {
    const Armed armed = TakeArmed(call, deviceId);
    if (!armed.answered) return armed.code;
    // A scripted answer without an error code still has to read as a failure: lastError 17 gives
    // 17, and 0 gives -1.
    return armed.lastError != 0 ? armed.lastError : -1;
}

bool World::ScriptUpgrade(const std::string &deviceId, std::vector<UpgradeReport> reports) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return false;
    // Replaces a script not yet taken. An empty list is a script too, and TakeUpgradeScript then
    // returns true with no reports.
    it->second.upgradeScript = std::move(reports);
    return true;
}

bool World::TakeUpgradeScript(const std::string &deviceId, std::vector<UpgradeReport> *out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end() || !it->second.upgradeScript) return false;
    // With a null `out` the script is dropped, yet the call still returns true.
    if (out) *out = std::move(*it->second.upgradeScript);
    it->second.upgradeScript.reset();
    return true;
}

int World::TakeDelayMs(const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return 0;
    const int ms = it->second.delayMs;
    // Read and cleared under one lock, so when several calls ask at once only one gets the delay.
    it->second.delayMs = 0;
    return ms;
}

// The empty device name means that EndDelays can't end this wait; only the time or a cleanup of
// the SDK does. The caller isn't told which.
void World::WaitInSdk(const std::string &sdk, int64_t ms) { WaitFor(sdk, std::string(), ms); }

// Takes the delay even if the wait then ends early. False means that the SDK was cleaned up, true
// that the call may go on.
bool World::WaitArmedDelay(const std::string &sdk, const std::string &deviceId) {
    if (deviceId.empty()) return true;
    return WaitFor(sdk, deviceId, TakeDelayMs(deviceId));
}

// Sleeps until the time is up, the SDK is cleaned up or the device's delays are ended. Only the
// cleanup gives false; the other two give true.
bool World::WaitFor(const std::string &sdk, const std::string &delayedDevice, int64_t ms) {
    if (ms <= 0) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m_waitMutex);
    // This reference and `delay` are held while the lock is released in the wait, so records must
    // not be erased or moved when other keys are added.
    SdkWaits &waits = m_sdkWaits[sdk];
    // A wait begun after the cleanup fails at once and isn't counted in endedByCleanup, which
    // covers only waits that were cut short.
    if (waits.cleanedUp) return false;
    // The wait compares counters rather than the cleanedUp flag: if the SDK is started again
    // before this thread wakes, the flag is false once more but the counter still differs.
    const uint64_t cleanups = waits.cleanups;
    DelayWaits *delay = delayedDevice.empty() ? nullptr : &m_delayWaits[delayedDevice];
    const uint64_t ends = delay != nullptr ? delay->ends : 0;
    if (delay != nullptr) ++delay->waiting;
    ++waits.waiting;
    m_waitCv.wait_until(lock, until,
                        [&] { return waits.cleanups != cleanups || (delay != nullptr && delay->ends != ends); });
    --waits.waiting;
    if (delay != nullptr) --delay->waiting;
    // When a cleanup and EndDelays both came before the thread woke, the cleanup decides.
    if (waits.cleanups == cleanups) return true;
    ++waits.endedByCleanup;
    return false;
}

namespace {

// A count of the wait records kept by SDK or by device; 0 for a key without a record.
template <class Records, class Record>
int CountOf(const Records &records, const std::string &key, int Record::*count) {
    // Uses find rather than operator[], so that a question about an unknown key adds no record.
    auto it = records.find(key);
    return it != records.end() ? it->second.*count : 0;
}

}  // namespace

int World::WaitingCalls(const std::string &sdk) const {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    return CountOf(m_sdkWaits, sdk, &SdkWaits::waiting);
}

int World::WaitsEndedByCleanup(const std::string &sdk) const {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    return CountOf(m_sdkWaits, sdk, &SdkWaits::endedByCleanup);
}

void World::SdkStarted(const std::string &sdk) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    // `cleanups` is left as it is, so waits from before the cleanup still end, while new ones are
    // let in.
    m_sdkWaits[sdk].cleanedUp = false;
}

void World::SdkCleanedUp(const std::string &sdk) {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        SdkWaits &waits = m_sdkWaits[sdk];
        waits.cleanedUp = true;
        ++waits.cleanups;
    }
    // Waits of all SDKs share one condition variable, so all are woken and each checks its own
    // counters; the others go back to sleep.
    m_waitCv.notify_all();
}

int World::DelayedCalls(const std::string &deviceId) const {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    return CountOf(m_delayWaits, deviceId, &DelayWaits::waiting);
}

void World::EndDelays(const std::string &deviceId) {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        // Ends only the waits running now. A later one starts from the raised count and sleeps its
        // full time, and a delay armed but not yet taken stays armed.
        ++m_delayWaits[deviceId].ends;
    }
    m_waitCv.notify_all();
}

int World::TakeLoginRefusal(const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end() || it->second.refuseCode == 0 || it->second.refuseCount == 0) return 0;
    // With code 5 and count 2, two calls return 5; the second brings the count to 0 and clears the
    // code, so the third returns 0. A count of -1 skips this branch and refuses every time.
    if (it->second.refuseCount > 0 && --it->second.refuseCount == 0) {
        const int code = it->second.refuseCode;
        it->second.refuseCode = 0;
        return code;
    }
    return it->second.refuseCode;
}

// ---- Live-stream controls -----------------------------------------------------------------------------------

bool World::EditStreamControls(const std::string &deviceId, const std::function<void(StreamControls &)> &edit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return false;
    // `edit` runs under m_mutex and must not call the world. The setters below return this
    // method's result, so false from them means an unknown device or a value out of range.
    edit(it->second.streamControls);
    return true;
}

bool World::SwitchCodecAt(const std::string &deviceId, int64_t frameNo) {
    if (frameNo < 0) return false;
    // The controls hold one position of each kind, so a second call moves it rather than adding
    // another.
    return EditStreamControls(deviceId, [&](StreamControls &c) { c.switchCodecAt = frameNo; });
}

bool World::LoseFrameAt(const std::string &deviceId, int64_t frameNo) {
    if (frameNo < 0) return false;
    return EditStreamControls(deviceId, [&](StreamControls &c) { c.loseFrameAt = frameNo; });
}

bool World::ZeroRateKeyFrameAt(const std::string &deviceId, int64_t frameNo) {
    if (frameNo < 0) return false;
    return EditStreamControls(deviceId, [&](StreamControls &c) { c.zeroRateAt = frameNo; });
}

bool World::OversizedAudioAt(const std::string &deviceId, int64_t frameNo, int samples) {
    if (frameNo < 0 || samples < 1 || samples > kMaxAudioFrameSamples) return false;
    // Frame number and size are set in one edit, so a reader never sees the new frame with the old
    // size.
    return EditStreamControls(deviceId, [&](StreamControls &c) {
        c.bigAudioAt = frameNo;
        c.bigAudioSamples = samples;
    });
}

bool World::SetStreamBlockSize(const std::string &deviceId, size_t bytes) {
    // Only the upper limit is checked; 0 is stored like the other sizes.
    if (bytes > kMaxStreamBlockSize) return false;
    return EditStreamControls(deviceId, [&](StreamControls &c) { c.blockSize = bytes; });
}

void World::ClearStreamControls(const std::string &deviceId) {
    // Puts back the defaults of all stream controls at once; an unknown device is ignored.
    EditStreamControls(deviceId, [](StreamControls &c) { c = StreamControls(); });
}

StreamControls World::StreamControlsOf(const std::string &deviceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    // A copy taken under the lock, so a later edit shows only when the caller asks again. An
    // unknown device gives the defaults, which can't be told from an unchanged device.
    return it == m_devices.end() ? StreamControls() : it->second.streamControls;
}

// ---- Record controls -----------------------------------------------------------------------------------------

bool World::EditRecordControls(const std::string &deviceId, const std::function<void(RecordControls &)> &edit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return false;
    edit(it->second.recordControls);
    return true;
}

bool World::StallTransfersAt(const std::string &deviceId, int perMille) {
    // -1 is the one negative value let through; from 0 to 1000 the position is in thousandths, so
    // 500 is half.
    if (perMille < -1 || perMille > 1000) return false;
    return EditRecordControls(deviceId, [&](RecordControls &c) { c.stallPerMille = perMille; });
}

bool World::ScaleTransferPositions(const std::string &deviceId, int factor) {
    // The lower limit keeps zero and negative factors out of the controls.
    if (factor < 1 || factor > 1000000) return false;
    return EditRecordControls(deviceId, [&](RecordControls &c) { c.positionScale = factor; });
}

bool World::HoldSearches(const std::string &deviceId, bool hold) {
    // Stays in force until it is called with false or the record controls are cleared; no search
    // uses it up.
    return EditRecordControls(deviceId, [&](RecordControls &c) { c.holdSearches = hold; });
}

void World::ClearRecordControls(const std::string &deviceId) {
    EditRecordControls(deviceId, [](RecordControls &c) { c = RecordControls(); });
}

RecordControls World::RecordControlsOf(const std::string &deviceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    return it == m_devices.end() ? RecordControls() : it->second.recordControls;
}

// ---- JSON answer controls --------------------------------------------------------------------------------------

bool World::SetNextJsonAnswer(const std::string &deviceId, JsonAnswerFault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return false;
    // One fault can wait per device: a second call before the next answer replaces it.
    it->second.jsonFault = fault;
    return true;
}

bool World::SetJsonRet(const std::string &deviceId, int ret) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return false;
    // Unlike the fault above, this holds for all later answers until it is set again, as JsonRet
    // only reads it.
    it->second.jsonRet = ret;
    return true;
}

World::JsonAnswerFault World::TakeJsonAnswerFault(const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return JsonAnswerFault::None;
    const JsonAnswerFault fault = it->second.jsonFault;
    // Cleared as it is read, so the answer after this one is normal again.
    it->second.jsonFault = JsonAnswerFault::None;
    return fault;
}

int World::JsonRet(const std::string &deviceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    return it == m_devices.end() ? 100 : it->second.jsonRet;
}

int World::HeldSearches(const std::string &deviceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // These counts are kept apart from the devices, so they still answer, and can still fall,
    // after a device is removed.
    auto it = m_heldSearches.find(deviceId);
    return it == m_heldSearches.end() ? 0 : it->second;
}

int World::OpenTransfers(const std::string &deviceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_openTransfers.find(deviceId);
    return it == m_openTransfers.end() ? 0 : it->second;
}

int World::OpenLiveStreams(const std::string &deviceId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_openLiveStreams.find(deviceId);
    return it == m_openLiveStreams.end() ? 0 : it->second;
}

void World::CountOpenLiveStream(const std::string &deviceId, int delta) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first use of an id starts at 0. Nothing stops the count from going below that, so
    // callers must pair each rise with an equal fall; the same holds for the two counters below.
    m_openLiveStreams[deviceId] += delta;
}

void World::CountHeldSearch(const std::string &deviceId, int delta) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heldSearches[deviceId] += delta;
}

void World::CountOpenTransfer(const std::string &deviceId, int delta) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openTransfers[deviceId] += delta;
}

// ---- Block log -------------------------------------------------------------------------------------------------

bool World::StartBlockLog(const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return false;
    // Starting a log that is already on keeps the blocks in it.
    it->second.blockLogOn = true;
    return true;
}

std::vector<StreamBlock> World::TakeBlockLog(const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return {};
    // Hands over the blocks and leaves an empty log that goes on recording, so each block is
    // returned once. An empty result may also mean an unknown device.
    return std::exchange(it->second.blockLog, {});
}

void World::ClearBlockLog(const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return;
    // Turns the log off as well, where TakeBlockLog leaves it on.
    it->second.blockLogOn = false;
    it->second.blockLog.clear();
}

void World::LogStreamBlock(const std::string &deviceId, const StreamBlock &block, const uint8_t *data, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end() || !it->second.blockLogOn) return;
    StreamBlock logged = block;
    // The bytes are copied, so the caller's buffer is free again on return. The log has no limit
    // of its own and grows until it is taken or cleared.
    logged.bytes.assign(data, data + size);
    it->second.blockLog.push_back(std::move(logged));
}

// ---- Records --------------------------------------------------------------------------------------------------

std::vector<CallRecord> World::CallLog(const std::string &id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CallRecord> log;
    // One list serves all devices, so the result is in the order of the calls, and records pushed
    // out by other devices' calls are missing.
    for (const LoggedCall &c : m_calls)
        if (c.deviceId == id) log.push_back(c.record);
    return log;
}

int World::CallCount(const std::string &id, SdkCall call) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_devices.find(id);
    if (it == m_devices.end()) return 0;
    // RecordCall counts under the record's `operation`, so that text must equal SdkCallName for
    // the call to be found. Unlike the log, the count has no limit.
    auto c = it->second.counts.find(SdkCallName(call));
    return c == it->second.counts.end() ? 0 : c->second;
}

// Includes calls that named no known device, which CallCount can't show.
int World::SdkCallCount(SdkCall call) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sdks.find(SdkOfCall(call));
    if (it == m_sdks.end()) return 0;
    auto c = it->second.calls.find(SdkCallName(call));
    return c == it->second.calls.end() ? 0 : c->second;
}

void World::ClearCallLogs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    // The counters by SDK stay; Reset clears those.
    for (auto &entry : m_devices) entry.second.counts.clear();
}

SdkCounters World::Sdk(const std::string &sdk) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sdks.find(sdk);
    return it == m_sdks.end() ? SdkCounters() : it->second;
}

void World::RecordCall(const std::string &deviceId, CallRecord record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before the device is looked up, so that calls without a known device still show in
    // the SDK's counters.
    ++m_sdks[record.sdk].calls[record.operation];
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end()) return;
    ++it->second.counts[record.operation];
    // The oldest record makes room first, so the log never grows past kCallLogLimit through here.
    if (m_calls.size() >= kCallLogLimit) m_calls.pop_front();
    m_calls.push_back(LoggedCall{deviceId, std::move(record)});
}

void World::UpdateSdk(const std::string &sdk, const std::function<void(SdkCounters &)> &update) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counters for a new SDK name are created on the spot. `update` runs under m_mutex and must
    // not call the world.
    update(m_sdks[sdk]);
}

bool World::SetNextLoginHandle(const std::string &sdk, int32_t handle) {
    static const char *const kSdks[] = {"corvex", "ondrel", "hcnet", "dhnet"};
    // A misspelt name is refused, where it would otherwise leave a handle that no login takes. 0
    // is accepted.
    if (handle < 0 || std::find(std::begin(kSdks), std::end(kSdks), sdk) == std::end(kSdks)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextLoginHandles[sdk] = handle;
    return true;
}

std::optional<int32_t> World::TakeNextLoginHandle(const std::string &sdk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_nextLoginHandles.find(sdk);
    if (it == m_nextLoginHandles.end()) return std::nullopt;
    const int32_t handle = it->second;
    // Used up by one login; later ones get nullopt until another handle is set.
    m_nextLoginHandles.erase(it);
    return handle;
}

// ---- Observers --------------------------------------------------------------------------------------------------

void World::AddObserver(WorldObserver *observer) {
    std::lock_guard<std::mutex> lock(m_observerMutex);
    // An observer added twice is still told once. The pointer isn't owned, so the observer must be
    // removed before it is destroyed.
    if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end()) {
        m_observers.push_back(observer);
    }
}

void World::RemoveObserver(WorldObserver *observer) {
    // Waits for a notification in progress, so after the return no Notify still uses the observer.
    std::lock_guard<std::mutex> lock(m_observerMutex);
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

// ---- Timeline -------------------------------------------------------------------------------------------------------

void World::ScheduleTimeline(const DeviceProfile &profile) {
    std::chrono::steady_clock::time_point start;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        start = m_start;
    }
    // Events at 0 describe how the world starts: they hold before the load returns.
    for (const TimelineEvent &event : profile.timeline) {
        // Runs on the caller's thread, before m_timelineMutex is taken: a reboot event calls
        // RunLater, which locks it.
        if (event.at <= 0) RunTimelineEvent(profile.id, event);
    }
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    for (const TimelineEvent &event : profile.timeline) {
        if (event.at <= 0) continue;
        const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(event.at));
        const std::string id = profile.id;
        // The action holds its own copies of the id and the event, since the profile may be gone
        // when it runs.
        m_scheduled.emplace(at, Scheduled{m_epoch, [this, id, event] { RunTimelineEvent(id, event); }});
    }
    // The new event may be due before the one the thread sleeps for, so it has to look again.
    m_timelineCv.notify_all();
}

// An action with another name does nothing and isn't reported. For an alarm, `kind` is passed on
// as the code.
void World::RunTimelineEvent(const std::string &id, const TimelineEvent &e) {
    if (e.action == "drop") {
        DropLink(id);
    } else if (e.action == "restore") {
        RestoreLink(id);
    } else if (e.action == "alarm") {
        RaiseAlarm(id, e.channel, e.kind, e.values, e.state);
    } else if (e.action == "message") {
        RaiseMessage(id, e.type);
    } else if (e.action == "refuse-login") {
        RefuseLogins(id, e.error, e.count);
    } else if (e.action == "accept-login") {
        AcceptLogins(id);
    } else if (e.action == "reboot") {
        Reboot(id);
    } else if (e.action == "lens") {
        SetFisheyeLensType(id, e.lens);
    }
}

void World::RunLater(int64_t ms, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(m_timelineMutex);
    // Counts from now, not from the world's start. Even with 0 ms the action runs on the timeline
    // thread, not in this call.
    m_scheduled.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                        Scheduled{m_epoch, std::move(action)});
    m_timelineCv.notify_all();
}

void World::StartTimeline() {
    // Set before the thread exists, because the loop reads it first.
    m_timelineStop = false;
    m_timeline = std::thread(&World::TimelineLoop, this);
}

void World::StopTimeline() {
    {
        std::lock_guard<std::mutex> lock(m_timelineMutex);
        m_timelineStop = true;
        // Actions still waiting are dropped, not run. One already running is finished, as the join
        // waits for it, so this must not be called from an action.
        m_scheduled.clear();
    }
    m_timelineCv.notify_all();
    if (m_timeline.joinable()) m_timeline.join();
}

void World::TimelineLoop() {
    NameThisThread("timeline");
    std::unique_lock<std::mutex> lock(m_timelineMutex);
    // Each wake comes back here and checks everything again, because a stop, an earlier event or a
    // wake without cause all look the same to the wait.
    while (!m_timelineStop) {
        if (m_scheduled.empty()) {
            m_timelineCv.wait(lock);
            continue;
        }
        // A copy, since the entry may be erased while wait_until has released the lock.
        const auto due = m_scheduled.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            m_timelineCv.wait_until(lock, due);
            continue;
        }
        Scheduled item = std::move(m_scheduled.begin()->second);
        m_scheduled.erase(m_scheduled.begin());
        // An entry stamped with another epoch than the current one is dropped without running.
        if (item.epoch != m_epoch) continue;
        // Actions run unlocked, because some schedule more through RunLater. They run one after
        // the other, so a slow observer delays the events behind it.
        lock.unlock();
        item.action();
        lock.lock();
    }
}

}  // namespace tavro_sim
