/*
 * Hands every caller the same link, built on the first call.
 */
#include "device/talk_audio.h"

namespace tavro {

UpperLink<ITalkAudio> &TalkAudioLink() {
    static UpperLink<ITalkAudio> link;
    return link;
}

}  // namespace tavro
