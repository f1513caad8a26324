// CDeviceLogPages: the state of the device-log query of the configuration module (the running
// query's condition and device, the pages read so far and the page shown).
#pragma once

class CDeviceLogPages {
public:
};
