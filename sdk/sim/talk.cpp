// The world's talk records and injections, and the microphone choice of the player's capture.
#include <json/json.h>

#include <cstdlib>

#include "sim/world.h"

namespace tavro_sim {
namespace {

constexpr char kMicrophoneKey[] = "microphone";
constexpr char kMicrophoneGenerated[] = "generated";
constexpr char kMicrophoneDefault[] = "default";
constexpr char kMicrophoneVariable[] = "TAVRO_SIM_MICROPHONE";

// "generated" or "default"; false for anything else.
bool MicrophoneOf(const std::string &text, bool *generated) {
    if (text == kMicrophoneGenerated) {
        *generated = true;
        return true;
    }
    if (text == kMicrophoneDefault) {
        *generated = false;
        return true;
    }
    // `*generated` is left untouched here, so the caller has to give it a value of its own.
    return false;
}

}  // namespace

// The world file's key wins over the environment variable: "default" in the file gives false even
// when the variable says "generated". A bad value under the key fails the parse, while a bad
// variable just means the default microphone.
bool World::ParseMicrophone(const Json::Value &root, bool *generated, std::string *error) {
    *generated = false;
    if (root.isMember(kMicrophoneKey)) {
        const Json::Value &value = root[kMicrophoneKey];
        // The type is checked first because asString would turn a number into text and throws on
        // an array or object.
        if (value.isString() && MicrophoneOf(value.asString(), generated)) return true;
        if (error != nullptr) *error = "world file: \"microphone\" is \"generated\" or \"default\"";
        return false;
    }
    const char *variable = std::getenv(kMicrophoneVariable);
    if (variable != nullptr && !MicrophoneOf(variable, generated)) *generated = false;
    return true;
}

// Frames, injections and the microphone choice change under one lock, so no other talk call sees a
// half-done reset.
void World::ResetTalk(bool generatedMicrophone) {
    std::lock_guard<std::mutex> lock(m_talkMutex);
    m_talkFrames.clear();
    m_talkInjections.clear();
    m_generatedMicrophone = generatedMicrophone;
}

void World::SetGeneratedMicrophone(bool generated) {
    std::lock_guard<std::mutex> lock(m_talkMutex);
    m_generatedMicrophone = generated;
}

bool World::GeneratedMicrophone() const {
    std::lock_guard<std::mutex> lock(m_talkMutex);
    return m_generatedMicrophone;
}

std::vector<World::TalkFrameRecord> World::TalkFrames(const std::string &deviceId) const {
    std::lock_guard<std::mutex> lock(m_talkMutex);
    // Uses find, as operator[] would add an entry for a device that is only asked about.
    auto it = m_talkFrames.find(deviceId);
    return it == m_talkFrames.end() ? std::vector<TalkFrameRecord>{} : it->second;
}

// Drops only the recorded frames; injections still waiting for the device stay.
void World::ClearTalkFrames(const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(m_talkMutex);
    m_talkFrames.erase(deviceId);
}

bool World::InjectTalkAudio(const std::string &deviceId, std::vector<uint8_t> block, int32_t talkHandle) {
    // Refused before the talk lock is taken, so m_talkMutex is not held during the device lookup.
    if (block.empty() || !Device(deviceId)) return false;
    std::lock_guard<std::mutex> lock(m_talkMutex);
    TalkInjection injection;
    injection.talk = talkHandle;
    injection.block = std::move(block);
    m_talkInjections[deviceId].push_back(std::move(injection));
    return true;
}

void World::RecordTalkFrame(const std::string &deviceId, int32_t talk, const uint8_t *data, size_t size) {
    TalkFrameRecord record;
    record.talk = talk;
    // Null data still leaves a record, with empty bytes, so the frame counts.
    if (data != nullptr) record.bytes.assign(data, data + size);
    record.when = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_talkMutex);
    std::vector<TalkFrameRecord> &frames = m_talkFrames[deviceId];
    // At the limit the oldest frame goes before the new one is added, so the list holds the latest
    // kMaxTalkFrames.
    if (frames.size() >= kMaxTalkFrames) frames.erase(frames.begin());
    frames.push_back(std::move(record));
}

std::vector<World::TalkInjection> World::TakeTalkInjections(const std::string &deviceId) {
    std::lock_guard<std::mutex> lock(m_talkMutex);
    auto it = m_talkInjections.find(deviceId);
    if (it == m_talkInjections.end()) return {};
    std::vector<TalkInjection> out = std::move(it->second);
    // Taking and erasing happen under one lock, so each injection is handed out once; a second
    // call gets nothing until InjectTalkAudio adds more.
    m_talkInjections.erase(it);
    return out;
}

}  // namespace tavro_sim
