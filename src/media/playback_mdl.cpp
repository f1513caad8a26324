/*
 * Carries out record searches, playback and downloads of device recordings for the host side:
 * requests come in through HandleRequest, notices through HandleNotify, and results and events go
 * back as messages through Send. A search runs through the static registry s_searches, whose
 * callbacks store result pages and post one notice per file, then a single negative end. Playback
 * and downloads run in sessions held in m_sessions, one per device, channel and mode; a start
 * reads its task from the playback store, and later requests name that task to find the session
 * again. m_mapMutex guards the session map, s_searchMutex the searches.
 */
#include "media/playback_mdl.h"

#include <QDebug>
#include <QFile>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "TavroClient.h"
#include "common/bus_codes.h"
#include "common/bus_msg_playback.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/lifecycle.h"
#include "data/data_center.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"
#include "media/playback_store.h"

// One running record search: the parked request it answers at its end and the module it reports
// to. Searches live in a process-wide registry guarded by one mutex that every search callback
// holds for its whole call; a module removes its searches under that mutex when it goes, so that no
// page can reach a module that is gone.
struct PlaybackSearch {
    // Names the request kept by ParkMessage. Both HandleSearchRecord and FinishSearchLocked try to
    // take it out again, and the one that gets it decides the reply, so the request is answered
    // once.
    int32_t parkId = 0;
    CPlayBackMdl *module = nullptr;
    int32_t deviceId = 0;
    int32_t channel = 0;
    bool ended = false;  // the end was reported to the host side
};

namespace {

// The request is answered later (a search): the handler sends no reply now.
constexpr int32_t kUnanswered = INT32_MIN;

// Reply values of a start.
constexpr int32_t kStartBusy = 2;
// The start names a task whose device can no longer be copied from the data centre.
constexpr int32_t kStartNoDevice = 5;

// The reply values of the speed and step requests: taken, refused.
constexpr int32_t kStepTaken = -1;
constexpr int32_t kStepRefused = 1;

// The maker's name for a download refused as busy, and for one stopped on request.
constexpr int32_t kDownloadBusy = -1;
constexpr int32_t kDownloadStopped = -2;

CPlaybackStore *Store() { return CPlaybackStore::Instance(); }

// Also false while there is no data centre, so callers treat that like an unknown device.
bool CopyDevice(int32_t id, DeviceInfo *out) {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr && dc->CopyDevice(id, out);
}

// A date and time of a device recording (local time) in seconds since 1970; 0 for no date.
int64_t LocalSeconds(const RecordDateTime &t) {
    // The time of day is not checked here, and mktime normalises what passes: a day beyond the end
    // of its month runs on into the next, so 31 April counts as 1 May.
    if (t.Year < 1970 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > 31) return 0;
    std::tm when{};
    // std::tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    when.tm_year = t.Year - 1900;
    when.tm_mon = t.Month - 1;
    when.tm_mday = t.Day;
    when.tm_hour = t.Hour;
    when.tm_min = t.Minute;
    when.tm_sec = t.Second;
    // A negative value makes mktime work out for itself whether daylight saving applied on that
    // date; a fixed 0 would put summer recordings an hour off.
    when.tm_isdst = -1;
    const time_t seconds = std::mktime(&when);
    return seconds == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(seconds);
}

// The file as the host gets it.
LocalRecordFile ToLocalRecordFile(int32_t deviceId, const RecordFileInfo &entry) {
    LocalRecordFile file;
    // OnSearchResult sends this record as raw bytes, so the padding is cleared too. The name is
    // copied below without a terminator, and the zeros left behind it have to serve as one.
    std::memset(&file, 0, sizeof file);
    file.DevID = deviceId;
    file.Channel = entry.Channel;
    file.Wnd = 0;
    file.Source = 1;
    file.Type = entry.Type;
    file.Reserved = entry.VendorWord2;
    file.FileSize = entry.FileSize;
    file.Provider = entry.Provider;
    // strnlen keeps the read inside the field when a name fills it completely and has no
    // terminating zero.
    const size_t length = strnlen(entry.FileName, sizeof entry.FileName);
    std::memcpy(file.FilePath, entry.FileName, length);
    file.StartTime = LocalSeconds(entry.Start);
    file.EndTime = LocalSeconds(entry.End);
    return file;
}

// A text field of a message as it came: at most its size, terminated here.
QByteArray FieldText(const char (&field)[kLogicTextSize]) {
    return QByteArray(field, static_cast<int>(strnlen(field, kLogicTextSize)));
}

// The text field carries two binary coordinates back to back, x first, not digits. memcpy reads
// them without asking for any alignment of the char array.
DecodePoint PointFrom(const char *text) {
    DecodePoint p;
    std::memcpy(&p.x, text, sizeof p.x);
    std::memcpy(&p.y, text + sizeof p.x, sizeof p.y);
    return p;
}

// The text travels as a bare address that belongs to the caller's array, so it holds good only
// until NotifyHost returns; the callers pass locals or temporaries that last that long. Without a
// host link the event is dropped.
void RaiseWindowEvent(int32_t code, int32_t deviceId, int32_t channel, int32_t value, const QByteArray &text) {
    IHostLink *hub = tavro::HostLink().Existing();
    if (hub != nullptr) {
        hub->NotifyHost(EVENT_WINDOW, code, deviceId, channel, value, reinterpret_cast<intptr_t>(text.constData()));
    }
}

// Empty when the task has no current file. The length is bounded by the field, so a path without a
// terminator is still read within it.
QByteArray CurrentPath(const PlaybackFileTask &task) {
    LocalRecordInfo entry{};
    if (!task.CurrentFile(&entry)) return QByteArray();
    return QByteArray(entry.FilePath, static_cast<int>(strnlen(entry.FilePath, sizeof entry.FilePath)));
}

// The handlers for start, stop, pause and seek take every other mode value as by time, so a new
// by-file mode has to be added here to reach the right branch.
bool IsByFileMode(int32_t mode) { return mode == PlaybackMode_PlayByFile || mode == PlaybackMode_DownloadByFile; }

}  // namespace

tavro::Mutex CPlayBackMdl::s_searchMutex;
// Keyed by the address of the search object, which is also the user value handed to the session.
// The shared pointer lets a callback keep its search alive after the entry is erased.
std::map<const void *, std::shared_ptr<PlaybackSearch>> CPlayBackMdl::s_searches;

CPlayBackMdl::CPlayBackMdl(CProcessBase *owner) : CProcessBase(owner, false) {}

CPlayBackMdl::~CPlayBackMdl() {
    {
        // Taking this mutex waits for a search callback that is under way, since a callback holds
        // it to its end. Once the entries are erased, a later callback finds nothing and does not
        // touch this object.
        tavro::MutexLock lock(&s_searchMutex);
        for (auto it = s_searches.begin(); it != s_searches.end();) {
            it = it->second->module == this ? s_searches.erase(it) : std::next(it);
        }
    }
    CloseAllSessions();
}

// Device 7, channel 2, mode 1 gives "7:2:1". As the key is all that tells sessions apart, a
// channel has at most one session per mode, and a second start meets the first one.
QString CPlayBackMdl::SessionKey(int32_t deviceId, int32_t channel, int32_t mode) {
    return QStringLiteral("%1:%2:%3").arg(deviceId).arg(channel).arg(mode);
}

void CPlayBackMdl::PostToApp(LogicMessage &m) {
    ModuleMsg out = MakeModuleMsg(m, MDL_ID_PLAYBACK, MDL_ID_APP);
    Send(out);
}

void CPlayBackMdl::Reply(const ModuleMsg &request, int32_t result) {
    ModuleMsg out;
    MakeReply(request, &out, result);
    Send(out);
}

// ---- Dispatch ------------------------------------------------------------------------------------------

int32_t CPlayBackMdl::HandleRequest(ModuleMsg *msg) {
    int32_t result = TAVRO_FAILED;
    switch (msg->msg.code) {
        case LOT_Request_SearchRecordFiles: result = HandleSearchRecord(msg); break;
        case LOT_Request_StartPlayOrDownload: result = HandleOpen(msg); break;
        case LOT_Request_StopDownload: result = HandleClose(msg); break;
        case LOT_Request_PausePlayback: result = HandlePause(msg); break;
        case LOT_Request_SeekPlayback: result = HandleSeek(msg); break;
        case LOT_Request_FastPlayback:
        case LOT_Request_SlowPlayback:
        case LOT_Request_NextFrame:
        case LOT_Request_PrevFrame: result = HandleSpeedOrStep(msg); break;
        case LOT_Request_PlaybackEcho: result = 0; break;
        // Nothing closes a playback window through the module: the front stops it itself.
        case LOT_Request_ClosePlaybackWindow:
        default: result = TAVRO_FAILED; break;
    }
    // kUnanswered must not reach the host: it means that the request is still parked for a search
    // callback, or that a callback has answered it already. The return value below says nothing
    // about the outcome, which travels in the reply.
    if (result != kUnanswered) Reply(*msg, result);
    return 0;
}

int32_t CPlayBackMdl::HandleNotify(ModuleMsg *msg) {
    switch (msg->msg.code) {
        case LOT_Notify_PlaybackRegion: HandleRegion(msg); break;
        case LOT_Notify_PlaybackSoundOn: HandleSound(msg, true); break;
        case LOT_Notify_PlaybackSoundOff: HandleSound(msg, false); break;
        case LOT_Notify_PlaybackLoginGone: HandleLoginGone(msg); break;
        default: break;
    }
    return 0;
}

// The module sends no requests: any reply is not one of its own.
int32_t CPlayBackMdl::HandleResponse(ModuleMsg *, ModuleMsg *) { return TAVRO_FAILED; }

// ---- Record search ---------------------------------------------------------------------------------------

void CPlayBackMdl::SendSearchEnd(int32_t deviceId, int32_t channel, int32_t result) {
    LogicMessage m = bus::RecordFileFoundNotice{{}, deviceId, channel, 0}.Make();
    // The host side reads a result of 0 or above as one more file: an end is always negative.
    m.result = result < 0 ? result : TAVRO_FAILED;
    PostToApp(m);
}

int32_t CPlayBackMdl::HandleSearchRecord(ModuleMsg *msg) {
    const bus::SearchRecordRequest query = bus::SearchRecordRequest::From(msg->msg);
    const int32_t queryId = query.queryId;
    // A new query starts without the pages of the one before.
    if (queryId != m_lastQueryId) {
        // Removal itself is the loop condition: pages go from 0 upwards until one cannot be
        // removed. The repeated searches of one query, for several channels say, skip this and add
        // their pages to those already stored.
        for (int32_t page = 0; Store()->RemoveSearchResult(page) == 0; ++page) {
        }
        m_lastQueryId = queryId;
    }
    const int32_t deviceId = query.deviceId;
    const int32_t channel = query.channel;
    RecordSearchCond cond{};
    // Reads what the store holds for the device first, then lays the values of this request over
    // it; in the other order the stored condition could replace the requested times and channel.
    Store()->GetSearchCond(deviceId, &cond);
    cond.DeviceID = deviceId;
    cond.Channel = channel;
    cond.StartTime = query.startTime;
    cond.EndTime = query.endTime;
    cond.RecordType = query.recordType;
    cond.MaxCount = kRecordSearchMaxResults;

    DeviceInfo device{};
    ISocketInterFace *socket = nullptr;
    if (CopyDevice(deviceId, &device) && IsValidHandle(device.LoginHandle)) {
        socket = GetSocketInterFace(device.DeviceType, device.Vendor);
    }
    if (socket == nullptr) {
        // The host waits for the end of its search: a search that cannot start ends here.
        SendSearchEnd(deviceId, channel, TAVRO_FAILED);
        return TAVRO_FAILED;
    }

    auto search = std::make_shared<PlaybackSearch>();
    // Parked before the search starts, because a callback may need the request to answer it before
    // SearchRecordFile has even returned.
    search->parkId = ParkMessage(*msg);
    search->module = this;
    search->deviceId = deviceId;
    search->channel = channel;
    {
        // The entry must exist before the search starts, or the first page would find no search
        // and be dropped. The lock must be gone by then too: a session that delivers on this
        // thread enters the callback, which takes the same mutex.
        tavro::MutexLock lock(&s_searchMutex);
        s_searches[search.get()] = search;
    }
    cond.LoginHandle = device.LoginHandle;
    cond.DeviceID = device.ID;
    const int32_t result = socket->SearchRecordFile(cond, &CPlayBackMdl::SearchResultCallBack, search.get());
    // From here on the callbacks own the search: they report its end, send the reply and remove
    // the entry.
    if (result == 0) return kUnanswered;

    // Any other answer means that the session reports nothing more: it refused the search, or ran
    // it on this thread and delivered every file before it returned (then a last page may be as
    // long as a page of a search that goes on). The end is reported here unless a callback did.
    bool ended = false;
    {
        tavro::MutexLock lock(&s_searchMutex);
        // Read under the mutex, as a callback on another thread may be setting it. The erase does
        // nothing when FinishSearchLocked has removed the entry already; the local shared pointer
        // still keeps the object.
        ended = search->ended;
        s_searches.erase(search.get());
    }
    const bool parked = TakeParkedMessage(search->parkId, nullptr) == 0;
    if (!ended) SendSearchEnd(deviceId, channel, result);
    // Answered already when the callback ended the search.
    return parked ? result : kUnanswered;
}

void TAVRO_CALL CPlayBackMdl::SearchResultCallBack(int32_t, const RecordFileInfo *entries, int32_t count, void *user) {
    tavro::LibraryThreadMark mark;
    tavro::MutexLock lock(&s_searchMutex);
    // The user pointer serves as a lookup key and is not dereferenced, so a page that arrives
    // after its search has ended, or after its module has gone, is ignored.
    auto it = s_searches.find(user);
    if (it == s_searches.end()) return;
    // Held here: the search may end and leave the registry during the call.
    const std::shared_ptr<PlaybackSearch> search = it->second;
    search->module->OnSearchResult(*search, entries, count);
}

// The caller holds s_searchMutex and a shared pointer to the search, since the erase may drop the
// registry's last hold on it. A search counts as answered with 0 here however it ended; its files
// and its end travel as notices.
void CPlayBackMdl::FinishSearchLocked(PlaybackSearch &search) {
    ModuleMsg parked;
    if (TakeParkedMessage(search.parkId, &parked) == 0) Reply(parked, 0);
    s_searches.erase(&search);
}

// Runs under s_searchMutex. A count of 0 or below, or no entries, ends the search: -7 is passed on
// as the end's result, 0 becomes TAVRO_FAILED. A page of kSearchPageSize files leaves the search
// open for the next one.
void CPlayBackMdl::OnSearchResult(PlaybackSearch &search, const RecordFileInfo *entries, int32_t count) {
    if (count <= 0 || entries == nullptr) {
        if (!search.ended) {
            search.ended = true;
            const int32_t channel = entries != nullptr ? entries[0].Channel : search.channel;
            SendSearchEnd(search.deviceId, channel, count < 0 ? count : TAVRO_FAILED);
        }
        FinishSearchLocked(search);
        return;
    }
    DeviceInfo device{};
    // When the device has gone, the files of the page are neither stored nor announced, but the
    // check for the last page below still runs, so the search ends all the same.
    if (CopyDevice(search.deviceId, &device) && device.ID >= 1) {
        SearchResultPage page;
        page.count = count;
        page.total = count;
        page.deviceId = search.deviceId;
        page.entries.assign(entries, entries + count);
        Store()->AddSearchResultAtFreePage(page);
        for (int32_t i = 0; i < count; ++i) {
            const LocalRecordFile file = ToLocalRecordFile(search.deviceId, entries[i]);
            LogicMessage m = bus::RecordFileFoundNotice{{}, search.deviceId, 0, 0}.Make();
            // A result of 0 marks one more file, against the negative result of an end. The
            // channel in the notice stays 0; the file's own channel is in the record.
            m.result = 0;
            static_assert(sizeof file <= sizeof m.text1, "a file record fits a text field");
            // The text field carries the record byte for byte. It may hold zeros anywhere, so the
            // receiver has to copy it by size and not as a string.
            std::memcpy(m.text1, &file, sizeof file);
            PostToApp(m);
        }
    }
    // A short page is the last one; the host still gets the one end of its search.
    if (count < kSearchPageSize) {
        if (!search.ended) {
            search.ended = true;
            SendSearchEnd(search.deviceId, search.channel, TAVRO_FAILED);
        }
        FinishSearchLocked(search);
    }
}

size_t CPlayBackMdl::OpenSearchCount() {
    tavro::MutexLock lock(&s_searchMutex);
    size_t open = 0;
    // The registry is shared by all modules of the process, so only the entries that report to
    // this one count.
    for (const auto &entry : s_searches) open += entry.second->module == this ? 1 : 0;
    return open;
}

// ---- Sessions ------------------------------------------------------------------------------------------

CPlaybackSession *CPlayBackMdl::FindSession(const QString &key) {
    // The lock covers the lookup, not the use of the result. The pointer is good until the session
    // leaves the map through RemoveSession or CloseAllSessions, so it must not be used after
    // either.
    tavro::MutexLock lock(&m_mapMutex);
    auto it = m_sessions.find(key);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

// Callers come here only after FindSession found nothing under the key: assigning over an existing
// entry would destroy that session while the map is locked.
CPlaybackSession *CPlayBackMdl::AddSession(const QString &key) {
    auto session = std::make_unique<CPlaybackSession>(this, &m_progress);
    CPlaybackSession *raw = session.get();
    tavro::MutexLock lock(&m_mapMutex);
    m_sessions[key] = std::move(session);
    return raw;
}

void CPlayBackMdl::RemoveSession(const QString &key) {
    // Declared outside the locked block so that the session's destructor runs after the mutex is
    // released.
    std::unique_ptr<CPlaybackSession> gone;
    {
        tavro::MutexLock lock(&m_mapMutex);
        auto it = m_sessions.find(key);
        if (it == m_sessions.end()) return;
        gone = std::move(it->second);
        m_sessions.erase(it);
    }
    // Deleted outside the lock: what it still has open is stopped first.
}

// Keeps a late request for an earlier task away from the session's present one: if the session is
// open for task 12, a stop for task 11 gets null and fails. A session without an open handle is
// handed out whatever its task.
CPlaybackSession *CPlayBackMdl::SessionForTask(const QString &key, int32_t taskId) {
    CPlaybackSession *session = FindSession(key);
    if (session == nullptr) return nullptr;
    if (session->HasHandle() && session->TaskId() != taskId) return nullptr;
    return session;
}

void CPlayBackMdl::CloseAllSessions() {
    SessionMap sessions;
    {
        tavro::MutexLock lock(&m_mapMutex);
        // The swap leaves an empty map behind at once, so no lookup can reach a session that is
        // being stopped, and the stops run without the map locked.
        sessions.swap(m_sessions);
    }
    for (auto &entry : sessions) {
        if (entry.second->HasHandle()) entry.second->Stop();
    }
    sessions.clear();
}

CPlayBackMdl::SessionView CPlayBackMdl::ViewSession(int32_t deviceId, int32_t channel, int32_t mode) {
    // Held for the whole copy, so the session cannot be taken out of the map and destroyed between
    // two reads. Without a session the view keeps its default values.
    tavro::MutexLock lock(&m_mapMutex);
    SessionView view;
    auto it = m_sessions.find(SessionKey(deviceId, channel, mode));
    if (it == m_sessions.end()) return view;
    const CPlaybackSession &s = *it->second;
    view.exists = true;
    view.handle = s.Handle();
    view.taskId = s.TaskId();
    view.mode = s.Mode();
    view.window = s.Window();
    view.downloadState = s.DownloadState();
    view.speedState = s.SpeedState();
    view.speedLevel = s.SpeedLevel();
    view.paused = s.IsPaused();
    view.targetPath = s.TargetPath();
    view.passes = s.ProgressPasses();
    view.lastPassTick = s.LastPassTickMs();
    view.endSent = s.EndHandedOn();
    return view;
}

size_t CPlayBackMdl::SessionCount() {
    tavro::MutexLock lock(&m_mapMutex);
    return m_sessions.size();
}

// ---- Start ------------------------------------------------------------------------------------------------

int32_t CPlayBackMdl::HandleOpen(ModuleMsg *msg) {
    return IsByFileMode(bus::StartPlaybackRequest::From(msg->msg).mode) ? OpenByFile(msg) : OpenByTime(msg);
}

int32_t CPlayBackMdl::OpenByFile(ModuleMsg *msg) {
    const LogicMessage &m = msg->msg;
    const bus::StartPlaybackRequest open = bus::StartPlaybackRequest::From(m);
    const int32_t mode = open.mode;
    // A tagged start plays the task it was posted with: under its id the store may hold the task of
    // the window's next playback already.
    const std::shared_ptr<const PlaybackFileTask> task =
        open.start != 0 ? Store()->TakeStartTask(open.start) : Store()->GetFileTask(open.taskId);
    // An untagged start without a task is answered with 0 although nothing was started; a tagged
    // one fails, since its own task was expected to be waiting in the store.
    if (task == nullptr) return open.start != 0 ? TAVRO_FAILED : 0;
    DeviceInfo device{};
    if (!CopyDevice(task->deviceId, &device)) return kStartNoDevice;
    const int32_t deviceId = task->deviceId;
    const int32_t channel = task->channel;
    if (mode == PlaybackMode_DownloadByFile) {
        // Downloads by file and by time shut each other out on a channel. They have different
        // keys, so the lookup further down would not notice the other one.
        if (HasOpenSession(deviceId, channel, PlaybackMode_DownloadByTime)) {
            RaiseWindowEvent(EVT_WND_DOWNLOAD_FILE_REFUSED, deviceId, channel, kDownloadBusy, CurrentPath(*task));
            return kStartBusy;
        }
    }
    const QString key = SessionKey(deviceId, channel, mode);
    CPlaybackSession *session = FindSession(key);
    if (session == nullptr) {
        session = AddSession(key);
    } else if (session->HasHandle()) {
        if (mode == PlaybackMode_PlayByFile) return kStartBusy;
        // An open download is refused only while it runs and its task still points at a file: with
        // three files, index 0 to 2 is refused. Once OnPlaybackEvent has marked the file finished,
        // or the index lies past the list, the start goes on in the same session.
        const int32_t index = task->CurrentIndex();
        if (session->DownloadState() == PlaybackDownload_Running && index >= 0 &&
            static_cast<size_t>(index) < task->files.size()) {
            RaiseWindowEvent(EVT_WND_DOWNLOAD_FILE_REFUSED, deviceId, channel, kDownloadBusy, CurrentPath(*task));
            return kStartBusy;
        }
    }
    // A session with an open handle (a download) stays with the start that opened it.
    if (!session->HasHandle()) session->SetStartTag(static_cast<int32_t>(open.start));
    const QByteArray directory = FieldText(m.text1);
    const int32_t handle =
        session->StartByFile(mode == PlaybackMode_DownloadByFile, *task, open.byTime != 0, 0, directory.constData());
    return IsValidHandle(handle) ? 0 : TAVRO_FAILED;
}

// A session left in the map after a failed start has no handle and does not count as open, so it
// blocks nothing and is used again by the next start.
bool CPlayBackMdl::HasOpenSession(int32_t deviceId, int32_t channel, int32_t mode) {
    CPlaybackSession *session = FindSession(SessionKey(deviceId, channel, mode));
    return session != nullptr && session->HasHandle();
}

int32_t CPlayBackMdl::OpenByTime(ModuleMsg *msg) {
    const LogicMessage &m = msg->msg;
    const bus::StartPlaybackRequest open = bus::StartPlaybackRequest::From(m);
    const int32_t mode = open.mode;
    const std::shared_ptr<const PlaybackTimeTask> task = Store()->GetTimeTask(open.taskId);
    if (task == nullptr) return 0;
    DeviceInfo device{};
    if (!CopyDevice(task->deviceId, &device)) return kStartNoDevice;
    // Any other mode is answered with 0 before a session is made for it.
    if (mode != PlaybackMode_PlayByTime && mode != PlaybackMode_DownloadByTime) return 0;
    const int32_t deviceId = task->deviceId;
    const int32_t channel = task->channel;
    const QByteArray name = FieldText(m.text2);
    if (mode == PlaybackMode_DownloadByTime) {
        if (HasOpenSession(deviceId, channel, PlaybackMode_DownloadByFile)) {
            RaiseWindowEvent(EVT_WND_TIME_TASK_RUNNING, deviceId, channel, kDownloadBusy, name);
            return kStartBusy;
        }
    }
    const QString key = SessionKey(deviceId, channel, mode);
    CPlaybackSession *session = FindSession(key);
    if (session == nullptr) {
        session = AddSession(key);
    } else if (session->HasHandle()) {
        // Unlike a start by file, this refuses any session with an open handle, playback or
        // download, whatever its download state.
        RaiseWindowEvent(EVT_WND_TIME_TASK_RUNNING, deviceId, channel, kDownloadBusy, name);
        return kStartBusy;
    }
    session->SetStartTag(static_cast<int32_t>(open.start));
    const QByteArray directory = FieldText(m.text1);
    const int32_t handle =
        session->StartByTime(mode == PlaybackMode_DownloadByTime, *task, 0, directory.constData(), name.constData());
    return IsValidHandle(handle) ? 0 : TAVRO_FAILED;
}

// ---- Stop -------------------------------------------------------------------------------------------------

int32_t CPlayBackMdl::HandleClose(ModuleMsg *msg) {
    return IsByFileMode(bus::StopPlaybackRequest::From(msg->msg).mode) ? CloseByFile(msg) : CloseByTime(msg);
}

int32_t CPlayBackMdl::CloseByFile(ModuleMsg *msg) {
    const bus::StopPlaybackRequest stop = bus::StopPlaybackRequest::From(msg->msg);
    const int32_t mode = stop.mode;
    const int32_t taskId = stop.taskId;
    const std::shared_ptr<const PlaybackFileTask> task = Store()->GetFileTask(taskId);
    if (task == nullptr) return TAVRO_FAILED;
    int32_t deviceId = stop.deviceId;
    int32_t channel = stop.channel;
    // A playback is found by the device and channel of the request, a download by those of its
    // task. The task id is checked against the open session in both cases.
    if (mode == PlaybackMode_DownloadByFile) {
        deviceId = task->deviceId;
        channel = task->channel;
    }
    const QString key = SessionKey(deviceId, channel, mode);
    CPlaybackSession *session = SessionForTask(key, taskId);
    if (session == nullptr) return TAVRO_FAILED;
    const bool stopped = session->Stop();
    if (stopped && mode == PlaybackMode_DownloadByFile) {
        // The event is the one used for a refused download; the value tells them apart, -2 for a
        // stop on request and -1 for busy. It is raised only if Stop reports that it stopped
        // something.
        RaiseWindowEvent(EVT_WND_DOWNLOAD_FILE_REFUSED, deviceId, channel, kDownloadStopped, CurrentPath(*task));
    }
    RemoveSession(key);
    return 0;
}

int32_t CPlayBackMdl::CloseByTime(ModuleMsg *msg) {
    const int32_t taskId = bus::StopPlaybackRequest::From(msg->msg).taskId;
    const std::shared_ptr<const PlaybackTimeTask> task = Store()->GetTimeTask(taskId);
    if (task == nullptr) return TAVRO_FAILED;
    // The task decides, not the mode in the request: a window number above 0 means playback,
    // anything else a download. That choice picks both the session key and the way it is stopped.
    const bool playback = task->windowNo > 0;
    const QString key =
        SessionKey(task->deviceId, task->channel, playback ? PlaybackMode_PlayByTime : PlaybackMode_DownloadByTime);
    CPlaybackSession *session = SessionForTask(key, taskId);
    if (session == nullptr) return TAVRO_FAILED;
    if (playback) {
        session->Stop();
    } else {
        session->StopDownload();
    }
    RemoveSession(key);
    return 0;
}

// ---- Pause, seek, speed, steps ----------------------------------------------------------------------------

int32_t CPlayBackMdl::HandlePause(ModuleMsg *msg) {
    const bus::PausePlaybackRequest pause = bus::PausePlaybackRequest::From(msg->msg);
    const int32_t mode = pause.mode;
    const int32_t taskId = pause.taskId;
    int32_t deviceId = 0;
    int32_t channel = 0;
    if (IsByFileMode(mode)) {
        const auto task = Store()->GetFileTask(taskId);
        if (task == nullptr) return TAVRO_FAILED;
        deviceId = task->deviceId;
        channel = task->channel;
    } else {
        const auto task = Store()->GetTimeTask(taskId);
        if (task == nullptr) return TAVRO_FAILED;
        deviceId = task->deviceId;
        channel = task->channel;
    }
    CPlaybackSession *session = SessionForTask(SessionKey(deviceId, channel, mode), taskId);
    if (session == nullptr) return TAVRO_FAILED;
    // A session that declines gives 1, while TAVRO_FAILED means that there was no task or no
    // session to act on.
    return session->Pause() ? 0 : 1;
}

int32_t CPlayBackMdl::HandleSeek(ModuleMsg *msg) {
    const bus::SeekPlaybackRequest seek = bus::SeekPlaybackRequest::From(msg->msg);
    const int32_t mode = seek.mode;
    const int32_t taskId = seek.taskId;
    const bool restart = seek.restart != 0;
    const int32_t position = seek.position;
    if (IsByFileMode(mode)) {
        const auto task = Store()->GetFileTask(taskId);
        if (task == nullptr) return TAVRO_FAILED;
        CPlaybackSession *session = SessionForTask(SessionKey(task->deviceId, task->channel, mode), taskId);
        // SessionForTask runs before the seek, so a position meant for an earlier task cannot move
        // the playback that now holds the key.
        return session != nullptr && session->SeekByFile(position, *task, restart) ? 0 : TAVRO_FAILED;
    }
    const auto task = Store()->GetTimeTask(taskId);
    if (task == nullptr) return TAVRO_FAILED;
    CPlaybackSession *session = SessionForTask(SessionKey(task->deviceId, task->channel, mode), taskId);
    return session != nullptr && session->SeekByTime(position, *task, restart) ? 0 : TAVRO_FAILED;
}

int32_t CPlayBackMdl::HandleSpeedOrStep(ModuleMsg *msg) {
    const bus::SpeedOrStepRequest step = bus::SpeedOrStepRequest::From(msg->msg);
    const int32_t taskId = step.taskId;
    const auto task = Store()->GetFileTask(taskId);
    if (task == nullptr) return TAVRO_FAILED;
    CPlaybackSession *session = SessionForTask(SessionKey(task->deviceId, task->channel, step.mode), taskId);
    if (session == nullptr) return TAVRO_FAILED;
    bool taken = false;
    // HandleRequest routes just these four codes here, so the message code alone selects the
    // action and the default is not reached.
    switch (msg->msg.code) {
        case LOT_Request_FastPlayback: taken = session->SetSpeed(PlaybackSpeedType_Faster); break;
        case LOT_Request_SlowPlayback: taken = session->SetSpeed(PlaybackSpeedType_Slower); break;
        case LOT_Request_NextFrame: taken = session->NextFrame(); break;
        case LOT_Request_PrevFrame: taken = session->PreFrame(); break;
        default: break;
    }
    return taken ? kStepTaken : kStepRefused;
}

// ---- Zoom and sound ---------------------------------------------------------------------------------------

void CPlayBackMdl::HandleRegion(ModuleMsg *msg) {
    // The two text fields hold the corners as binary points, which is why they bypass FieldText. A
    // notice has no reply, so one for a session that has gone is dropped silently.
    const LogicMessage &m = msg->msg;
    const bus::PlaybackRegionNotice region = bus::PlaybackRegionNotice::From(m);
    CPlaybackSession *session = FindSession(SessionKey(region.deviceId, region.channel, region.mode));
    if (session == nullptr) return;
    session->DisplayRegion(region.hwnd, PointFrom(m.text1), PointFrom(m.text2), region.first, region.second,
                           region.on != 0);
}

void CPlayBackMdl::HandleSound(ModuleMsg *msg, bool on) {
    const bus::PlaybackSoundNotice sound = bus::PlaybackSoundNotice::From(msg->msg);
    CPlaybackSession *session = FindSession(SessionKey(sound.deviceId, sound.channel, sound.mode));
    if (session == nullptr) return;
    if (on) {
        session->OpenSound();
    } else {
        session->CloseSound();
    }
}

// ---- Lost logins --------------------------------------------------------------------------------------------

void CPlayBackMdl::HandleLoginGone(ModuleMsg *msg) {
    const int32_t deviceId = bus::PlaybackLoginGoneNotice::From(msg->msg).deviceId;
    DeviceInfo device{};
    const int32_t login = CopyDevice(deviceId, &device) ? device.LoginHandle : 0;
    // Keys are gathered under the lock and the sessions ended after it: EndLostSession takes the
    // same mutex, and erasing during the walk would invalidate the iterator.
    std::vector<QString> gone;
    {
        tavro::MutexLock lock(&m_mapMutex);
        for (const auto &entry : m_sessions) {
            const CPlaybackSession &session = *entry.second;
            // One opened on the login that the device holds now (a new login came first) goes on; so
            // does a download that has reported its end, whose stop is on its way from the host side.
            if (!session.HasHandle() || session.DeviceId() != deviceId) continue;
            // If the device now holds login 9, a session opened on login 8 is ended and one opened
            // on 9 is kept. With no valid login left, this check spares nothing.
            if (IsValidHandle(login) && session.Login() == login) continue;
            if (session.IsDownload() && session.EndReported()) continue;
            gone.push_back(entry.first);
        }
    }
    for (const QString &key : gone) EndLostSession(key);
}

void CPlayBackMdl::EndLostSession(const QString &key) {
    // Looked up again because the lock was released after the keys were gathered, and the session
    // may have been closed or removed since.
    CPlaybackSession *session = FindSession(key);
    if (session == nullptr || !session->HasHandle()) return;
    // What the host side needs to end it, read before the stop resets the session.
    bus::PlaybackEventNotice notice;
    notice.event = PlaybackEvent_LoginLost;
    notice.mode = session->Mode();
    notice.taskId = session->TaskId();
    notice.start = static_cast<uint32_t>(session->StartTag());
    notice.channel = session->Channel();
    notice.deviceId = session->DeviceId();
    LogicMessage m = notice.Make();
    CopyTextField(m.text1, session->SourceName().toLocal8Bit().constData());
    CopyTextField(m.text2, session->TargetPath().toLocal8Bit().constData());
    const bool download = session->IsDownload();
    // Copied here because RemoveSession destroys the session before the file is deleted.
    const QString file = session->DownloadFile();
    // The logout ended the transfer in the SDK already; the stop closes the window's channel and
    // what the session kept of it.
    session->Stop();
    RemoveSession(key);
    // A download that did not end leaves no part of a file under a name that reads as a whole one.
    if (download && !file.isEmpty()) QFile::remove(file);
    // Posted last, when the key is free again, so that a new start by the host in answer to this
    // does not meet the lost session.
    PostToApp(m);
}

// ---- Session events ---------------------------------------------------------------------------------------

void CPlayBackMdl::OnPlaybackEvent(int32_t event, CPlaybackSession *session, int32_t value) {
    if (session == nullptr) return;
    bus::PlaybackEventNotice notice;
    notice.event = event;
    notice.mode = session->Mode();
    notice.taskId = session->TaskId();
    notice.value = value;
    // The tag given at the start goes back with the event, which lets the receiver tell this start
    // from an earlier one with the same task id.
    notice.start = static_cast<uint32_t>(session->StartTag());
    if (event == PlaybackEvent_Download) {
        notice.channel = session->Channel();
        notice.deviceId = session->DeviceId();
    }
    LogicMessage m = notice.Make();
    if (event == PlaybackEvent_Download) {
        CopyTextField(m.text1, session->SourceName().toLocal8Bit().constData());
        CopyTextField(m.text2, session->TargetPath().toLocal8Bit().constData());
        // Progress counts to 1000: 999 still leaves the download running, 1000 finishes it. The
        // state is set before the message is posted, because OpenByFile checks it when the host
        // answers with a start for the next file.
        session->SetDownloadState(value >= 1000 ? PlaybackDownload_Finished : PlaybackDownload_Running);
    }
    PostToApp(m);
}
