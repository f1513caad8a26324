// Test control of the cloud-account client stand-in: scripted results and a log of the calls.
#pragma once

#include "skyvale/skyvale.h"

#include <string>
#include <vector>

namespace skyvale {

struct InitCall {
    std::string server;
    int32_t port = 0;
    int32_t timeoutMs = 0;
};

struct TestUpdateCall {
    std::vector<uint8_t> request;      // the request record as it arrived
    std::vector<uint8_t> clientBlock;  // the client block as it arrived
    int32_t flag = 0;
};

// What the next TestUpdate calls answer: the result and, for a result of 0 or more, the fields it
// writes into the request record.
struct UpdateAnswer {
    int32_t result = 0;
    int32_t word = 0;
    std::string version;
    std::string title;
    std::string notes;
};

// Back to the defaults: Init answers 1, TestUpdate answers 0 with empty fields, no calls logged.
void Reset();
void SetInitResult(int32_t result);
void SetUpdateAnswer(const UpdateAnswer &answer);

std::vector<InitCall> InitCalls();
std::vector<TestUpdateCall> TestUpdateCalls();

}  // namespace skyvale
