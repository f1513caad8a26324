// Batch firmware upgrades of the configuration front: one device after the other, each started when
// the previous one has sent its first final report.
//
// Every device of a batch is started with request 272 in the batch's start form (2), whatever mode
// the host gave: the mode travels in parameter 0, which the configuration module does not read, so
// each device uses the SDK's first upgrade form.
#include "TavroClient.h"
#include "client/app_center.h"
#include "client/app_thread.h"
#include "client/configure_handle.h"
#include "common/bus_codes.h"
#include "common/mutex.h"

namespace {

// The start form of a device of a batch; the progress reports of its upgrade carry it as mode.
constexpr int32_t kBatchStartForm = 2;

// Upgrade states that end a device's upgrade: failed or ended (0) and finished (1).
constexpr int32_t kStateEnded = 0;
constexpr int32_t kStateFinished = 1;

}  // namespace

int32_t CConfigureHandle::PostBatchDevice(int32_t deviceId, const std::string &path, int32_t mode) {
    return StartDeviceUpgrade(deviceId, path.c_str(), mode, kBatchStartForm);
}

int32_t CConfigureHandle::StartDeviceBatchUpgrade(const char *path, int32_t mode, const int32_t *deviceIds,
                                                  int32_t count) {
    if (path == nullptr || deviceIds == nullptr || count < 1) return TAVRO_FAILED;
    // A path that request 272 cannot carry whole is refused before the running batch is touched.
    LogicMessage probe = MakeLogicMessage(LOT_Request_StartDeviceUpgrade, LOT_Kind_Request);
    if (!CopyTextField(probe.text1, path)) return TAVRO_FAILED;

    tavro::MutexLock lock(&m_batchMutex);
    m_batchIds.assign(deviceIds + 1, deviceIds + count);
    m_batchPath = path;
    m_batchMode = mode;
    m_batchCurrent = deviceIds[0];
    // Posted under the lock, so that the device's reports find the batch already pointing at it.
    return PostBatchDevice(m_batchCurrent, m_batchPath, m_batchMode);
}

void CConfigureHandle::OnUpgradeReport(int32_t deviceId, int32_t mode, int32_t state) {
    if (mode != kBatchStartForm || (state != kStateEnded && state != kStateFinished)) return;
    {
        tavro::MutexLock lock(&m_batchMutex);
        // Only the first final report of the device started last moves the batch on; a later
        // report of the same upgrade, or one of another device, changes nothing.
        if (m_batchCurrent == 0 || deviceId != m_batchCurrent) return;
        if (!m_batchIds.empty()) {
            m_batchCurrent = m_batchIds.front();
            m_batchIds.pop_front();
            PostBatchDevice(m_batchCurrent, m_batchPath, m_batchMode);
            return;
        }
        m_batchCurrent = 0;
        m_batchPath.clear();
    }
    // The batch has ended. Raised without the lock: the host may start a new batch from the event.
    static const char kEmpty[] = "";
    if (CAppCenter *hub = CAppCenter::Existing()) {
        hub->NotifyHost(EVENT_CONFIG, EVT_CFG_UPGRADE_PROGRESS, -1, kBatchStartForm, 0,
                        reinterpret_cast<intptr_t>(kEmpty), reinterpret_cast<intptr_t>(kEmpty), -1);
    }
}
