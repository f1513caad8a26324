// CDataCenter: the library's local data: the logged-in user's folder and record, the client type,
// the stores and caches, and the error log, which it creates and stops.
#pragma once

#include <atomic>
#include <cstdint>

class CDataCenter {
public:
    CDataCenter();
    ~CDataCenter();

    static CDataCenter *Instance();
    static CDataCenter *Existing();
    static void UnInstance();

    void SetClientType(int32_t type) { m_clientType.store(type); }
    int32_t GetClientType() const { return m_clientType.load(); }

    // Writes the stored device with this id back to its store.
    void SaveDevice(int32_t deviceId);

private:
    std::atomic<int32_t> m_clientType{0};
};
