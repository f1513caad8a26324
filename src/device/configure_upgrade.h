// CUpgradeTracker: the firmware upgrades that the configuration module runs, one record per
// upgrade: its device, its own (second) login, its upgrade handle and its mode. The module thread
// adds a record before an upgrade starts; the SDK's progress callbacks read it on the SDK's thread
// and take it out after the upgrade's last report. Whoever takes a record out releases what it
// holds (the upgrade handle, the second login, the device record's upgrade field), so that happens
// exactly once.
#pragma once

#include <cstdint>
#include <map>

#include "common/mutex.h"

class CUpgradeTracker {
public:
    struct Upgrade {
        int32_t deviceId = 0;
        int32_t login = 0;   // the upgrade's own login; the device record's upgrade field holds it
        int32_t handle = 0;  // the SDK's upgrade handle; 0 until the start has returned
        int32_t mode = 0;    // the mode of request 272 that started it (0, 1 or 2)
    };

    // The stay of one progress callback in the module. While one lasts, ReleaseAll waits; once
    // ReleaseAll has begun, none is entered any more.
    class CallbackScope {
    public:
        explicit CallbackScope(CUpgradeTracker &tracker);
        ~CallbackScope();
        CallbackScope(const CallbackScope &) = delete;
        CallbackScope &operator=(const CallbackScope &) = delete;
        bool Entered() const { return m_entered; }

    private:
        CUpgradeTracker &m_tracker;
        bool m_entered;
    };

    // Whether an upgrade of the device is running.
    bool Running(int32_t deviceId);
    // Records an upgrade about to start on its login; false once ReleaseAll has begun.
    bool Add(const Upgrade &upgrade);
    // Stores the upgrade handle of the upgrade on `login`; false when that upgrade has ended already.
    bool SetHandle(int32_t login, int32_t handle);
    // A copy of the upgrade on `login`; false when none runs.
    bool Find(int32_t login, Upgrade *out);
    // Takes the upgrade on `login` out: the caller releases it. False when none runs (any more).
    bool Take(int32_t login, Upgrade *out);
    // Releases what an upgrade holds: closes its upgrade handle (when it has one), logs its login
    // out and clears the device record's upgrade field while that still holds the login.
    static void Release(const Upgrade &upgrade);
    // Ends every upgrade still running and releases what each holds. When it returns, no progress
    // callback is inside the module any more and none comes.
    void ReleaseAll();

private:
    tavro::Mutex m_mutex;
    tavro::CondVar m_idle;
    std::map<int32_t, Upgrade> m_upgrades GUARDED_BY(m_mutex);  // by login
    int m_callbacks GUARDED_BY(m_mutex) = 0;                    // progress callbacks inside the module
    bool m_closing GUARDED_BY(m_mutex) = false;
};
