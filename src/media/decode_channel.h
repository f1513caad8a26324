// CDecodeChannel: the decode channel of one video window. A channel opens a stream or file decoder
// of the player that its decoder type selects on the window's player port, draws into the window,
// captures pictures and plays sound. The window number is at the same time the channel's index in
// the pool (CDecodeChannelManager) and its player port:
//   0-255    live windows (the only ports whose drawn frames are reported to the host)
//   256-319  playback windows
//   320-447  live windows over a device's second and third login
//   490      the pool's extra channel for snapshots of channels that no window shows
//   499      the talk-audio port (used by the pool, never by a channel)
// CDecodeSoftChannel is the implementation; this class holds what every channel shares and the
// window-handle operations.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "media/record_span.h"
#include "platform/win_types.h"

// The decoder type that opens the maker's player and never feeds it: the channel shows nothing, and
// its manual recordings go into a plain file of the channel's own instead of the player's recorder
// (every other decoder type is a device's VendorType, whose player its name says).
constexpr int32_t kDecoderMakerUnfed = 5;

// Kinds of SetCallBack.
enum DecodeCallBackKind : int32_t {
    DCK_DecodedPicture = 1,
    DCK_Draw = 2,
    DCK_InfoFrame = 3,
};

// A point in the 8192 x 8192 space that stands for the whole window.
struct DecodePoint {
    int32_t x;
    int32_t y;
};

// File-end and decode-status procedures handed to a channel.
typedef void (*DecodeFileEndProc)(int32_t port, void *user);
typedef void (*DecodeExceptionProc)(int32_t index, int32_t code, void *user);

class CDecodeChannel : public QObject {
    Q_OBJECT

public:
    explicit CDecodeChannel(QObject *parent = nullptr);
    ~CDecodeChannel() override;
    CDecodeChannel(const CDecodeChannel &) = delete;
    CDecodeChannel &operator=(const CDecodeChannel &) = delete;

    // Finds the object behind a host window handle (the host's widget, which carries the
    // sig_setVRFishType signal), or null. The library's default uses the widget toolkit's lookup
    // when it is built with it; a host without widgets, or handle 0, has none.
    using WidgetLookup = QObject *(*)(HWND_T hwnd);
    static void SetWidgetLookup(WidgetLookup lookup);
    static QObject *FindWidget(HWND_T hwnd);

    // --- Window ------------------------------------------------------------------------------------
    // Stores the window the channel draws into (null is ignored) and moves the connection of
    // sig_setVRFishType from the previous window's widget to the new one's (signal to signal).
    virtual bool SetHwnd(HWND_T hwnd);
    virtual HWND_T GetHwnd() const;
    // Does nothing.
    virtual void DrawRegion(HWND_T hwnd, DecodePoint first, DecodePoint second);
    // Digital zoom: shows the rectangle between the two corners (8192 x 8192 window space) when on,
    // the whole picture when off. The handle and the two values are the callers' and unused.
    virtual bool DisplayRegion(HWND_T hwnd, DecodePoint first, DecodePoint second, int32_t valueA, int32_t valueB,
                               bool on) = 0;
    virtual void SetPort(int32_t port);
    virtual int32_t GetPort() const;

    // --- Streams and files ---------------------------------------------------------------------------
    virtual int32_t SetPlayMode(int32_t mode) = 0;
    virtual bool open(int32_t type, bool realTime) = 0;
    virtual bool close() = 0;
    virtual bool OpenFile(int32_t type, const char *path) = 0;
    virtual bool CloseFile() = 0;
    virtual bool StartPreview() = 0;
    virtual bool StopPreview() = 0;
    virtual bool InputData(const uint8_t *data, uint32_t length, int32_t dataKind, uint32_t valueA, uint32_t valueB,
                           bool alternate) = 0;

    // --- Sound, pictures, colour ----------------------------------------------------------------------
    virtual bool OpenSound() = 0;
    virtual bool CloseSound() = 0;
    virtual bool Capture(const char *path) = 0;
    virtual bool SetColorInfo(int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue) = 0;
    virtual bool GetColorInfo(int32_t *brightness, int32_t *contrast, int32_t *saturation, int32_t *hue) = 0;
    virtual bool SetVolume(uint16_t volume) = 0;
    virtual uint16_t GetVolume() = 0;
    virtual bool GetVideoSize(int32_t *width, int32_t *height) = 0;

    // --- File playback ---------------------------------------------------------------------------------
    virtual bool FastPlay() = 0;
    virtual bool SlowPlay() = 0;
    virtual bool Pause(bool pause) = 0;
    virtual bool SetPlayPos(float fraction) = 0;
    virtual float GetPlayPos() = 0;
    virtual uint32_t GetPlayedTime() = 0;
    virtual bool NextFrame() = 0;
    virtual bool PreFrame() = 0;
    virtual bool PrepareSeek() = 0;
    virtual bool ResetBuffer() = 0;
    virtual bool QueryInfo(int32_t kind, char *buffer, int32_t length, int32_t *outLength) = 0;
    virtual bool SetFileEndCallBack(DecodeFileEndProc proc, void *user) = 0;

    // --- Recording through the player -------------------------------------------------------------------
    virtual bool StartManualRecord(const char *path, int32_t mode) = 0;
    virtual bool StopManualRecord() = 0;
    // The manual recording stopped by itself: a write to its file failed. Nothing more is written;
    // StopManualRecord still finishes the file and ends the recording.
    virtual bool ManualRecordEnded() = 0;

    // --- Local recording by the channel: record slots 0 plan, 1 motion, 2 alarm ----------------------
    // A start refuses a path that exists; a stop tells through `h265` (may be null) whether the
    // slot's last file was the raw ".h265" file that an H.265 stream switched to.
    virtual bool StartPlanRecord(const char *path) = 0;
    virtual bool StopPlanRecord(int32_t *h265) = 0;
    virtual bool IsPlanRecording() = 0;
    virtual bool StartMotionRecord(const char *path) = 0;
    virtual bool StopMotionRecord(int32_t *h265) = 0;
    virtual bool IsMotionRecording() = 0;
    virtual bool StartAlarmRecord(const char *path) = 0;
    virtual bool StopAlarmRecord(int32_t *h265) = 0;
    virtual bool IsAlarmRecording() = 0;
    // The files of the slot (0 plan, 1 motion, 2 alarm) that ended while it recorded, oldest first,
    // handed out once: the AVI that a switch to H.265 finished and kept beside the raw ".h265" file,
    // and a file that a failed write ended (the slot then no longer records); each with the span of
    // its pictures.
    virtual std::vector<EndedRecordFile> TakeEndedFiles(int32_t slot) = 0;
    // The span of the pictures written to the slot's current (or, once stopped, last) file.
    virtual RecordedSpan SlotSpan(int32_t slot) = 0;
    // The slot's AVI file is close to the AVI size limit: its recording should go on in a new file.
    virtual bool RecordFileFull(int32_t slot) = 0;

    // --- Settings and callbacks ---------------------------------------------------------------------------
    virtual int32_t SetDecoderType(int32_t type) = 0;
    virtual bool SetPlayParam(int32_t value) = 0;
    virtual bool SetFluencylevel(int32_t level) = 0;
    virtual bool SetExceptionCallBack(int32_t kind, DecodeExceptionProc proc, void *user) = 0;
    virtual int32_t SetCallBack(int32_t kind, void *proc, void *user) = 0;
    virtual bool SetPlayRenderStatus(bool on) = 0;
    virtual int32_t CreateFrameParser() = 0;
    virtual int32_t ReleaseFrameParser() = 0;

    // State read by the pool and the sessions.
    bool IsOpened() const { return m_opened.load(std::memory_order_acquire); }
    int32_t GetDecoderType() const { return m_decoderType.load(std::memory_order_acquire); }

signals:
    void sig_setVRFishType(int nType, int nMount, int nShape);

protected:
    std::atomic<bool> m_opened{false};
    std::atomic<int32_t> m_decoderType{0};
    std::atomic<int32_t> m_port{0};

    // The widget that sig_setVRFishType is connected to; a QPointer, so that a widget destroyed by
    // the host is noticed and an old (possibly reused) window id is never looked up again.
    QPointer<QObject> WindowWidget() const;

private:
    mutable tavro::Mutex m_windowMutex;
    HWND_T m_hwnd GUARDED_BY(m_windowMutex) = 0;
    QPointer<QObject> m_widget GUARDED_BY(m_windowMutex);
};
