/*
 * Sets up a fixed-size native widget that Qt does not paint, and answers lens reports by asking
 * for a ceiling panorama until a report shows that mount and shape.
 */
#include "fisheye_window.h"

#include <cstdio>

namespace tavro_demo {

FisheyeWindow::FisheyeWindow(int x, int y, int width, int height, const QString &title,
                             std::function<void(const std::string &)> log)
    : m_log(std::move(log)) {
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowTitle(title);
    setGeometry(x, y, width, height);
    setFixedSize(width, height);
    // A direct connection runs OnFishType on the emitting thread, so the flags are atomic and
    // m_log must be callable there.
    connect(this, &FisheyeWindow::sig_setVRFishType, this, &FisheyeWindow::OnFishType, Qt::DirectConnection);
}

void FisheyeWindow::OnFishType(int type, int mount, int shape) {
    if (type <= 0) return;
    char line[160];
    if (mount == kMountCeiling && shape == kShapePanorama) {
        // exchange returns the old value, so only the first such report is logged.
        if (!m_dewarped.exchange(true)) {
            std::snprintf(line, sizeof line, "fisheye window: lens type %d, dewarped as a ceiling panorama", type);
            m_log(line);
        }
        return;
    }
    // Asked again at every lens report until the renderer has it; logged once.
    if (!m_asked.exchange(true)) {
        std::snprintf(line, sizeof line,
                      "fisheye window: lens type %d with mount %d and shape %d, asking for a panorama", type, mount,
                      shape);
        m_log(line);
    }
    emit sig_setVRMountAndShapeType(kMountCeiling, kShapePanorama);
}

}  // namespace tavro_demo
