// CStorageManager: the index of the local recording files and the window record plans, in
// storage.db in the logged-in user's folder. Every finished recording file gets one row of table
// ManualRecord; the host's local record query and local playback read rows back by device, channel
// and time; the disk keeper takes the oldest rows below the recording roots and deletes their files.
// Table Plan holds one row per window record plan.
//
// One connection serves every thread, under the store's connection lock; no other lock of the
// library is taken while it is held (the record settings store fills its plan map only after the
// rows have been read). Every value is bound as a parameter.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"
#include "common/records.h"
#include "common/sqlite_db.h"

namespace tavro {
template <class T>
class LazySingleton;
}

class CStorageManager {
public:
    // The fixed CREATE statements of storage.db; the column order is the stored format.
    static const char kCreateManualRecordSql[];
    static const char kCreatePlanSql[];
    // Rows handed to the disk keeper per pass.
    static constexpr int kOldestBatch = 10;

    // Created on first use while the library runs, bound to the logged-in user's folder of that
    // moment; the data centre destroys it.
    static CStorageManager *Instance();
    static CStorageManager *Existing();
    static void UnInstance();

    // Binds the store to a user's folder: opens "<folder>/storage.db" (creating the folder and the
    // tables when missing). An empty folder opens nothing. True when the binding changed (the
    // previous database was closed). A failed open, or a file that is not a readable database (left
    // as it is and not used), is logged and raised as host event (7, 0).
    bool BindUserFolder(const QString &folder);
    bool IsDatabaseOpen();
    QString DatabasePath();

    // ---- the recording index ---------------------------------------------------------------------

    // Adds one ManualRecord row; FileDriver is the path's text before its first ':'. False, with an
    // error-log line naming the path, when the row could not be written.
    bool InsertRecord(const LocalRecordInfo &record);
    // The rows of the device channel whose span overlaps [start, end] (bounds included) and whose
    // type is `type` (0: any), whose file exists, or of type 2 even without its file. `out` is
    // cleared first; returns its size.
    int32_t QueryRecordByChannel(int32_t devId, int32_t channel, int64_t start, int64_t end,
                                 std::vector<LocalRecordInfo> *out, int32_t type);
    // The span of the device channel's file that starts exactly at `start` and ends after it. False
    // (outputs untouched) when there is none.
    bool GetRecordTimeSpan(int32_t devId, int32_t channel, int64_t start, int64_t *outStart, int64_t *outEnd);
    // Appends to `out` the at most kOldestBatch oldest rows (smallest ID) of the client type's kind
    // (record-plan client: Type other than 4; any other: Type 4) whose FilePath lies below one of the
    // roots, leaving out rows whose file could not be deleted earlier in this run. An empty root
    // matches nothing. Returns the size of `out`.
    int32_t QueryOldestRecords(std::vector<LocalRecordInfo> *out, const QStringList &roots);
    // Deletes the rows of that path. 1 done, 0 the statement failed (with an error-log line).
    int32_t DeleteRecordByPath(const QString &path);
    // The disk keeper's pass: deletes the files of the oldest rows below the client type's recording
    // roots and their rows; a file that exists no more only loses its row. A file that cannot be
    // deleted gets one error-log line and is not offered again in this run. Returns the number of
    // rows removed.
    int32_t RemoveFile();
    // Fills `out` with the rows of the client type's kind below `root` whose recordings ended before
    // `endedBefore` (seconds since 1970), oldest (smallest ID) first, leaving out rows whose file
    // could not be deleted earlier in this run. Returns the size of `out`.
    int32_t RecordsBelowRoot(const QString &root, int64_t endedBefore, std::vector<LocalRecordInfo> *out);
    // Deletes the files and then their rows; a file that exists no more only loses its row, one that
    // cannot be deleted keeps its row (one error-log line) and is not offered again in this run.
    // Returns the number of rows removed.
    int32_t RemoveRecordFiles(const QStringList &paths);
    // Leaves the rows of the path out of later QueryOldestRecords passes of this run.
    void SkipPathForRemoval(const QString &path);

    // ---- the journal of recording files being written ------------------------------------------

    // One row per file from its opening until it is indexed (path, window, device, channel, type and
    // start time of the record given); a crash leaves the rows of the files it cut. JournalAdd
    // replaces a row of the same path.
    //
    // JournalAdd, JournalClear and IndexFile never lose what they were given: one that cannot be
    // written now (a full or failing disk) gets an error-log line and waits in memory, and the
    // waiting writes are written again, in the order they came, every kRetryMs and before any
    // later write, until they land. The host hears (7, 0) once when writes begin to wait, and again
    // only after all of them have landed. Each returns true when it was written at once.
    bool JournalAdd(const LocalRecordInfo &record);
    bool JournalClear(const QString &path);
    std::vector<LocalRecordInfo> JournalRows();
    // Indexes a finished file: its ManualRecord row, unless its path has one already, and the
    // removal of the journal rows of `journaled`, in one transaction, so that a crash leaves either
    // the row without the journal rows or the journal rows without the row, never both.
    bool IndexFile(const LocalRecordInfo &record, const QStringList &journaled);
    // Every path below `prefix` (a folder path ending with "/") that the store knows of: those of
    // ManualRecord rows, of journal rows and of waiting writes.
    QStringList KnownPathsBelow(const QString &prefix);
    // Pause between two tries of the waiting writes (through the clock's test scale).
    static constexpr int64_t kRetryMs = 2000;

    // ---- window record plans -------------------------------------------------------------------

    // Writes the plan's row: inserted, or updated when its window has one. False when the
    // statement failed.
    bool UpsertPlan(const WndRecordPlan &plan);
    // Reads every Plan row, then fills the record settings store with them (no lock held meanwhile).
    // False when the rows could not be read.
    bool ReadAllPlans();

private:
    friend class tavro::LazySingleton<CStorageManager>;
    CStorageManager();
    ~CStorageManager();

    // A write that waits for the database: the journal row of a file, its index row with the
    // removal of its journal rows, or the removal alone.
    struct WaitingWrite {
        enum Kind { kJournal, kIndex, kClear } kind = kJournal;
        QString path;
        LocalRecordInfo record{};
        QStringList journaled;
    };

    // Called with the connection lock held; returns the error text to raise, or an empty text.
    QString BindLocked(const QString &folder) REQUIRES(m_mutex);
    QString OpenDatabaseLocked() REQUIRES(m_mutex);
    // The write itself, with the connection lock held; false (with the error text) when it failed.
    bool WriteLocked(const WaitingWrite &write, QString *error) REQUIRES(m_mutex);
    // Writes the waiting writes in order up to the first that fails; true when none is left.
    bool WriteWaitingLocked() REQUIRES(m_mutex);
    // Does `write` after the waiting ones, or lets it wait; true when it was written. Otherwise
    // `error` tells why, and `notice` is set to the text for the host when this write begins an
    // episode of waiting writes.
    bool WriteOrKeepLocked(WaitingWrite write, QString *error, QString *notice) REQUIRES(m_mutex);
    // WriteOrKeepLocked under the lock, then the log line and the host's notice outside it.
    bool WriteOrKeep(WaitingWrite write, const char *failure) EXCLUDES(m_mutex);
    // The retry thread's loop; it runs from the first write that had to wait to the store's end.
    void RetryLoop();
    // Tries the waiting writes once more before the database is closed; what is still left is
    // logged and dropped (the next start's journal recovery and folder scan find those files).
    void FinishWaitingLocked() REQUIRES(m_mutex);
    // One ManualRecord row of a "SELECT *" as the in-memory record; false when its path does not fit.
    static bool RowToRecord(const tavro::SqliteStatement &row, LocalRecordInfo *out);

    tavro::Mutex m_mutex;
    tavro::SqliteDatabase m_database GUARDED_BY(m_mutex);
    QString m_folder GUARDED_BY(m_mutex);
    bool m_bound GUARDED_BY(m_mutex) = false;
    // Under m_mutex: the writes that wait, oldest first; whether the host was told of them.
    std::deque<WaitingWrite> m_waiting GUARDED_BY(m_mutex);
    bool m_waitingTold GUARDED_BY(m_mutex) = false;
    // The retry thread sleeps on m_retryWake with m_mutex; m_stopRetry (under m_mutex) ends it.
    tavro::CondVar m_retryWake;
    std::thread m_retry;
    bool m_stopRetry GUARDED_BY(m_mutex) = false;
};

namespace tavro {

// The host's file descriptor of an index entry. False, with an error-log line, when the entry's path
// does not fit the descriptor's field: such an entry is left out rather than handed out cut.
bool ToLocalRecordFile(const LocalRecordInfo &info, LocalRecordFile *out);

}  // namespace tavro
