// The library's prompt: CMessageBox, a dimming overlay over the host's active window with a dark,
// rounded panel in its middle that holds an icon, the message and up to three buttons; and
// tavro::ShowPrompt, the one function through which the library shows every prompt text.
//
// Widgets exist only with a QApplication and only on its GUI thread. ShowPrompt therefore runs the
// dialog there: modally, and waits for the click, when it is called on the GUI thread; queued,
// without waiting, from any other thread (a library thread must never block on a dialog that the
// host's thread has to run). Without a QApplication the title and the text go to the error log.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <functional>

class QAbstractButton;
class QFrame;
class QLabel;
class QPushButton;

class CMessageBox : public QDialog {
    Q_OBJECT

public:
    // The icon values of the dialog.
    enum Icon : int32_t { NoIcon = 0, Information = 1, Warning = 2, Critical = 3, Question = 4 };

    // Covers the parent exactly (the primary screen when there is no parent); frameless, modal,
    // seen at half opacity.
    CMessageBox(Icon icon, const QString &title, const QString &text, QDialogButtonBox::StandardButtons buttons,
                QWidget *parent);
    ~CMessageBox() override;

    // The warning prompt: the index (0, 1, 2) of the clicked button. An empty first text gives the
    // framework's "OK"; an empty second or third text gives no button.
    static int32_t warning(QWidget *parent, const QString &title, const QString &text, const QString &button0Text,
                           const QString &button1Text = QString(), const QString &button2Text = QString());

    void SetText(const QString &text);
    void SetIcon(Icon icon);
    // Adds a push button with the role after those added before; a button of the same object
    // added before is moved.
    QPushButton *AddButton(const QString &text, QDialogButtonBox::ButtonRole role);
    // The standard-button value of a standard button, else the index among the added buttons.
    int32_t ButtonResult(QAbstractButton *button) const;

    // For tests.
    QFrame *Panel() const { return m_panel; }
    QDialogButtonBox *ButtonBox() const { return m_buttonBox; }
    QLabel *MessageLabel() const { return m_label; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private Q_SLOTS:
    void _q_buttonClicked(QAbstractButton *button);

private:
    static int32_t showMessageBox(QWidget *parent, Icon icon, const QString &title, const QString &text,
                                  const QString &button0Text, const QString &button1Text, const QString &button2Text);
    void BuildUi(const QString &title, const QString &text);
    void CentrePanel();

    QFrame *m_panel = nullptr;
    QLabel *m_label = nullptr;
    QLabel *m_iconLabel = nullptr;
    QDialogButtonBox *m_buttonBox = nullptr;
    QList<QAbstractButton *> m_customButtons;
    QAbstractButton *m_clickedButton = nullptr;
};

namespace tavro {

// What ShowPrompt answers when it did not wait for a click.
constexpr int32_t kPromptNotWaited = -1;

// Shows a warning prompt over the application's active window (see the top of this file): the
// index of the clicked button when it waited, else kPromptNotWaited.
int32_t ShowPrompt(const QString &title, const QString &text, const QString &button0Text,
                   const QString &button1Text = QString(), const QString &button2Text = QString());

// Test seam: while set, every prompt goes to the recorder instead (on the calling thread) and
// ShowPrompt answers what it returns. An empty function removes it.
using PromptRecorder = std::function<int32_t(const QString &title, const QString &text, const QStringList &buttons)>;
void SetPromptRecorderForTests(PromptRecorder recorder);

}  // namespace tavro
