// The Corvex stand-in's LAN search: the world's maker devices answer, all at once into a buffer or
// one by one to a callback on search threads of their own.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "corvex/corvex.h"
#include "corvex/corvex_state.h"
#include "sim/sdk_call.h"

using namespace tavro_corvex::internal;

namespace {

// ---- LAN answers
// -------------------------------------------------------------------------------------------------------

void FillLanAnswer(const tavro_sim::LanAnswer &a, CORVEX_LAN_ANSWER *out) {
    std::memset(out, 0, sizeof *out);
    CopyText(out->name, sizeof out->name, a.name);
    ParseIpv4(a.address, out->address);
    ParseIpv4(a.lan.mask, out->mask);
    ParseIpv4(a.lan.gateway, out->gateway);
    CopyText(out->model, sizeof out->model, a.lan.model);
    CopyText(out->firmware, sizeof out->firmware, a.firmware);
    CopyText(out->buildDate, sizeof out->buildDate, a.lan.buildDate.empty() ? "2024-01-01" : a.lan.buildDate);
    out->httpPort = a.lan.httpPort;
    out->port = a.port;
    out->sslPort = a.lan.sslPort;
    out->udpPort = a.lan.udpPort;
    out->maxConnections = a.lan.maxConnections;
    out->reserved256 = a.lan.word256;
    out->netMode = a.lan.netMode;
    out->deviceKind = a.lan.deviceKind;
    out->dhcp = a.lan.dhcp;
    CopyText(out->mac, sizeof out->mac, a.mac);
    CopyText(out->serial, sizeof out->serial, a.serial);
}

std::vector<tavro_sim::LanAnswer> MakerLanAnswers() {
    std::vector<tavro_sim::LanAnswer> all = TheWorld().LanAnswers();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const tavro_sim::LanAnswer &a) { return !tavro_sim::IsMakerVendor(a.vendor); }),
              all.end());
    return all;
}

}  // namespace

extern "C" {

// ---- LAN search

int32_t CORVEX_CALL CORVEX_SearchDevice(char *buffer, int32_t size, int32_t *bytes, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexSearchDevice);
    if (!Sdk::Get().Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    call.Detail(Format("size=%d wait=%d", size, waitMs));
    if (!buffer || !bytes || size < 0) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    SleepMs(TheWorld().ScaledWaitMs(waitMs));
    const std::vector<tavro_sim::LanAnswer> answers = MakerLanAnswers();
    const size_t room = static_cast<size_t>(size) / sizeof(CORVEX_LAN_ANSWER);
    const size_t n = std::min(room, answers.size());
    for (size_t i = 0; i < n; ++i) {
        CORVEX_LAN_ANSWER a;
        FillLanAnswer(answers[i], &a);
        std::memcpy(buffer + i * sizeof a, &a, sizeof a);
    }
    // A world may make the answer set end in a part of an answer.
    size_t total = n * sizeof(CORVEX_LAN_ANSWER);
    const size_t extra =
        std::min(static_cast<size_t>(TheWorld().LanSearch().extraBytes), static_cast<size_t>(size) - total);
    std::memset(buffer + total, 0, extra);
    total += extra;
    *bytes = static_cast<int32_t>(total);
    return call.Ok(1);
}

int32_t CORVEX_CALL CORVEX_SearchDeviceByCallback(CorvexSearchCallback callback, void *user, int32_t waitMs) {
    Call call(tavro_sim::SdkCall::CorvexSearchDeviceByCallback);
    if (!Sdk::Get().Inited()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    call.Detail(Format("wait=%d", waitMs));
    if (!callback) return call.FailZero(CORVEX_ERR_BAD_ARGUMENT);
    if (const int32_t armed = call.Armed()) return call.FailZero(armed);
    const int64_t waitScaled = TheWorld().ScaledWaitMs(waitMs);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitScaled);
    const std::vector<tavro_sim::LanAnswer> answers = MakerLanAnswers();
    Sdk &sdk = Sdk::Get();
    // The answers come in over the first half of the search time, as devices answer one by one;
    // with several search threads, thread k delivers answers k, k + n, ... and all start together.
    const size_t threads = static_cast<size_t>(std::max(1, TheWorld().LanSearch().threads));
    std::mutex startMutex;
    std::condition_variable startCv;
    size_t ready = 0;
    auto deliver = [&](size_t first) {
        tavro_sim::NameThisThread("lansearch");
        t_searchThreads = 1;
        {
            std::unique_lock<std::mutex> lock(startMutex);
            ++ready;
            startCv.notify_all();
            startCv.wait(lock, [&] { return ready == threads; });
        }
        const size_t mine = answers.size() > first ? (answers.size() - first + threads - 1) / threads : 0;
        const int64_t gap = mine == 0 ? 0 : waitScaled / 2 / static_cast<int64_t>(mine);
        for (size_t i = first; i < answers.size(); i += threads) {
            if (!sdk.Inited()) break;  // cleaned up meanwhile: no more answers
            CORVEX_LAN_ANSWER a;
            FillLanAnswer(answers[i], &a);
            callback(&a, user);
            SleepMs(gap);
        }
        sdk.EndSearch();
    };
    std::vector<std::thread> search;
    for (size_t k = 0; k < threads; ++k) {
        if (!sdk.BeginSearch()) break;
        search.emplace_back(deliver, k);
    }
    if (search.size() < threads) {
        // Cleaned up before every thread could start: the started ones must not wait for the rest.
        {
            std::lock_guard<std::mutex> lock(startMutex);
            ready += threads - search.size();
        }
        startCv.notify_all();
    }
    for (std::thread &t : search) t.join();
    if (search.empty()) return call.FailZero(CORVEX_ERR_NOT_INIT);
    std::this_thread::sleep_until(end);
    return call.Ok(1);
}

}  // extern "C"
