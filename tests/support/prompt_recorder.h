// Records the library's prompts in place of the dialog while it lives (tavro::ShowPrompt's seam).
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/prompt_dialog.h"

namespace tavro_test {

struct RecordedPrompt {
    QString title;
    QString text;
    QStringList buttons;
};

class PromptRecorder {
public:
    // `answer` is what every prompt returns, as the index of a clicked button.
    explicit PromptRecorder(int32_t answer = 0) {
        // The callback captures this object and runs on whichever thread shows the prompt, so the
        // object must stay at one address while installed, which is why copying is deleted.
        tavro::SetPromptRecorderForTests(
            [this, answer](const QString &title, const QString &text, const QStringList &buttons) {
                {
                    // The inner block ends the lock before the notify, so a woken waiter can take
                    // the mutex at once.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_prompts.push_back({title, text, buttons});
                }
                m_cv.notify_all();
                return answer;
            });
    }
    // An empty function uninstalls the callback before the mutex and the list it uses are
    // destroyed.
    ~PromptRecorder() { tavro::SetPromptRecorderForTests({}); }
    PromptRecorder(const PromptRecorder &) = delete;
    PromptRecorder &operator=(const PromptRecorder &) = delete;

    // Returns a copy taken under the lock, so a test can walk it while further prompts arrive.
    std::vector<RecordedPrompt> Prompts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_prompts;
    }
    QStringList Texts() {
        QStringList texts;
        for (const RecordedPrompt &p : Prompts()) texts << p.text;
        return texts;
    }
    // Counts from construction, not from the call: with two prompts already recorded, WaitFor(2)
    // returns true at once.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_prompts.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<RecordedPrompt> m_prompts;
};

}  // namespace tavro_test
