// CDeviceCaches: the run-time state about devices and their channels that the login module, the
// configuration module, the live-video module and the fronts share through the data centre: LAN
// search results, online states, channel video states, recording flags, PTZ presets and tours,
// configuration blocks and the decoder screen divisions. Nothing of it is written to disk.
//
// Each cache has its own mutex and no operation holds two of them at once. Every operation copies
// in and out; no pointer into a cache is ever handed out.
#pragma once

#include <QString>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"

// The channel video state of a DeviceChannelKey: opened is 1 after a successful open of the
// channel's video and 0 after its close; stream is the stream type of the open video.
struct ChannelVideoState {
    int32_t opened = 0;
    int32_t stream = 0;
};

// One PTZ preset as the device session's PTZ call fills it (68 bytes). Byte 0 is the channel,
// byte 1 the preset number by which presets are matched; the rest is stored unchanged.
struct PtzPresetInfo {
    uint8_t bytes[68];
    uint8_t PresetNo() const { return bytes[1]; }
};
static_assert(sizeof(PtzPresetInfo) == 68, "PtzPresetInfo layout");

// One point of a PTZ tour (69 bytes): the tour number, then the preset.
#pragma pack(push, 1)
struct PtzTourPoint {
    uint8_t tourNo;
    PtzPresetInfo preset;
};
#pragma pack(pop)
static_assert(sizeof(PtzTourPoint) == 69, "PtzTourPoint layout");

// The four values of a running PTZ tour.
struct PtzTourInfo {
    int32_t values[4];
};

namespace tavro {

// The DeviceChannelKey "<device id>:<channel>" in decimal, for instance "12:0".
QString DeviceChannelKey(int32_t deviceId, int32_t channel);

// True when the key names the device: its text before ':' is the id in decimal.
bool KeyNamesDevice(const QString &key, int32_t deviceId);

}  // namespace tavro

class CDeviceCaches {
public:
    static constexpr int32_t kDeviceConfigBlockSize = 2304;

    // ---- LAN results ---------------------------------------------------------------------------

    // Stores a copy of the record under the key in both LAN maps, replacing what was there.
    void StoreLanDevice(const QString &key, const LanDeviceInfo &record);
    // True and a copy of the matching record; false when none matches or `out` is null. A key
    // holding twelve zeros matches, with every such run removed, the first record whose key
    // contains it.
    bool GetLanDeviceInfo(const QString &key, LanDeviceInfo *out);
    // Whether the key is one of those patterns (its serial unknown: twelve zeros).
    static bool IsUnknownSerialKey(const QString &key);
    // The first pending record in key order whose IP equals the text is copied out and erased from
    // the pending map: true; false when none is or `out` is null.
    bool TakeLanDeviceByAddress(const QString &address, LanDeviceInfo *out);
    // The same on the found map, without erasing.
    bool FindLanDeviceByAddress(const QString &address, LanDeviceInfo *out);
    // The number of found records whose IP equals the record's IP; 0 for null.
    int32_t CountLanDevicesByAddress(const LanDeviceInfo *record);
    // Appends to the LAN search list (nothing reads it back yet).
    void AddLanSearchResult(const LanDeviceInfo &info);

    // ---- device and channel states ---------------------------------------------------------------

    int32_t GetDeviceState(int32_t deviceId) const;
    void SetDeviceState(int32_t deviceId, int32_t state);
    void EraseDeviceState(int32_t deviceId);

    bool GetChannelVideoState(const QString &key, ChannelVideoState *out) const;
    void SetChannelVideoState(const QString &key, const ChannelVideoState &state);
    // Every entry whose key names the device gets {opened, stream}.
    void SetDeviceVideoStates(int32_t deviceId, int32_t opened, int32_t stream);
    void EraseDeviceVideoStates(int32_t deviceId);

    // ---- recording flags -------------------------------------------------------------------------

    uint8_t GetRecordingFlag(const QString &key) const;
    int32_t SetRecordingFlag(const QString &key, uint8_t flag);
    void EraseDeviceRecordingFlags(int32_t deviceId);

    // ---- PTZ presets and tours -------------------------------------------------------------------

    // Overwrites the last stored preset of the key with the same number, else appends a copy.
    void SetPtzPreset(const QString &key, const PtzPresetInfo &preset);
    // Deletes every stored preset of the key with that preset number.
    void RemovePtzPreset(const QString &key, const PtzPresetInfo &preset);
    // Copies the first stored preset of the key with that number; false when there is none.
    bool FindPtzPreset(const QString &key, uint8_t presetNo, PtzPresetInfo *out) const;
    // The number of presets stored for the key; -1 when the key has no list.
    int32_t PtzPresetCount(const QString &key) const;

    // Appends the point's preset to the point's tour, creating tour and key when missing.
    void AddPtzTourPoint(const QString &key, const PtzTourPoint &point);
    // Index -1: deletes every point of the tour with the point's preset number; 0 or more: the
    // point at that position when the tour has one.
    void RemovePtzTourPoint(const QString &key, const PtzTourPoint &point, int32_t index);
    // Deletes the tour with all its points.
    void ClearPtzTour(const QString &key, uint8_t tourNo);
    // Deletes from every tour of the key the points with that preset number.
    void RemovePresetFromPtzTours(const QString &key, const PtzPresetInfo &preset);
    // The preset numbers of a tour's points in order; empty when the tour does not exist.
    std::vector<uint8_t> PtzTourPresetNumbers(const QString &key, uint8_t tourNo) const;

    // 0 and a copy when present, else -1.
    int32_t GetPtzTourInfo(const QString &key, PtzTourInfo *out) const;
    int32_t SetPtzTourInfo(const QString &key, const PtzTourInfo &info);

    // Erases the PTZ presets, tours and tour info of every key that names the device.
    void EraseDevicePtz(int32_t deviceId);

    // ---- configuration blocks and screen divisions ---------------------------------------------

    // Stores a copy of the 2304-byte block; 0, or -1 for a null block.
    int32_t SetDeviceConfigBlock(int32_t deviceId, const uint8_t *block);
    bool HasDeviceConfigBlock(int32_t deviceId) const;
    void EraseDeviceConfigBlock(int32_t deviceId);

    void SetDecoderScreenDiv(int32_t deviceId, int32_t division);

    // ---- a change of user ------------------------------------------------------------------------

    // Forgets everything held of the devices of the user who logged out: states, channel states,
    // recording flags, PTZ presets and tours, configuration blocks and screen divisions. The LAN
    // results describe the network, not a user, and stay.
    void ForgetDevices();

private:
    using PresetList = std::list<PtzPresetInfo>;

    mutable tavro::Mutex m_lanMutex;
    std::map<QString, LanDeviceInfo> m_lanDevices GUARDED_BY(m_lanMutex);
    std::map<QString, LanDeviceInfo> m_lanPending GUARDED_BY(m_lanMutex);

    tavro::Mutex m_lanSearchMutex;
    std::deque<LanDeviceInfo> m_lanSearchList GUARDED_BY(m_lanSearchMutex);

    mutable tavro::Mutex m_deviceStateMutex;
    std::map<int32_t, int32_t> m_deviceStates GUARDED_BY(m_deviceStateMutex);

    mutable tavro::Mutex m_channelStateMutex;
    std::map<QString, ChannelVideoState> m_channelVideoStates GUARDED_BY(m_channelStateMutex);

    mutable tavro::Mutex m_recordingFlagMutex;
    std::map<QString, uint8_t> m_recordingFlags GUARDED_BY(m_recordingFlagMutex);

    mutable tavro::Mutex m_ptzPresetMutex;
    std::map<QString, PresetList> m_ptzPresets GUARDED_BY(m_ptzPresetMutex);

    mutable tavro::Mutex m_ptzTourMutex;
    std::map<QString, std::map<uint8_t, PresetList>> m_ptzTours GUARDED_BY(m_ptzTourMutex);

    mutable tavro::Mutex m_ptzTourInfoMutex;
    std::map<QString, PtzTourInfo> m_ptzTourInfo GUARDED_BY(m_ptzTourInfoMutex);

    mutable tavro::Mutex m_configBlockMutex;
    std::map<int32_t, std::vector<uint8_t>> m_deviceConfigBlocks GUARDED_BY(m_configBlockMutex);

    tavro::Mutex m_screenDivMutex;
    std::map<int32_t, int32_t> m_decoderScreenDiv GUARDED_BY(m_screenDivMutex);
};
