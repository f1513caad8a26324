// CNetManager: the host-side front of the device record search. It turns a search condition into
// request 402 for the playback module, whose found files come back as host events (1, 12). It also
// keeps the host callback it is given at start, which nothing reads.
#pragma once

#include <cstdint>

#include "TavroClient.h"
#include "common/mutex.h"

// A device record search as the host asks for it. Times are seconds since 1970.
struct DeviceRecordQuery {
    int32_t deviceId = 0;
    int32_t channel = 0;  // 0-based
    int64_t startTime = 0;
    int64_t endTime = 0;
    int32_t recordType = 0;  // 1 alarm, 2 motion, 3 timed, 4 manual, 0 any
};

class CNetManager {
public:
    static CNetManager *Instance();

    void SetCallback(AppEventCallback callback, void *user);

    // Posts request 402: parameter 6 device, 0 channel, 2 record kind, 3 query id, 8 start and 9 end
    // time (the low 32 bits, as the bus words carry them). Returns 0 at once; the search's files and
    // its end arrive as host events.
    int32_t QueryDeviceRecord(const DeviceRecordQuery &query, int32_t queryId);

private:
    tavro::Mutex m_mutex;
    AppEventCallback m_callback GUARDED_BY(m_mutex) = nullptr;
    void *m_user GUARDED_BY(m_mutex) = nullptr;
};
