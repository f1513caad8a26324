// CMonitorHandle: the live-video front. Turns the host's live-video calls into bus messages and
// the replies and notifications of the live-video module into window records and host events. The
// layers below reach it as ILiveFront.
//
// Every call runs on its caller's thread, only reads and updates window records and posts
// messages; none blocks except StartPreview's short wait for a window record.
#pragma once

#include <cstdint>
#include <memory>

#include "common/live_front.h"
#include "common/logic_message.h"
#include "common/window_ranges.h"

class CAlarmLinkProcess;
class CMonitorProcess;
class CPlayWindow;
class CUploadThread;
class ITourPreview;

class CMonitorHandle final : public ILiveFront {
public:
    // Window numbers at or above this belong to a device's second and third login and raise no
    // host events.
    static constexpr int32_t kFirstExtraLoginWindow = tavro::kSecondLoginWindowFirst;
    // The by-channel plan-record calls choose among windows 0 to this - 1 only.
    static constexpr int32_t kPlanRecordWindowCount = 36;

    static CMonitorHandle *Instance();
    static CMonitorHandle *Existing();
    static void UnInstance();

    // Makes the tour and alarm-link threads (not started); the destructor stops them and waits
    // for them.
    CMonitorHandle();
    ~CMonitorHandle() override;
    CMonitorHandle(const CMonitorHandle &) = delete;
    CMonitorHandle &operator=(const CMonitorHandle &) = delete;

    // ---- tour ------------------------------------------------------------------------------
    // Stops a running tour, gives the window base to the tour thread, starts it and sets the view
    // mode 1. Refused (false, with an error-log line) from inside the tour's own event.
    bool StartTour(int32_t windowBase);
    // Stops the tour thread and waits for it (from inside its own event only its run flag is
    // cleared), sets its window base to 0, closes every live window and sets the view mode 0.
    bool StopTour();
    // Ends a running tour's thread without closing windows (the library's stop).
    void EndTourThread();
    CMonitorProcess *TourProcess() const { return m_tour.get(); }

    // ---- alarm linkage and alarm upload ------------------------------------------------------
    // Closes every live window, tells the host the number of alarm windows of the settings
    // (event (3, 17), AlarmGlobal/AlarmWndNum of config.ini, 0 when missing), gives the start value
    // to the alarm-link thread, starts it and sets the view mode 2. A running thread goes on.
    bool StartAlarmLink(int32_t startValue);
    // Stops the alarm-link thread and waits for it (its poll in progress ends within the GET's
    // time-out), sets its start value to 0, closes every live window, sets the view mode 0 and
    // tells the host the thread's window count (event (3, 17)).
    bool StopAlarmLink();
    // 0 none, 1 a tour runs, 2 alarm linkage runs.
    int32_t GetViewMode() const;
    // Sends one alarm of the window's device channel to the upload server of the settings
    // (Upload/IP and Upload/Port of config.ini): 1 handed to a sender, which reports failures
    // itself; 0 when the window shows no known device, or, after a prompt, when a setting is empty.
    int32_t UploadAlarm(int32_t wndNo, int32_t alarmValue);
    CAlarmLinkProcess *AlarmLinkProcess() const { return m_alarmLink.get(); }

    // ---- opening and closing live video ----------------------------------------------------
    void StartPreview(int32_t deviceId, int32_t channel, int32_t wndNo, int32_t streamType, int32_t boundValue,
                      int32_t ignored, int32_t playMode, bool closeFirst);
    CPlayWindow *StopPreviewByWnd(int32_t wndNo, int32_t flag) override;
    void StopPreview(int32_t deviceId, int32_t channel);
    void StopAllPreview();
    void CloseDeviceWindows(int32_t deviceId, int32_t flag);
    void CloseDeviceMedia(int32_t deviceId) override;
    void CloseRemovedDeviceVideo(int32_t deviceId) override { CloseDeviceWindows(deviceId, 0); }

    // ---- device login and logout, talk -----------------------------------------------------
    void LoginDevice(int32_t deviceId);
    void LogoutDevice(int32_t deviceId);
    void PostLogout(int32_t deviceId, int32_t value);
    void PostDeviceOffline(int32_t deviceId);
    void StartTalk(int32_t deviceId, int32_t mode);
    void StopTalk(int32_t deviceId);

    // ---- local recording -------------------------------------------------------------------
    // False (nothing posted) when neither the path nor the record directory names a folder.
    bool StartManualRecord(CPlayWindow *wnd, const char *path);
    void StopManualRecord(CPlayWindow *wnd);
    bool StartPlanRecordByWnd(int32_t wndNo, const char *path) override;
    bool StopPlanRecordByWnd(int32_t wndNo) override;
    bool StartPlanRecord(int32_t deviceId, int32_t channel, const char *path) override;
    bool StopPlanRecord(int32_t deviceId, int32_t channel) override;
    void StopAllRecord() override;
    void StartAlarmRecord(int32_t deviceId, int32_t channel, int32_t kind, int32_t value, int32_t time);
    void StopAlarmRecord(int32_t deviceId, int32_t channel, int32_t kind, int32_t value, int32_t time);

    // ---- snapshots: 1 posted, 0 not, TAVRO_FAILED for a path longer than the message holds ----
    int32_t CaptureByWnd(int32_t wndNo, const char *path);
    int32_t CaptureByChannel(int32_t deviceId, int32_t channel, const char *path, int32_t value);

    // ---- sound, colour, size, zoom, rendering ------------------------------------------------
    int32_t OpenSound(int32_t wndNo);
    int32_t CloseSound(int32_t wndNo);
    int32_t SetColorInfo(int32_t wndNo, int32_t c1, int32_t c2, int32_t c3, int32_t c4);
    bool GetColorInfo(int32_t wndNo, int32_t *c1, int32_t *c2, int32_t *c3, int32_t *c4);
    bool GetVideoSize(int32_t wndNo, int32_t *width, int32_t *height);
    bool DisplayRegion(int32_t wndNo, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t first, int32_t second,
                       int32_t flag);
    int32_t SetPlayRenderStatus(int32_t wndNo, int32_t value, int32_t flag);
    int32_t SetFluencylevel(int32_t level);
    int32_t IsSupportOpenGL();

    // ---- PTZ -------------------------------------------------------------------------------
    void SendPTZCommand(int32_t wndNo, int32_t command, int32_t value, int32_t extra);

    // ---- replies and notifications (dispatcher thread) --------------------------------------
    void OnReply(const LogicMessage &request, const LogicMessage &reply);
    void OnNotify(const LogicMessage &msg);
    void OnOpenVideoResult(const LogicMessage &msg);
    // Forgets window `wndNo`, which showed the channel until another window of its login took it
    // over, with host event (3, 1) (windows of a second or third login raise nothing).
    void CloseDisplacedWindow(int32_t deviceId, int32_t channel, int32_t wndNo);
    // The record-plan client's opening of a device's planned channels once it is online: each
    // channel with a plan slot is shown on window slot - 1 with the plan's stream type.
    void OpenPlannedChannels(int32_t deviceId, int32_t channelCount);
    void OnDeviceStatus(const LogicMessage &msg);
    void OnRecordFileClosed(const LogicMessage &msg);
    void OnReleaseAlarmLink(const LogicMessage &msg);

private:
    // Closes the device's windows when it is logged in (the close reply logs it out when the flag
    // is set) and stops its talk.
    void CloseMediaOf(int32_t deviceId, int32_t logoutFlag);
    static void Post(LogicMessage &msg);
    static CPlayWindow *LiveWindow(int32_t wndNo);
    // The first of windows 0-35 that plays and shows the device channel.
    static CPlayWindow *FindPlanRecordWindow(int32_t deviceId, int32_t channel);
    // 1 posted; 0 no folder for a default-named picture; TAVRO_FAILED when the path does not fit.
    int32_t PostCapture(int32_t deviceId, int32_t channel, int32_t wndNo, int32_t bound, int32_t value,
                        const char *path, bool explicitPathFlag);

    // The tour thread reaches the windows through this front itself; declared first, so that it
    // outlives the thread.
    std::unique_ptr<ITourPreview> m_tourPreview;
    std::unique_ptr<CMonitorProcess> m_tour;
    // The alarm-link thread, and the thread whose event loop runs the upload senders.
    std::unique_ptr<CAlarmLinkProcess> m_alarmLink;
    std::unique_ptr<CUploadThread> m_upload;
};
