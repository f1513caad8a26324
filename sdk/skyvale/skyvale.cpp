#include "skyvale/skyvale.h"
#include "skyvale/skyvale_control.h"

#include <algorithm>
#include <cstring>
#include <mutex>

static_assert(sizeof(ZarnUpdateRequest) == ZARN_UPDATE_REQUEST_SIZE, "update request layout");
static_assert(sizeof(ZarnUpdateClientBlock) == ZARN_UPDATE_CLIENT_BLOCK_SIZE, "client block layout");

namespace {

struct State {
    std::mutex mutex;
    int32_t initResult = 1;
    skyvale::UpdateAnswer answer;
    std::vector<skyvale::InitCall> inits;
    std::vector<skyvale::TestUpdateCall> updates;
};

State &Shared() {
    static State state;
    return state;
}

// Fields of the answer are written like the service's: zero-padded, not necessarily terminated.
template <size_t N> void Fill(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

}  // namespace

extern "C" int32_t ZarnCloudClient_Init(const char *server, int32_t port, int32_t timeoutMs) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.inits.push_back({server != nullptr ? server : "", port, timeoutMs});
    return s.initResult;
}

extern "C" int32_t ZarnCloudClient_TestUpdate(void *request, void *clientBlock, int32_t flag) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    skyvale::TestUpdateCall call;
    call.flag = flag;
    if (request != nullptr) {
        const auto *p = static_cast<const uint8_t *>(request);
        call.request.assign(p, p + sizeof(ZarnUpdateRequest));
    }
    if (clientBlock != nullptr) {
        const auto *p = static_cast<const uint8_t *>(clientBlock);
        call.clientBlock.assign(p, p + sizeof(ZarnUpdateClientBlock));
    }
    s.updates.push_back(std::move(call));
    if (request == nullptr || clientBlock == nullptr) return -1;
    if (s.answer.result < 0) return s.answer.result;
    auto *r = static_cast<ZarnUpdateRequest *>(request);
    r->Result = s.answer.word;
    Fill(r->Version, s.answer.version);
    Fill(r->Title, s.answer.title);
    Fill(r->Notes, s.answer.notes);
    return s.answer.result;
}

namespace skyvale {

void Reset() {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initResult = 1;
    s.answer = UpdateAnswer();
    s.inits.clear();
    s.updates.clear();
}

void SetInitResult(int32_t result) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initResult = result;
}

void SetUpdateAnswer(const UpdateAnswer &answer) {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.answer = answer;
}

std::vector<InitCall> InitCalls() {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.inits;
}

std::vector<TestUpdateCall> TestUpdateCalls() {
    State &s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.updates;
}

}  // namespace skyvale
