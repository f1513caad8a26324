/*
 * Runs a modal prompt as two windows: a black dialog at half opacity laid over the parent, and an
 * opaque rounded panel on top that carries the icon, text and buttons. The constructor sets the
 * geometry and builds the widgets, show and resize events centre the panel, and an event filter
 * paints and masks it. A click hides the panel and ends the dialog with the button's result, which
 * comes back through exec. ShowPrompt chooses the route for a request: the recorder if one is set,
 * the log without a GUI application, else the dialog, run directly or queued to the GUI thread.
 */
#include "media/prompt_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QThread>

#include "common/mutex.h"
#include "common/race_check.h"
#include "common/write_log_thread.h"

namespace {

constexpr int kPanelMinimumWidth = 250;
constexpr int kPanelCornerRadius = 5;
// Rounds the panel's window mask, one pixel more than the painted fill. The mask is what lets the
// overlay show at the corners; the fill only colours what the mask leaves.
constexpr int kPanelMaskRadius = 6;
constexpr qreal kOverlayOpacity = 0.5;
const QColor kPanelColour(28, 28, 28);

// Guards the recorder, which one thread may replace while another is about to show a prompt.
tavro::Mutex g_recorderMutex;
tavro::PromptRecorder g_recorder GUARDED_BY(g_recorderMutex);

// A rounded-rectangle region: quarter arcs of `radius` at the corners joined by straight lines.
QRegion RoundedRegion(const QRect &rect, int radius) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), radius, radius);
    // The arcs are flattened into line segments and rounded to whole pixels, because a region is
    // built from an integer polygon.
    return QRegion(path.toFillPolygon().toPolygon());
}

}  // namespace

CMessageBox::CMessageBox(Icon icon, const QString &title, const QString &text,
                         QDialogButtonBox::StandardButtons buttons, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    // The geometry is used as screen coordinates, so the parent should be a top-level window, as
    // the active window passed by ShowPrompt is.
    if (parent != nullptr) {
        setGeometry(parent->geometry());
    } else if (QScreen *screen = QGuiApplication::primaryScreen()) {
        setGeometry(screen->geometry());
    }
    // Must come before the two calls below, which write to the icon label and the button box it
    // creates.
    BuildUi(title, text);
    SetIcon(icon);
    m_buttonBox->setStandardButtons(buttons);
}

CMessageBox::~CMessageBox() = default;

void CMessageBox::BuildUi(const QString &title, const QString &text) {
    // The Qt::Window flag makes the panel a top-level window although the dialog owns it. The
    // dialog's opacity therefore does not reach it, but it has to be shown, hidden and moved on
    // its own, in screen coordinates.
    m_panel = new QFrame(this, Qt::Window | Qt::FramelessWindowHint);
    m_panel->setMinimumWidth(kPanelMinimumWidth);
    m_panel->installEventFilter(this);

    m_label = new QLabel(m_panel);
    m_label->setObjectName(QStringLiteral("qt_msgbox_label"));
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_label->setOpenExternalLinks(true);
    m_label->setContentsMargins(2, 0, 30, 0);
    m_label->setIndent(9);

    m_iconLabel = new QLabel(m_panel);
    m_iconLabel->setObjectName(QStringLiteral("msgboxex_icon_label"));
    m_iconLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    m_buttonBox = new QDialogButtonBox(m_panel);
    m_buttonBox->setObjectName(QStringLiteral("msgbox_buttonbox"));
    m_buttonBox->setCenterButtons(true);
    // The box emits this signal for standard and added buttons alike, so one slot serves both.
    connect(m_buttonBox, &QDialogButtonBox::clicked, this, &CMessageBox::_q_buttonClicked);

    auto *line = new QFrame(m_panel);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    auto *grid = new QGridLayout(m_panel);
    grid->addWidget(m_iconLabel, 0, 0, 1, 1, Qt::AlignTop);
    grid->addWidget(m_label, 0, 1, 1, 1);
    // Row 1 holds no widget and takes the spare height, which keeps the line and the buttons at
    // the bottom.
    grid->setRowStretch(1, 100);
    grid->addWidget(line, 2, 0, 1, 2);
    grid->addWidget(m_buttonBox, 3, 0, 1, 2);

    if (!title.isEmpty() || !text.isEmpty()) {
        setWindowTitle(title);
        SetText(text);
    }
    setModal(true);
    setWindowOpacity(kOverlayOpacity);
}

void CMessageBox::SetText(const QString &text) {
    m_label->setText(text);
    const Qt::TextFormat format = m_label->textFormat();
    // Only rich text wraps. Plain text keeps its own line breaks, and the panel grows to its
    // width.
    m_label->setWordWrap(format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text)));
}

void CMessageBox::SetIcon(Icon icon) {
    // The framework message box's standard pixmaps, by icon value.
    static const QStyle::StandardPixmap kPixmaps[] = {QStyle::SP_CustomBase, QStyle::SP_MessageBoxInformation,
                                                      QStyle::SP_MessageBoxWarning, QStyle::SP_MessageBoxCritical,
                                                      QStyle::SP_MessageBoxQuestion};
    // Entry 0 of the table is a filler, so NoIcon and values outside 1 to 4 clear the label before
    // the table is indexed.
    if (icon <= NoIcon || icon > Question) {
        m_iconLabel->setPixmap(QPixmap());
        return;
    }
    QStyle *style = this->style();
    const int size = style->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    m_iconLabel->setPixmap(style->standardIcon(kPixmaps[icon], nullptr, this).pixmap(size, size));
}

QPushButton *CMessageBox::AddButton(const QString &text, QDialogButtonBox::ButtonRole role) {
    auto *button = new QPushButton(text);
    if (m_customButtons.removeAll(button) > 0) m_buttonBox->removeButton(button);
    // The box becomes the button's parent, so the returned pointer is good only as long as the
    // dialog lives.
    m_buttonBox->addButton(button, role);
    m_customButtons.append(button);
    return button;
}

// Standard values start at 0x400 and so cannot be mistaken for the small indexes of added buttons.
// A button that is neither gives -1.
int32_t CMessageBox::ButtonResult(QAbstractButton *button) const {
    const QDialogButtonBox::StandardButton standard = m_buttonBox->standardButton(button);
    if (standard != QDialogButtonBox::NoButton) return static_cast<int32_t>(standard);
    return static_cast<int32_t>(m_customButtons.indexOf(button));
}

void CMessageBox::_q_buttonClicked(QAbstractButton *button) {
    // Hiding a dialog does not hide a child that is itself a window, so the panel is hidden first.
    m_panel->hide();
    m_clickedButton = button;
    done(ButtonResult(button));
}

void CMessageBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
}

// Sizes the panel to its content, then centres it in screen coordinates: a 300 pixel panel over a
// 1000 pixel dialog at x = 100 lands at 100 + 350 = 450.
void CMessageBox::CentrePanel() {
    m_panel->adjustSize();
    const QPoint origin = geometry().topLeft();
    m_panel->move(origin.x() + (width() - m_panel->width()) / 2, origin.y() + (height() - m_panel->height()) / 2);
}

// Qt holds this event back while the dialog is hidden, so the setGeometry in the constructor does
// not reach CentrePanel before the panel exists.
void CMessageBox::resizeEvent(QResizeEvent *event) {
    QDialog::resizeEvent(event);
    CentrePanel();
}

void CMessageBox::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    m_panel->show();
    CentrePanel();
}

bool CMessageBox::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_panel) {
        if (event->type() == QEvent::Paint) {
            QPainter painter(m_panel);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(kPanelColour);
            painter.drawRoundedRect(m_panel->rect().adjusted(0, 0, -1, -1), kPanelCornerRadius, kPanelCornerRadius);
            // Consuming the paint event replaces the frame's own drawing; the label and buttons
            // still get their own paint events.
            return true;
        }
        // The mask is rebuilt at each new size, and the event is passed on.
        if (event->type() == QEvent::Resize) m_panel->setMask(RoundedRegion(m_panel->rect(), kPanelMaskRadius));
    }
    return QDialog::eventFilter(watched, event);
}

// The result counts only the buttons that were added: with an empty second text, the third button
// answers 1, not 2.
int32_t CMessageBox::showMessageBox(QWidget *parent, Icon icon, const QString &title, const QString &text,
                                    const QString &button0Text, const QString &button1Text,
                                    const QString &button2Text) {
    CMessageBox box(icon, title, text, QDialogButtonBox::NoButton, parent);
    const QString first = button0Text.isEmpty() ? QCoreApplication::translate("QPlatformTheme", "OK") : button0Text;
    box.AddButton(first, QDialogButtonBox::ActionRole);
    if (!button1Text.isEmpty()) box.AddButton(button1Text, QDialogButtonBox::ActionRole);
    if (!button2Text.isEmpty()) box.AddButton(button2Text, QDialogButtonBox::ActionRole);
    return box.exec();
}

int32_t CMessageBox::warning(QWidget *parent, const QString &title, const QString &text, const QString &button0Text,
                             const QString &button1Text, const QString &button2Text) {
    return showMessageBox(parent, Warning, title, text, button0Text, button1Text, button2Text);
}

namespace tavro {

void SetPromptRecorderForTests(PromptRecorder recorder) {
    tavro::MutexLock lock(&g_recorderMutex);
    g_recorder = std::move(recorder);
}

int32_t ShowPrompt(const QString &title, const QString &text, const QString &button0Text, const QString &button1Text,
                   const QString &button2Text) {
    PromptRecorder recorder;
    {
        tavro::MutexLock lock(&g_recorderMutex);
        // The recorder is called on a copy with the mutex free, so it may itself call
        // SetPromptRecorderForTests without a deadlock.
        recorder = g_recorder;
    }
    if (recorder) {
        QStringList buttons{button0Text};
        if (!button1Text.isEmpty()) buttons << button1Text;
        if (!button2Text.isEmpty()) buttons << button2Text;
        return recorder(title, text, buttons);
    }
    // The cast also gives null for an application object that is not a QApplication, such as a
    // console program's QCoreApplication.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (app == nullptr) {
        CWriteLogThread::Log(QStringLiteral("Prompt without a GUI application: %1: %2").arg(title, text));
        return kPromptNotWaited;
    }
    if (QThread::currentThread() == app->thread())
        return CMessageBox::warning(QApplication::activeWindow(), title, text, button0Text, button1Text, button2Text);
    // The texts are captured by value because the caller goes on at once. The active window is
    // looked up only when the call runs on the GUI thread, and the clicked index is dropped.
    QueueCall(app, [title, text, button0Text, button1Text, button2Text] {
        CMessageBox::warning(QApplication::activeWindow(), title, text, button0Text, button1Text, button2Text);
    });
    return kPromptNotWaited;
}

}  // namespace tavro
