// Exports of the capability queries, the callback registration and the update check, and the
// translation of cloud-account results into library codes.
#include "TavroClient.h"
#include "client/exports_common.h"
#include "common/app_paths.h"
#include "data/data_center.h"

#include "skyvale/skyvale.h"

#include <QSettings>
#include <QString>
#include <cstring>
#include <memory>

namespace {

constexpr int32_t kVendorCapabilities = 0x8F;  // bits 0, 1, 2, 3 and 7
constexpr int32_t kPlatformCapabilities = 3;

constexpr int32_t kUpdatePort = 15010;
constexpr int32_t kUpdateTimeoutMs = 5000;
constexpr int32_t kUpdateKind = 1;
constexpr char kUpdateClientKind[] = "1";
constexpr char kUpdateBuildDate[] = "2015-06-23-15";
constexpr char kUpdateServerKey[] = "Server/UpdateServer";

// Where the answer lands in the host's buffer.
constexpr size_t kBufferVersionOffset = 0;
constexpr size_t kBufferTitleOffset = 32;
constexpr size_t kBufferNotesOffset = 160;
constexpr size_t kVersionChars = 32;

// The update server named by the application's settings; empty when none is set.
QString UpdateServer() {
    QSettings settings(tavro::AppDir() + QStringLiteral("/config.ini"), QSettings::IniFormat);
    return settings.value(QLatin1String(kUpdateServerKey)).toString().trimmed();
}

struct SdkErrorRow {
    int32_t sdk;
    int32_t code;
};
constexpr SdkErrorRow kSdkErrors[] = {
    {-30, TAVRO_DEVICE_ERROR_5}, {-11, TAVRO_DEVICE_ERROR_5}, {-10, TAVRO_DEVICE_ERROR_5},
    {-9, TAVRO_DEVICE_ERROR_5},  {-6, TAVRO_DEVICE_ERROR_5},  {-5, TAVRO_DEVICE_ERROR_5},
    {-4, TAVRO_DEVICE_ERROR_5},  {-3, TAVRO_DEVICE_ERROR_5},  {-2, TAVRO_DEVICE_ERROR_5},
    {-22, TAVRO_WRONG_PASSWORD}, {-21, TAVRO_USER_NOT_FOUND}, {-12, TAVRO_DEVICE_ERROR_4},
    {-1, TAVRO_NOTHING},
};

}  // namespace

// The library code of a cloud-account result; results the table does not name are failures.
int32_t TranslateSdkError(int32_t sdkResult) {
    for (const SdkErrorRow &row : kSdkErrors)
        if (row.sdk == sdkResult) return row.code;
    return TAVRO_FAILED;
}

extern "C" {

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetVendorCap(void) { return kVendorCapabilities; }

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetPlatformCap(void) { return kPlatformCapabilities; }

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RegisterAllCallback(int32_t type, int32_t index, void *callback,
                                                              void *user) {
    if (CDataCenter *dc = CDataCenter::Instance()) dc->RegisterCallback(type, index, callback, user);
    return 1;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_CheckAppUpdate(char *buffer) {
    if (buffer == nullptr) return -1;
    // An unconfigured client would ask nobody, or a cloud account's server.
    const QByteArray server = UpdateServer().toLocal8Bit();
    if (server.isEmpty()) return -1;
    if (ZarnCloudClient_Init(server.constData(), kUpdatePort, kUpdateTimeoutMs) <= 0) return -1;
    // The cloud client is shared: a logged-in cloud account gets its own server back afterwards,
    // so that its later device calls do not go to the update server.
    struct RestoreAccountServer {
        ~RestoreAccountServer() {
            const std::string account = CloudAccountServer();
            if (!account.empty()) ZarnCloudClient_Init(account.c_str(), kUpdatePort, kUpdateTimeoutMs);
        }
    } restoreAccountServer;

    ZarnUpdateRequest request;
    std::memset(&request, 0, sizeof request);
    // The host's version text need not be terminated within its 32 characters.
    std::memcpy(request.Version, buffer, strnlen(buffer, kVersionChars));
    auto block = std::make_unique<ZarnUpdateClientBlock>();
    std::memset(block.get(), 0, sizeof *block);
    std::memcpy(block->ClientKind, kUpdateClientKind, sizeof kUpdateClientKind);
    std::memcpy(block->BuildDate, kUpdateBuildDate, sizeof kUpdateBuildDate);

    if (ZarnCloudClient_TestUpdate(&request, block.get(), kUpdateKind) < 0) return -1;

    std::memcpy(buffer + kBufferTitleOffset, request.Title, sizeof request.Title);
    std::memcpy(buffer + kBufferNotesOffset, request.Notes, sizeof request.Notes);
    std::memcpy(buffer + kBufferVersionOffset, request.Version, sizeof request.Version);
    return request.Result;
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_WriteLocalLogInfo(LocalLogInfo info) {
    (void)info;
    return 0;
}

}  // extern "C"
