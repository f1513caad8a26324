// A stand-in for the widget behind a host window: it carries the fisheye-type signal that a decode
// channel connects to its window, and records the types it receives.
#pragma once

#include <QObject>
#include <vector>

namespace tavro_test {

class FishTypeWidget : public QObject {
    Q_OBJECT
public:
    std::vector<int> seen;
    FishTypeWidget() {
        connect(this, &FishTypeWidget::sig_setVRFishType, this, [this](int t, int, int) { seen.push_back(t); });
    }
signals:
    void sig_setVRFishType(int nType, int nMount, int nShape);
};

}  // namespace tavro_test
