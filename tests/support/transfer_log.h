// What one playback or download reported through its position and data callbacks, for tests of the
// stand-in SDKs and of the device sessions (both hand the same user value to both callbacks).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "TavroClient.h"
#include "common/lifecycle.h"

namespace tavro_test {

struct TransferLog {
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> positions;  // (total, position)
    std::vector<std::vector<uint8_t>> frames;            // the data blocks, in order
    size_t bytes = 0;                                    // of all data blocks
    std::set<bool> libraryThread;                        // whether each callback ran as on a library thread
    std::function<void(int32_t handle)> onFrame;         // called inside the data callback, after the block is kept

    static void TAVRO_CALL OnPos(int32_t, int32_t total, int32_t position, void *user) {
        auto *self = static_cast<TransferLog *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->positions.emplace_back(total, position);
        self->libraryThread.insert(tavro::IsLibraryThread());
    }
    static int32_t TAVRO_CALL OnData(int32_t handle, int32_t, const uint8_t *data, int32_t length, void *user) {
        auto *self = static_cast<TransferLog *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->frames.emplace_back(data, data + length);
            self->bytes += static_cast<size_t>(length);
            self->libraryThread.insert(tavro::IsLibraryThread());
        }
        if (self->onFrame) self->onFrame(handle);
        return 1;
    }

    std::vector<std::pair<int32_t, int32_t>> Positions() {
        std::lock_guard<std::mutex> lock(mutex);
        return positions;
    }
    std::vector<std::vector<uint8_t>> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    size_t FrameCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    // The end (-1) has been reported.
    bool Ended() { return Ends() > 0; }
    int Ends() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(
            std::count_if(positions.begin(), positions.end(), [](const auto &p) { return p.second == -1; }));
    }
};

}  // namespace tavro_test
