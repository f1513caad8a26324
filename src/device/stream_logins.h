// The login of each live stream that a device session runs. A logout ends the login's streams in
// the SDK, which may then give their handles out again; so the streams' entries in the session's
// stream-callback map go with the logout, and a later stream of the same handle never finds an
// earlier stream's callback. The session holds its stream mutex around every call, so that starts,
// stops and logouts keep their order; the map's own mutex is a leaf under it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/mutex.h"
#include "device/socket_interface.h"

class StreamLogins {
public:
    // The entries that go are those of `session`'s stream-callback map.
    explicit StreamLogins(ISocketInterFace &session) : m_session(session) {}
    StreamLogins(const StreamLogins &) = delete;
    StreamLogins &operator=(const StreamLogins &) = delete;

    // The stream runs on that login (its callback entry, when it has one, is the session's to add).
    void Add(int32_t stream, int32_t login) {
        tavro::MutexLock lock(&m_mutex);
        m_logins[stream] = login;
    }
    // The stream has stopped: it and its callback entry go.
    void Erase(int32_t stream) {
        m_session.RemoveDataCallBack(stream);
        tavro::MutexLock lock(&m_mutex);
        m_logins.erase(stream);
    }
    // The login has been logged out, which ended its streams: they and their callback entries go.
    void DropLogin(int32_t login) {
        std::vector<int32_t> streams;
        {
            tavro::MutexLock lock(&m_mutex);
            for (auto it = m_logins.begin(); it != m_logins.end();) {
                if (it->second == login) {
                    streams.push_back(it->first);
                    it = m_logins.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (int32_t stream : streams) m_session.RemoveDataCallBack(stream);
    }

private:
    ISocketInterFace &m_session;
    tavro::Mutex m_mutex;
    std::map<int32_t, int32_t> m_logins GUARDED_BY(m_mutex);  // login by stream
};
