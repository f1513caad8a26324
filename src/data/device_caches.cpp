/*
 * Keeps device and channel state in ordered maps, each touched only while a lock on its mutex is
 * held; the two LAN maps share one mutex. Some maps are keyed by the integer device id, others by
 * a text of id and channel, so dropping a device from the latter walks the whole map and tests
 * each key. A LAN record is stored twice: one copy is used up by the first take, the other stays
 * for lookups. Since no lock spans two caches, a caller that changes a preset and the tours using
 * it makes two calls, and other threads can see the state in between.
 */
#include "data/device_caches.h"

#include <algorithm>
#include <cstring>

#include "common/mutex.h"

namespace tavro {

// KeyNamesDevice depends on this form, with the decimal id first and then a colon, so the two have
// to change together.
QString DeviceChannelKey(int32_t deviceId, int32_t channel) {
    return QStringLiteral("%1:%2").arg(deviceId).arg(channel);
}

// Compares the whole text before the first colon, not a mere prefix: "12:0" yields "12", which
// matches device 12 but not device 1. A key without a colon names no device.
bool KeyNamesDevice(const QString &key, int32_t deviceId) {
    const int colon = key.indexOf(QLatin1Char(':'));
    if (colon < 0) return false;
    return QStringView(key).left(colon) == QString::number(deviceId);
}

}  // namespace tavro

namespace {

// Erases every entry of a map keyed by DeviceChannelKey whose key names the device.
template <class Map>
void EraseKeysOfDevice(Map &map, int32_t deviceId) {
    // The loop head has no increment because erase already returns the next entry; advancing an
    // erased iterator would be undefined.
    for (auto it = map.begin(); it != map.end();) {
        if (tavro::KeyNamesDevice(it->first, deviceId))
            it = map.erase(it);
        else
            ++it;
    }
}

// The comparison is bounded by the size of the field, so an IP that fills it without a closing
// zero is not read past its end. Text beyond that size plays no part in the result.
bool SameIp(const LanDeviceInfo &record, const QByteArray &ip) {
    return std::strncmp(record.IP, ip.constData(), sizeof record.IP) == 0;
}

const QString kTwelveZeros = QStringLiteral("000000000000");

}  // namespace

// ---- LAN results -------------------------------------------------------------------------------

void CDeviceCaches::StoreLanDevice(const QString &key, const LanDeviceInfo &record) {
    // One lock covers both writes, so no thread finds the record in one map and misses it in the
    // other. Storing a key again after its record was taken makes it pending once more.
    tavro::MutexLock lock(&m_lanMutex);
    m_lanDevices[key] = record;
    m_lanPending[key] = record;
}

bool CDeviceCaches::IsUnknownSerialKey(const QString &key) { return key.contains(kTwelveZeros); }

bool CDeviceCaches::GetLanDeviceInfo(const QString &key, LanDeviceInfo *out) {
    // A null result pointer is turned away before the search, so the copies below need no check of
    // their own.
    if (out == nullptr) return false;
    tavro::MutexLock lock(&m_lanMutex);
    if (IsUnknownSerialKey(key)) {
        // A key whose serial is unknown (twelve zeros) finds the record by the rest of the key.
        QString shortened = key;
        // For example, "AB000000000000" shortens to "AB" and finds a record stored under "AB123".
        // What is left must occur in the stored key in one piece; when several keys contain it,
        // the lowest in key order wins.
        shortened.remove(kTwelveZeros);
        for (const auto &entry : m_lanDevices) {
            if (!entry.first.contains(shortened)) continue;
            *out = entry.second;
            return true;
        }
        // A pattern key gets no exact lookup afterwards; the scan alone decides.
        return false;
    }
    const auto it = m_lanDevices.find(key);
    if (it == m_lanDevices.end()) return false;
    *out = it->second;
    return true;
}

bool CDeviceCaches::TakeLanDeviceByAddress(const QString &address, LanDeviceInfo *out) {
    if (out == nullptr) return false;
    // Records hold the IP as 8-bit characters, so the text is converted once, before the lock,
    // rather than for each entry.
    const QByteArray ip = address.toLocal8Bit();
    tavro::MutexLock lock(&m_lanMutex);
    for (auto it = m_lanPending.begin(); it != m_lanPending.end(); ++it) {
        if (!SameIp(it->second, ip)) continue;
        *out = it->second;
        // The record has to be copied out before this, as erasing destroys it and invalidates the
        // iterator; the loop is left at once for the same reason. The copy in the other map stays,
        // so FindLanDeviceByAddress still finds the device.
        m_lanPending.erase(it);
        return true;
    }
    return false;
}

bool CDeviceCaches::FindLanDeviceByAddress(const QString &address, LanDeviceInfo *out) {
    if (out == nullptr) return false;
    const QByteArray ip = address.toLocal8Bit();
    tavro::MutexLock lock(&m_lanMutex);
    for (const auto &entry : m_lanDevices) {
        if (!SameIp(entry.second, ip)) continue;
        *out = entry.second;
        return true;
    }
    return false;
}

int32_t CDeviceCaches::CountLanDevicesByAddress(const LanDeviceInfo *record) {
    if (record == nullptr) return 0;
    // strnlen stops at the end of the field when there is no closing zero, and the QByteArray adds
    // one of its own, which SameIp needs. If the given record is itself stored, it is counted too.
    const QByteArray ip(record->IP, static_cast<int>(strnlen(record->IP, sizeof record->IP)));
    tavro::MutexLock lock(&m_lanMutex);
    return static_cast<int32_t>(std::count_if(m_lanDevices.begin(), m_lanDevices.end(),
                                              [&ip](const auto &entry) { return SameIp(entry.second, ip); }));
}

void CDeviceCaches::AddLanSearchResult(const LanDeviceInfo &info) {
    tavro::MutexLock lock(&m_lanSearchMutex);
    m_lanSearchList.push_back(info);
}

// ---- device and channel states -----------------------------------------------------------------

int32_t CDeviceCaches::GetDeviceState(int32_t deviceId) const {
    tavro::MutexLock lock(&m_deviceStateMutex);
    const auto it = m_deviceStates.find(deviceId);
    // A device that was never stored or has been erased reads as offline, so callers cannot tell
    // it from one stored as offline.
    return it != m_deviceStates.end() ? it->second : DeviceState_Offline;
}

void CDeviceCaches::SetDeviceState(int32_t deviceId, int32_t state) {
    tavro::MutexLock lock(&m_deviceStateMutex);
    m_deviceStates[deviceId] = state;
}

void CDeviceCaches::EraseDeviceState(int32_t deviceId) {
    tavro::MutexLock lock(&m_deviceStateMutex);
    m_deviceStates.erase(deviceId);
}

bool CDeviceCaches::GetChannelVideoState(const QString &key, ChannelVideoState *out) const {
    tavro::MutexLock lock(&m_channelStateMutex);
    const auto it = m_channelVideoStates.find(key);
    if (it == m_channelVideoStates.end()) return false;
    // With a null `out` the call still tells whether an entry exists.
    if (out != nullptr) *out = it->second;
    return true;
}

void CDeviceCaches::SetChannelVideoState(const QString &key, const ChannelVideoState &state) {
    tavro::MutexLock lock(&m_channelStateMutex);
    m_channelVideoStates[key] = state;
}

void CDeviceCaches::SetDeviceVideoStates(int32_t deviceId, int32_t opened, int32_t stream) {
    tavro::MutexLock lock(&m_channelStateMutex);
    // Only entries already present are changed. A channel whose state was never set gets no entry
    // here and is still reported as missing by GetChannelVideoState.
    for (auto &entry : m_channelVideoStates) {
        if (tavro::KeyNamesDevice(entry.first, deviceId)) entry.second = ChannelVideoState{opened, stream};
    }
}

void CDeviceCaches::EraseDeviceVideoStates(int32_t deviceId) {
    tavro::MutexLock lock(&m_channelStateMutex);
    EraseKeysOfDevice(m_channelVideoStates, deviceId);
}

// ---- recording flags ---------------------------------------------------------------------------

uint8_t CDeviceCaches::GetRecordingFlag(const QString &key) const {
    tavro::MutexLock lock(&m_recordingFlagMutex);
    const auto it = m_recordingFlags.find(key);
    // A missing key reads as 0, the same as a stored 0.
    return it != m_recordingFlags.end() ? it->second : 0;
}

int32_t CDeviceCaches::SetRecordingFlag(const QString &key, uint8_t flag) {
    tavro::MutexLock lock(&m_recordingFlagMutex);
    m_recordingFlags[key] = flag;
    return 0;
}

void CDeviceCaches::EraseDeviceRecordingFlags(int32_t deviceId) {
    tavro::MutexLock lock(&m_recordingFlagMutex);
    EraseKeysOfDevice(m_recordingFlags, deviceId);
}

// ---- PTZ presets and tours ---------------------------------------------------------------------

void CDeviceCaches::SetPtzPreset(const QString &key, const PtzPresetInfo &preset) {
    tavro::MutexLock lock(&m_ptzPresetMutex);
    // Indexing creates an empty list for a new key, which the push at the end then fills.
    PresetList &list = m_ptzPresets[key];
    // The last stored preset with that number is the one overwritten.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        // Presets enter this map only here, and a matching number is overwritten, so a list holds
        // at most one preset per number. That is why FindPtzPreset may search from the front and
        // still meet the same entry.
        if (it->PresetNo() != preset.PresetNo()) continue;
        *it = preset;
        return;
    }
    list.push_back(preset);
}

void CDeviceCaches::RemovePtzPreset(const QString &key, const PtzPresetInfo &preset) {
    tavro::MutexLock lock(&m_ptzPresetMutex);
    const auto it = m_ptzPresets.find(key);
    if (it == m_ptzPresets.end()) return;
    // The list stays in the map even when its last preset goes: PtzPresetCount then answers 0, not
    // -1. Points of tours hold their own copies and are untouched; RemovePresetFromPtzTours
    // deletes those.
    it->second.remove_if([&preset](const PtzPresetInfo &p) { return p.PresetNo() == preset.PresetNo(); });
}

bool CDeviceCaches::FindPtzPreset(const QString &key, uint8_t presetNo, PtzPresetInfo *out) const {
    tavro::MutexLock lock(&m_ptzPresetMutex);
    const auto it = m_ptzPresets.find(key);
    if (it == m_ptzPresets.end()) return false;
    for (const PtzPresetInfo &p : it->second) {
        if (p.PresetNo() != presetNo) continue;
        if (out != nullptr) *out = p;
        return true;
    }
    return false;
}

int32_t CDeviceCaches::PtzPresetCount(const QString &key) const {
    tavro::MutexLock lock(&m_ptzPresetMutex);
    const auto it = m_ptzPresets.find(key);
    return it != m_ptzPresets.end() ? static_cast<int32_t>(it->second.size()) : -1;
}

void CDeviceCaches::AddPtzTourPoint(const QString &key, const PtzTourPoint &point) {
    tavro::MutexLock lock(&m_ptzTourMutex);
    // Points are appended without a check for duplicates, so a tour may visit one preset several
    // times. Each point is a copy, and a later SetPtzPreset does not alter it.
    m_ptzTours[key][point.tourNo].push_back(point.preset);
}

void CDeviceCaches::RemovePtzTourPoint(const QString &key, const PtzTourPoint &point, int32_t index) {
    tavro::MutexLock lock(&m_ptzTourMutex);
    const auto keyIt = m_ptzTours.find(key);
    if (keyIt == m_ptzTours.end()) return;
    const auto tourIt = keyIt->second.find(point.tourNo);
    if (tourIt == keyIt->second.end()) return;
    PresetList &points = tourIt->second;
    // In this mode the preset number selects the points; in the other the index alone does, and
    // the preset in `point` is ignored.
    if (index == -1) {
        const uint8_t number = point.preset.PresetNo();
        points.remove_if([number](const PtzPresetInfo &p) { return p.PresetNo() == number; });
        return;
    }
    // A tour of three points accepts 0 to 2; index 3 or -2 changes nothing. The check must come
    // before std::next, since stepping past the end of a list is undefined.
    if (index < 0 || static_cast<size_t>(index) >= points.size()) return;
    points.erase(std::next(points.begin(), index));
}

void CDeviceCaches::ClearPtzTour(const QString &key, uint8_t tourNo) {
    tavro::MutexLock lock(&m_ptzTourMutex);
    const auto keyIt = m_ptzTours.find(key);
    if (keyIt != m_ptzTours.end()) keyIt->second.erase(tourNo);
}

void CDeviceCaches::RemovePresetFromPtzTours(const QString &key, const PtzPresetInfo &preset) {
    tavro::MutexLock lock(&m_ptzTourMutex);
    const auto keyIt = m_ptzTours.find(key);
    if (keyIt == m_ptzTours.end()) return;
    const uint8_t number = preset.PresetNo();
    // A tour that loses all its points here remains as an empty tour, unlike after ClearPtzTour,
    // which removes its entry.
    for (auto &tour : keyIt->second)
        tour.second.remove_if([number](const PtzPresetInfo &p) { return p.PresetNo() == number; });
}

// Builds a snapshot under the lock, so the caller can walk it while other threads edit the tour.
// An empty result may mean an unknown key, an unknown tour or a tour without points.
std::vector<uint8_t> CDeviceCaches::PtzTourPresetNumbers(const QString &key, uint8_t tourNo) const {
    std::vector<uint8_t> numbers;
    tavro::MutexLock lock(&m_ptzTourMutex);
    const auto keyIt = m_ptzTours.find(key);
    if (keyIt == m_ptzTours.end()) return numbers;
    const auto tourIt = keyIt->second.find(tourNo);
    if (tourIt == keyIt->second.end()) return numbers;
    for (const PtzPresetInfo &p : tourIt->second) numbers.push_back(p.PresetNo());
    return numbers;
}

int32_t CDeviceCaches::GetPtzTourInfo(const QString &key, PtzTourInfo *out) const {
    tavro::MutexLock lock(&m_ptzTourInfoMutex);
    const auto it = m_ptzTourInfo.find(key);
    if (it == m_ptzTourInfo.end()) return -1;
    if (out != nullptr) *out = it->second;
    return 0;
}

int32_t CDeviceCaches::SetPtzTourInfo(const QString &key, const PtzTourInfo &info) {
    tavro::MutexLock lock(&m_ptzTourInfoMutex);
    m_ptzTourInfo[key] = info;
    return 0;
}

void CDeviceCaches::EraseDevicePtz(int32_t deviceId) {
    {
        // The inner braces release each lock before the next is taken. With no nested locks there
        // is no lock order to keep, but another thread may find the presets gone while the tours
        // are still there.
        tavro::MutexLock lock(&m_ptzPresetMutex);
        EraseKeysOfDevice(m_ptzPresets, deviceId);
    }
    {
        tavro::MutexLock lock(&m_ptzTourMutex);
        EraseKeysOfDevice(m_ptzTours, deviceId);
    }
    tavro::MutexLock lock(&m_ptzTourInfoMutex);
    EraseKeysOfDevice(m_ptzTourInfo, deviceId);
}

// ---- configuration blocks and screen divisions -------------------------------------------------

int32_t CDeviceCaches::SetDeviceConfigBlock(int32_t deviceId, const uint8_t *block) {
    if (block == nullptr) return -1;
    tavro::MutexLock lock(&m_configBlockMutex);
    // The caller must supply at least kDeviceConfigBlockSize readable bytes, as only null is
    // checked. An earlier block of the device is replaced.
    m_deviceConfigBlocks[deviceId].assign(block, block + kDeviceConfigBlockSize);
    return 0;
}

bool CDeviceCaches::HasDeviceConfigBlock(int32_t deviceId) const {
    tavro::MutexLock lock(&m_configBlockMutex);
    return m_deviceConfigBlocks.count(deviceId) != 0;
}

void CDeviceCaches::EraseDeviceConfigBlock(int32_t deviceId) {
    tavro::MutexLock lock(&m_configBlockMutex);
    m_deviceConfigBlocks.erase(deviceId);
}

void CDeviceCaches::SetDecoderScreenDiv(int32_t deviceId, int32_t division) {
    tavro::MutexLock lock(&m_screenDivMutex);
    // The entry lasts until it is overwritten or ForgetDevices clears the map; there is no erase
    // for a single device.
    m_decoderScreenDiv[deviceId] = division;
}

// ---- a change of user ----------------------------------------------------------------------------

void CDeviceCaches::ForgetDevices() {
    // Each cache alone, under its own mutex.
    {
        // The caches are emptied one after another, not as one step: an entry written by another
        // thread after its cache was cleared survives the call.
        tavro::MutexLock lock(&m_deviceStateMutex);
        m_deviceStates.clear();
    }
    {
        tavro::MutexLock lock(&m_channelStateMutex);
        m_channelVideoStates.clear();
    }
    {
        tavro::MutexLock lock(&m_recordingFlagMutex);
        m_recordingFlags.clear();
    }
    {
        // Clearing the map drops the lists themselves, so PtzPresetCount answers -1 again for
        // every key until a preset is stored.
        tavro::MutexLock lock(&m_ptzPresetMutex);
        m_ptzPresets.clear();
    }
    {
        tavro::MutexLock lock(&m_ptzTourMutex);
        m_ptzTours.clear();
    }
    {
        tavro::MutexLock lock(&m_ptzTourInfoMutex);
        m_ptzTourInfo.clear();
    }
    {
        tavro::MutexLock lock(&m_configBlockMutex);
        m_deviceConfigBlocks.clear();
    }
    {
        // Each map is cleared by name, so a new cache of per-user state needs its own block in
        // this method, or its entries would carry over to the next user.
        tavro::MutexLock lock(&m_screenDivMutex);
        m_decoderScreenDiv.clear();
    }
}
