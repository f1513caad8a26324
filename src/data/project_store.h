// The store behind view projects (view.db) and tour projects (tour.db): records of a window layout,
// each a Projects row and 64 ProjectVideo rows (one per window entry) in a database of the
// logged-in user's folder, mirrored in memory by key.
//
// Every write is one transaction over all its statements and changes memory only after COMMIT, so
// a failed statement leaves file and memory exactly as they were. Readers never get the store's own
// record: every look-up copies the record into the caller's buffer under the lock.
//
// Locks, always taken in this order: the write mutex (held by every write, load and binding from
// choosing a key to the memory change, and guarding the connection), then the map mutex (the map,
// the shared cursor and the keys being removed; held briefly, never while a statement runs or a
// host event is raised).
#pragma once

#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "TavroClient.h"
#include "common/logic_message.h"
#include "common/mutex.h"
#include "common/sqlite_db.h"
#include "common/text_utils.h"

namespace tavro {

// The connection half of a project store: binding to a user's folder, opening the file with its
// tables, and transactions. Called with the owner's write mutex held.
class ProjectDatabase {
public:
    ProjectDatabase(const char *fileName, const char *label, const char *createProjectsSql, const char *createVideoSql)
        : m_fileName(fileName), m_label(label), m_createProjects(createProjectsSql), m_createVideo(createVideoSql) {}

    // Moves to the folder: closes the file held and opens "<folder>/<file>" (creating the folder,
    // the file and the tables when missing). An empty folder opens nothing. Returns whether the
    // binding changed; `notice` gets the text to raise as host event (7, 0), or stays empty.
    bool Bind(const QString &folder, QString *notice);
    bool IsOpen() const { return m_database.IsOpen(); }
    SqliteDatabase &Db() { return m_database; }

    // Runs `body` between BEGIN and COMMIT; rolls back and answers false when the body or the
    // commit fails (or no file is open).
    bool InTransaction(const std::function<bool()> &body);
    // Runs a prepared statement that returns no rows; logs a failure.
    bool Run(SqliteStatement &stmt, const char *what);
    // The single integer of a one-row query (NULL reads as 0); nullopt when it failed.
    std::optional<int64_t> QueryInt64(const char *sql);
    static bool IsRow(int rc);
    static bool IsDone(int rc);
    void Log(const QString &line) const;

    // Host events of the stores, raised on the calling thread with no store lock held: (7, 0) with
    // the text, and (3, 22) with the removed record (valid for the call).
    static void RaiseErrorLine(const QString &text);
    static void RaiseViewRemoved(const ViewProjectInfo *record);

private:
    const char *m_fileName;
    const char *m_label;
    const char *m_createProjects;
    const char *m_createVideo;
    QString m_folder;
    bool m_bound = false;
    SqliteDatabase m_database;
};

// A project record as the store keeps it: the name read no further than its field and cut to 63
// bytes on a character boundary, zero after its end; window flags 0 or 1, reserved bytes zero.
template <size_t N>
void StoreName(char (&to)[N], const char (&from)[N]) {
    char text[N + 1];
    const size_t length = strnlen(from, N);
    std::memcpy(text, from, length);
    text[length] = '\0';
    char cut[N];
    std::memset(cut, 0, N);
    CopyTextField(cut, N, text);
    std::memcpy(to, cut, N);
}

inline void NormaliseWindows(ProjectVideoInfo *windows) {
    for (int i = 0; i < TAVRO_PROJECT_WINDOWS; ++i) {
        windows[i].isValid = windows[i].isValid != 0 ? 1 : 0;
        std::memset(windows[i].reserved, 0, sizeof windows[i].reserved);
    }
}

// Traits give what differs between view and tour projects (both records have Name and windows):
//   Record; kFileName, kLabel; the CREATE, INSERT, UPDATE, DELETE and SELECT texts;
//   Key(record), SetKey(record, key), Normalise(record) (zeroes reserved bytes);
//   BindProjectValues(stmt, record): the Projects values after ?1 key and ?2 name;
//   ReadProjectValues(stmt, record): the same values from a Projects row;
//   kRaisesRemovedEvent and RaiseRemoved(record): whether a removal raises a host event, and how.
template <class Traits>
class ProjectStore {
public:
    using Record = typename Traits::Record;

    // Rebinds to a user's folder; the records held are the previous user's and are dropped (the
    // loader reads the new user's). Binding to the folder already bound does nothing.
    void BindUserFolder(const QString &folder) {
        QString notice;
        {
            tavro::MutexLock write(&m_writeMutex);
            BindLocked(folder, &notice);
        }
        // Outside every lock: the host may call back into the store from the event.
        if (!notice.isEmpty()) ProjectDatabase::RaiseErrorLine(notice);
    }

    bool IsDatabaseOpen() {
        tavro::MutexLock write(&m_writeMutex);
        return m_db.IsOpen();
    }

    // Reads every project of the file and replaces the memory copy with them in one step. Window
    // rows are read oldest first, so the newest row of a window wins; rows of a window outside 0-63
    // are skipped. Of two Projects rows with one key the newer wins too. False, memory unchanged,
    // when a statement fails or no file is open.
    bool ReadAll() {
        tavro::MutexLock write(&m_writeMutex);
        if (!m_db.IsOpen()) return false;
        Map loaded;
        {
            SqliteStatement projects = m_db.Db().Prepare(Traits::kSelectProjectsSql);
            int rc = projects.Step();
            for (; ProjectDatabase::IsRow(rc); rc = projects.Step()) {
                // A key that is no 32-bit number was not written by a store: the row is skipped.
                const int64_t key = projects.ColumnInt64(1);
                if (key < std::numeric_limits<int32_t>::min() || key > std::numeric_limits<int32_t>::max()) continue;
                Record r;
                std::memset(&r, 0, sizeof r);
                Traits::SetKey(r, static_cast<int32_t>(key));
                QStringToLocalField(projects.ColumnText(2), r.Name, sizeof r.Name);
                Traits::ReadProjectValues(projects, &r);
                loaded[Traits::Key(r)] = r;
            }
            if (!ProjectDatabase::IsDone(rc)) {
                m_db.Log(QStringLiteral("%1 projects could not be read: %2")
                             .arg(QLatin1String(Traits::kLabel), m_db.Db().LastError()));
                return false;
            }
        }
        SqliteStatement windows = m_db.Db().Prepare(Traits::kSelectVideoSql);
        for (auto &entry : loaded) {
            if (!windows.Reset() || !windows.BindInt(1, entry.first)) return false;
            int rc = windows.Step();
            for (; ProjectDatabase::IsRow(rc); rc = windows.Step()) {
                const int64_t wnd = windows.ColumnInt64(2);
                if (wnd < 0 || wnd >= TAVRO_PROJECT_WINDOWS) continue;
                ProjectVideoInfo &w = entry.second.windows[wnd];
                w.DeviceID = windows.ColumnInt(3);
                w.Channel = windows.ColumnInt(4);
                w.Stream = windows.ColumnInt(5);
                w.isValid = windows.ColumnInt(6) != 0 ? 1 : 0;
            }
            if (!ProjectDatabase::IsDone(rc)) {
                m_db.Log(QStringLiteral("%1 project windows could not be read: %2")
                             .arg(QLatin1String(Traits::kLabel), m_db.Db().LastError()));
                return false;
            }
        }
        tavro::MutexLock lock(&m_mapMutex);
        m_map.swap(loaded);
        return true;
    }

    // Stores a new project under the next key: 1 + the largest key held, being removed or in the
    // file's Projects table. The key tried is written into the caller's record first, also when the
    // append then fails. The new key, or -1 (nothing changed).
    int32_t Append(Record *record) {
        if (record == nullptr) return -1;
        Record stored = StoredForm(*record);
        tavro::MutexLock write(&m_writeMutex);
        int64_t largest = LargestHeldKey();
        Traits::SetKey(*record, NextKey(largest));
        if (!m_db.IsOpen()) return -1;
        int32_t key = -1;
        const bool written = m_db.InTransaction([&]() REQUIRES(m_writeMutex) {
            const std::optional<int64_t> inFile = m_db.QueryInt64(Traits::kMaxKeySql);
            if (!inFile) return false;
            largest = std::max(largest, *inFile);
            if (largest >= std::numeric_limits<int32_t>::max()) {
                m_db.Log(QStringLiteral("%1 project keys are used up").arg(QLatin1String(Traits::kLabel)));
                return false;
            }
            key = static_cast<int32_t>(largest + 1);
            Traits::SetKey(*record, key);
            Traits::SetKey(stored, key);
            return WriteWindows(stored, Traits::kInsertVideoSql) && WriteProject(stored, Traits::kInsertProjectSql);
        });
        if (!written) return -1;
        tavro::MutexLock lock(&m_mapMutex);
        m_map[key] = stored;
        return key;
    }

    // Overwrites a held project (its 64 window rows and its Projects row) with the record under
    // `key`. False, nothing changed, when no such project is held or a statement fails.
    bool Edit(int32_t key, const Record &record) {
        Record stored = StoredForm(record);
        Traits::SetKey(stored, key);
        tavro::MutexLock write(&m_writeMutex);
        if (!m_db.IsOpen() || !IsHeldForWrite(key)) return false;
        const bool written = m_db.InTransaction([&]() REQUIRES(m_writeMutex) {
            return WriteWindows(stored, Traits::kUpdateVideoSql) && WriteProject(stored, Traits::kUpdateProjectSql);
        });
        if (!written) return false;
        tavro::MutexLock lock(&m_mapMutex);
        // Held: only writes, which wait for the write mutex, take a record out.
        m_map[key] = stored;
        return true;
    }

    // Deletes the project's Projects row and window rows in one transaction, then takes it out of
    // memory. True also when no such project was held; false (nothing changed) when a DELETE
    // fails. A view store raises (3, 22) with a copy of the removed record before it leaves the
    // listing, with no lock held: the callback may call any operation of the store.
    bool Remove(int32_t key) {
        Record removed;
        uint64_t generation = 0;
        {
            tavro::MutexLock write(&m_writeMutex);
            if (!m_db.IsOpen()) return false;
            const bool written = m_db.InTransaction([&]() REQUIRES(m_writeMutex) { return DeleteRows(key); });
            if (!written) return false;
            tavro::MutexLock lock(&m_mapMutex);
            const auto it = m_map.find(key);
            // A removal of this key that is raising its event (a callback that removes it again)
            // takes the record out itself.
            if (it == m_map.end() || m_removing.count(key) != 0) return true;
            if (!Traits::kRaisesRemovedEvent) {
                m_map.erase(it);
                return true;
            }
            removed = it->second;
            m_removing.insert(key);
            generation = m_generation;
        }
        Traits::RaiseRemoved(&removed);
        tavro::MutexLock lock(&m_mapMutex);
        // A user switch meanwhile left another user's records here.
        if (generation != m_generation) return true;
        m_map.erase(key);
        m_removing.erase(key);
        return true;
    }

    // ---- copies for readers ------------------------------------------------------------------

    bool Copy(int32_t key, Record *out) {
        if (out == nullptr) return false;
        tavro::MutexLock lock(&m_mapMutex);
        const auto it = m_map.find(key);
        if (it == m_map.end()) return false;
        std::memcpy(out, &it->second, sizeof *out);
        return true;
    }

    // The first project in key order whose name equals `name` as the store would keep it (cut to
    // 63 bytes on a character boundary); false for a null name. `out` may be null.
    bool CopyByName(const char *name, Record *out) {
        if (name == nullptr) return false;
        char wanted[sizeof(Record::Name)];
        std::memset(wanted, 0, sizeof wanted);
        CopyTextField(wanted, sizeof wanted, name);
        tavro::MutexLock lock(&m_mapMutex);
        for (auto &entry : m_map) {
            if (std::strncmp(entry.second.Name, wanted, sizeof wanted) != 0) continue;
            if (out != nullptr) std::memcpy(out, &entry.second, sizeof *out);
            return true;
        }
        return false;
    }

    // The shared cursor of the host's listing: it keeps the key the next record must have at
    // least, so removals and reloads never leave it on a freed record. It starts at the end: a
    // "next" before any "first" finds nothing.
    bool CopyFirst(Record *out) {
        if (out == nullptr) return false;
        tavro::MutexLock lock(&m_mapMutex);
        m_cursor = std::numeric_limits<int64_t>::min();
        return CopyAtCursorLocked(out);
    }

    bool CopyNext(Record *out) {
        if (out == nullptr) return false;
        tavro::MutexLock lock(&m_mapMutex);
        return CopyAtCursorLocked(out);
    }

    // The project with the next larger key after `after`, wrapping to the smallest (the smallest
    // when `after` is empty); false when none is held. Does not move the shared cursor.
    bool CopyAfter(std::optional<int32_t> after, Record *out) {
        if (out == nullptr) return false;
        tavro::MutexLock lock(&m_mapMutex);
        if (m_map.empty()) return false;
        auto it = after ? m_map.upper_bound(*after) : m_map.begin();
        if (it == m_map.end()) it = m_map.begin();
        std::memcpy(out, &it->second, sizeof *out);
        return true;
    }

    int32_t Count() {
        tavro::MutexLock lock(&m_mapMutex);
        return static_cast<int32_t>(m_map.size());
    }

protected:
    ProjectStore() : m_db(Traits::kFileName, Traits::kLabel, Traits::kCreateProjectsSql, Traits::kCreateVideoSql) {}
    ~ProjectStore() = default;
    ProjectStore(const ProjectStore &) = delete;
    ProjectStore &operator=(const ProjectStore &) = delete;

    // The binding of a store being made: its open failure is raised once the store is published.
    void BindAtCreation(const QString &folder) {
        QString notice;
        tavro::MutexLock write(&m_writeMutex);
        BindLocked(folder, &notice);
        if (!notice.isEmpty()) ProjectDatabase::RaiseErrorLine(notice);
    }

private:
    using Map = std::map<int32_t, Record>;

    static Record StoredForm(const Record &from) {
        Record r;
        std::memcpy(&r, &from, sizeof r);
        StoreName(r.Name, from.Name);
        Traits::Normalise(r);
        NormaliseWindows(r.windows);
        return r;
    }

    static int32_t NextKey(int64_t largest) {
        return largest >= std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(largest + 1);
    }

    void BindLocked(const QString &folder, QString *notice) REQUIRES(m_writeMutex) {
        if (!m_db.Bind(folder, notice)) return;
        tavro::MutexLock lock(&m_mapMutex);
        m_map.clear();
        m_removing.clear();
        ++m_generation;
        m_cursor = std::numeric_limits<int64_t>::max();
    }

    // With the write mutex held: 0 when nothing is held.
    int64_t LargestHeldKey() REQUIRES(m_writeMutex) {
        tavro::MutexLock lock(&m_mapMutex);
        int64_t largest = m_map.empty() ? 0 : std::max<int64_t>(0, m_map.rbegin()->first);
        if (!m_removing.empty()) largest = std::max<int64_t>(largest, *m_removing.rbegin());
        return largest;
    }

    bool IsHeldForWrite(int32_t key) {
        tavro::MutexLock lock(&m_mapMutex);
        return m_map.count(key) != 0 && m_removing.count(key) == 0;
    }

    bool CopyAtCursorLocked(Record *out) REQUIRES(m_mapMutex) {
        if (m_cursor > std::numeric_limits<int32_t>::max()) return false;
        const auto it =
            m_map.lower_bound(static_cast<int32_t>(std::max<int64_t>(m_cursor, std::numeric_limits<int32_t>::min())));
        if (it == m_map.end()) {
            m_cursor = std::numeric_limits<int64_t>::max();
            return false;
        }
        std::memcpy(out, &it->second, sizeof *out);
        m_cursor = static_cast<int64_t>(it->first) + 1;
        return true;
    }

    // The 64 window rows of the record, each statement with values ?1 key, ?2 window, ?3 device,
    // ?4 channel, ?5 stream, ?6 flag.
    bool WriteWindows(Record &r, const char *sql) REQUIRES(m_writeMutex) {
        SqliteStatement stmt = m_db.Db().Prepare(sql);
        const ProjectVideoInfo *windows = r.windows;
        for (int32_t i = 0; i < TAVRO_PROJECT_WINDOWS; ++i) {
            const ProjectVideoInfo &w = windows[i];
            if (!stmt.Reset() || !stmt.BindInt(1, Traits::Key(r)) || !stmt.BindInt(2, i) ||
                !stmt.BindInt(3, w.DeviceID) || !stmt.BindInt(4, w.Channel) || !stmt.BindInt(5, w.Stream) ||
                !stmt.BindInt(6, w.isValid) || !m_db.Run(stmt, "project window"))
                return false;
        }
        return true;
    }

    bool WriteProject(Record &r, const char *sql) REQUIRES(m_writeMutex) {
        SqliteStatement stmt = m_db.Db().Prepare(sql);
        return stmt.BindInt(1, Traits::Key(r)) && stmt.BindText(2, LocalToQString(r.Name, sizeof r.Name)) &&
               Traits::BindProjectValues(stmt, r) && m_db.Run(stmt, "project");
    }

    bool DeleteRows(int32_t key) REQUIRES(m_writeMutex) {
        SqliteStatement project = m_db.Db().Prepare(Traits::kDeleteProjectSql);
        if (!project.BindInt(1, key) || !m_db.Run(project, "project delete")) return false;
        SqliteStatement windows = m_db.Db().Prepare(Traits::kDeleteVideoSql);
        return windows.BindInt(1, key) && m_db.Run(windows, "project windows delete");
    }

    tavro::Mutex m_writeMutex;
    ProjectDatabase m_db GUARDED_BY(m_writeMutex);

    tavro::Mutex m_mapMutex ACQUIRED_AFTER(m_writeMutex);
    Map m_map GUARDED_BY(m_mapMutex);
    int64_t m_cursor GUARDED_BY(m_mapMutex) = std::numeric_limits<int64_t>::max();
    std::set<int32_t> m_removing GUARDED_BY(m_mapMutex);  // keys whose removal is raising its event
    uint64_t m_generation GUARDED_BY(m_mapMutex) = 0;     // counts the bindings
};

}  // namespace tavro
