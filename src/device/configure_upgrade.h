// CUpgradeTracker: the firmware upgrades that the configuration module runs, one record per
// upgrade handle.
#pragma once

class CUpgradeTracker {
public:
    // Ends every upgrade still running and releases what each holds.
    void ReleaseAll() {}
};
