// CDeviceInfoManager: the logged-in user's devices and device groups, one DeviceInfo and one
// GroupInfo record per id, backed by devices.db in the user's folder (local account) or kept in
// memory only (cloud account).
//
// Records are shared by pointer across the library: lookups return the stored record itself, and
// the login module and the sessions write its run-time fields in place. A record that leaves the
// store (removal, a reload that no longer finds its row, a change of user) is not freed but
// retired: it stays readable until the store itself is destroyed, so a pointer taken earlier never
// dangles.
//
// Locks: the write mutex (held by every operation that runs SQL or replaces map entries, from its
// statement to its map change), the device mutex and the group mutex (held briefly for map lookups
// and record copies). Their order is stated on the members below and checked by the clang build;
// in particular no operation that writes is called while DeviceLock is held.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"
#include "common/sqlite_db.h"

namespace tavro {
template <class T>
class LazySingleton;
}

// The device's status block, allocated zero-filled with its record and filled by the device
// configuration session.
struct DeviceStatusInfo {
    uint8_t bytes[232];
};
static_assert(sizeof(DeviceStatusInfo) == 232, "the status block is 232 bytes");

class CDeviceInfoManager : public QObject {
    Q_OBJECT

public:
    // The fixed CREATE statements of devices.db; the column order is the stored format.
    static const char kCreateDevicesSql[];
    static const char kCreateGroupsSql[];
    static const char kDefaultGroupName[];

    // The store, created on first use while the library runs and bound to the logged-in user's
    // folder and account type of that moment.
    static CDeviceInfoManager *Instance();
    static CDeviceInfoManager *Existing();
    static void UnInstance();

    // Binds the store to a user's folder and account type: account type 0 opens
    // "<folder>/devices.db" (creating the folder when missing), any other type keeps the store in
    // memory. An empty folder of a local account opens nothing: the store then fails its database
    // work as if the file could not be opened. A binding that changes anything closes the current
    // database and retires every record first, so nothing of the previous user stays visible; the
    // built-in group 0 is there again at once, before the user's groups are read. A failed open is
    // logged and raised as host event (7, 0); so is a devices.db that is not a readable database,
    // which is then left exactly as it is and not used (the store works as if it could not be
    // opened).
    void BindUserFolder(const QString &folder, int32_t accountType);
    bool IsDatabaseOpen();
    QString DatabasePath();

    // Adds a copy of the record; the new id is written into the caller's record. 1 stored,
    // 0 failed. Names need not be unique here: the flag is the rules' concern.
    int32_t AddDevice(DeviceInfo *record, bool byNameOnly);
    int32_t AddGroup(GroupInfo *record);
    // Writes the stored fields of the record with the same ID (row first, then memory); the stored
    // record keeps its run-time fields. Given the stored record itself, only its row is written.
    // 1 done, 0 unknown id or failed UPDATE (memory unchanged).
    int32_t EditDevice(const DeviceInfo *record);
    // Marks the record removed, drops the store's reference and retires it; deletes its row.
    // Always 1.
    int32_t RemoveDevice(int32_t id);
    // RemoveDevice for each id, with the rows deleted in one transaction.
    void RemoveDevices(const std::vector<int32_t> &ids);
    // Retires the group and deletes its row; devices of the group keep their GroupID. 0 unknown id.
    int32_t RemoveGroup(int32_t id);

    // Lookups return the stored record or null; the pointer stays readable for the store's life.
    DeviceInfo *GetDeviceInfo(int32_t id);
    GroupInfo *GetGroupInfo(int32_t id);
    // The first record in id order whose field equals the text (compared in the local encoding).
    DeviceInfo *GetDeviceByName(const QString &name);
    DeviceInfo *GetDeviceByAddress(const QString &address);
    DeviceInfo *GetDeviceByCloudID(const QString &cloudId);
    DeviceInfo *GetDeviceByNameAndID(const QString &name, int32_t id);
    // The text is a CloudID and a MAC joined by '_' (below 36 characters, each part 1 to 31 bytes).
    DeviceInfo *GetDeviceByCloudIDAndMac(const char *text);
    // The upgrade field holds only the maker SDK's second logins, so the handle alone names one.
    DeviceInfo *GetDeviceByUpgradeHandle(int32_t handle);
    // The record at 0-based position n in id order.
    DeviceInfo *GetDeviceByIndex(int32_t n);
    int32_t GetDeviceCount();
    // The ids of every stored device in id order, taken under the device lock.
    std::vector<int32_t> DeviceIds();
    // The first record in id order for which `match` is true, asked under the device lock (which
    // `match` must not give up); null when none is.
    template <class Match>
    DeviceInfo *FindDeviceWhere(Match match) {
        tavro::RecursiveMutexLock lock(&m_deviceMutex);
        for (auto &entry : m_deviceMap)
            if (match(static_cast<const DeviceInfo &>(entry.second->info))) return &entry.second->info;
        return nullptr;
    }
    // The last group in id order with that name.
    GroupInfo *GetGroupByName(const QString &name);

    // Walks in id order with one shared cursor: "next" returns the first record whose id is above
    // the last one returned, so removals and reloads in between neither break nor repeat a walk.
    DeviceInfo *GetFirstDevice();
    DeviceInfo *GetNextDevice();
    GroupInfo *GetFirstGroup();
    GroupInfo *GetNextGroup();

    // Reload from the database. A device still stored keeps its record (the same pointer, its
    // stored fields refreshed from the row, its run-time fields kept); the records of devices no
    // longer stored are retired. 1 when the SELECT ran; 0 and nothing changed otherwise, and always
    // 0 for a store kept in memory.
    int32_t ReadAllDevices();
    int32_t ReadAllGroups();

    // The device-list backup "<folder>/devices.backup" of the device tables (see device_backup.h).
    // Export: 0 written, -1 not written (an earlier file stays). Import: 0 read to its end, -1
    // nothing inserted (missing or unreadable file, failed transaction); the imported rows are
    // loaded by the next ReadAllDevices, not here. Without an open database (a cloud account) both
    // answer -1.
    int32_t ExportDevices(const QString &folder);
    int32_t ImportDevices(const QString &folder);

    // Whole-record copies under the device (group) lock; false when the id is not stored.
    bool CopyDeviceInfo(int32_t id, DeviceInfo *out);
    bool CopyGroupInfo(int32_t id, GroupInfo *out);
    // Copies of every stored group in id order, taken under the group lock: a walk that leaves the
    // shared group cursor alone.
    std::vector<GroupInfo> GroupSnapshot();

    // Holds the device mutex: for code that copies stored records whole or writes their fields in
    // place. The mutex is recursive, so lookups may be called while it is held.
    class SCOPED_CAPABILITY DeviceLock {
    public:
        explicit DeviceLock(CDeviceInfoManager *store) ACQUIRE(store->m_deviceMutex);
        ~DeviceLock() RELEASE();
        DeviceLock(const DeviceLock &) = delete;
        DeviceLock &operator=(const DeviceLock &) = delete;

    private:
        // Opened before the lock and closed after it: no host event runs under it.
        tavro::DeferredRaises m_raises;
        CDeviceInfoManager *m_store;
    };

    // A report about a stored device to the host (an event raised from a worker) that must not reach
    // the host once the device's removal has returned. The worker opens it while it holds the
    // DeviceLock and has just seen the device stored; a removal waits for the reports of its devices
    // that are open on other threads before it returns (one open on the removing thread itself, a
    // removal made from inside the reported event, is not waited for).
    class DeviceReport {
    public:
        // Call with the DeviceLock held, after checking that the device is stored.
        DeviceReport(CDeviceInfoManager *store, int32_t id);
        ~DeviceReport();
        DeviceReport(const DeviceReport &) = delete;
        DeviceReport &operator=(const DeviceReport &) = delete;

    private:
        CDeviceInfoManager *m_store;
        int32_t m_id;
    };

private:
    friend class tavro::LazySingleton<CDeviceInfoManager>;

    // A stored device and its status block share one allocation, so the block lives exactly as
    // long as the record.
    struct StoredDevice {
        DeviceInfo info;
        DeviceStatusInfo status;
    };
    using DeviceMap = std::map<int32_t, std::unique_ptr<StoredDevice>>;
    using GroupMap = std::map<int32_t, std::unique_ptr<GroupInfo>>;

    CDeviceInfoManager();
    ~CDeviceInfoManager() override;

    static std::unique_ptr<StoredDevice> NewStoredDevice(const DeviceInfo &from);
    static std::unique_ptr<GroupInfo> NewGroup(int32_t id, const char *name);
    bool IsLocalAccount() const REQUIRES(m_writeMutex) { return m_accountType == 0; }

    // Called with the write mutex held. Return the error text to raise as host event (7, 0), or
    // an empty text.
    QString BindLocked(const QString &folder, int32_t accountType) REQUIRES(m_writeMutex);
    QString OpenDatabaseLocked() REQUIRES(m_writeMutex);
    void RetireAllDevicesLocked(bool markRemoved) REQUIRES(m_writeMutex);
    void RetireAllGroupsLocked() REQUIRES(m_writeMutex, m_groupMutex);
    bool WriteDeviceRowLocked(const DeviceInfo &record, bool insert) REQUIRES(m_writeMutex);
    // Retires the stored record of the id (when there is one) as a removal does.
    void RetireDeviceLocked(int32_t id) REQUIRES(m_writeMutex);
    bool DeleteDeviceRowLocked(tavro::SqliteStatement &stmt, int32_t id) REQUIRES(m_writeMutex);
    void DeleteDeviceRowsLocked(const std::vector<int32_t> &ids) REQUIRES(m_writeMutex);
    DeviceInfo *FindDevice(bool (*match)(const DeviceInfo &, const void *), const void *arg);

    tavro::Mutex m_writeMutex;
    tavro::RecursiveMutex m_deviceMutex ACQUIRED_AFTER(m_writeMutex);
    tavro::Mutex m_groupMutex ACQUIRED_AFTER(m_deviceMutex);

    DeviceMap m_deviceMap GUARDED_BY(m_deviceMutex);
    GroupMap m_groupMap GUARDED_BY(m_groupMutex);
    // Id of the last record returned by a walk; kCursorAtEnd when the walk has ended.
    int64_t m_deviceCursor GUARDED_BY(m_deviceMutex);
    int64_t m_groupCursor GUARDED_BY(m_groupMutex);
    tavro::SqliteDatabase m_database GUARDED_BY(m_writeMutex);

    QString m_folder GUARDED_BY(m_writeMutex);
    int32_t m_accountType GUARDED_BY(m_writeMutex) = 0;
    bool m_bound GUARDED_BY(m_writeMutex) = false;
    // Reports open per device id, by the thread that opened them; see DeviceReport.
    void AwaitReports(const std::vector<int32_t> &ids);
    tavro::Mutex m_reportMutex;
    tavro::CondVar m_reportEnded;
    std::multimap<int32_t, std::thread::id> m_openReports GUARDED_BY(m_reportMutex);
    // Records that left the maps; freed with the store.
    std::vector<std::unique_ptr<StoredDevice>> m_retiredDevices GUARDED_BY(m_deviceMutex);
    std::vector<std::unique_ptr<GroupInfo>> m_retiredGroups GUARDED_BY(m_groupMutex);
};
