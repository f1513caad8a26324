#include "media/alarm_link_process.h"

#include <QDebug>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <chrono>
#include <string>

#include "TavroClient.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/ini_file.h"
#include "common/live_front.h"
#include "common/logic_message.h"
#include "common/qt_application.h"
#include "common/race_check.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "corvex/corvex.h"
#include "data/cloud_mirror.h"
#include "data/settings_file.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "media/real_session.h"

namespace {

// An integer setting; 0 when missing or not a number.
int32_t IntSetting(tavro::IniFile &ini, const QString &key) {
    bool ok = false;
    const int32_t value = ini->value(key).toString().trimmed().toInt(&ok);
    return ok ? value : 0;
}

// The library's calls into Qt Network. Qt Network runs an HTTP exchange on a thread of its own and
// hands work between that thread and ours through Qt's event queues, which the race checker cannot
// see; so these calls run with the race checker's view of this thread's memory accesses paused.
// They touch Qt's objects only, none of the library's own; what they hand back is a copy of ours.

QNetworkAccessManager *QtHttpNewManager() {
    tavro::RaceCheckPause pause;
    return new QNetworkAccessManager;
}

void QtHttpDeleteManager(QNetworkAccessManager *manager) {
    tavro::RaceCheckPause pause;
    delete manager;
}

// Issues the GET and runs a local event loop until its reply has finished.
QNetworkReply *QtHttpFetch(QNetworkAccessManager *manager, const QString &url, int timeoutMs) {
    tavro::RaceCheckPause pause;
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(timeoutMs);
    QNetworkReply *reply = manager->get(request);
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return reply;
}

// True when the reply ended in an error, with the error's text.
bool QtHttpFailed(QNetworkReply *reply, std::string *errorText) {
    tavro::RaceCheckPause pause;
    if (reply->error() == QNetworkReply::NoError) return false;
    *errorText = reply->errorString().toStdString();
    return true;
}

void QtHttpDeleteReply(QNetworkReply *reply) {
    tavro::RaceCheckPause pause;
    delete reply;
}

}  // namespace

// ---- HttpGet -----------------------------------------------------------------------------------

HttpGet::HttpGet() = default;

HttpGet::~HttpGet() { Close(); }

void HttpGet::Open() {
    if (m_manager == nullptr) m_manager = QtHttpNewManager();
}

void HttpGet::Close() {
    QtHttpDeleteManager(m_manager);
    m_manager = nullptr;
}

void HttpGet::Get(const QString &url) {
    if (m_manager == nullptr) return;
    // A server that takes the request and never answers must not hold the thread (or its stop).
    m_reply = QtHttpFetch(m_manager, url, static_cast<int>(tavro::Clock::ScaledMs(kTimeoutMs)));
    OnFinished(m_reply);
    QtHttpDeleteReply(m_reply);
    m_reply = nullptr;
}

void HttpGet::OnFinished(QNetworkReply *reply) {
    std::string error;
    if (QtHttpFailed(reply, &error)) {
        qCDebug(lcTavroMedia) << "alarm link GET:" << QString::fromStdString(error);
        return;
    }
    // The body is not read: nothing defines the server's answer.
    tavro::MutexLock lock(&m_injectMutex);
    if (!m_injected) return;
    table = *m_injected;
    m_injected.reset();
    changed = true;
}

void HttpGet::InjectReplyForTests(const Table &entries) {
    tavro::MutexLock lock(&m_injectMutex);
    m_injected = entries;
}

bool HttpGet::InjectedReplyPendingForTests() {
    tavro::MutexLock lock(&m_injectMutex);
    return m_injected.has_value();
}

// ---- CAlarmLinkProcess ---------------------------------------------------------------------------

CAlarmLinkProcess::CAlarmLinkProcess() : m_http(std::make_unique<HttpGet>()) { tavro::NameThread(this, "alarmlink"); }

CAlarmLinkProcess::~CAlarmLinkProcess() { Stop(); }

void CAlarmLinkProcess::Start() {
    if (QThread::currentThread() == this) return;
    tavro::MutexLock control(&m_controlMutex);
    if (m_running.load() && isRunning()) return;
    // A thread that stopped by itself has ended its run; it is waited for before it starts again.
    if (isRunning()) tavro::JoinThread(this, QStringLiteral("alarm link"));
    tavro::EnsureCoreApplication();
    m_running.store(true);
    start(QThread::InheritPriority);
}

void CAlarmLinkProcess::Stop() {
    const bool ownThread = QThread::currentThread() == this;
    // From inside an event of the thread's own (a host callback) the thread cannot wait for itself:
    // it ends after the poll in progress.
    if (ownThread) {
        EndRun();
        return;
    }
    tavro::MutexLock control(&m_controlMutex);
    EndRun();
    tavro::JoinThread(this, QStringLiteral("alarm link"));
}

void CAlarmLinkProcess::EndRun() {
    m_running.store(false);
    {
        // Taken so that a pause that has just checked the flag is already waiting when woken.
        tavro::MutexLock lock(&m_wakeMutex);
    }
    m_wake.SignalAll();
}

bool CAlarmLinkProcess::Pause(int64_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tavro::Clock::ScaledMs(ms));
    tavro::MutexLock lock(&m_wakeMutex);
    while (m_running.load()) {
        if (!m_wake.WaitUntil(&m_wakeMutex, deadline)) return m_running.load();
    }
    return false;
}

void CAlarmLinkProcess::run() {
    tavro::LibraryThreadScope scope(this);
    m_http->Open();
    while (m_running.load()) {
        Poll();
        Pause(kPollPauseMs);
    }
    Cleanup();
    m_http->Close();
}

int32_t CAlarmLinkProcess::BoundedCount() const {
    const int32_t count = m_windowCount.load();
    return count < 0 ? 0 : (count > kMaxWindows ? kMaxWindows : count);
}

void CAlarmLinkProcess::RaiseWindowCount() const {
    if (IHostLink *hub = tavro::HostLink().Existing())
        hub->NotifyHost(EVENT_WINDOW, EVT_WND_ALARM_WINDOW_COUNT, 0, 0, m_windowCount.load(), 0, 0, 0);
}

void CAlarmLinkProcess::Poll() {
    m_polls.fetch_add(1);
    QString id, address, set;
    {
        tavro::IniFile ini(tavro::AppConfigPath());
        id = ini->value(QStringLiteral("AlarmGlobal/AlarmID")).toString();
        address = ini->value(QStringLiteral("AlarmGlobal/AlarmAddress")).toString();
        set = ini->value(QStringLiteral("AlarmGlobal/AlarmSet")).toString();
        m_windowCount.store(IntSetting(ini, QStringLiteral("AlarmGlobal/AlarmWndNum")));
    }
    // The address is the server's base address, ending in "/".
    const QString url = QStringLiteral("%1alarm/kelpaMnt/%2/%3").arg(address, id, set);
    qCDebug(lcTavroMedia).noquote() << url;
    m_http->Get(url);
    ApplyLink();
}

void CAlarmLinkProcess::ApplyLink() {
    if (!m_http->changed) return;
    m_http->changed = false;
    const int32_t count = BoundedCount();
    const int32_t base = m_windowBase.load();
    for (int32_t i = 0; i < count; ++i) {
        // A stop ends the poll between windows: each window may take seconds of open retries.
        if (!m_running.load()) return;
        const AlarmLinkEntry &entry = m_http->table[i];
        if (entry.state == 0) continue;
        if (entry.state == kReleaseState)
            Release(i, base + i);
        else
            Assign(i, base + i, count, entry);
    }
}

void CAlarmLinkProcess::Release(int32_t index, int32_t window) {
    std::unique_ptr<CRealSession> &session = m_sessions[index];
    // Deleted after the state mutex is let go.
    std::unique_ptr<CRealSession> gone;
    int32_t login = 0;
    {
        tavro::MutexLock lock(&m_stateMutex);
        login = m_windows[index].login;
    }
    if (session != nullptr && session->HasStream()) session->CloseVideoByLogin(login, window);
    if (ILiveFront *front = tavro::LiveFrontLink().Existing()) front->StopPreviewByWnd(window, 0);
    if (login > 0) RaiseWindowCount();
    {
        tavro::MutexLock lock(&m_stateMutex);
        Window &w = m_windows[index];
        w.login = 0;
        w.channel = 0;
        w.cloudId.clear();
        w.address.clear();
        // The window's session goes with its assignment: it shows nothing any more.
        w.shownLogin = 0;
        gone = std::move(session);
    }
}

void CAlarmLinkProcess::Assign(int32_t index, int32_t window, int32_t count, const AlarmLinkEntry &entry) {
    std::unique_ptr<CRealSession> &session = m_sessions[index];
    const bool byCloudId = entry.kind == 0;
    const QString id = byCloudId ? entry.cloudId : entry.address;
    int32_t shown = 0;
    {
        tavro::MutexLock lock(&m_stateMutex);
        const Window &w = m_windows[index];
        shown = w.shownLogin;
        qCDebug(lcTavroMedia).noquote() << QStringLiteral(
                                               "alarm link channel %1 -> %2, id %3 -> %4, shown %5, window %6")
                                               .arg(w.channel)
                                               .arg(entry.channel)
                                               .arg(w.IdText(), id)
                                               .arg(shown)
                                               .arg(index);
        if (entry.channel == w.channel && id == w.IdText() && shown > 0) return;
    }
    const int32_t base = m_windowBase.load();
    if (session == nullptr) {
        auto made = std::make_unique<CRealSession>(0, entry.channel - 1, window);
        tavro::MutexLock lock(&m_stateMutex);
        session = std::move(made);
    }
    session->CloseVideoByLogin(shown, window);
    RaiseWindowCount();
    bool known = false;
    {
        tavro::MutexLock lock(&m_stateMutex);
        m_windows[index].login = 0;
        m_windows[index].channel = 0;
        known = m_logins.count(id) != 0;
    }

    ISocketInterFace *socket = GetSocketInterFace(0, VendorType_Maker);
    if (!known && socket != nullptr) {
        DeviceInfo device = NewDeviceInfo();
        CopyTextField(device.UserName, entry.userName.toLocal8Bit().constData());
        CopyTextField(device.Password, entry.password.toLocal8Bit().constData());
        DeviceInfo live = device;
        int32_t handle = 0;
        if (byCloudId) {
            CopyTextField(device.CloudID, id.toLocal8Bit().constData());
            device.LoginType = LoginType_CloudSerial;
            live = device;
            handle = socket->ConnectDeviceByCloudID(device, &live);
        } else {
            CopyTextField(device.Address, id.toLocal8Bit().constData());
            live = device;
            handle = socket->ConnectDevice(device, &live);
        }
        if (handle >= 1) {
            tavro::MutexLock lock(&m_stateMutex);
            m_logins[id] = handle;
        }
    }

    int32_t login = 0;
    {
        tavro::MutexLock lock(&m_stateMutex);
        Window &w = m_windows[index];
        auto it = m_logins.find(id);
        if (it != m_logins.end()) w.login = it->second;
        login = w.login;
    }
    // One login and channel is shown in one alarm window only.
    for (int32_t j = 0; j < count; ++j) {
        CRealSession *other = m_sessions[j].get();
        if (other != nullptr && other->LoginHandle() == login && other->Channel() + 1 == entry.channel)
            other->CloseVideoByLogin(login, base + j);
    }
    if (login < 1) return;
    for (int32_t attempt = 0; attempt < kOpenTries; ++attempt) {
        if (attempt > 0 && !Pause(kOpenRetryMs)) return;
        if (!session->OpenVideoByLogin(window, entry.channel - 1, login, entry.stream)) continue;
        tavro::MutexLock lock(&m_stateMutex);
        Window &w = m_windows[index];
        w.channel = entry.channel;
        w.cloudId = byCloudId ? id : QString();
        w.address = byCloudId ? QString() : id;
        w.shownLogin = login;
        return;
    }
}

void CAlarmLinkProcess::Cleanup() {
    const int32_t base = m_windowBase.load();
    // Every window that shows a login, also above a count that was lowered meanwhile.
    for (int32_t i = 0; i < kMaxWindows; ++i) {
        int32_t login = 0;
        {
            tavro::MutexLock lock(&m_stateMutex);
            login = m_windows[i].login;
        }
        if (login <= 0) continue;
        const std::unique_ptr<CRealSession> &session = m_sessions[i];
        if (session != nullptr && session->HasStream()) session->CloseVideoByLogin(login, base + i);
        tavro::MutexLock lock(&m_stateMutex);
        Window &w = m_windows[i];
        w.login = 0;
        w.channel = 0;
        w.cloudId.clear();
        w.address.clear();
    }
    std::map<QString, int32_t> logins;
    {
        tavro::MutexLock lock(&m_stateMutex);
        logins.swap(m_logins);
        for (Window &w : m_windows) w.shownLogin = 0;
    }
    if (ISocketInterFace *socket = GetSocketInterFace(0, VendorType_Maker)) {
        for (const auto &entry : logins) socket->DisconnectDevice(entry.second);
    }
    std::array<std::unique_ptr<CRealSession>, kMaxWindows> sessions;
    {
        tavro::MutexLock lock(&m_stateMutex);
        for (int32_t i = 0; i < kMaxWindows; ++i) sessions[i] = std::move(m_sessions[i]);
    }
}

void CAlarmLinkProcess::OnDisconnect(const tavro::SdkLogin &login) {
    if (tavro::SdkFamilyOf(login.vendor) != VendorType_Maker || !IsValidHandle(login.handle)) return;
    const int32_t loginHandle = login.handle;
    CORVEX_Logout(loginHandle);
    const int32_t count = BoundedCount();
    tavro::MutexLock lock(&m_stateMutex);
    QString noted;
    for (int32_t i = 0; i < count; ++i) {
        Window &w = m_windows[i];
        if (w.shownLogin != loginHandle) continue;
        w.shownLogin = 0;
        noted = w.IdText();
    }
    if (!noted.isEmpty()) m_logins.erase(noted);
    // A lost login that no window showed (its open failed) is forgotten as well, so that it is
    // neither used again nor logged out a second time.
    for (auto it = m_logins.begin(); it != m_logins.end();) {
        if (it->second == loginHandle)
            it = m_logins.erase(it);
        else
            ++it;
    }
}

int32_t CAlarmLinkProcess::ShownLoginForTests(int32_t index) {
    if (index < 0 || index >= kMaxWindows) return 0;
    tavro::MutexLock lock(&m_stateMutex);
    return m_windows[index].shownLogin;
}

bool CAlarmLinkProcess::HasSessionForTests(int32_t index) {
    if (index < 0 || index >= kMaxWindows) return false;
    tavro::MutexLock lock(&m_stateMutex);
    return m_sessions[index] != nullptr;
}

std::map<QString, int32_t> CAlarmLinkProcess::LoginsForTests() {
    tavro::MutexLock lock(&m_stateMutex);
    return m_logins;
}
