#include "sim/callback_slot.h"

#include <chrono>

#include "sim/thread_name.h"

namespace tavro_sim {

struct CallbackThread::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<int64_t, std::function<void()>>> queue;
    bool stop = true;
    uint64_t generation = 0;  // a thread serves only the generation that started it
    bool running = false;     // a task runs
    int64_t runningTag = 0;
    bool threadMade = false;  // the worker of this generation exists
    std::thread::id threadId;
};

CallbackThread::CallbackThread(std::string name) : m_name(std::move(name)), m_state(std::make_shared<State>()) {}

CallbackThread::~CallbackThread() { Stop(); }

// The worker itself is made by the first task posted: an SDK that never has anything to report
// runs no thread of its own.
void CallbackThread::Start() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->stop) return;
    m_state->stop = false;
    ++m_state->generation;
}

void CallbackThread::Run(std::shared_ptr<State> state, uint64_t generation, std::string name) {
    NameThisThread(name);
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->cv.wait(lock, [&] { return state->stop || state->generation != generation || !state->queue.empty(); });
        if (state->stop || state->generation != generation) break;
        auto item = std::move(state->queue.front());
        state->queue.pop_front();
        state->running = true;
        state->runningTag = item.first;
        lock.unlock();
        item.second();
        item.second = nullptr;  // whatever the task holds is released before it counts as done
        lock.lock();
        state->running = false;
        state->cv.notify_all();
    }
}

void CallbackThread::Stop() {
    bool self;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->stop) return;
        m_state->stop = true;
        m_state->queue.clear();
        m_state->cv.notify_all();
        self = std::this_thread::get_id() == m_state->threadId;
        m_state->threadId = std::thread::id();
        m_state->threadMade = false;
        worker = std::move(m_thread);
    }
    if (!worker.joinable()) return;
    if (self) {
        // Stopped from inside one of its own tasks: the loop ends when that task returns.
        worker.detach();
    } else {
        worker.join();
    }
}

void CallbackThread::Post(int64_t tag, std::function<void()> task) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->stop) return;
    m_state->queue.emplace_back(tag, std::move(task));
    if (!m_state->threadMade) {
        m_state->threadMade = true;
        m_thread = std::thread(&CallbackThread::Run, m_state, m_state->generation, m_name);
        m_state->threadId = m_thread.get_id();
    }
    m_state->cv.notify_all();
}

void CallbackThread::Cancel(int64_t tag) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    for (auto it = m_state->queue.begin(); it != m_state->queue.end();) {
        it = (it->first == tag) ? m_state->queue.erase(it) : std::next(it);
    }
    if (std::this_thread::get_id() == m_state->threadId) return;
    m_state->cv.wait(lock, [&] { return !m_state->running || m_state->runningTag != tag; });
}

bool CallbackThread::Drain(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (std::this_thread::get_id() == m_state->threadId) return m_state->queue.empty();
    return m_state->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return m_state->queue.empty() && !m_state->running; });
}

bool CallbackThread::OnThread() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return std::this_thread::get_id() == m_state->threadId;
}

}  // namespace tavro_sim
