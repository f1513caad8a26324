// The data centre's front of the view-project and tour stores: one call each.

#include "data/data_center.h"
#include "data/tour_info_manager.h"
#include "data/view_project_info_manager.h"

namespace {

// Fetched anew on each call and never kept in the data centre, so no method here holds a pointer
// that a later teardown of the store could leave dangling. The result may be null, so every caller
// tests it first and then answers with its own failure value.
CViewProjectInfoManager *Views() { return CViewProjectInfoManager::Instance(); }
CTourInfoManager *Tours() { return CTourInfoManager::Instance(); }

}  // namespace

// The && is evaluated before the ?:, so a null store and a failed read both give 0, and only a
// successful read gives 1.
int32_t CDataCenter::ReadAllViewProjects() {
    CViewProjectInfoManager *views = Views();
    return views != nullptr && views->ReadAllViewProjects() ? 1 : 0;
}

int32_t CDataCenter::ReadAllTourProjects() {
    CTourInfoManager *tours = Tours();
    return tours != nullptr && tours->ReadAllTourProjects() ? 1 : 0;
}

// The store's own number is passed on unchanged, so -1 is the answer for an absent store, unlike
// the 0 of the read calls. Callers must not test this result as a boolean: -1 would count as true.
int32_t CDataCenter::AppendViewProject(ViewProjectInfo *project) {
    CViewProjectInfoManager *views = Views();
    return views != nullptr ? views->AppendViewProject(project) : -1;
}

bool CDataCenter::EditViewProject(int32_t projectId, const ViewProjectInfo &project) {
    CViewProjectInfoManager *views = Views();
    return views != nullptr && views->EditViewProject(projectId, project);
}

bool CDataCenter::RemoveViewProject(int32_t projectId) {
    CViewProjectInfoManager *views = Views();
    return views != nullptr && views->RemoveViewProject(projectId);
}

// With no store the call returns false before out is touched, so the caller's object keeps its
// earlier contents and must not be read as a result.
bool CDataCenter::CopyViewProject(int32_t projectId, ViewProjectInfo *out) {
    CViewProjectInfoManager *views = Views();
    return views != nullptr && views->GetViewProject(projectId, out);
}

bool CDataCenter::CopyViewProjectByName(const char *name, ViewProjectInfo *out) {
    CViewProjectInfoManager *views = Views();
    return views != nullptr && views->GetViewProjectByName(name, out);
}

bool CDataCenter::CopyFirstViewProject(ViewProjectInfo *out) {
    CViewProjectInfoManager *views = Views();
    return views != nullptr && views->GetFirstViewProject(out);
}

// No position is passed in or kept here; only out reaches the store. False also covers an absent
// store, so it does not prove that a walk reached its end.
bool CDataCenter::CopyNextViewProject(ViewProjectInfo *out) {
    CViewProjectInfoManager *views = Views();
    return views != nullptr && views->GetNextViewProject(out);
}

// An absent store counts as 0 tours, which a caller cannot tell from an empty one.
int32_t CDataCenter::GetTourProjectCount() {
    CTourInfoManager *tours = Tours();
    return tours != nullptr ? tours->GetTourProjectCount() : 0;
}

// Reports plain success or failure, while AppendViewProject returns a number; the two results
// cannot be handled alike.
bool CDataCenter::AppendTourProject(TourProjectInfo *project) {
    CTourInfoManager *tours = Tours();
    return tours != nullptr && tours->AppendTourProject(project);
}

bool CDataCenter::EditTourProject(int32_t tourIndex, const TourProjectInfo &project) {
    CTourInfoManager *tours = Tours();
    return tours != nullptr && tours->EditTourProject(tourIndex, project);
}

bool CDataCenter::RemoveTourProject(int32_t tourIndex) {
    CTourInfoManager *tours = Tours();
    return tours != nullptr && tours->RemoveTourProject(tourIndex);
}

bool CDataCenter::CopyTourProject(int32_t tourIndex, TourProjectInfo *out) {
    CTourInfoManager *tours = Tours();
    return tours != nullptr && tours->GetTourProject(tourIndex, out);
}

bool CDataCenter::CopyFirstTourProject(TourProjectInfo *out) {
    CTourInfoManager *tours = Tours();
    return tours != nullptr && tours->GetFirstTourProject(out);
}

bool CDataCenter::CopyNextTourProject(TourProjectInfo *out) {
    CTourInfoManager *tours = Tours();
    return tours != nullptr && tours->GetNextTourProject(out);
}
