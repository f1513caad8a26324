// The demo's fisheye window: a Qt widget of the host, as a monitoring application's window would
// be. The library finds the widget that owns the window handle and talks to it through three
// signals: it tells the widget the camera's lens type with the renderer's mount and shape
// (sig_setVRFishType), and the widget chooses the mount and shape (sig_setVRMountAndShapeType) and
// passes on touch gestures (sig_vrMouseEventType). This window asks for a ceiling-mounted panorama
// as soon as the camera's lens is known, so the picture in it is dewarped.
#pragma once

#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class QPaintEngine;
class QPaintEvent;

namespace tavro_demo {

class FisheyeWindow : public QWidget {
    Q_OBJECT

public:
    // The renderer's numbers for a ceiling mount and the panorama shape.
    static constexpr int kMountCeiling = 0;
    static constexpr int kShapePanorama = 1;

    // A top-level native window at (x, y); `log` gets a line when the panorama is asked for and when
    // the renderer reports it (on the library's render thread).
    FisheyeWindow(int x, int y, int width, int height, const QString &title,
                  std::function<void(const std::string &)> log);

    uintptr_t Handle() const { return static_cast<uintptr_t>(winId()); }
    // Whether the renderer has reported the panorama shape back.
    bool Dewarped() const { return m_dewarped.load(); }

signals:
    void sig_setVRFishType(int nType, int nMount, int nShape);
    void sig_setVRMountAndShapeType(int nMount, int nShape);
    void sig_vrMouseEventType(int nKind, int nX, int nY, int nZ);

protected:
    // The library draws into the window through OpenGL: Qt paints nothing over it.
    QPaintEngine *paintEngine() const override { return nullptr; }
    void paintEvent(QPaintEvent *) override {}

private:
    // The library's report of the lens type and the renderer's mount and shape. Its render thread
    // emits it, so it arrives queued on this widget's thread, whose event loop the host runs; the
    // mount and shape signal goes back from here and the library applies it on this thread.
    void OnFishType(int type, int mount, int shape);

    std::function<void(const std::string &)> m_log;
    std::atomic<bool> m_asked{false};
    std::atomic<bool> m_dewarped{false};
};

}  // namespace tavro_demo
