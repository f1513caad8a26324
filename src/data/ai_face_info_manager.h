// CAiFaceInfoManager: the face-record store. Face-detection records handed to Enqueue are queued and
// written by the store's own thread into aiface.db in the logged-in user's folder, one table per
// local day ("aifce_<year>_<month>_<day>", numbers without leading zeros, from the clock seam). A
// day's table is made before the first record of that day, so that records keep being stored past
// midnight. Every value is bound, so floats keep their exact value.
//
// Nothing in the library creates the store: it exists once Instance is called and ends with
// UnInstance (or the data centre's end).
//
// Locks, in this order: the connection mutex (held by every statement and by taking a record off
// the queue for writing, so that a record taken before a user switch is written before the switch
// moves the database), then the queue mutex (held only to add or take records).
#pragma once

#include <QDate>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/mutex.h"
#include "common/sqlite_db.h"

namespace tavro {
template <class T>
class LazySingleton;
}

struct AiFacePoint {
    float X;
    float Y;
};

// A face-detection record as the detector hands it over (4764 bytes). The store reads the values up
// to `score`, in the order of the day table's columns; the rest is not read.
struct AiFaceInfo {
    int32_t CV_Rect_left;
    int32_t CV_Rect_top;
    int32_t CV_Rect_right;
    int32_t CV_Rect_bottom;
    float CV_Rect_score;
    int32_t points_count;
    int32_t yaw;
    int32_t pitch;
    int32_t roll;
    int32_t eye_dist;
    int32_t FaceID;
    int32_t CV_Attribute_glasses;
    int32_t CV_Attribute_male;
    int32_t CV_Attribute_smiling;
    int32_t CV_Attribute_hat;
    int32_t CV_Attribute_age;
    int32_t CV_Attribute_glasses_count;
    int32_t CV_Attribute_male_count;
    AiFacePoint points_array[6];
    AiFacePoint points_wholearray[68];
    float score;
    uint8_t Rest[4096];
};
static_assert(sizeof(AiFaceInfo) == 4764, "the face record is 4764 bytes");

class CAiFaceInfoManager final : public QThread {
public:
    // The store, created (opened on the logged-in user's folder and started) on first use while the
    // library runs. A database that cannot be opened is raised as host event (7, 0) from here; with
    // no user logged in there is no database and no event.
    static CAiFaceInfoManager *Instance();
    static CAiFaceInfoManager *Existing();
    // Stops the store and deletes it.
    static void UnInstance();

    // The day table of a date: "aifce_2024_1_5".
    static QString DayTableName(const QDate &date);
    // The CREATE statement of a day table.
    static QByteArray CreateTableSql(const QString &table);

    // Copies the record to the queue for the store's thread: 1; 0 (nothing queued) for a null
    // record or a stopped store.
    int32_t Enqueue(const AiFaceInfo *record);
    // Writes one record into the table of the current local day, making the table first when the
    // day is new. 1 in every case: a failure (no database, a NaN that the NOT NULL columns refuse)
    // goes to the debug output and the record is lost.
    int32_t insertAiFaceInfo(const AiFaceInfo &record);
    // Sets the stop flag, waits for the thread and frees the records still queued, unwritten.
    void Stop();

    // Moves the store to another user's folder: the records queued so far are written into the
    // database they were queued for, which is then closed, and "<folder>/aiface.db" is opened (an
    // empty folder opens none). An open failure is raised as host event (7, 0). Binding to the
    // folder already bound does nothing.
    void BindUserFolder(const QString &folder);
    bool IsDatabaseOpen();
    // Test seam: the records waiting in the queue.
    size_t QueuedRecordsForTests();

protected:
    void run() override;

private:
    friend class tavro::LazySingleton<CAiFaceInfoManager>;
    using Record = std::unique_ptr<AiFaceInfo>;

    CAiFaceInfoManager();
    ~CAiFaceInfoManager() override;
    CAiFaceInfoManager(const CAiFaceInfoManager &) = delete;
    CAiFaceInfoManager &operator=(const CAiFaceInfoManager &) = delete;

    // Called with the connection mutex held. Opens the folder's database and makes the day's table;
    // the text to raise as host event (7, 0), or an empty text.
    QString OpenLocked() REQUIRES(m_dbMutex);
    void InsertLocked(const AiFaceInfo &record) REQUIRES(m_dbMutex);
    // Takes the first queued record and writes it; false when the queue was empty.
    bool WriteNextQueued();

    tavro::Mutex m_dbMutex;
    tavro::SqliteDatabase m_database GUARDED_BY(m_dbMutex);
    QString m_folder GUARDED_BY(m_dbMutex);
    // The day whose table was made last on this connection.
    QDate m_tableDate GUARDED_BY(m_dbMutex);

    tavro::Mutex m_queueMutex ACQUIRED_AFTER(m_dbMutex);
    tavro::CondVar m_wake;
    std::deque<Record> m_queue GUARDED_BY(m_queueMutex);
    std::atomic<bool> m_stop{false};
};
