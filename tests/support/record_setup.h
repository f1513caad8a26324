// The monitoring client's local recording set up through the exports, as a host sets it up.
#pragma once

#include <QString>
#include <cstdint>
#include <cstdio>

#include "TavroClient.h"
#include "common/disk_space.h"
#include "data/record_setting_store.h"

namespace tavro_test {

// One recording root with room (1000 MB reserve; the disk-space seam tells 50 GB free), files of
// `packageMinutes`. True when the export took the settings.
inline bool RecordInto(const QString &root, int32_t packageMinutes) {
    tavro::SetDiskSpaceForTests(root, 50000, 100000);
    RecordSettings settings{};
    settings.LeaveSpace = 1000;
    settings.PackageTime = packageMinutes;
    settings.DiskCount = 1;
    std::snprintf(settings.Disks[0], sizeof settings.Disks[0], "%s", root.toLocal8Bit().constData());
    return Tavro_Client_SetRecordSettings(&settings) == 1;
}

// An enabled whole-day plan of the window. True when the export took it.
inline bool PlanWindow(int32_t window) {
    WndRecordPlan plan = StoredWndRecordPlan();
    plan.Wnd = window;
    plan.Enable = 1;
    return Tavro_Client_SetRecordPlan(&plan) == 1;
}

}  // namespace tavro_test
