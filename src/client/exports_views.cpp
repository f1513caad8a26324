// Exports of the view projects (saved layouts of the live windows) and the tour projects of the
// logged-in user. Creating a view project reads the live windows; everything else forwards to the
// data centre's stores, which copy records out under their locks.
#include <cstring>

#include "TavroClient.h"
#include "client/app_center.h"
#include "client/export_guard.h"
#include "common/logic_message.h"
#include "common/mutex.h"
#include "common/play_window.h"
#include "data/data_center.h"

namespace {

// Windows first + count must stay below this.
constexpr int32_t kViewWindowLimit = 500;

CDataCenter *Data() { return CDataCenter::Instance(); }

// Used where a lookup, removal or edit gives a plain yes or no. A missing data centre counts as
// no, because the callers join that test to the call with &&.
int32_t AsResult(bool value) { return value ? TAVRO_SUCCESS : TAVRO_NOTHING; }

// The name check and the append of a new view project go together: two hosts' threads creating
// the same name must not both pass the check.
tavro::Mutex g_createMutex;

}  // namespace

extern "C" {

// ---- view projects -------------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_CreateViewProject(const char *name, int32_t firstWindow, int32_t count) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        // Written as a subtraction because firstWindow + count could overflow for large values,
        // while the limit minus a non-negative count cannot. With a count of 4, first window 495
        // passes and 496 is refused, since 496 + 4 reaches 500. A count of 0 passes here but ends
        // below as TAVRO_NAME_USED or TAVRO_WINDOW_NOT_PLAYING.
        if (name == nullptr || firstWindow < 0 || count < 0 || firstWindow >= kViewWindowLimit - count)
            return TAVRO_FAILED;
        CAppCenter *hub = CAppCenter::Instance();
        CDataCenter *dc = Data();
        if (hub == nullptr || dc == nullptr) return TAVRO_FAILED;
        ViewProjectInfo project;
        // Clears every window entry, so those the loop skips or does not reach keep isValid at 0.
        std::memset(&project, 0, sizeof project);
        // Cut first, so that the check below sees the name as it would be stored.
        CopyTextField(project.Name, name);
        // The count the host asked for, not the number of windows found playing, and not reduced
        // when it exceeds the entries a project can hold.
        project.WindowMode = count;
        bool anyPlaying = false;
        // Two bounds apply: the host's count and the size of the windows array. Windows beyond
        // TAVRO_PROJECT_WINDOWS are not recorded.
        for (int32_t j = 0; j < count && j < TAVRO_PROJECT_WINDOWS; ++j) {
            CPlayWindow *wnd = hub->GetLiveWindow(firstWindow + j);
            // Skipping leaves a gap rather than closing up, so an entry's index remains its place
            // in the layout. With first window 8 and only windows 8 and 10 playing, entries 0 and
            // 2 are filled and entry 1 stays empty.
            if (wnd == nullptr || wnd->GetPlayState() != PlayWndState_Playing) continue;
            ProjectVideoInfo &entry = project.windows[j];
            entry.isValid = 1;
            entry.DeviceID = wnd->GetDeviceId();
            entry.Channel = wnd->GetChannel();
            entry.Stream = wnd->GetStreamType();
            anyPlaying = true;
        }
        // Taken only after the windows have been read, so other creators do not wait for that. It
        // is held until the function returns, which covers both the name check and the append.
        tavro::MutexLock lock(&g_createMutex);
        // Null in place of a buffer asks just whether the name exists. As this test comes before
        // the next, a used name is reported even when no window is playing.
        if (dc->CopyViewProjectByName(project.Name, nullptr)) return TAVRO_NAME_USED;
        if (!anyPlaying) return TAVRO_WINDOW_NOT_PLAYING;
        return dc->AppendViewProject(&project);
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstViewProject(ViewProjectInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = Data();
        // Starts a walk that Tavro_Client_GetNextViewProject continues. The host passes no
        // position, so the place is kept behind the data centre; TAVRO_NOT_FOUND ends the walk,
        // and also stands for a missing data centre.
        return dc != nullptr && dc->CopyFirstViewProject(out) ? TAVRO_SUCCESS : TAVRO_NOT_FOUND;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextViewProject(ViewProjectInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = Data();
        return dc != nullptr && dc->CopyNextViewProject(out) ? TAVRO_SUCCESS : TAVRO_NOT_FOUND;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetViewProject(int32_t projectId, ViewProjectInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = Data();
        // A project asked for by id that is not there gives TAVRO_NOTHING, not the TAVRO_NOT_FOUND
        // of the two walking calls above. The tour projects follow the same split.
        return AsResult(dc != nullptr && dc->CopyViewProject(projectId, out));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveViewProject(int32_t projectId) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CDataCenter *dc = Data();
        return AsResult(dc != nullptr && dc->RemoveViewProject(projectId));
    });
}

// ---- tour projects -------------------------------------------------------------------------------

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetTourProjectsCount(void) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CDataCenter *dc = Data();
        // A plain number and not a result code; without a data centre it is 0, the same as having
        // no tours.
        return dc != nullptr ? dc->GetTourProjectCount() : 0;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetFirstTourProject(TourProjectInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = Data();
        return dc != nullptr && dc->CopyFirstTourProject(out) ? TAVRO_SUCCESS : TAVRO_NOT_FOUND;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetNextTourProject(TourProjectInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = Data();
        // The tour walk works like the view walk: the first call sets it going, and a host repeats
        // this one while it gets TAVRO_SUCCESS.
        return dc != nullptr && dc->CopyNextTourProject(out) ? TAVRO_SUCCESS : TAVRO_NOT_FOUND;
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_GetTourProject(int32_t tourIndex, TourProjectInfo *out) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (out == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = Data();
        return AsResult(dc != nullptr && dc->CopyTourProject(tourIndex, out));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_AppendTourProject(TourProjectInfo *project) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (project == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = Data();
        // The host's own record is passed on by a pointer that is not const, unlike the edit
        // below, which gives the data centre a read-only reference.
        return AsResult(dc != nullptr && dc->AppendTourProject(project));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_EditTourProject(int32_t tourIndex, const TourProjectInfo *project) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        if (project == nullptr) return TAVRO_FAILED;
        CDataCenter *dc = Data();
        // The whole record is handed over for the given index, so the host should fill in every
        // field and not just the changed ones. A false answer comes back as TAVRO_NOTHING.
        return AsResult(dc != nullptr && dc->EditTourProject(tourIndex, *project));
    });
}

TAVRO_API int32_t TAVRO_CALL Tavro_Client_RemoveTourProject(int32_t tourIndex) {
    return tavro::Guarded(__func__, [&]() -> int32_t {
        CDataCenter *dc = Data();
        return AsResult(dc != nullptr && dc->RemoveTourProject(tourIndex));
    });
}

}  // extern "C"
