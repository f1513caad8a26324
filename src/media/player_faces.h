// The player faces of the software decode channel: each player's calls in the channel's terms, one
// table per decoder type (the maker's player, Hikvision PlayCtrl, Dahua dhplay, no decoding).
#pragma once

#include <cstdint>
#include <utility>

#include "media/decode_soft_channel.h"

namespace tavro::player_faces {

using Channel = CDecodeSoftChannel;

// Each entry serves one operation of the channel on the channel's port. A null entry: the decoder
// type has no player for that operation, and the channel answers the operation's failure value
// without calling anything.
struct PlayerFace {
    // Streams and files.
    bool (*openStream)(Channel &channel, bool realTime);
    bool (*closeStream)(Channel &channel);
    bool (*openFile)(Channel &channel, const char *path);
    bool (*closeFile)(Channel &channel);
    bool (*startPreview)(Channel &channel);
    bool (*stopPreview)(Channel &channel);
    bool (*input)(Channel &channel, const uint8_t *data, uint32_t length, uint32_t valueA, uint32_t valueB,
                  bool alternate);
    // Pictures, sound, colour.
    bool (*capture)(Channel &channel, const char *path);
    bool (*displayRegion)(Channel &channel, DecodePoint first, DecodePoint second, bool on);
    bool (*pictureSize)(Channel &channel, int32_t *width, int32_t *height);
    bool (*openSound)(Channel &channel);
    bool (*closeSound)(Channel &channel);
    bool (*setColour)(Channel &channel, int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue);
    bool (*getColour)(Channel &channel, int32_t *brightness, int32_t *contrast, int32_t *saturation, int32_t *hue);
    bool (*setVolume)(Channel &channel, uint16_t volume);
    uint16_t (*getVolume)(Channel &channel);
    // File playback.
    bool (*fast)(Channel &channel);
    bool (*slow)(Channel &channel);
    bool (*pause)(Channel &channel, bool pause);
    bool (*setPlayPos)(Channel &channel, float fraction);
    float (*getPlayPos)(Channel &channel);
    uint32_t (*playedTime)(Channel &channel);
    bool (*nextFrame)(Channel &channel);
    bool (*prevFrame)(Channel &channel);
    bool (*prepareSeek)(Channel &channel);
    bool (*resetBuffer)(Channel &channel);
    bool (*queryInfo)(Channel &channel, int32_t kind, char *buffer, int32_t length, int32_t *outLength);
    // Registers the channel's file-end procedure with the player (on), or none (off).
    bool (*setFileEnd)(Channel &channel, bool on);
    // The player's recorder and settings.
    bool (*startRecord)(Channel &channel, const char *path, int32_t mode);
    bool (*stopRecord)(Channel &channel);
    // True when the player's recorder stopped by itself at a write that failed (its stop still
    // finishes the file); null for a player that cannot tell.
    bool (*recordEnded)(Channel &channel);
    bool (*setPlayParam)(Channel &channel, int32_t value);
    bool (*setFluency)(Channel &channel, int32_t level);
    bool (*setRenderStatus)(Channel &channel, bool on);
};

// Calls the entry, or answers the failure value when the face has none.
template <typename R, typename... Params, typename... Args>
R Serve(R (*entry)(Channel &, Params...), R failure, Channel &channel, Args &&...args) {
    return entry != nullptr ? entry(channel, std::forward<Args>(args)...) : failure;
}

// The face of a decoder type; types outside 0-10 have no player.
const PlayerFace &FaceOf(int32_t type);

}  // namespace tavro::player_faces
