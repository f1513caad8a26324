// The software decode channel's OpenGL bridge: the fisheye thread that the channel's pictures and
// its window widget's gestures reach, and the probe of OpenGL support.
#include <QMetaObject>
#include <QPointer>
#include <memory>

#include "common/race_check.h"
#include "media/decode_soft_channel.h"
#include "media/opengl_thread.h"

// --- Fisheye rendering ---------------------------------------------------------------------------------

namespace {

bool HasSignal(QObject *object, const char *signature) {
    return object->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

}  // namespace

COpenGLThread *CDecodeSoftChannel::GetOpenGLThread() {
    // The thread stays owned by the channel: a caller outside the player's callbacks holds it only
    // while the channel keeps it.
    return UseOpenGLThread().get();
}

// The thread's fisheye type reaches the widget's signal of the same name; the widget's mount and
// shape changes and its touch gestures reach the channel's slots directly, on the widget's thread,
// and from there the thread, which each call keeps alive while it runs.
std::shared_ptr<COpenGLThread> CDecodeSoftChannel::UseOpenGLThread() {
    tavro::MutexLock lock(&m_callbackMutex);
    if (m_openGlThread) return m_openGlThread;
    std::shared_ptr<COpenGLThread> thread(new COpenGLThread(GetPort(), GetHwnd()));
    QPointer<QObject> widget = WindowWidget();
    if (!widget.isNull()) {
        // Qt keeps its connection lists under locks of its own, which the race checker cannot see
        // while gestures are emitted on other threads: it is paused for the connects only.
        tavro::RaceCheckPause pause;
        QObject *w = widget.data();
        if (HasSignal(w, "sig_setVRFishType(int,int,int)")) {
            connect(thread.get(), SIGNAL(setVRFishType(int, int, int)), w, SIGNAL(sig_setVRFishType(int, int, int)));
        }
        if (HasSignal(w, "sig_setVRMountAndShapeType(int,int)")) {
            connect(w, SIGNAL(sig_setVRMountAndShapeType(int, int)), this, SLOT(slot_setVRMountAndShapeType(int, int)),
                    Qt::DirectConnection);
        }
        if (HasSignal(w, "sig_vrMouseEventType(int,int,int,int)")) {
            connect(w, SIGNAL(sig_vrMouseEventType(int, int, int, int)), this,
                    SLOT(slot_vrMouseEventType(int, int, int, int)), Qt::DirectConnection);
        }
    }
    thread->Reset();
    m_openGlThread = std::move(thread);
    m_openGlWidget = widget;
    // The first picture is not handed over.
    return nullptr;
}

int32_t CDecodeSoftChannel::ReleaseOpenGLThread() {
    std::shared_ptr<COpenGLThread> thread;
    QPointer<QObject> widget;
    {
        tavro::MutexLock lock(&m_callbackMutex);
        std::swap(thread, m_openGlThread);
        std::swap(widget, m_openGlWidget);
    }
    if (!thread) return 1;
    // The widget hears of the end of fisheye rendering outside the lock: the signal may reach
    // the host's code directly.
    emit sig_setVRFishType(0, 0, 0);
    if (!widget.isNull()) {
        tavro::RaceCheckPause pause;
        QObject::disconnect(widget.data(), nullptr, this, nullptr);
    }
    {
        // No gesture takes the thread any more; one still inside it leaves first, so that the
        // thread ends here, before a later thread of the window starts.
        tavro::MutexLock lock(&m_callbackMutex);
        while (m_gesturesInside != 0) m_gestureLeft.Wait(&m_callbackMutex);
    }
    thread->disconnect();
    thread.reset();
    return 1;
}

std::shared_ptr<COpenGLThread> CDecodeSoftChannel::EnterGesture() {
    tavro::MutexLock lock(&m_callbackMutex);
    if (m_openGlThread) ++m_gesturesInside;
    return m_openGlThread;
}

void CDecodeSoftChannel::LeaveGesture(std::shared_ptr<COpenGLThread> *thread) {
    thread->reset();
    {
        tavro::MutexLock lock(&m_callbackMutex);
        --m_gesturesInside;
    }
    m_gestureLeft.SignalAll();
}

void CDecodeSoftChannel::slot_setVRMountAndShapeType(int mount, int shape) {
    std::shared_ptr<COpenGLThread> thread = EnterGesture();
    if (!thread) return;
    thread->onSetVRMountAndShapeType(mount, shape);
    LeaveGesture(&thread);
}

void CDecodeSoftChannel::slot_vrMouseEventType(int kind, int x, int y, int z) {
    std::shared_ptr<COpenGLThread> thread = EnterGesture();
    if (!thread) return;
    thread->onVRMouseEventType(kind, x, y, z);
    LeaveGesture(&thread);
}

// The probe needs a real window (a window-less snapshot channel would record "no OpenGL" for the
// whole run). The first live and playback opens of a run may come here at once, on the live and
// playback modules' threads: the probe runs once.
void CDecodeSoftChannel::TestOpenGL(int32_t port, HWND_T hwnd) {
    if (hwnd == 0) return;
    COpenGLThread::ProbeSupport(port, hwnd);
}
