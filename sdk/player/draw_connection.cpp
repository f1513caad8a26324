#include "draw_connection.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <pthread.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>

#include "platform/win_gdi.h"
#include "player_threads.h"

namespace tavro_player {
namespace {

constexpr long kFenceMessage = 1;
constexpr long kStopMessage = 2;
constexpr size_t kKeptErrors = 64;
constexpr int kMostConnections = 16;

// Serials grow without bound; differences keep their order across a wrap.
bool AtOrAfter(unsigned long serial, unsigned long reference) { return static_cast<long>(serial - reference) >= 0; }
// The same for the 32-bit sequence numbers of xcb's requests.
bool SequenceAtOrAfter(unsigned long serial, unsigned int sequence) {
    return static_cast<int32_t>(static_cast<uint32_t>(serial) - sequence) >= 0;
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
    m_xcb = XGetXCBConnection(m_display);
    m_errors.assign(kKeptErrors, 0);
    m_ownWindow = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, 0, nullptr);
    m_messageAtom = XInternAtom(m_display, "TAVRO_PLAYER_DRAWN", False);
    m_sharedMemory = tavro_platform::SetUpSharedMemory(m_display);
    XSync(m_display, False);
    try {
        m_reader = PlayerThreads().Run([this] { Run(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

CDrawConnection::~CDrawConnection() {
    if (m_display == nullptr) return;
    if (m_reader != nullptr) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        SendOwnMessage(kStopMessage);
        XFlush(m_display);
        m_reader->Join();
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
        // the requests up to it are done, their answers and errors came before.
        const unsigned long handled = event.xany.serial;
        for (Watch &watch : m_watches) {
            if (watch.pending && AtOrAfter(handled, watch.serial)) {
                watch.pending = false;
                watch.done.notify_all();
            }
            TakeAnswers(watch, handled);
            if (event.xany.window == watch.window) ApplyEvent(watch, event);
        }
    }
}

void CDrawConnection::TakeAnswers(Watch &watch, unsigned long handled) {
    if (!watch.asking) return;
    WindowFacts &facts = watch.facts;
    if (watch.attributesDue && SequenceAtOrAfter(handled, watch.attributesSequence)) {
        void *reply = nullptr;
        xcb_generic_error_t *error = nullptr;
        if (xcb_poll_for_reply(m_xcb, watch.attributesSequence, &reply, &error) != 0) {
            watch.attributesDue = false;
            const auto *attributes = static_cast<const xcb_get_window_attributes_reply_t *>(reply);
            if (attributes == nullptr) {
                facts.gone = true;
            } else {
                facts.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                facts.drawable = attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
                facts.visualId = attributes->visual;
            }
            std::free(reply);
            std::free(error);
        }
    }
    if (watch.geometryDue && SequenceAtOrAfter(handled, watch.geometrySequence)) {
        void *reply = nullptr;
        xcb_generic_error_t *error = nullptr;
        if (xcb_poll_for_reply(m_xcb, watch.geometrySequence, &reply, &error) != 0) {
            watch.geometryDue = false;
            const auto *geometry = static_cast<const xcb_get_geometry_reply_t *>(reply);
            if (geometry == nullptr) {
                facts.gone = true;
            } else {
                facts.width = geometry->width;
                facts.height = geometry->height;
                facts.depth = geometry->depth;
            }
            std::free(reply);
            std::free(error);
        }
    }
    if (watch.attributesDue || watch.geometryDue || !AtOrAfter(handled, watch.askFence)) return;
    watch.asking = false;
    facts.known = true;
    ++facts.answers;
    watch.done.notify_all();
}

void CDrawConnection::ApplyEvent(Watch &watch, const XEvent &event) {
    WindowFacts &facts = watch.facts;
    switch (event.type) {
        case ConfigureNotify:
            if (event.xconfigure.window != watch.window) return;
            facts.width = event.xconfigure.width;
            facts.height = event.xconfigure.height;
            return;
        case UnmapNotify: facts.viewable = false; return;
        // Only a viewable window has a visibility.
        case VisibilityNotify: facts.viewable = true; return;
        // Whether the window is viewable now depends on its ancestors, which send us nothing.
        case MapNotify:
        case ReparentNotify: watch.askAgain = true; return;
        case DestroyNotify:
            if (event.xdestroywindow.window == watch.window) facts.gone = true;
            return;
        default: return;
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
    Watch *watch = nullptr;
    {
        std::lock_guard<std::mutex> selecting(m_selectMutex);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            watch = &m_watches.emplace_back();
            watch->window = window;
        }
        // Only this connection's own selection changes; the host's and other clients' stay as they
        // are. Selected before the window is asked about, so that no change after the answer goes
        // unseen.
        XSelectInput(m_display, static_cast<Window>(window), StructureNotifyMask | VisibilityChangeMask);
    }
    SendQuestions(watch);
    return watch;
}

void CDrawConnection::RemoveWatch(Watch *watch) {
    if (watch == nullptr) return;
    std::lock_guard<std::mutex> selecting(m_selectMutex);
    unsigned long window = 0;
    bool last = true;
    std::vector<unsigned int> unanswered;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        window = watch->window;
        if (watch->attributesDue) unanswered.push_back(watch->attributesSequence);
        if (watch->geometryDue) unanswered.push_back(watch->geometrySequence);
        m_watches.remove_if([&](const Watch &w) { return &w == watch; });
        for (const Watch &w : m_watches) last = last && w.window != window;
    }
    for (const unsigned int sequence : unanswered) xcb_discard_reply(m_xcb, sequence);
    if (!last) return;
    // A window that is gone answers with an error, which the sink keeps and nobody waits for.
    XSelectInput(m_display, static_cast<Window>(window), NoEventMask);
    XFlush(m_display);
}

CDrawConnection::WindowFacts CDrawConnection::Facts(const Watch *watch) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return watch->facts;
}

uint64_t CDrawConnection::Ask(Watch *watch, bool *sent) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *sent = !watch->asking;
        if (watch->asking) {
            watch->askAgain = true;
            return watch->questions + 1;
        }
    }
    SendQuestions(watch);
    std::lock_guard<std::mutex> lock(m_mutex);
    return watch->questions;
}

bool CDrawConnection::Refresh(Watch *watch) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (watch->asking || !watch->askAgain) return false;
    }
    SendQuestions(watch);
    return true;
}

bool CDrawConnection::AwaitFacts(Watch *watch, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return watch->done.wait_for(lock, wait, [&] { return watch->facts.answers > 0; });
}

void CDrawConnection::SendQuestions(Watch *watch) {
    const auto window = static_cast<xcb_window_t>(watch->window);
    // Under the display lock the event thread takes no event that could answer the questions before
    // they are noted below. Xlib's own message behind them tells when both answers are in, and takes
    // the connection back from xcb, so that the serials Xlib gives its requests stay right.
    XLockDisplay(m_display);
    const xcb_get_window_attributes_cookie_t attributes = xcb_get_window_attributes(m_xcb, window);
    const xcb_get_geometry_cookie_t geometry = xcb_get_geometry(m_xcb, window);
    SendOwnMessage(kFenceMessage);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++watch->questions;
        watch->asking = true;
        watch->askAgain = false;
        watch->attributesDue = true;
        watch->attributesSequence = attributes.sequence;
        watch->geometryDue = true;
        watch->geometrySequence = geometry.sequence;
        watch->askFence = NextRequest(m_display) - 1;
    }
    XUnlockDisplay(m_display);
    XFlush(m_display);
}

bool CDrawConnection::Settle(Watch *watch, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return watch->done.wait_for(lock, wait, [&] { return !watch->pending; });
}

CDrawConnection::Outcome CDrawConnection::Draw(Watch *watch, const std::function<void()> &send, bool fence,
                                               std::chrono::milliseconds wait) {
    if (!Settle(watch, wait)) return Outcome::TimedOut;
    XLockDisplay(m_display);
    send();
    {
        // The request's own serial, read after it was made: Xlib brings its count up to date when it
        // takes the connection back from a question sent through xcb. Under the display lock no
        // thread takes its answer before it is marked, and the message behind it goes out after.
        std::lock_guard<std::mutex> lock(m_mutex);
        watch->pending = true;
        watch->failed = false;
        watch->serial = NextRequest(m_display) - 1;
    }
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
