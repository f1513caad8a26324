// The per-device sessions of a bus module, kept by name in a map that owns them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tavro {

// The session of that name, or (without a name) the one of that device; when none exists,
// `make(key)` makes one under the name, or under "<device id>", and the map keeps it. The caller
// holds the map's lock.
template <class Session, class Make>
Session *FindOrMakeSession(std::map<std::string, std::unique_ptr<Session>> &sessions, const std::string &name,
                           int32_t deviceId, Make &&make) {
    if (!name.empty()) {
        auto it = sessions.find(name);
        if (it != sessions.end()) return it->second.get();
    } else {
        for (const auto &entry : sessions) {
            if (entry.second->GetDeviceID() == deviceId) return entry.second.get();
        }
    }
    const std::string key = name.empty() ? std::to_string(deviceId) : name;
    std::unique_ptr<Session> session = make(key);
    Session *raw = session.get();
    sessions[key] = std::move(session);
    return raw;
}

}  // namespace tavro
