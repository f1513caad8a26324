#include "draw_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <pthread.h>

#include <algorithm>

#include "platform/win_gdi.h"

namespace tavro_player {
namespace {

constexpr long kFenceMessage = 1;
constexpr long kStopMessage = 2;
constexpr size_t kKeptErrors = 64;
constexpr int kMostConnections = 16;

// Serials grow without bound; differences keep their order across a wrap.
bool AtOrAfter(unsigned long serial, unsigned long reference) { return static_cast<long>(serial - reference) >= 0; }

bool IsStructureEvent(int type) {
    switch (type) {
        case ConfigureNotify:
        case MapNotify:
        case UnmapNotify:
        case DestroyNotify:
        case ReparentNotify:
        case GravityNotify:
        case CirculateNotify: return true;
        default: return false;
    }
}

std::mutex &PoolMutex() {
    static auto *mutex = new std::mutex();
    return *mutex;
}

// The open connections; never destroyed, as painters may let theirs go while the process ends.
std::vector<std::weak_ptr<CDrawConnection>> &Pool() {
    static auto *pool = new std::vector<std::weak_ptr<CDrawConnection>>();
    return *pool;
}

}  // namespace

int CDrawConnection::MaxConnections() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores), 2, kMostConnections);
}

std::shared_ptr<CDrawConnection> CDrawConnection::Acquire() {
    // Without a display (the shared connection's open failed once) nothing is tried again.
    if (tavro_platform::SharedXDisplay() == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(PoolMutex());
    auto &pool = Pool();
    pool.erase(std::remove_if(pool.begin(), pool.end(), [](const auto &weak) { return weak.expired(); }), pool.end());
    if (static_cast<int>(pool.size()) < MaxConnections()) {
        std::shared_ptr<CDrawConnection> made(new CDrawConnection());
        if (made->Start()) {
            pool.push_back(made);
            return made;
        }
    }
    // All open, or the server took no more clients: share the least busy one.
    std::shared_ptr<CDrawConnection> best;
    long bestUsers = 0;
    for (const auto &weak : pool) {
        std::shared_ptr<CDrawConnection> candidate = weak.lock();
        if (candidate == nullptr) continue;
        const long users = candidate.use_count();
        if (best == nullptr || users < bestUsers) {
            best = std::move(candidate);
            bestUsers = users;
        }
    }
    return best;
}

bool CDrawConnection::Start() {
    m_display = tavro_platform::OpenXConnection(&CDrawConnection::OnError, this);
    if (m_display == nullptr) return false;
    m_errors.assign(kKeptErrors, 0);
    m_ownWindow = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, 0, nullptr);
    m_messageAtom = XInternAtom(m_display, "TAVRO_PLAYER_DRAWN", False);
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    m_sharedMemory = XShmQueryVersion(m_display, &major, &minor, &pixmaps) == True;
    XSync(m_display, False);
    try {
        m_reader = std::thread(&CDrawConnection::Run, this);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

CDrawConnection::~CDrawConnection() {
    if (m_display == nullptr) return;
    if (m_reader.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        SendOwnMessage(kStopMessage);
        XFlush(m_display);
        m_reader.join();
    }
    tavro_platform::CloseXConnection(m_display);
}

void CDrawConnection::SendOwnMessage(long kind) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = m_ownWindow;
    message.xclient.message_type = m_messageAtom;
    message.xclient.format = 32;
    message.xclient.data.l[0] = kind;
    XSendEvent(m_display, m_ownWindow, False, NoEventMask, &message);
}

void CDrawConnection::Run() {
    pthread_setname_np(pthread_self(), "player-xevents");
    for (;;) {
        XEvent event;
        XNextEvent(m_display, &event);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (event.type == ClientMessage && event.xclient.window == m_ownWindow &&
            event.xclient.message_type == m_messageAtom && event.xclient.data.l[0] == kStopMessage && m_stopping) {
            return;
        }
        // Every event carries the serial of the last request the server had handled when it sent it:
        // the requests up to it are done, and their errors came before.
        const unsigned long handled = event.xany.serial;
        const bool structure = IsStructureEvent(event.type);
        for (Watch &watch : m_watches) {
            if (watch.pending && AtOrAfter(handled, watch.serial)) {
                watch.pending = false;
                watch.done.notify_all();
            }
            if (structure && event.xany.window == watch.window) {
                ++watch.changes;
                if (event.type == DestroyNotify && event.xdestroywindow.window == watch.window) watch.destroyed = true;
            }
        }
    }
}

void CDrawConnection::OnError(void *user, unsigned long serial, int) {
    auto *self = static_cast<CDrawConnection *>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (self->m_errors.empty()) return;
    self->m_errors[self->m_nextError] = serial;
    self->m_nextError = (self->m_nextError + 1) % self->m_errors.size();
    for (Watch &watch : self->m_watches) {
        if (!watch.pending || watch.serial != serial) continue;
        watch.failed = true;
        watch.pending = false;
        watch.done.notify_all();
    }
}

bool CDrawConnection::SharedMemory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sharedMemory && !m_refused;
}

void CDrawConnection::RefuseSharedMemory() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refused = true;
}

CDrawConnection::Watch *CDrawConnection::AddWatch(unsigned long window) {
    std::lock_guard<std::mutex> selecting(m_selectMutex);
    Watch *watch = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        watch = &m_watches.emplace_back();
        watch->window = window;
    }
    // Only this connection's own selection changes; the host's and other clients' stay as they are.
    XSelectInput(m_display, static_cast<Window>(window), StructureNotifyMask);
    return watch;
}

void CDrawConnection::RemoveWatch(Watch *watch) {
    if (watch == nullptr) return;
    std::lock_guard<std::mutex> selecting(m_selectMutex);
    unsigned long window = 0;
    bool last = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        window = watch->window;
        m_watches.remove_if([&](const Watch &w) { return &w == watch; });
        for (const Watch &w : m_watches) last = last && w.window != window;
    }
    if (!last) return;
    // A window that is gone answers with an error, which the sink keeps and nobody waits for.
    XSelectInput(m_display, static_cast<Window>(window), NoEventMask);
    XFlush(m_display);
}

void CDrawConnection::WindowState(const Watch *watch, uint64_t *changes, bool *destroyed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *changes = watch->changes;
    *destroyed = watch->destroyed;
}

bool CDrawConnection::Settle(Watch *watch, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return watch->done.wait_for(lock, wait, [&] { return !watch->pending; });
}

CDrawConnection::Outcome CDrawConnection::Draw(Watch *watch, const std::function<void()> &send, bool fence,
                                               std::chrono::milliseconds wait) {
    if (!Settle(watch, wait)) return Outcome::TimedOut;
    XLockDisplay(m_display);
    {
        // Marked before the request leaves, so that its answer cannot come first.
        std::lock_guard<std::mutex> lock(m_mutex);
        watch->pending = true;
        watch->failed = false;
        watch->serial = NextRequest(m_display);
    }
    send();
    if (fence) {
        SendOwnMessage(kFenceMessage);
    }
    XUnlockDisplay(m_display);
    XFlush(m_display);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!watch->done.wait_for(lock, wait, [&] { return !watch->pending; })) return Outcome::TimedOut;
    return watch->failed ? Outcome::Failed : Outcome::Drawn;
}

bool CDrawConnection::RequestsFailed(unsigned long first, unsigned long end) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const unsigned long serial : m_errors) {
        if (serial != 0 && serial - first < end - first) return true;
    }
    return false;
}

}  // namespace tavro_player
