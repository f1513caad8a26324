// The device log, read page by page (request 276).
//
// A new query (variant 0) reads the first page of up to 128 entries from the device; "next"
// (variant 2) reads the following page from the device while the page shown is the newest one,
// else sends the next kept page again; "previous" (variant 1) sends the kept page before the one
// shown. Every entry reaches the host as notification 276, and 277 tells whether an earlier and a
// later page exist. A query belongs to the device it was started for: "next" and "previous" for
// another device answer -1 and send nothing.
#include <cstddef>
#include <cstring>
#include <ctime>
#include <vector>

#include "TavroClient.h"
#include "common/bus_codes.h"
#include "common/bus_msg_config.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/configure_log.h"
#include "device/configure_mdl.h"
#include "device/device_log_parser.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"

namespace {

// The 376-byte entry runs from text 1 on into text 2.
static_assert(offsetof(LogicMessage, text2) == offsetof(LogicMessage, text1) + sizeof(LogicMessage::text1),
              "text 1 and text 2 are adjacent");
static_assert(sizeof(tavro::DeviceLogItem) <= sizeof(LogicMessage::text1) + sizeof(LogicMessage::text2),
              "a log entry fits text 1 and text 2");

constexpr int32_t kResultLogRead = 1;  // the device session read entries

// The login handle and vendor session of a stored device; false when the device is not stored.
bool FindDevice(int32_t deviceId, int32_t *loginHandle, ISocketInterFace **session) {
    CDataCenter *dc = CDataCenter::Existing();
    if (dc == nullptr) return false;
    int32_t vendor = 0;
    {
        CDeviceInfoManager::DeviceLock lock(CDeviceInfoManager::Existing());
        const DeviceInfo *d = dc->GetDeviceInfo(deviceId);
        if (d == nullptr) return false;
        *loginHandle = d->LoginHandle;
        vendor = d->Vendor;
    }
    *session = GetSocketInterFace(0, vendor);
    return true;
}

// Local time fields of a time given in seconds since 1970: year, month (1-12), day, weekday (0:
// not set), hour, minute, second, reserved. A time that has no local time leaves them 0.
void PutLocalTime(int64_t seconds, int32_t fields[8]) {
    std::memset(fields, 0, 8 * sizeof(int32_t));
    const time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return;
    fields[0] = local.tm_year + 1900;
    fields[1] = local.tm_mon + 1;
    fields[2] = local.tm_mday;
    fields[4] = local.tm_hour;
    fields[5] = local.tm_min;
    fields[6] = local.tm_sec;
}

}  // namespace

void CConfigureMdl::ParseDeviceLogItem(const char *typeText, size_t typeSize, const char *dataText, size_t dataSize,
                                       tavro::DeviceLogItem *item) {
    if (item == nullptr) return;
    const std::string_view type = typeText != nullptr ? tavro::FieldText(typeText, typeSize) : std::string_view();
    const std::string_view data = dataText != nullptr ? tavro::FieldText(dataText, dataSize) : std::string_view();
    tavro::ParseDeviceLogEntry(type, data, item);
}

int32_t CConfigureMdl::FetchDeviceLogPage(int32_t *count) {
    *count = 0;
    CDeviceLogPages &log = *m_logPages;
    int32_t loginHandle = 0;
    ISocketInterFace *session = nullptr;
    if (!FindDevice(log.deviceId, &loginHandle, &session) || loginHandle <= 0 || session == nullptr) {
        return TAVRO_FAILED;
    }
    std::vector<uint8_t> result(tavro::kDeviceLogResultSize, 0);
    const int32_t read =
        session->QueryDeviceLog(loginHandle, &log.condition, result.data(), static_cast<int32_t>(result.size()), 0);
    if (read != kResultLogRead) return read;

    tavro::DeviceLogPage page;
    std::vector<tavro::DeviceLogItem> items;
    tavro::ReadDeviceLogPage(result.data(), result.size(), log.deviceId, &page, &items);
    *count = page.count;
    const int32_t nextPosition = page.nextPosition;
    log.Add(std::move(page));
    for (const tavro::DeviceLogItem &item : items) NotifyDeviceLogItem(log.deviceId, item, *count);
    if (*count == tavro::kDeviceLogPageEntries) log.condition.position = nextPosition;
    return read;
}

void CConfigureMdl::ResendDeviceLogPage(int32_t number) {
    const tavro::DeviceLogPage *page = m_logPages->Page(number);
    if (page == nullptr) return;
    for (const tavro::KeptDeviceLogEntry &kept : page->entries) {
        NotifyDeviceLogItem(m_logPages->deviceId, tavro::ResentDeviceLogItem(kept, m_logPages->deviceId, page->count),
                            page->count);
    }
}

int32_t CConfigureMdl::HandleQueryDeviceLog(ModuleMsg *msg) {
    CDeviceLogPages &log = *m_logPages;
    const bus::QueryDeviceLogRequest query = bus::QueryDeviceLogRequest::From(msg->msg);
    const int32_t deviceId = query.deviceId;
    log.Start(deviceId);
    std::memset(&log.condition, 0, sizeof log.condition);
    log.condition.logType = query.logType;
    PutLocalTime(static_cast<int64_t>(query.begin), log.condition.begin);
    PutLocalTime(static_cast<int64_t>(query.end), log.condition.end);

    int32_t count = 0;
    const int32_t result = FetchDeviceLogPage(&count);
    if (result == kResultLogRead) {
        if (count == 0) {
            // An empty log: one all-zero entry, so that the host hears the query ended.
            tavro::DeviceLogItem empty;
            std::memset(&empty, 0, sizeof empty);
            NotifyDeviceLogItem(deviceId, empty, 0);
        } else if (count == tavro::kDeviceLogPageEntries) {
            NotifyDeviceLogEnd(deviceId, 0, 1);
        }
    }
    if (result == 0) {
        Reply(*msg, 0);
        return 0;
    }
    return result;
}

int32_t CConfigureMdl::HandleDeviceLogNextPage(ModuleMsg *msg) {
    CDeviceLogPages &log = *m_logPages;
    if (!log.Belongs(bus::QueryDeviceLogRequest::From(msg->msg).deviceId)) return TAVRO_FAILED;
    if (log.currentPage + 1 == log.pagesFetched) {
        int32_t count = 0;
        const int32_t result = FetchDeviceLogPage(&count);
        if (result == kResultLogRead) {
            if (count < tavro::kDeviceLogPageEntries) {
                log.lastPage = log.pagesFetched;
                NotifyDeviceLogEnd(log.deviceId, 1, 0);
            } else {
                NotifyDeviceLogEnd(log.deviceId, 1, 1);
            }
        }
        if (result == 0) {
            Reply(*msg, 0);
            return 0;
        }
        return result;
    }
    // The next page is kept: sent again, with one end notification.
    if (log.Page(log.currentPage + 1) == nullptr) return TAVRO_FAILED;
    ++log.currentPage;
    ResendDeviceLogPage(log.currentPage);
    NotifyDeviceLogEnd(log.deviceId, 1, log.lastPage == log.currentPage + 1 ? 0 : 1);
    return 1;
}

int32_t CConfigureMdl::HandleDeviceLogPrevPage(ModuleMsg *msg) {
    CDeviceLogPages &log = *m_logPages;
    if (log.hasQuery && !log.Belongs(bus::QueryDeviceLogRequest::From(msg->msg).deviceId)) return TAVRO_FAILED;
    // On the first page, or before any query: nothing to show; answered so that nothing waits.
    if (!log.hasQuery || log.currentPage < 1 || log.Page(log.currentPage - 1) == nullptr) {
        Reply(*msg, 0);
        return 0;
    }
    ResendDeviceLogPage(log.currentPage - 1);
    --log.currentPage;
    NotifyDeviceLogEnd(log.deviceId, log.currentPage != 0 ? 1 : 0, 1);
    return 1;
}

void CConfigureMdl::NotifyDeviceLogItem(int32_t deviceId, const tavro::DeviceLogItem &item, int32_t count) {
    LogicMessage m = bus::DeviceLogItemNotice{{}, deviceId, count}.Make();
    // From the start of text 1 on, into text 2.
    std::memcpy(reinterpret_cast<unsigned char *>(&m) + offsetof(LogicMessage, text1), &item, sizeof item);
    PostToApp(m);
}

void CConfigureMdl::NotifyDeviceLogEnd(int32_t deviceId, int32_t earlier, int32_t later) {
    LogicMessage m = bus::DeviceLogEndNotice{{}, deviceId, earlier, later}.Make();
    PostToApp(m);
}
