// CRecordPlanManager: the record plan of the record-plan client, backed by recordplan.db in the
// logged-in user's folder: up to 36 plan slots (RecordPlanDevice, one device channel each; slot n
// records on live window n - 1) and per device channel a weekly schedule (RecordPlanTime, one
// Time row per weekday).
//
// Both are mirrored in memory, and every write goes to the database first and to memory after it
// succeeded, so that the plan thread, the live-video front and the record control (which read
// memory) see each change at once and never a change that the file did not take. A failed write
// answers false and leaves file and memory as they were.
//
// Locks: the write mutex (held by every write and load from its statements to its memory change,
// so that memory changes in the order the file did), the connection mutex (held around statements
// only), and the slot-map and schedule-map mutexes (held briefly for map access, never while a
// statement runs: loads read their rows first and fill the map afterwards). Their order is stated
// on the members below and checked by the clang build. Every map read copies out.
#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"
#include "common/sqlite_db.h"

namespace tavro {
template <class T>
class LazySingleton;
}

class CRecordPlanManager {
public:
    // The fixed CREATE statements of recordplan.db; the column order is the stored format.
    static const char kCreateDevicesSql[];
    static const char kCreateTimeSql[];

    // Where an answer comes from.
    enum Mode { kFromDatabase = 0, kFromMemory = 1 };

    // The store, created on first use while the library runs and bound to the logged-in user's
    // folder and account type of that moment.
    static CRecordPlanManager *Instance();
    static CRecordPlanManager *Existing();
    static void UnInstance();

    // Binds the store to a user's folder: opens "<folder>/recordplan.db" (creating folder and file
    // when missing) and empties both maps; the loader fills them. The tables are created for a
    // local account only (a cloud account's file stays without tables and every answer is empty).
    // An empty folder opens nothing. A file that cannot be opened or is damaged is logged, left
    // as it is and raised as host event (7, 0). Binding to the folder already bound does nothing.
    void BindUserFolder(const QString &folder, int32_t accountType);
    bool IsDatabaseOpen();

    // ---- plan slots --------------------------------------------------------------------------

    // Writes the slot under its ID, updating the row when the ID has one and inserting it under
    // that ID otherwise, then mirrors it in memory. False (nothing changed) for an ID outside
    // 1-36, a login text (address, cloud id, MAC, user name, password) that fills its field without
    // a terminator, or a failed statement. Name and ChannelName are cut to their field.
    bool AddOrReplaceDevice(const RecordPlanDevice &slot);
    // The update half of it: false also when the ID has no row.
    bool UpdateDevice(const RecordPlanDevice &slot);
    // Reloads every slot of the file (the loader, at login); slots outside 1-36 in the file are
    // skipped with an error-log line. False, with memory unchanged, when the table cannot be read.
    // A client type other than the two known ones loads nothing.
    bool readAllDevices();
    // Copies at most `count` (and at most 36) planned slots, those whose DeviceID is above 0, in
    // ascending ID order; the number copied, -1 for a null array or a negative count.
    int32_t GetAllDevices(RecordPlanDevice *out, int32_t count);
    // Some slot names the device.
    bool HasDevice(int32_t deviceId, int32_t mode);
    // The ID of the slot that records the device channel (the smallest when several do); 0 when
    // none does or the statement failed.
    int32_t GetSlot(int32_t deviceId, int32_t channel, int32_t mode);
    // 1 when the slot of the device channel asks for the sub stream (StreamType above 0), else 0;
    // when several slots record the channel, the one with the largest ID decides. From memory.
    int32_t GetStream(int32_t deviceId, int32_t channel);
    // Frees every slot of the device (the rows stay, with DeviceID and RecordChannel -1) and
    // deletes the schedules of their channels. False when any of its statements failed; what
    // succeeded before stays done.
    bool ClearDevice(int32_t deviceId);

    // ---- weekly schedules --------------------------------------------------------------------

    // Stores all seven days of the schedule in one transaction and then in memory: on failure the
    // previous week stays in file and memory.
    bool SaveWeek(const RecordPlanTime &schedule);
    // Updates the existing Time rows of one day (0 Sunday to 6 Saturday) or of all days (-1) in
    // one transaction; days without a row stay without. False for another day value or a failed
    // statement.
    bool UpdateDay(const RecordPlanTime &schedule, int32_t day);
    // Deletes the device channel's schedule from file and memory.
    bool DeleteTimes(int32_t deviceId, int32_t channel);
    // Reloads every schedule of the file (the loader, at login); rows with a weekday outside 0-6
    // are skipped. False, with memory unchanged, when the table cannot be read.
    bool LoadTimes();
    // The schedule of a device channel. Mode 0 fills the days that have a row in the file (the
    // output's other days are left as they are; a caller that wants a clean answer zeroes it) and
    // answers 1 when a row was read; a failed statement answers 0 and leaves the output unchanged.
    // Mode 1 copies the schedule held in memory whole: 1, or 0 when none is held.
    int32_t GetTime(RecordPlanTime *out, int32_t deviceId, int32_t channel, int32_t mode);

private:
    friend class tavro::LazySingleton<CRecordPlanManager>;
    using SlotMap = std::map<int32_t, RecordPlanDevice>;
    using ScheduleMap = std::map<QString, RecordPlanTime>;

    CRecordPlanManager();
    ~CRecordPlanManager();
    CRecordPlanManager(const CRecordPlanManager &) = delete;
    CRecordPlanManager &operator=(const CRecordPlanManager &) = delete;

    static QString ScheduleKey(int32_t deviceId, int32_t channel);

    // Called with the write mutex held; the text to raise as host event (7, 0), or an empty text.
    QString BindLocked(const QString &folder, int32_t accountType) REQUIRES(m_writeMutex);
    QString OpenDatabaseLocked() REQUIRES(m_writeMutex);
    // Runs `body` between BEGIN and COMMIT under the connection mutex; rolls back and answers
    // false when the body or the commit fails.
    template <class Body>
    bool InTransaction(Body body);
    // The slot write behind AddOrReplaceDevice and UpdateDevice.
    bool WriteSlot(const RecordPlanDevice &slot, bool mayInsert);
    // Statements of one schedule, with the connection mutex held.
    bool WriteDayLocked(const RecordPlanTime &schedule, int32_t day, bool mayInsert) REQUIRES(m_dbMutex);
    bool DeleteTimesLocked(int32_t deviceId, int32_t channel) REQUIRES(m_dbMutex);
    // Every Time row of the device channel as the file holds it; `found` tells whether it had any.
    bool ReadScheduleLocked(int32_t deviceId, int32_t channel, RecordPlanTime *out, bool *found) REQUIRES(m_dbMutex);
    // Stores (found) or erases the schedule in memory.
    void MirrorSchedule(int32_t deviceId, int32_t channel, const RecordPlanTime &schedule, bool found);

    tavro::Mutex m_writeMutex;
    QString m_folder GUARDED_BY(m_writeMutex);
    int32_t m_accountType GUARDED_BY(m_writeMutex) = 0;
    bool m_bound GUARDED_BY(m_writeMutex) = false;

    tavro::Mutex m_dbMutex ACQUIRED_AFTER(m_writeMutex);
    tavro::SqliteDatabase m_database GUARDED_BY(m_dbMutex);

    tavro::Mutex m_slotMutex ACQUIRED_AFTER(m_dbMutex);
    SlotMap m_slots GUARDED_BY(m_slotMutex);

    // Never held together with the slot-map mutex.
    tavro::Mutex m_scheduleMutex ACQUIRED_AFTER(m_dbMutex);
    ScheduleMap m_schedules GUARDED_BY(m_scheduleMutex);
};
