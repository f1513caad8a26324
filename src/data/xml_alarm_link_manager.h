// CXmlAlarmLinkManager: the alarm linkage of the logged-in user, alarmlink.xml in the user's folder.
// For each device channel it keeps, per alarm type, whether the alarm records, captures, sounds
// and shows the e-map, with the linkage policies that follow; beside that one global setting per
// alarm type. The data centre loads it at login; nothing reads it afterwards.
//
// Alarm types (the code keys the per-type records; the name is the element under AlarmSet and
// under AlarmDevice): 0 AlarmSensor, 1 MotionDetecet, 2 VideoShelter, 3 VideoLost. The file visits
// them in the order 1, 3, 0, 2, both when reading and when writing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One linkage policy: the device channel to link, the window, the preset position, the stay time
// and the decoder device and channel.
struct CXmlAlarmPolicy {
    int32_t DevID = 0;
    int16_t Channel = 0;
    int16_t Prepoint = 0;
    int16_t window = 0;
    int32_t stayTime = 0;
    int32_t Decoder = 0;
    int16_t DecoderChanner = 0;
};

// The global setting of one alarm type.
struct CXmlAlarmSet {
    static constexpr size_t kSoundPathSize = 256;

    int16_t type = 0;
    int16_t Enable = 0;
    int16_t Sound = 0;
    char SoundPath[kSoundPathSize] = {};  // terminated, at most 255 bytes
    int16_t Capture = 0;
};

// The linkage of one alarm type on one device channel.
class CXmlAlarmType {
public:
    explicit CXmlAlarmType(int16_t type) : m_type(type) {}

    int16_t GetType() const { return m_type; }
    // Appends a copy (no duplicate check): 0.
    int32_t AddPolicy(const CXmlAlarmPolicy &policy);
    const std::vector<CXmlAlarmPolicy> &Policies() const { return m_policies; }

    int16_t Emap = 0;
    int16_t Capture = 0;
    int16_t Sound = 0;
    int16_t AlarmRecord = 0;
    int16_t TimeBefore = 10;
    int16_t TimeAfter = 60;

private:
    int16_t m_type;
    std::vector<CXmlAlarmPolicy> m_policies;  // in insertion order
};

// The linkage of one device channel: its alarm types by code.
class CXmlAlarmDevice {
public:
    CXmlAlarmDevice(int32_t devId, int16_t channel, int16_t channelType)
        : m_devId(devId), m_channel(channel), m_channelType(channelType) {}

    int32_t GetDevID() const { return m_devId; }
    int16_t GetChannel() const { return m_channel; }
    int16_t GetChannelType() const { return m_channelType; }

    // A new type with the defaults, stored under the code (a type held there is discarded).
    CXmlAlarmType *CreateAlarmType(int16_t code);
    // The held type, or null.
    const CXmlAlarmType *GetAlarmType(int16_t code) const;

private:
    int32_t m_devId;
    int16_t m_channel;
    int16_t m_channelType;
    std::map<int16_t, std::unique_ptr<CXmlAlarmType>> m_types;
};

class CXmlAlarmLinkManager {
public:
    // Devices by their key text, which orders them: "10:0:0" comes before "2:0:0".
    using DeviceMap = std::map<std::string, std::unique_ptr<CXmlAlarmDevice>>;

    CXmlAlarmLinkManager() = default;
    CXmlAlarmLinkManager(CXmlAlarmLinkManager &&) = default;
    CXmlAlarmLinkManager &operator=(CXmlAlarmLinkManager &&) = default;

    // Reads the file at `path` (local 8-bit encoding). 0; -101 null path; -102 the file could not
    // be read or parsed (nothing changed); -201 no AlarmLink root (the devices are then freed);
    // -401 a numeric attribute is missing (what was read before it stays). The devices are
    // replaced; the alarm sets read replace those of the same type, the others stay.
    int32_t Load(const char *path);
    // Writes the whole store to `path`: 0, -101 null path, -102 not written (an earlier file stays).
    int32_t Save(const char *path) const;

    // The key text of a device channel: "<DevID>:<Channel>:<ChannelType>" in decimal.
    static std::string DeviceKey(int32_t devId, int16_t channel, int16_t channelType);
    // A new device without alarm types, stored under its key (a device held there is discarded).
    CXmlAlarmDevice *CreateDevice(int32_t devId, int16_t channel, int16_t channelType);
    // A new set of that type, stored under the code (a set held there is discarded).
    CXmlAlarmSet *CreateAlarmSet(int16_t code);
    // The held set, or null.
    const CXmlAlarmSet *GetAlarmSet(int16_t code) const;
    const DeviceMap &Devices() const { return m_devices; }

private:
    DeviceMap m_devices;
    std::map<int16_t, std::unique_ptr<CXmlAlarmSet>> m_alarmSets;
};
