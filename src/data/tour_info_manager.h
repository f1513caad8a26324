// CTourInfoManager: the logged-in user's tour projects (TourProjectInfo: one step of a tour each)
// in tour.db of the user's folder, mirrored in memory by TourIndex. The data centre forwards the
// host's tour project calls and the reload after login to it; the tour thread reads the steps in
// TourIndex order with a position of its own. Built on the same ProjectStore as the view store.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "TavroClient.h"
#include "data/project_store.h"

namespace tavro {
template <class T>
class LazySingleton;

struct TourProjectTraits {
    using Record = TourProjectInfo;
    static constexpr const char *kFileName = "tour.db";
    static constexpr const char *kLabel = "tour";
    static constexpr bool kRaisesRemovedEvent = false;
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

    static int32_t Key(const Record &r) { return r.TourIndex; }
    static void SetKey(Record &r, int32_t key) { r.TourIndex = key; }
    static void Normalise(Record &) {}
    static bool BindProjectValues(SqliteStatement &stmt, const Record &r);
    static void ReadProjectValues(const SqliteStatement &stmt, Record *r);
    static void RaiseRemoved(const Record *) {}
};
}  // namespace tavro

class CTourInfoManager : private tavro::ProjectStore<tavro::TourProjectTraits> {
public:
    // Created on first use while the library runs, bound to the logged-in user's folder of that
    // moment; the data centre destroys it.
    static CTourInfoManager *Instance();
    static CTourInfoManager *Existing();
    static void UnInstance();

    using ProjectStore::BindUserFolder;
    using ProjectStore::IsDatabaseOpen;

    bool ReadAllTourProjects() { return ReadAll(); }
    // True when stored; the new TourIndex is written into the record (also when the append fails).
    bool AppendTourProject(TourProjectInfo *project) { return Append(project) > 0; }
    bool EditTourProject(int32_t tourIndex, const TourProjectInfo &project) { return Edit(tourIndex, project); }
    // No host event.
    bool RemoveTourProject(int32_t tourIndex) { return Remove(tourIndex); }
    bool GetTourProject(int32_t tourIndex, TourProjectInfo *out) { return Copy(tourIndex, out); }
    // The host's listing (one shared cursor).
    bool GetFirstTourProject(TourProjectInfo *out) { return CopyFirst(out); }
    bool GetNextTourProject(TourProjectInfo *out) { return CopyNext(out); }
    int32_t GetTourProjectCount() { return Count(); }
    // The tour thread's step: the project after TourIndex `shown` (the first when empty), wrapping
    // to the first after the last; false when there is none. Leaves the host's cursor alone.
    bool GetTourProjectAfter(std::optional<int32_t> shown, TourProjectInfo *out) { return CopyAfter(shown, out); }

private:
    friend class tavro::LazySingleton<CTourInfoManager>;
    CTourInfoManager();
    ~CTourInfoManager() = default;
};
