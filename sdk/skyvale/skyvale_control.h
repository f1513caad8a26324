// Test control of the cloud-account client stand-in: scripted results and a log of the calls.
// The accounts themselves live in the simulated world (tavro_sim::World, CloudAccounts and friends).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "skyvale/skyvale.h"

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

// One call of the account functions (GetDeviceByUserName, AddDevice, ChangeDevInfo, DeleteDevice).
struct AccountCall {
    std::string function;         // e.g. "ZarnCloudClient_AddDevice"
    std::string user;             // the account's user name as given ("" for null)
    std::string password;         // the account's password as given
    std::vector<uint8_t> record;  // AddDevice: the 256-byte record; ChangeDevInfo: the 180-byte record
    std::string serial;           // DeleteDevice: the serial as given
    int32_t bufferSize = 0;       // GetDeviceByUserName
    int32_t result = 0;
};

// Back to the defaults: Init answers 1 and has not been called, TestUpdate answers 0 with empty
// fields, no scripted account results, no calls logged. The world's accounts are not touched (the
// world has its own Reset).
void Reset();
void SetInitResult(int32_t result);
void SetUpdateAnswer(const UpdateAnswer &answer);
// The next `count` calls of the account function `function` (its full name) answer `result` and
// change nothing; a count of -1 keeps answering it until Reset.
void ScriptResult(const std::string &function, int32_t result, int count = 1);

std::vector<InitCall> InitCalls();
std::vector<TestUpdateCall> TestUpdateCalls();
std::vector<AccountCall> AccountCalls();
// The latest call of that function, if any.
std::optional<AccountCall> LastAccountCall(const std::string &function);

}  // namespace skyvale
