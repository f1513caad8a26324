// CAlarmLinkProcess: alarm linkage. While it runs, the thread polls the alarm server every 3500 ms
// with an HTTP GET built from the application's settings (config.ini, group AlarmGlobal) and
// applies the window assignments of the answer to the block of alarm windows that starts at its
// window base: it logs in to the assigned devices of the maker's family by cloud id or by address,
// shows each assigned channel in its window and clears the windows the server releases. When it
// stops it closes what it showed and logs every login out.
//
// The server's answer is not read: the assignment table of HttpGet stays empty and its changed
// flag clear, so no window is assigned (tests fill the table through a seam instead).
//
// Threads. Poll, ApplyLink and Cleanup run on the thread; the GET blocks it in a local event loop
// for at most its time-out. OnDisconnect runs on the dispatcher thread. One mutex guards the login
// map and the per-window assignment and shown login; it is never held across a login, an open, a
// close, the GET or a pause. The window sessions are the thread's own: it reads them without the
// lock and sets and drops them under it, so that the test view may read them.
#pragma once

#include <QString>
#include <QThread>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/mutex.h"
#include "device/vendor_sessions.h"

class CRealSession;
class QNetworkAccessManager;
class QNetworkReply;

// One alarm window's entry of the server's answer.
struct AlarmLinkEntry {
    int32_t reserved = 0;
    int32_t state = 0;    // 0 nothing to do, 2 release the window, any other value assign
    int32_t kind = 0;     // 0 log in by cloud id, any other value by address
    int32_t stream = 0;   // StreamType
    int32_t channel = 0;  // 1-based
    QString cloudId;      // device serial, kind 0
    QString address;      // device address, other kinds
    QString reservedText;
    QString userName;
    QString password;
};

class HttpGet {
public:
    static constexpr int32_t kEntries = 64;
    // No byte for this long ends the GET with an error reply (clock seam).
    static constexpr int64_t kTimeoutMs = 3000;
    using Table = std::array<AlarmLinkEntry, kEntries>;

    HttpGet();
    ~HttpGet();
    HttpGet(const HttpGet &) = delete;
    HttpGet &operator=(const HttpGet &) = delete;

    // The access manager is made and deleted on the thread that runs the GETs.
    void Open();
    void Close();
    // Blocking GET of the URL, then OnFinished; each reply is released once it has finished.
    void Get(const QString &url);
    void OnFinished(QNetworkReply *reply);

    // Test seam: the next reply that finishes without error fills the table with these entries
    // and sets the changed flag, as a reply of the server would.
    void InjectReplyForTests(const Table &table);
    // Test seam: an injected table is still waiting for a reply to take it.
    bool InjectedReplyPendingForTests();

    bool changed = false;
    QString emptyText;
    Table table;

private:
    QNetworkAccessManager *m_manager = nullptr;
    QNetworkReply *m_reply = nullptr;
    tavro::Mutex m_injectMutex;
    std::optional<Table> m_injected GUARDED_BY(m_injectMutex);
};

class CAlarmLinkProcess : public QThread {
public:
    // The per-window tables hold this many alarm windows; a larger window count covers no more.
    static constexpr int32_t kMaxWindows = 64;
    static constexpr int64_t kPollPauseMs = 3500;
    static constexpr int32_t kOpenTries = 3;
    static constexpr int64_t kOpenRetryMs = 500;
    static constexpr int32_t kReleaseState = 2;

    CAlarmLinkProcess();
    // Stops a running thread and waits for it.
    ~CAlarmLinkProcess() override;
    CAlarmLinkProcess(const CAlarmLinkProcess &) = delete;
    CAlarmLinkProcess &operator=(const CAlarmLinkProcess &) = delete;

    // The first alarm window: alarm window i is window base + i.
    void set(int32_t windowBase) { m_windowBase.store(windowBase); }
    int32_t WindowBase() const { return m_windowBase.load(); }
    // As last read from the settings (4 until the first poll), unbounded.
    int32_t WindowCount() const { return m_windowCount.load(); }

    // Starts polling (a running thread goes on as it is).
    void Start();
    // Clears the running flag, ends the pause at once and waits for the thread: the poll in
    // progress finishes (its GET within the time-out), then Cleanup runs.
    void Stop();
    bool IsRunning() const { return m_running.load(); }

    // A login that no stored device holds was lost: when it is the maker SDK's (this thread's
    // logins are), logs it out and forgets it, so that the next assignment of its device logs in
    // again. Another vendor's handle of the same number is not one of them and changes nothing.
    void OnDisconnect(const tavro::SdkLogin &login);

    HttpGet *Http() { return m_http.get(); }

    // Test views, taken under the state mutex.
    int32_t ShownLoginForTests(int32_t index);
    // Whether the window has its session (the created flag).
    bool HasSessionForTests(int32_t index);
    std::map<QString, int32_t> LoginsForTests();
    uint64_t PollsForTests() const { return m_polls.load(); }

protected:
    void run() override;

private:
    struct Window {
        // The current assignment.
        int32_t login = 0;
        int32_t channel = 0;  // 1-based
        QString cloudId;
        QString address;
        // The login whose stream the window shows.
        int32_t shownLogin = 0;
        QString IdText() const { return cloudId.isEmpty() ? address : cloudId; }
    };

    void Poll();
    void ApplyLink();
    void Release(int32_t index, int32_t window);
    void Assign(int32_t index, int32_t window, int32_t count, const AlarmLinkEntry &entry);
    void Cleanup();
    // The window count as a loop bound: 0 to kMaxWindows.
    int32_t BoundedCount() const;
    void RaiseWindowCount() const;
    // Waits up to `ms` (clock seam) unless the thread is stopped; false when stopped.
    bool Pause(int64_t ms);

    std::atomic<int32_t> m_windowCount{4};
    std::atomic<int32_t> m_windowBase{0};
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_polls{0};
    std::unique_ptr<HttpGet> m_http;

    // The running flag is cleared and the pause woken; a stop's part that waits for nothing.
    void EndRun() EXCLUDES(m_wakeMutex);

    tavro::Mutex m_stateMutex;  // the login map, the windows' assignments, shown logins and sessions
    std::array<Window, kMaxWindows> m_windows GUARDED_BY(m_stateMutex);
    std::map<QString, int32_t> m_logins GUARDED_BY(m_stateMutex);  // device id text (cloud id or address) -> login
    // The windows' sessions, created on first use; a session's presence is the window's created
    // flag. Only the thread uses them; it sets and drops them under the state mutex, so that the
    // test view may read them there.
    std::array<std::unique_ptr<CRealSession>, kMaxWindows> m_sessions OWNED_BY_THREAD("tavro-alarmlink");

    tavro::Mutex m_controlMutex;  // serialises Start and Stop
    tavro::Mutex m_wakeMutex ACQUIRED_AFTER(m_controlMutex);
    tavro::CondVar m_wake;
};
