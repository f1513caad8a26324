// CDecodeSoftChannel: the decode channel that drives a software player. Its decoder type selects
// the player's face, a table of the player's calls in the channel's terms (see the source): the
// maker's player for types 0, 1, 5, 8, 9 and 10 (some operations serve a subset of these, a few
// type 6 as well), PlayCtrl for type 2, dhplay for type 3; type 7 decodes nothing (open, preview
// and input succeed), and types 4, 6 and above 10 have no player to open a stream with. An
// operation that the face does not serve answers its failure value without a call.
//
// The maker's player calls three procedures of the channel on its own threads: decoded pictures
// (counted for the frame rate and handed to the fisheye renderer), information frames (for the
// renderer) and drawn frames, which are reported to the host's draw callback of the port's group
// with the channel's frame rate and bit rate. The file end of a played file reaches the caller's
// procedure through the channel's own as well. Every one of them runs as on a library thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/mutex.h"
#include "data/data_center.h"
#include "media/channel_recorder.h"
#include "media/decode_channel.h"

class COpenGLThread;

class CDecodeSoftChannel : public CDecodeChannel {
    Q_OBJECT

public:
    static constexpr int32_t kDrawWidth = 1920;
    static constexpr int32_t kDrawHeight = 1080;
    static constexpr int32_t kHostDrawPortLimit = 256;  // ports below report drawn frames to the host
    static constexpr int32_t kFisheyePortLimit = 320;   // ports below may render fisheye pictures

    explicit CDecodeSoftChannel(int32_t port, QObject *parent = nullptr);
    // Closes what the channel still holds open: record files, and a stream or file on its port.
    ~CDecodeSoftChannel() override;

    bool DisplayRegion(HWND_T hwnd, DecodePoint first, DecodePoint second, int32_t valueA, int32_t valueB,
                       bool on) override;
    int32_t SetPlayMode(int32_t mode) override;
    bool open(int32_t type, bool realTime) override;
    bool close() override;
    bool OpenFile(int32_t type, const char *path) override;
    bool CloseFile() override;
    bool StartPreview() override;
    bool StopPreview() override;
    bool InputData(const uint8_t *data, uint32_t length, int32_t dataKind, uint32_t valueA, uint32_t valueB,
                   bool alternate) override;
    bool OpenSound() override;
    bool CloseSound() override;
    bool Capture(const char *path) override;
    bool SetColorInfo(int32_t brightness, int32_t contrast, int32_t saturation, int32_t hue) override;
    bool GetColorInfo(int32_t *brightness, int32_t *contrast, int32_t *saturation, int32_t *hue) override;
    bool SetVolume(uint16_t volume) override;
    uint16_t GetVolume() override;
    bool GetVideoSize(int32_t *width, int32_t *height) override;
    bool FastPlay() override;
    bool SlowPlay() override;
    bool Pause(bool pause) override;
    bool SetPlayPos(float fraction) override;
    float GetPlayPos() override;
    uint32_t GetPlayedTime() override;
    bool NextFrame() override;
    bool PreFrame() override;
    bool PrepareSeek() override;
    bool ResetBuffer() override;
    bool QueryInfo(int32_t kind, char *buffer, int32_t length, int32_t *outLength) override;
    bool SetFileEndCallBack(DecodeFileEndProc proc, void *user) override;
    bool StartManualRecord(const char *path, int32_t mode) override;
    bool StopManualRecord() override;
    bool ManualRecordEnded() override;
    bool StartPlanRecord(const char *path) override;
    bool StopPlanRecord(int32_t *h265) override;
    bool IsPlanRecording() override;
    bool StartMotionRecord(const char *path) override;
    bool StopMotionRecord(int32_t *h265) override;
    bool IsMotionRecording() override;
    bool StartAlarmRecord(const char *path) override;
    bool StopAlarmRecord(int32_t *h265) override;
    bool IsAlarmRecording() override;
    std::vector<EndedRecordFile> TakeEndedFiles(int32_t slot) override { return m_recorder.TakeEndedFiles(slot); }
    RecordedSpan SlotSpan(int32_t slot) override { return m_recorder.SlotSpan(slot); }
    bool RecordFileFull(int32_t slot) override { return m_recorder.IsFileFull(slot); }
    int32_t SetDecoderType(int32_t type) override;
    bool SetPlayParam(int32_t value) override;
    bool SetFluencylevel(int32_t level) override;
    bool SetExceptionCallBack(int32_t kind, DecodeExceptionProc proc, void *user) override;
    int32_t SetCallBack(int32_t kind, void *proc, void *user) override;
    bool SetPlayRenderStatus(bool on) override;
    int32_t CreateFrameParser() override;
    int32_t ReleaseFrameParser() override;

    // The record slots and the frame parser behind the local recording (see CChannelRecorder).
    CChannelRecorder &Recorder() { return m_recorder; }
    static bool IsAviPath(const char *path) { return CChannelRecorder::IsAviPath(path); }
    bool OpenRawRecord(const char *path, int32_t slot) { return m_recorder.OpenRawRecord(path, slot); }
    int32_t CloseRecordSlot(const char *path, int32_t slot, bool remove) {
        return m_recorder.CloseRecordSlot(path, slot, remove);
    }
    bool SwitchToH265File(const char *path, int32_t slot) { return m_recorder.SwitchToH265File(path, slot); }
    void WriteRecordData(const uint8_t *data, uint32_t length, int32_t slot) {
        m_recorder.WriteRecordData(data, length, slot);
    }

    // Writes a PlayCtrl picture of the port to the path as a BMP file.
    static bool CaptureHikBmp(int32_t port, const char *path);

    // The frame rate and bit rate of the last full period of at least one second of drawing; 0 and
    // 0 until the first such period has ended. Called once per drawn frame.
    void GetStatistics(int32_t *fps, int32_t *kbps);
    int32_t ResetStatistics();

    // The fisheye render thread of the channel. When there is none, makes it (not started) for the
    // channel's port and window, connects it with the window's widget, and returns null that time.
    COpenGLThread *GetOpenGLThread();
    // Tells the widget that fisheye rendering ended, undoes the connections and deletes the thread
    // (once no player callback uses it any more). 1.
    int32_t ReleaseOpenGLThread();
    // Probes the OpenGL capability once per run, on a real window.
    void TestOpenGL(int32_t port, HWND_T hwnd);

    // The maker's player's procedures; user is the channel.
    static void DecodeCallBack(int32_t port, const char *buffer, int32_t size, int32_t width, int32_t height,
                               int32_t frameKind, int32_t timeStamp, void *user);
    static void InfoFrameCallBack(int32_t port, int32_t reserved, int32_t kind, const char *data, int32_t length,
                                  void *user);
    static void DrawCallBack(int32_t port, void *dc, void *user);
    // The players' file-end procedure; hands the end to the procedure given to SetFileEndCallBack.
    static void FileEndCallBack(int32_t port, void *user);

private slots:
    // The widget's mount and shape changes and touch gestures, handed to the render thread while
    // the channel has one.
    void slot_setVRMountAndShapeType(int mount, int shape);
    void slot_vrMouseEventType(int kind, int x, int y, int z);

private:
    // A widget's call takes the render thread the channel holds now (null when none) and gives it
    // back when it has left it: the release waits for the calls inside.
    std::shared_ptr<COpenGLThread> EnterGesture();
    void LeaveGesture(std::shared_ptr<COpenGLThread> *thread);
    void SetHostDraw(DrawFrameCallback callback, void *user);
    // GetOpenGLThread for the player's callbacks: the thread stays alive while a callback holds it.
    std::shared_ptr<COpenGLThread> UseOpenGLThread();

    // The record slots, the type-5 manual file and the frame parser, under one lock of their own.
    CChannelRecorder m_recorder;

    // Whether the open decoder is a file (OpenFile) rather than a stream (open).
    std::atomic<bool> m_fileOpened{false};

    // Statistics of the current period. The period's counts are written by the stream thread
    // (bytes) and the decode thread (frames) and read by the draw thread.
    std::atomic<int64_t> m_periodStartMs{0};
    std::atomic<uint64_t> m_periodBytes{0};
    std::atomic<uint32_t> m_periodDraws{0};
    std::atomic<int32_t> m_lastKbps{0};
    std::atomic<uint32_t> m_lastBlockLength{0};
    std::atomic<uint64_t> m_periodFrames{0};
    std::atomic<int32_t> m_lastFps{0};

    // The host draw function, the file-end procedure and the render thread, held by a callback
    // while it uses them.
    struct FileEndSlot {
        DecodeFileEndProc proc = nullptr;
        void *user = nullptr;
    };
    // A render thread is made under it, which reads the channel's window under the window mutex.
    tavro::Mutex m_callbackMutex;
    DrawCallbackSlot m_hostDraw GUARDED_BY(m_callbackMutex);
    FileEndSlot m_fileEnd GUARDED_BY(m_callbackMutex);
    std::shared_ptr<COpenGLThread> m_openGlThread GUARDED_BY(m_callbackMutex);
    // The widget the render thread is connected with.
    QPointer<QObject> m_openGlWidget GUARDED_BY(m_callbackMutex);
    // The widget's calls inside the render thread.
    int32_t m_gesturesInside GUARDED_BY(m_callbackMutex) = 0;
    tavro::CondVar m_gestureLeft;
};
