// CNetManager: the device record query front. It keeps the host callback it is given at start.
#pragma once

#include <mutex>

#include "TavroClient.h"

class CNetManager {
public:
    static CNetManager *Instance();

    void SetCallback(AppEventCallback callback, void *user);

private:
    std::mutex m_mutex;
    AppEventCallback m_callback = nullptr;
    void *m_user = nullptr;
};
