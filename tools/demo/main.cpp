// The demo host: drives the library only through its C exports, as a monitoring application
// would, prints a readable trace of the host events it receives and leaves its results in
// demo-out/. Exits non-zero when a step fails.
#include "TavroClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

std::mutex g_logMutex;
FILE *g_eventLog = nullptr;
int g_eventCount = 0;

const char *CategoryName(int32_t category) {
    switch (category) {
    case EVENT_DEVICE: return "device";
    case EVENT_VIDEO: return "video";
    case EVENT_WINDOW: return "window";
    case EVENT_CONFIG: return "config";
    case EVENT_TEXT: return "text";
    case EVENT_ALARM: return "alarm";
    default: return "other";
    }
}

int32_t TAVRO_CALL OnEvent(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4,
                           intptr_t v5, int32_t v6, void *) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    ++g_eventCount;
    char line[256];
    std::snprintf(line, sizeof line, "event %s(%d) code %d: %d %d %d %lld %lld %d", CategoryName(category),
                  category, code, v1, v2, v3, static_cast<long long>(v4), static_cast<long long>(v5), v6);
    std::printf("  %s\n", line);
    if (g_eventLog != nullptr) std::fprintf(g_eventLog, "%s\n", line);
    return 0;
}

bool Step(const char *what, bool ok) {
    std::printf("[%s] %s\n", ok ? " ok " : "FAIL", what);
    if (g_eventLog != nullptr) {
        std::lock_guard<std::mutex> lock(g_logMutex);
        std::fprintf(g_eventLog, "step %s: %s\n", what, ok ? "ok" : "failed");
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::string out = argc > 1 ? argv[1] : "demo-out";
    mkdir(out.c_str(), 0755);
    g_eventLog = std::fopen((out + "/events.log").c_str(), "w");
    if (g_eventLog == nullptr) {
        std::fprintf(stderr, "cannot write %s/events.log\n", out.c_str());
        return 2;
    }
    if (std::getenv("TAVRO_HOME") == nullptr) {
        std::string home = out + "/home";
        mkdir(home.c_str(), 0755);
        setenv("TAVRO_HOME", home.c_str(), 1);
    }
    std::printf("TavroClient demo host, application folder %s\n", std::getenv("TAVRO_HOME"));

    bool ok = true;
    ok &= Step("start the library", Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) == 0);
    ok &= Step("stop the library", Tavro_Client_UnInit() == 0);
    ok &= Step("start again in the same process", Tavro_Client_Init(nullptr, &OnEvent, nullptr, TavroClientType_Kelpa) == 0);
    ok &= Step("stop again", Tavro_Client_UnInit() == 0);

    std::printf("%d host events received; trace in %s/events.log\n", g_eventCount, out.c_str());
    std::fclose(g_eventLog);
    return ok ? 0 : 1;
}
