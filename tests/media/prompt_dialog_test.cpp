// The prompt dialog on the offscreen platform: its buttons and the index of the clicked one, the
// geometry over the active window (or the screen), the texts; ShowPrompt from the GUI thread
// (modal, waited for) and from another thread (queued, not waited for); and without a GUI
// application, one error-log line and no dialog.
#include "media/prompt_dialog.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "support/error_log.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

// QApplication takes argc by reference and keeps using argv for as long as it exists, so these
// have static storage instead of being locals of SetUp(). The name is a writable array because
// argv is not const.
int g_argc = 1;
char g_name[] = "prompt_dialog_test";
char *g_argv[] = {g_name, nullptr};

// Walks the top-level widgets and returns the first visible CMessageBox, or null while none is up;
// a box that exists but is hidden does not count. Widgets may only be touched on the GUI thread.
CMessageBox *OpenBox() {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<CMessageBox *>(w);
        if (box != nullptr && box->isVisible()) return box;
    }
    return nullptr;
}

QStringList ButtonTexts(CMessageBox *box) {
    QStringList texts;
    for (QAbstractButton *b : box->ButtonBox()->buttons()) texts << b->text();
    return texts;
}

// The match is exact and the first one wins; null makes WhenShown() reject the dialog.
QAbstractButton *Button(CMessageBox *box, const QString &text) {
    for (QAbstractButton *b : box->ButtonBox()->buttons())
        if (b->text() == text) return b;
    return nullptr;
}

class PromptDialog : public ::testing::Test {
protected:
    // Each test gets its own application, and TearDown() destroys it first, as Qt allows only one
    // at a time.
    void SetUp() override { app = std::make_unique<QApplication>(g_argc, g_argv); }
    void TearDown() override { app.reset(); }

    // Runs `inspect` on the dialog once it is shown (from inside its modal loop), then clicks the
    // button with that text.
    static void WhenShown(std::function<void(CMessageBox *)> inspect, const QString &click) {
        // Call this before the code that opens the dialog: that call may block, and the timer then
        // fires from its event loop. The timer is on the heap because it must outlive this
        // function; it polls every 5 ms until a box is visible.
        auto *timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer, inspect, click] {
            CMessageBox *box = OpenBox();
            if (box == nullptr) return;
            timer->stop();
            // Deferred, because the timer is still emitting the signal that runs this lambda.
            timer->deleteLater();
            inspect(box);
            // Without a matching button the dialog is rejected, so that its modal loop ends
            // instead of blocking the test.
            if (QAbstractButton *b = Button(box, click))
                b->click();
            else
                box->reject();
        });
        timer->start(5);
    }

    std::unique_ptr<QApplication> app;
};

TEST_F(PromptDialog, ShowsItsButtonsAndAnswersTheClickedIndex) {
    struct Case {
        QStringList given;  // the three texts
        QStringList shown;
        QString click;
        // Counted among the buttons shown, not the texts given: with "Yes", "", "Later" the last
        // is third as given but answers 1. An empty first text becomes "OK"; the other empty ones
        // get no button.
        int32_t index;
    } cases[] = {
        {{"", "No", "Later"}, {"OK", "No", "Later"}, "OK", 0},
        {{"Yes", "No", ""}, {"Yes", "No"}, "No", 1},
        {{"Yes", "", "Later"}, {"Yes", "Later"}, "Later", 1},
        {{"A", "B", "C"}, {"A", "B", "C"}, "C", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown.join(',').toStdString());
        QStringList shown;
        WhenShown([&](CMessageBox *box) { shown = ButtonTexts(box); }, c.click);
        EXPECT_EQ(CMessageBox::warning(nullptr, QStringLiteral("Prompt"), QStringLiteral("text"), c.given[0],
                                       c.given[1], c.given[2]),
                  c.index);
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(PromptDialog, CoversTheActiveWindowWithThePanelInItsMiddle) {
    QWidget host;
    host.setGeometry(100, 100, 800, 600);
    host.show();
    host.activateWindow();
    QApplication::setActiveWindow(&host);
    // Without an active window the dialog would cover the screen, and the geometry checks below
    // would not test the window case.
    ASSERT_EQ(QApplication::activeWindow(), &host);
    QRect dialog, panel;
    QString title, text;
    WhenShown(
        [&](CMessageBox *box) {
            dialog = box->geometry();
            panel = box->Panel()->geometry();
            title = box->windowTitle();
            text = box->MessageLabel()->text();
        },
        QStringLiteral("Yes"));
    EXPECT_EQ(tavro::ShowPrompt(QStringLiteral("Prompt"), QStringLiteral("Please set ip or port !"),
                                QStringLiteral("Yes"), QStringLiteral("No")),
              0);
    EXPECT_EQ(dialog, QRect(100, 100, 800, 600));
    EXPECT_LE(std::abs(panel.center().x() - dialog.center().x()), 1);
    EXPECT_LE(std::abs(panel.center().y() - dialog.center().y()), 1);
    EXPECT_GE(panel.width(), 250);
    EXPECT_EQ(title, QStringLiteral("Prompt"));
    EXPECT_EQ(text, QStringLiteral("Please set ip or port !"));
}

TEST_F(PromptDialog, WithoutAnActiveWindowCoversTheScreenAndEmptyTextsStayUnset) {
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    QRect dialog;
    // Starting from a non-empty value lets the isEmpty() checks prove that the lambda ran and read
    // empty texts.
    QString title = QStringLiteral("unread"), text = QStringLiteral("unread");
    WhenShown(
        [&](CMessageBox *box) {
            dialog = box->geometry();
            title = box->windowTitle();
            text = box->MessageLabel()->text();
        },
        QStringLiteral("OK"));
    EXPECT_EQ(tavro::ShowPrompt(QString(), QString(), QString()), 0);
    EXPECT_EQ(dialog, QGuiApplication::primaryScreen()->geometry());
    EXPECT_TRUE(title.isEmpty());
    EXPECT_TRUE(text.isEmpty());
}

TEST_F(PromptDialog, FromAnotherThreadItIsQueuedWithoutWaiting) {
    std::atomic<int32_t> answer{0};
    std::thread worker([&] {
        answer.store(tavro::ShowPrompt(QStringLiteral("Prompt"), QStringLiteral("Upload failed"), QStringLiteral("Yes"),
                                       QStringLiteral("No")));
    });
    // The GUI thread handles no events while it joins, so a ShowPrompt() that waited for the
    // dialog would deadlock here.
    worker.join();
    EXPECT_EQ(answer.load(), tavro::kPromptNotWaited);
    // The dialog comes up on this (the GUI) thread once its events run.
    QString text;
    WhenShown([&](CMessageBox *box) { text = box->MessageLabel()->text(); }, QStringLiteral("No"));
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Events are run by hand, as no modal call does it here. The loop ends when the lambda has
    // filled the text, or after 10 seconds, when the check below fails on an empty text.
    while (text.isEmpty() && std::chrono::steady_clock::now() < end)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(text, QStringLiteral("Upload failed"));
}

// A plain TEST without the fixture, so no QApplication exists when ShowPrompt() is called.
TEST(PromptWithoutGui, WritesTheTitleAndTextToTheErrorLog) {
    tavro_test::TempHome home;
    tavro::Lifecycle::Open();
    EXPECT_EQ(tavro::ShowPrompt(QStringLiteral("Prompt"), QStringLiteral("Connect failed"), QStringLiteral("Yes"),
                                QStringLiteral("No")),
              tavro::kPromptNotWaited);
    // The log is read only after the log thread and the lifecycle are closed, so that the read
    // does not race with the writing.
    CWriteLogThread::UnInstance();
    tavro::Lifecycle::Close();
    const QByteArray log = tavro_test::ReadErrorLog(home);
    // Exactly two also means a single line: logging it twice would give four.
    EXPECT_EQ(log.count("Prompt"), 2) << log.toStdString();  // "Prompt without …: Prompt: …"
    EXPECT_TRUE(log.contains("Prompt: Connect failed")) << log.toStdString();
}

}  // namespace
