// ITalkAudio: the player's talk audio as the device-control session uses it (the device's voice to
// the speaker, the microphone to the device). The decode-channel pool of the media layer carries
// it; client/ registers the pool on the link when the library starts.
#pragma once

#include <cstdint>

#include "common/upper_link.h"

// Microphone blocks of the talk capture.
typedef void (*TalkCaptureProc)(const char *data, uint32_t length, void *user);

class ITalkAudio {
public:
    virtual ~ITalkAudio() = default;

    virtual bool StartTalkPlay(int32_t port, int32_t vendorType) = 0;
    virtual bool StopTalkPlay(int32_t port, int32_t vendorType) = 0;
    virtual bool InputTalkData(int32_t port, int32_t vendorType, const uint8_t *data, uint32_t length) = 0;
    virtual bool StartTalkCapture(TalkCaptureProc proc, int32_t bitsPerSample, int32_t sampleRate, int32_t blockSize,
                                  int32_t unused, void *user, int32_t vendorType) = 0;
    virtual bool StopTalkCapture(int32_t vendorType) = 0;
    // The talk of `user` goes away while parts of it still run, because their stops failed: the
    // capture's route to `user` is cut (this returns when no block is handed to it any more), and
    // the capture, and the talk port when `playLeft`, are the pool's to stop from then on.
    virtual void LeaveTalk(const void *user, bool playLeft) = 0;
};

namespace tavro {

// Instance(): the pool, made on first use (it lives as long as the process).
UpperLink<ITalkAudio> &TalkAudioLink();

}  // namespace tavro
