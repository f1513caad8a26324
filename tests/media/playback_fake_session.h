// A device session for the playback tests: it answers the record search from scripted pages on a
// worker thread of its own, hands out play and download handles (or the scripted failure), keeps
// each handle's callbacks so that a test can send positions and stream data through them as the
// SDK's threads would, writes a file for each download, and logs every call that reached it.
#pragma once

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/format_text.h"
#include "support/null_session.h"

namespace tavro_test {

class FakeRecordSession : public NullSession {
public:
    // What a handle keeps while it is open. Position and Feed copy it out under the mutex and call
    // back after releasing it, so a callback may call into the session again without deadlock.
    struct Open {
        SessionPosCallback pos = nullptr;
        SessionDataCallback data = nullptr;
        void *user = nullptr;
        bool download = false;
    };

    // The workers use this object's members, and destroying a std::thread that was not joined ends
    // the program, so they have to finish first.
    ~FakeRecordSession() override { JoinSearches(); }

    // ---- Scripts -----------------------------------------------------------------------------------
    static constexpr int32_t kNewHandle = INT32_MIN;
    // Guards the script fields and the private records. Tests lock it themselves when they change
    // a script while calls may arrive. It is not recursive, so code that holds it must not call
    // Calls, OpenCount or the other methods that lock.
    std::mutex mutex;
    int32_t playResult = kNewHandle;      // kNewHandle: a new handle; anything else is returned as it is
    int32_t downloadResult = kNewHandle;  // the same for downloads
    bool seekResult = true;
    bool pauseResult = true;
    std::string producedName = "ch01_20240102030405.h264";  // what a download by time names its file
    // The search: what SearchRecordFile returns, whether a refusal is first reported through the
    // callback (as a session that reports everything so does), and the counts of the pages that
    // follow on the worker (a count of 0 or -1 comes with one zeroed entry carrying the channel).
    int32_t searchReturn = 0;
    bool refusalThroughCallback = false;
    std::vector<int32_t> pages;
    bool holdSearches = false;  // workers wait before their first page until ReleaseSearches
    bool fullNames = false;     // file names that fill all 108 bytes of the field, unterminated

    // ---- What reached the session ----------------------------------------------------------------------
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return m_calls;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.clear();
    }
    size_t OpenCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return m_open.size();
    }
    // The handle given out last, whether for a play or a download. A scripted result does not
    // advance the counter, so after a refused start this still names the handle before it.
    int32_t LastHandle() {
        std::lock_guard<std::mutex> lock(mutex);
        return m_nextHandle - 1;
    }
    std::vector<RecordSearchCond> Searches() {
        std::lock_guard<std::mutex> lock(mutex);
        return m_searches;
    }

    // ---- As the SDK's threads would ------------------------------------------------------------------
    void Position(int32_t handle, uint32_t total, uint32_t position) {
        Open open;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = m_open.find(handle);
            // A stopped handle is no longer in the map, so a report that comes late is dropped.
            if (it == m_open.end()) return;
            open = it->second;
        }
        if (open.pos != nullptr) {
            // The casts keep the bits: a position of 0xFFFFFFFF arrives as -1, the end report, and
            // a total of 4000000000 arrives as -294967296, which the receiver has to read as
            // unsigned again.
            open.pos(handle, static_cast<int32_t>(total), static_cast<int32_t>(position), open.user);
        }
    }
    // True only when the data callback took the block, that is, returned non-zero. An unknown
    // handle and a download, which has no data callback, give false.
    bool Feed(int32_t handle, const std::vector<uint8_t> &data) {
        Open open;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = m_open.find(handle);
            if (it == m_open.end()) return false;
            open = it->second;
        }
        return open.data != nullptr &&
               open.data(handle, 0, data.data(), static_cast<int32_t>(data.size()), open.user) != 0;
    }
    void ReleaseSearches() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            holdSearches = false;
        }
        m_release.notify_all();
    }
    // Releases held workers first, since one waiting for its release would never end. The threads
    // are swapped out and joined without the mutex, because a worker needs that mutex to get past
    // its wait.
    void JoinSearches() {
        ReleaseSearches();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex);
            workers.swap(m_workers);
        }
        for (std::thread &t : workers) t.join();
    }

    // ---- The session -------------------------------------------------------------------------------------
    int32_t SearchRecordFile(RecordSearchCond cond, RecordSearchCallback callback, void *user) override {
        std::vector<int32_t> script;
        int32_t result = 0;
        bool report = false;
        bool full = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            m_searches.push_back(cond);
            m_calls.push_back(tavro_sdk::Format("SearchRecordFile(%d, %d)", cond.DeviceID, cond.Channel));
            script = pages;
            result = searchReturn;
            report = refusalThroughCallback;
            full = fullNames;
        }
        if (result != 0) {
            if (report) {
                RecordFileInfo one{};
                one.Channel = cond.Channel;
                callback(cond.DeviceID, &one, result, user);
            }
            return result;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Everything but this is captured by value, because the worker goes on after the call has
        // returned 0.
        m_workers.emplace_back([this, cond, callback, user, script, full] {
            {
                std::unique_lock<std::mutex> hold(mutex);
                m_release.wait(hold, [this] { return !holdSearches; });
            }
            int32_t sent = 0;
            for (int32_t count : script) {
                if (count <= 0) {
                    RecordFileInfo one{};
                    one.Channel = cond.Channel;
                    callback(cond.DeviceID, &one, count, user);
                    // A count of 0 or less does not stop the script; pages listed after it would
                    // still be sent.
                    continue;
                }
                std::vector<RecordFileInfo> entries(static_cast<size_t>(count));
                for (int32_t i = 0; i < count; ++i) {
                    RecordFileInfo &e = entries[static_cast<size_t>(i)];
                    // Numbering runs on across pages: with pages of 64, 64 and 22 the third page
                    // holds entries 128 to 149.
                    e = Entry(cond, sent + i);
                    if (full) std::memset(e.FileName, 'n', sizeof e.FileName);
                }
                callback(cond.DeviceID, entries.data(), count, user);
                sent += count;
            }
        });
        return 0;
    }

    // The n-th file of a search: one minute each from 09:00:00 on 2 January 2024 (local time).
    static RecordFileInfo Entry(const RecordSearchCond &cond, int32_t n) {
        RecordFileInfo e{};
        e.Channel = cond.Channel;
        e.FileSize = 1000 + n;
        e.Type = 2;
        const std::string name = tavro_sdk::Format("ch%02d_%05d[M].h264", cond.Channel + 1, n);
        // Copies one byte less than the field at most, so the zero from the initialisation stays
        // as terminator.
        std::memcpy(e.FileName, name.data(), std::min(name.size(), sizeof e.FileName - 1));
        // Minutes carry into the hour: n = 65 gives 10:05:00. The hour stays valid up to n = 899.
        // The end lies in the same minute, so a file spans 59 seconds.
        e.Start = RecordDateTime{2024, 1, 2, 0, 9 + n / 60, n % 60, 0, 0};
        e.End = RecordDateTime{2024, 1, 2, 0, 9 + n / 60, n % 60, 59, 0};
        e.VendorWord1 = 11;
        e.VendorWord2 = 22;
        return e;
    }

    int32_t PlaybackByRecordFile(int32_t, int32_t channel, const LocalRecordInfo *file, SessionPosCallback pos,
                                 SessionDataCallback data, void *user, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(
            tavro_sdk::Format("PlaybackByRecordFile(%d, %s)", channel, file != nullptr ? file->FilePath : ""));
        return OpenLocked(playResult, Open{pos, data, user, false});
    }
    int32_t PlaybackByTime(int32_t, int32_t channel, time_t start, time_t end, SessionPosCallback pos,
                           SessionDataCallback data, void *user, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(tavro_sdk::Format("PlaybackByTime(%d, %lld, %lld)", channel, static_cast<long long>(start),
                                            static_cast<long long>(end)));
        return OpenLocked(playResult, Open{pos, data, user, false});
    }
    int32_t DownLoadByRecordFile(int32_t, int32_t channel, const LocalRecordInfo *file, const char *localPath,
                                 SessionPosCallback pos, void *user) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(tavro_sdk::Format("DownLoadByRecordFile(%d, %s, %s)", channel,
                                            file != nullptr ? file->FilePath : "", localPath));
        const int32_t handle = OpenLocked(downloadResult, Open{pos, nullptr, user, true});
        // A refused download leaves no file behind, so a test can tell from the disk whether one
        // was accepted.
        if (handle > 0) std::ofstream(localPath, std::ios::binary) << "downloaded";
        return handle;
    }
    int32_t DownLoadByTime(int32_t, int32_t channel, time_t start, time_t end, char *fileName, int32_t fileNameSize,
                           const char *saveFolder, SessionPosCallback pos, int32_t, void *user) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(tavro_sdk::Format("DownLoadByTime(%d, %lld, %lld, %s)", channel,
                                            static_cast<long long>(start), static_cast<long long>(end), saveFolder));
        const int32_t handle = OpenLocked(downloadResult, Open{pos, nullptr, user, true});
        if (handle > 0 && fileName != nullptr && fileNameSize > 0) {
            // A name that does not fit is cut to fileNameSize - 1 characters and terminated. Only
            // the name is produced here; no file is written.
            std::snprintf(fileName, static_cast<size_t>(fileNameSize), "%s", producedName.c_str());
        }
        return handle;
    }
    bool PausePlayback(int32_t handle, int32_t, int32_t, int32_t pause) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(tavro_sdk::Format("PausePlayback(%d, %d)", handle, pause));
        return pauseResult && m_open.count(handle) != 0;
    }
    bool StopPlayback(int32_t handle, int32_t, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(tavro_sdk::Format("StopPlayback(%d)", handle));
        // Erasing reports whether the handle was open, so a second stop of the same handle fails,
        // though it is still logged.
        return m_open.erase(handle) != 0;
    }
    bool StopDownLoad(int32_t handle, int32_t, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(tavro_sdk::Format("StopDownLoad(%d)", handle));
        return m_open.erase(handle) != 0;
    }
    bool SeekPlayback(int32_t handle, int32_t position, int32_t bytes, int32_t, int32_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(tavro_sdk::Format("SeekPlayback(%d, %d, %d)", handle, position, bytes));
        // Unlike PausePlayback, this does not look at the handle; the script alone decides.
        return seekResult;
    }
    bool FastPlayback(int32_t handle, int32_t channel, int32_t level) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(tavro_sdk::Format("FastPlayback(%d, %d, %d)", handle, channel, level));
        return true;
    }
    bool SlowPlayback(int32_t handle, int32_t channel, int32_t level) override {
        std::lock_guard<std::mutex> lock(mutex);
        m_calls.push_back(tavro_sdk::Format("SlowPlayback(%d, %d, %d)", handle, channel, level));
        return true;
    }

private:
    // The caller must hold the mutex. A scripted result goes back without being recorded, so
    // OpenCount does not rise and no callbacks are kept for it.
    int32_t OpenLocked(int32_t scripted, const Open &open) {
        if (scripted != kNewHandle) return scripted;
        const int32_t handle = m_nextHandle++;
        m_open[handle] = open;
        return handle;
    }

    std::vector<std::string> m_calls;
    std::map<int32_t, Open> m_open;
    // Handles count up from 70 and are not used twice, so a stopped handle cannot be confused with
    // a newer one.
    int32_t m_nextHandle = 70;
    std::vector<RecordSearchCond> m_searches;
    std::vector<std::thread> m_workers;
    std::condition_variable m_release;
};

}  // namespace tavro_test
