// CViewProjectInfoManager: the logged-in user's saved window layouts (ViewProjectInfo) in view.db
// of the user's folder, mirrored in memory by ProjectID. The data centre forwards the host's view
// project calls and the reload after login to it. See ProjectStore for the write, lock and copy
// rules it shares with the tour store.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "TavroClient.h"
#include "data/project_store.h"

namespace tavro {
template <class T>
class LazySingleton;

struct ViewProjectTraits {
    using Record = ViewProjectInfo;
    static constexpr const char *kFileName = "view.db";
    static constexpr const char *kLabel = "view";
    static constexpr bool kRaisesRemovedEvent = true;
    static const char kCreateProjectsSql[];
    static const char kCreateVideoSql[];
    static const char kInsertProjectSql[];
    static const char kUpdateProjectSql[];
    static const char kDeleteProjectSql[];
    static const char kInsertVideoSql[];
    static const char kUpdateVideoSql[];
    static const char kDeleteVideoSql[];
    static const char kSelectProjectsSql[];
    static const char kSelectVideoSql[];
    static const char kMaxKeySql[];

    static int32_t Key(const Record &r) { return r.ProjectID; }
    static void SetKey(Record &r, int32_t key) { r.ProjectID = key; }
    static void Normalise(Record &r);
    static bool BindProjectValues(SqliteStatement &stmt, const Record &r);
    static void ReadProjectValues(const SqliteStatement &stmt, Record *r);
    static void RaiseRemoved(const Record *r) { ProjectDatabase::RaiseViewRemoved(r); }
};
}  // namespace tavro

class CViewProjectInfoManager : private tavro::ProjectStore<tavro::ViewProjectTraits> {
public:
    // Created on first use while the library runs, bound to the logged-in user's folder of that
    // moment; the data centre destroys it. A file that cannot be opened is raised as (7, 0) from
    // here, once the store exists.
    static CViewProjectInfoManager *Instance();
    static CViewProjectInfoManager *Existing();
    static void UnInstance();

    using ProjectStore::BindUserFolder;
    using ProjectStore::IsDatabaseOpen;

    // The data centre's login loader: true when the projects were read (memory replaced whole).
    bool ReadAllViewProjects() { return ReadAll(); }
    // The new ProjectID (written into the record also when the append fails), or -1.
    int32_t AppendViewProject(ViewProjectInfo *project) { return Append(project); }
    bool EditViewProject(int32_t projectId, const ViewProjectInfo &project) { return Edit(projectId, project); }
    // Raises (3, 22) with a copy of the removed record before it leaves the listing.
    bool RemoveViewProject(int32_t projectId) { return Remove(projectId); }
    // Copies of the stored records; false when there is none.
    bool GetViewProject(int32_t projectId, ViewProjectInfo *out) { return Copy(projectId, out); }
    bool GetViewProjectByName(const char *name, ViewProjectInfo *out) { return CopyByName(name, out); }
    bool GetFirstViewProject(ViewProjectInfo *out) { return CopyFirst(out); }
    bool GetNextViewProject(ViewProjectInfo *out) { return CopyNext(out); }

private:
    friend class tavro::LazySingleton<CViewProjectInfoManager>;
    CViewProjectInfoManager();
    ~CViewProjectInfoManager() = default;
};
