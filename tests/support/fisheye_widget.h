// A stand-in for the host's fisheye window widget: the three signals a decode channel connects its
// render thread with. The fisheye types reach it as they reach a real widget, queued to the thread
// it lives on (a test with a QCoreApplication pumps them with processEvents); the gestures and mount
// changes are emitted on whichever thread calls Emit*, and reach the render thread's slots there.
#pragma once

#include <QObject>
#include <mutex>
#include <vector>

namespace tavro_test {

class FisheyeWidget : public QObject {
    Q_OBJECT
public:
    struct FishType {
        int type, mount, shape;
    };

    FisheyeWidget() {
        connect(this, &FisheyeWidget::sig_setVRFishType, this, [this](int t, int m, int s) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_types.push_back(FishType{t, m, s});
        });
    }

    std::vector<FishType> Types() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_types;
    }
    void EmitMountAndShape(int mount, int shape) { emit sig_setVRMountAndShapeType(mount, shape); }
    void EmitMouse(int kind, int x, int y, int z) { emit sig_vrMouseEventType(kind, x, y, z); }

signals:
    void sig_setVRFishType(int nType, int nMount, int nShape);
    void sig_setVRMountAndShapeType(int nMount, int nShape);
    void sig_vrMouseEventType(int nKind, int nX, int nY, int nZ);

private:
    std::mutex m_mutex;
    std::vector<FishType> m_types;
};

}  // namespace tavro_test
