// The LAN device search of the configuration front: the maker's, the Dahua and the ONVIF sessions
// search in turn on the caller's thread, and their results are merged into one list.
#include <QDebug>
#include <QString>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/configure_handle.h"
#include "common/debug_log.h"
#include "common/records.h"
#include "common/text_field.h"
#include "data/data_center.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"

namespace {

// The work array is never larger than this, whatever capacity the host gives: the vendors answer
// with far fewer devices, and a wrong count must not make the search allocate gigabytes.
constexpr int32_t kMaxSearchCapacity = 6000;

// The length of a MAC text such as "00:00:00:00:00:00": only such MACs identify a device.
constexpr size_t kMacTextLength = 17;

// Counts one search in and out of the front, so that a stop waits for every search still running.
class SearchScope {
public:
    explicit SearchScope(CConfigureHandle *front) : m_front(front) { m_front->BeginSearch(); }
    ~SearchScope() { m_front->EndSearch(); }
    SearchScope(const SearchScope &) = delete;
    SearchScope &operator=(const SearchScope &) = delete;

private:
    CConfigureHandle *m_front;
};

// Runs one vendor's search into `out` (room for `capacity` results). The capacity is also the count
// on entry, which some sessions take as their limit. Returns how many results count: none after a
// failed search, never more than the capacity.
template <class Search>
int32_t RunVendorSearch(int32_t capacity, const Search &search) {
    if (capacity <= 0) return 0;
    int32_t count = capacity;
    if (!search(capacity, &count)) return 0;
    return std::clamp(count, 0, capacity);
}

// The key under which a result is stored in the LAN caches and looked up in the device list.
std::string LanKey(const LanDeviceInfo &lan) {
    const std::string sn = tavro::FieldString(lan.CloudSn);
    const std::string mac = tavro::FieldString(lan.MAC);
    switch (lan.VendorType) {
        case VendorType_Onvif:
        case 5: return sn + "_" + sn;
        case VendorType_Dahua: return mac + "_" + mac;
        default: return sn + "_" + mac;
    }
}

// De-duplicates the work array in its order and returns the results kept, ordered by their IP text
// (equal IP texts all kept, in the order they were kept).
std::vector<LanDeviceInfo> MergeResults(const std::vector<LanDeviceInfo> &work, int32_t filled) {
    std::map<std::string, LanDeviceInfo> kept;
    for (int32_t i = 0; i < filled; ++i) {
        const LanDeviceInfo &r = work[static_cast<size_t>(i)];
        const std::string mac = tavro::FieldString(r.MAC);
        if (mac.size() == kMacTextLength) {
            auto it = kept.find(mac);
            // A maker's device that a Dahua search also reports stays the maker's.
            if (it != kept.end() && IsMakerVendor(it->second.VendorType) && r.VendorType == VendorType_Dahua) continue;
            kept[mac] = r;
            continue;
        }
        const std::string sn = tavro::FieldString(r.CloudSn);
        if (!sn.empty()) kept[sn] = r;
    }
    std::vector<LanDeviceInfo> out;
    out.reserve(kept.size());
    for (const auto &entry : kept) out.push_back(entry.second);
    std::stable_sort(out.begin(), out.end(), [](const LanDeviceInfo &a, const LanDeviceInfo &b) {
        return tavro::FieldString(a.IP) < tavro::FieldString(b.IP);
    });
    return out;
}

}  // namespace

void CConfigureHandle::SearchDevice(LanDeviceInfo *devices, int32_t *count, bool includeAdded, bool store,
                                    int32_t searchTimeMs, int32_t mode) {
    if (count == nullptr) return;
    // Without an array, or without room in it, nothing is searched and nothing is found.
    const int32_t capacity = std::min(*count, kMaxSearchCapacity);
    if (devices == nullptr || capacity <= 0) {
        *count = 0;
        return;
    }
    SearchScope scope(this);
    const int32_t t = std::max(searchTimeMs, 0);
    std::vector<LanDeviceInfo> work(static_cast<size_t>(capacity), MakeLanDeviceInfo());
    int32_t filled = 0;

    // The maker's devices fill the start of the work array.
    if (ISocketInterFace *maker = GetSocketInterFace(0, VendorType_Maker)) {
        // Mode 1 alone gives the maker's search the whole array.
        const int32_t room = mode == 1 ? capacity : capacity / 2;
        const int32_t time = mode == 0 ? t / 2 : t;
        bool ok = false;
        filled = RunVendorSearch(room, [&](int32_t cap, int32_t *n) {
            ok = maker->SearchDeviceByCallback(work.data(), cap, n, time, mode);
            return ok;
        });
        if (ok) qCDebug(lcTavroClient).noquote() << "SearchDevice_V2 succeed, device count = " << filled;
    }

    if (mode == 0) {
        const int32_t room = capacity / 6;
        const int32_t time = t / 6;
        if (ISocketInterFace *dahua = GetSocketInterFace(0, VendorType_Dahua)) {
            const int32_t dahuaStart = filled;
            filled += RunVendorSearch(room, [&](int32_t cap, int32_t *n) {
                return dahua->SearchDevice(work.data() + dahuaStart, cap, n, time);
            });
        }
        const int32_t onvifStart = filled;
        if (ISocketInterFace *onvif = GetSocketInterFace(0, VendorType_Onvif)) {
            const int32_t found = RunVendorSearch(room, [&](int32_t cap, int32_t *n) {
                return onvif->SearchDevice(work.data() + onvifStart, cap, n, time);
            });
            qCDebug(lcTavroClient).noquote() << "Onvif Device count = " << found;
            filled += found;
        }
        // An ONVIF answer of a device that the maker's or the Dahua search found already keeps
        // neither its serial nor its MAC, so it cannot replace that device's result.
        for (int32_t i = onvifStart; i < filled; ++i) {
            LanDeviceInfo &r = work[static_cast<size_t>(i)];
            const std::string ip = tavro::FieldString(r.IP);
            for (int32_t j = 0; j < onvifStart; ++j) {
                if (tavro::FieldString(work[static_cast<size_t>(j)].IP) != ip) continue;
                qCDebug(lcTavroClient).noquote() << "Exist device:" << QString::fromLatin1(ip.c_str()) << "i = " << i;
                std::memset(r.CloudSn, 0, sizeof r.CloudSn);
                std::memset(r.MAC, 0, sizeof r.MAC);
                break;
            }
        }
    }

    CDataCenter *dc = CDataCenter::Existing();
    int32_t copied = 0;
    for (const LanDeviceInfo &r : MergeResults(work, filled)) {
        const std::string key = LanKey(r);
        if (store && dc != nullptr) dc->UpdateLanDevice(QString::fromLatin1(key.c_str()), &r);
        if (includeAdded || dc == nullptr || dc->GetDeviceByCloudIDAndMac(key.c_str()) == nullptr) {
            devices[copied++] = r;
        }
    }
    *count = copied;
}
