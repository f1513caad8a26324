// The caller's callbacks of the playbacks and downloads that a device session runs. A session hands
// the SDK its own trampolines with a route as their user value; the route carries the caller's
// position and data callbacks and user value. A route lives from the start of its transfer until
// the SDK's stop of the handle has returned (after which the SDK calls nothing for it), until the
// logout of its login (which ends the login's transfers in the SDK), or until the session goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/lifecycle.h"
#include "common/mutex.h"
#include "device/socket_interface.h"

struct PlaybackRoute {
    int32_t login = 0;  // the login the transfer runs on; 0 when the session does not say
    SessionPosCallback pos = nullptr;
    SessionDataCallback data = nullptr;
    void *user = nullptr;

    // What a session's trampolines do with the route the SDK hands them back (`route`, null for none):
    // pass the report on to the caller's callback, on the SDK's thread as on a library thread. A data
    // report without a data callback answers 0.
    static void Position(int32_t handle, int32_t total, int32_t position, void *route) {
        tavro::LibraryThreadMark mark;
        const auto *r = static_cast<const PlaybackRoute *>(route);
        if (r != nullptr && r->pos != nullptr) r->pos(handle, total, position, r->user);
    }
    static int32_t Data(int32_t handle, int32_t dataType, const uint8_t *data, int32_t length, void *route) {
        tavro::LibraryThreadMark mark;
        const auto *r = static_cast<const PlaybackRoute *>(route);
        if (r == nullptr || r->data == nullptr) return 0;
        return r->data(handle, dataType, data, length, r->user);
    }
};

class PlaybackRoutes {
public:
    // Runs start(route) with a new route and keeps the route under the handle it returns when that
    // is one; returns what start returned. No lock is held across the SDK's calls, so a callback
    // may stop any transfer.
    template <class Start>
    int32_t Open(SessionPosCallback pos, SessionDataCallback data, void *user, Start &&start) {
        return Open(0, pos, data, user, std::forward<Start>(start));
    }
    // The same for a transfer of that login, whose route DropLogin lets go.
    template <class Start>
    int32_t Open(int32_t login, SessionPosCallback pos, SessionDataCallback data, void *user, Start &&start) {
        auto route = std::make_unique<PlaybackRoute>();
        route->login = login;
        route->pos = pos;
        route->data = data;
        route->user = user;
        const int32_t handle = start(route.get());
        if (!IsValidHandle(handle)) return handle;
        tavro::MutexLock lock(&m_mutex);
        // A route still filed under the value is one whose transfer has ended and let the SDK give
        // the handle out again.
        m_routes[handle] = std::move(route);
        return handle;
    }
    // Runs stop(handle) and lets the route go when it succeeded; returns what stop returned. The
    // route is taken out first, so that a transfer that another thread starts right after the stop
    // and that gets the same handle keeps its own.
    template <class Stop>
    bool Close(int32_t handle, Stop &&stop) {
        std::unique_ptr<PlaybackRoute> route;
        {
            tavro::MutexLock lock(&m_mutex);
            auto it = m_routes.find(handle);
            if (it != m_routes.end()) {
                route = std::move(it->second);
                m_routes.erase(it);
            }
        }
        const bool stopped = stop(handle);
        if (!stopped && route) {
            tavro::MutexLock lock(&m_mutex);
            m_routes.emplace(handle, std::move(route));
        }
        return stopped;
    }
    // Lets the routes of a login go once its logout has returned: the SDK ended their transfers
    // with it and calls nothing for them any more, and a later stop of such a handle finds no
    // transfer to stop, so nothing else would ever let them go.
    void DropLogin(int32_t login) {
        if (!IsValidHandle(login)) return;
        std::vector<std::unique_ptr<PlaybackRoute>> gone;
        tavro::MutexLock lock(&m_mutex);
        for (auto it = m_routes.begin(); it != m_routes.end();) {
            if (it->second->login == login) {
                gone.push_back(std::move(it->second));
                it = m_routes.erase(it);
            } else {
                ++it;
            }
        }
    }
    size_t Count() const {
        tavro::MutexLock lock(&m_mutex);
        return m_routes.size();
    }

private:
    mutable tavro::Mutex m_mutex;
    std::map<int32_t, std::unique_ptr<PlaybackRoute>> m_routes GUARDED_BY(m_mutex);
};
