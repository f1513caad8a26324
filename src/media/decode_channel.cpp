/*
 * Keeps the window handle and the widget found for it as a pair under one mutex, while the port is
 * a separate atomic. SetHwnd resolves the handle through a process-wide, replaceable lookup.
 * WindowWidget then returns that stored result without another lookup.
 */
#include "media/decode_channel.h"

#ifdef TAVRO_HAVE_QT_WIDGETS
#include <QApplication>
#include <QWidget>
#endif

namespace {

QObject *DefaultWidgetLookup(HWND_T hwnd) {
#ifdef TAVRO_HAVE_QT_WIDGETS
    // The cast also gives null when no application object exists yet or it is not a widget
    // application.
    if (hwnd == 0 || qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) return nullptr;
    return QWidget::find(static_cast<WId>(hwnd));
#else
    (void)hwnd;
    return nullptr;
#endif
}

std::atomic<CDecodeChannel::WidgetLookup> g_widgetLookup{&DefaultWidgetLookup};

}  // namespace

CDecodeChannel::CDecodeChannel(QObject *parent) : QObject(parent) {}

CDecodeChannel::~CDecodeChannel() = default;

void CDecodeChannel::SetWidgetLookup(WidgetLookup lookup) {
    // Null restores the default, so FindWidget can call the stored pointer unchecked.
    g_widgetLookup.store(lookup != nullptr ? lookup : &DefaultWidgetLookup);
}

QObject *CDecodeChannel::FindWidget(HWND_T hwnd) {
    if (hwnd == 0) return nullptr;
    return g_widgetLookup.load()(hwnd);
}

bool CDecodeChannel::SetHwnd(HWND_T hwnd) {
    if (hwnd == 0) return false;
    tavro::MutexLock lock(&m_windowMutex);
    // Without this disconnect, setting the same window twice would deliver each signal twice. A
    // destroyed widget reads as null here, and Qt has already dropped its connection.
    if (!m_widget.isNull()) {
        disconnect(this, SIGNAL(sig_setVRFishType(int, int, int)), m_widget.data(),
                   SIGNAL(sig_setVRFishType(int, int, int)));
    }
    m_hwnd = hwnd;
    m_widget = FindWidget(hwnd);
    if (!m_widget.isNull()) {
        connect(this, SIGNAL(sig_setVRFishType(int, int, int)), m_widget.data(),
                SIGNAL(sig_setVRFishType(int, int, int)));
    }
    return true;
}

HWND_T CDecodeChannel::GetHwnd() const {
    tavro::MutexLock lock(&m_windowMutex);
    return m_hwnd;
}

QPointer<QObject> CDecodeChannel::WindowWidget() const {
    tavro::MutexLock lock(&m_windowMutex);
    return m_widget;
}

void CDecodeChannel::DrawRegion(HWND_T, DecodePoint, DecodePoint) {}

void CDecodeChannel::SetPort(int32_t port) { m_port.store(port, std::memory_order_release); }

int32_t CDecodeChannel::GetPort() const { return m_port.load(std::memory_order_acquire); }
