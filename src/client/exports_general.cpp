// Exports of the capability queries, the callback registration and the update check.
#include <QString>
#include <cstring>
#include <memory>

#include "TavroClient.h"
#include "client/export_guard.h"
#include "common/app_paths.h"
#include "common/ini_file.h"
#include "data/data_center.h"
#include "skyvale/skyvale.h"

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
    tavro::IniFile settings(tavro::AppDir() + QStringLiteral("/config.ini"));
    return settings->value(QLatin1String(kUpdateServerKey)).toString().trimmed();
}

}  // namespace

extern "C" {

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetVendorCap(void) {
    return tavro::Guarded(__func__, []() -> int32_t { return kVendorCapabilities; });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetPlatformCap(void) {
    return tavro::Guarded(__func__, []() -> int32_t { return kPlatformCapabilities; });
}

// Before Tavro_Client_Init nothing can be stored: the call answers -1 rather than lose the callback.
TAVRO_API int32_t TAVRO_CALL Tavro_Client_RegisterAllCallback(int32_t type, int32_t index, void *callback, void *user) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CDataCenter::Instance()->RegisterCallback(type, index, callback, user);
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_CheckAppUpdate(char *buffer) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (buffer == nullptr) return TAVRO_FAILED;
        // An unconfigured client would ask nobody, or a cloud account's server.
        const QByteArray server = UpdateServer().toLocal8Bit();
        if (server.isEmpty()) return TAVRO_FAILED;
        if (ZarnCloudClient_Init(server.constData(), kUpdatePort, kUpdateTimeoutMs) <= 0) return TAVRO_FAILED;
        // The cloud client is shared: a logged-in cloud account gets its own server back afterwards,
        // so that its later device calls do not go to the update server.
        struct RestoreAccountServer {
            ~RestoreAccountServer() {
                CDataCenter *dc = CDataCenter::Existing();
                const std::string account = dc != nullptr ? dc->CloudAccountServer() : std::string();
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

        if (ZarnCloudClient_TestUpdate(&request, block.get(), kUpdateKind) < 0) return TAVRO_FAILED;

        std::memcpy(buffer + kBufferTitleOffset, request.Title, sizeof request.Title);
        std::memcpy(buffer + kBufferNotesOffset, request.Notes, sizeof request.Notes);
        std::memcpy(buffer + kBufferVersionOffset, request.Version, sizeof request.Version);
        return request.Result;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_WriteLocalLogInfo(LocalLogInfo info) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        (void)info;
        return TAVRO_NOTHING;
    });
}

}  // extern "C"
