// The world's cloud accounts: reading them from the world file and the controls the cloud-account
// client stand-in and the tests use.
#include <json/json.h>

#include <algorithm>

#include "sim/world.h"

namespace tavro_sim {

namespace {

// Returns false so that a check can end with return Fail(...); a null error just drops the text.
bool Fail(std::string *error, const std::string &text) {
    if (error) *error = text;
    return false;
}

// A value of another type counts as missing: "password": 123 gives the fallback, not an error. An
// empty string counts as given. v has to be an object, which the callers check first.
std::string Text(const Json::Value &v, const char *key, const std::string &fallback) {
    return v.isMember(key) && v[key].isString() ? v[key].asString() : fallback;
}

// The texts must fit the fields of the cloud service's records.
bool CheckDevice(const CloudDevice &d, const std::string &where, std::string *error) {
    // size() counts bytes, so an umlaut in UTF-8 uses up two of the 63 allowed for a name.
    if (d.serial.empty() || d.serial.size() > 19) return Fail(error, where + ": a serial of 1 to 19 characters");
    if (d.name.size() > 63) return Fail(error, where + ": a name of at most 63 characters");
    if (d.user.size() > 15 || d.password.size() > 15) {
        return Fail(error, where + ": user and password of at most 15 characters");
    }
    return true;
}

}  // namespace

bool World::ParseCloudAccounts(const Json::Value &root, const std::vector<DeviceProfile> &devices,
                               std::vector<CloudAccount> *out, std::string *error) {
    // On failure out keeps the accounts read before the bad one, so use it only after true. A file
    // without the key is valid and gives no accounts.
    out->clear();
    if (!root.isMember("cloudAccounts")) return true;
    const Json::Value &list = root["cloudAccounts"];
    if (!list.isArray()) return Fail(error, "world file: \"cloudAccounts\" is not an array");
    for (const Json::Value &v : list) {
        if (!v.isObject()) return Fail(error, "world file: a cloud account is not an object");
        CloudAccount account;
        account.name = Text(v, "name", "");
        account.password = Text(v, "password", "");
        const std::string where = "world file: cloud account \"" + account.name + "\"";
        if (account.name.empty() || account.name.size() > 63 || account.password.size() > 63) {
            return Fail(error, where + ": a name of 1 to 63 characters and a password of at most 63");
        }
        for (const CloudAccount &other : *out) {
            if (other.name == account.name) return Fail(error, where + " appears twice");
        }
        // A missing "devices" reads as null, and looping over null does nothing, so such an
        // account is accepted with an empty list.
        const Json::Value &entries = v["devices"];
        if (!entries.isNull() && !entries.isArray()) return Fail(error, where + ": \"devices\" is not an array");
        for (const Json::Value &e : entries) {
            // A device is named by its id in the world ("recorder" or {"device": "recorder", ...}),
            // which gives the serial, name and account; or given outright by its serial.
            const Json::Value entry = e.isString() ? Json::Value(Json::objectValue) : e;
            // A plain text entry became an empty object above, so the Text calls below keep the
            // values of the profile it names.
            if (!entry.isObject()) return Fail(error, where + ": a device entry is neither a text nor an object");
            const std::string ref = e.isString() ? e.asString() : Text(entry, "device", "");
            CloudDevice d;
            if (!ref.empty()) {
                auto it = std::find_if(devices.begin(), devices.end(),
                                       [&](const DeviceProfile &profile) { return profile.id == ref; });
                if (it == devices.end()) return Fail(error, where + ": no device with the id " + ref);
                d.serial = it->serial;
                d.name = it->name;
                d.user = it->user;
                d.password = it->password;
            }
            // Values of the entry win over the profile's, and "admin" fills in only when neither
            // gives a user. {"device": "recorder", "name": "Hall"} keeps the serial and login of
            // the recorder and changes the name alone.
            d.serial = Text(entry, "serial", d.serial);
            d.name = Text(entry, "name", d.name);
            d.user = Text(entry, "user", d.user.empty() ? "admin" : d.user);
            d.password = Text(entry, "password", d.password);
            // Checked after the merge, so values taken from a profile have to meet the limits as
            // well.
            if (!CheckDevice(d, where + " device " + (ref.empty() ? d.serial : ref), error)) return false;
            for (const CloudDevice &other : account.devices) {
                if (other.serial == d.serial) return Fail(error, where + ": the serial " + d.serial + " twice");
            }
            account.devices.push_back(std::move(d));
        }
        if (account.devices.size() > kCloudAccountDeviceLimit) return Fail(error, where + ": more than 100 devices");
        out->push_back(std::move(account));
    }
    return true;
}

// Returns a copy made under the lock, so later changes to the world do not reach it.
std::vector<CloudAccount> World::CloudAccounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cloudAccounts;
}

std::optional<CloudAccount> World::FindCloudAccount(const std::string &name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const CloudAccount &a : m_cloudAccounts) {
        if (a.name == name) return a;
    }
    return std::nullopt;
}

// An account of the same name is replaced whole, its device list included, so adding never makes a
// second one of that name. The checks need only the argument, so they run before the lock; a
// failed one leaves the world unchanged.
bool World::AddCloudAccount(const CloudAccount &account, std::string *error) {
    const std::string where = "cloud account \"" + account.name + "\"";
    if (account.name.empty() || account.name.size() > 63 || account.password.size() > 63) {
        return Fail(error, where + ": a name of 1 to 63 characters and a password of at most 63");
    }
    if (account.devices.size() > kCloudAccountDeviceLimit) return Fail(error, where + ": more than 100 devices");
    for (const CloudDevice &d : account.devices) {
        if (!CheckDevice(d, where, error)) return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CloudAccount &a : m_cloudAccounts) {
        if (a.name == account.name) {
            a = account;
            return true;
        }
    }
    m_cloudAccounts.push_back(account);
    return true;
}

bool World::RemoveCloudAccount(const std::string &name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_cloudAccounts.begin(), m_cloudAccounts.end(),
                           [&](const CloudAccount &a) { return a.name == name; });
    if (it == m_cloudAccounts.end()) return false;
    m_cloudAccounts.erase(it);
    return true;
}

// edit runs while m_mutex is held and works on the stored account itself. It must not call World
// methods that lock the same non-recursive mutex, which would deadlock, nor keep the reference.
// Nothing is checked afterwards, so it has to keep to the length limits and leave the name unique.
bool World::EditCloudAccount(const std::string &name, const std::function<void(CloudAccount &)> &edit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CloudAccount &a : m_cloudAccounts) {
        if (a.name == name) {
            edit(a);
            return true;
        }
    }
    return false;
}

}  // namespace tavro_sim
