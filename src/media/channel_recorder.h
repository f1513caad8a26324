// CChannelRecorder: the local recordings a decode channel makes of the stream it is fed.
//
// Three record slots (0 plan, 1 motion, 2 alarm) each write one file at a time:
//  - a path whose last component ends in ".avi" gets an AVI file (AviWriter) of the frames that the
//    maker's frame parser (Rivlet) cuts out of the stream, from the first I frame on;
//  - any other path gets the raw stream bytes, each block written as it arrives.
// When the maker's stream turns out to be H.265, which the AVI file cannot carry, an AVI slot goes
// on in a raw file of the same name ending in ".h265", from the first H.265 frame on (also when the
// turn comes in the middle of a block). The AVI file is kept (finished) when it holds recorded
// chunks, and removed when it holds none.
//
// The parser is fed only while a slot records; the first slot to open starts it afresh, so that a
// frame it held from before is never completed with the bytes of a later recording.
//
// A write that fails ends the slot's file at once: an AVI is finished as a valid file of the chunks
// that landed (Close cuts it back until its index fits), a raw file ends after its last whole block
// (a block the disk took only in part is cut off again, so the file ends on whole pictures). The slot
// then no longer records; the file waits in the slot's ended files (TakeEndedFiles) beside an AVI
// that an H.265 switch kept, so that the caller indexes it. Every file's span of written pictures
// (SlotSpan, and with each ended file) gives the times of its index row. Every such failure, and a file that could
// not be finished whole at its stop, makes one error-log line and a notice to the host side
// (record_notice.h), posted after the mutex is released.
//
// A raw file of another player's stream (plain Annex-B blocks) begins with the first block that
// carries the stream's parameter sets (SPS, or VPS and SPS for H.265), which come with its key
// pictures: a file opened in the middle of a picture group would begin with pictures that nothing
// in it decodes. Blocks that are no Annex-B data are written as they come.
//
// Decoder type 5 has besides a plain manual-record file, opened and closed by the channel's manual
// recording; the raw stream reaches it like the raw slots.
//
// No start touches an existing file: a path that exists is refused. A start whose file cannot be
// written (its folder cannot be made, the file or its writer cannot be created) is refused too.
//
// Threads: the stream thread feeds Input; the live module and the record-rotation thread start, stop
// and query the slots, and open and close the parser. One mutex guards the slots, their writers, the
// manual file, the parser, the codec and the AVI-writing flag; Input holds it while it feeds and
// drains the parser.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "media/record_span.h"

struct AviWriter;

class CChannelRecorder {
public:
    enum Slot : int32_t { kPlanSlot = 0, kMotionSlot = 1, kAlarmSlot = 2, kSlotCount = 3 };
    static constexpr int32_t kCodecUnknown = -1;
    static constexpr int32_t kCodecH264 = 2;
    static constexpr int32_t kCodecH265 = 5;
    static constexpr uint32_t kParserBufferSize = 1024000;

    CChannelRecorder() = default;
    ~CChannelRecorder();  // CloseAll
    CChannelRecorder(const CChannelRecorder &) = delete;
    CChannelRecorder &operator=(const CChannelRecorder &) = delete;

    // True when the last path component has an extension "avi": the text after its last "." is
    // "avi" and that "." is not the component's first character.
    static bool IsAviPath(const char *path);
    // The path with its ".avi" extension replaced by ".h265" (the raw file an H.265 stream goes to).
    static std::string H265PathOf(const std::string &aviPath);

    // Starts the slot on `path`. False for a slot out of range, a null or empty path, a folder that
    // is missing and cannot be made (one level is made), a path that exists, or a file or writer that
    // cannot be created. A slot already recording is stopped and the start answers false.
    bool Start(int32_t slot, const char *path);
    // Stops the slot: finishes its AVI file or closes its raw file. `h265` (may be null) is set to 1
    // when the slot's file was a raw ".h265" file that an H.265 stream switched to, else 0. True when
    // the slot was recording.
    bool Stop(int32_t slot, int32_t *h265);
    bool IsRecording(int32_t slot) const;
    // The slot's AVI file has come close to the AVI size limit (AviWriterNearLimit): the recording
    // should go on in a new file, which its owner starts as at the end of a file's length.
    bool IsFileFull(int32_t slot) const;
    // The files of the slot that ended while it recorded, oldest first, and forgets them: the AVI
    // that an H.265 switch finished and kept, and a file that a failed write ended, each with the
    // span of its pictures. Kept across the slot's stops and starts until taken.
    std::vector<EndedRecordFile> TakeEndedFiles(int32_t slot);
    // The span of the pictures written to the slot's current (or, once stopped, last) file.
    RecordedSpan SlotSpan(int32_t slot) const;

    // Opens the slot on a raw file (no AVI writer, whatever the name). False as for Start.
    bool OpenRawRecord(const char *path, int32_t slot);
    // Closes the slot's file and writer; removes the file at `path` when `remove` is set. Returns 1.
    int32_t CloseRecordSlot(const char *path, int32_t slot, bool remove);
    // The H.265 switch of an AVI slot: finishes the AVI (or removes it when it holds no chunk) and
    // opens the raw ".h265" file of the same name. False, doing nothing, for a path that is not an
    // AVI path.
    bool SwitchToH265File(const char *path, int32_t slot);
    // Writes a block at once to the slot's raw file, when one is open. Nothing for null data or 0.
    void WriteRecordData(const uint8_t *data, uint32_t length, int32_t slot);

    // The plain manual-record file of decoder type 5. Open refuses an existing path; false while
    // one is open. Close answers whether one was open (also when a failed write ended it before).
    bool OpenManualFile(const char *path);
    bool CloseManualFile();
    // A failed write closed the manual file; CloseManualFile ends the recording.
    bool ManualFileEnded() const;

    // A new parser (an existing one is destroyed first), codec unknown. Returns 1.
    int32_t CreateFrameParser();
    // Destroys the parser, codec unknown. Returns 1.
    int32_t ReleaseFrameParser();
    int32_t StreamCodec() const;

    // One block of the stream, after it went to the player. `makerStream`: the decoder type is one
    // of the maker's player types, whose frames are parsed into the AVI slots while a slot records;
    // the other types' blocks go as they are to every open raw target.
    void Input(const uint8_t *data, uint32_t length, bool makerStream);

    // Closes every slot as Stop does, and the manual file.
    void CloseAll();

private:
    struct RecordSlot {
        FILE *file = nullptr;                // the raw file
        AviWriter *avi = nullptr;            // the AVI file's writer
        std::string path;                    // the file being written
        bool h265 = false;                   // the raw file is the ".h265" file of an H.265 switch
        bool awaitingKey = false;            // a raw file of another player's stream: nothing written yet
        bool full = false;                   // the AVI file is close to the size limit
        std::vector<EndedRecordFile> ended;  // files that ended while recording, not yet taken
        int64_t openWallMs = 0;              // the wall clock when the file was opened
        int64_t openMonoMs = 0;              // the monotonic clock then
        int64_t firstMonoMs = -1;            // the monotonic clock at the first and the last picture
        int64_t lastMonoMs = -1;             //   written to the file; -1 before the first
        bool Open() const { return file != nullptr || avi != nullptr; }
        RecordedSpan Span() const;
    };
    using SlotFlags = std::array<bool, kSlotCount>;

    // Holds the mutex; on release posts the failure notices gathered meanwhile.
    class SCOPED_CAPABILITY Guard {
    public:
        explicit Guard(CChannelRecorder &recorder) ACQUIRE(recorder.m_mutex);
        ~Guard() RELEASE();
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        CChannelRecorder &m_recorder;
        tavro::MutexLock m_lock;
    };

    static bool ValidSlot(int32_t slot) { return slot >= 0 && slot < kSlotCount; }
    bool AnyOpenLocked() const REQUIRES(m_mutex);
    bool StartLocked(int32_t slot, const char *path, bool allowAvi) REQUIRES(m_mutex);
    // Closes the slot's file and writer; the errno of a close that did not finish the file whole,
    // else 0.
    int CloseSlotLocked(RecordSlot &slot) REQUIRES(m_mutex);
    bool SwitchLocked(int32_t slot) REQUIRES(m_mutex);
    // A write of the slot's file failed with `error`: the file ends and waits in the ended files.
    void FailSlotLocked(int32_t slot, int error) REQUIRES(m_mutex);
    // One error-log line now, and the same text for the host once the mutex is released.
    void ReportLocked(const char *what, const std::string &path, int error) REQUIRES(m_mutex);
    // A picture (or a block of a raw file) reached the slot's file now.
    static void NoteWrittenLocked(RecordSlot &slot);
    // Writes the block to the slot's raw file, if one is open; a failed write ends the file.
    void WriteSlotLocked(int32_t slot, const uint8_t *data, uint32_t length) REQUIRES(m_mutex);
    void WriteManualLocked(const uint8_t *data, uint32_t length) REQUIRES(m_mutex);
    // Starts the parser afresh: nothing it held belongs to the recording that starts now.
    void ResetParserLocked() REQUIRES(m_mutex);
    // Feeds the parser and writes its H.264 frames to the AVI slots. When the stream turns to
    // H.265, the AVI slots switch to their raw files there and take the rest of what the parser
    // got; `switched` tells which did.
    void ParseFramesLocked(const uint8_t *data, uint32_t length, SlotFlags *switched) REQUIRES(m_mutex);

    mutable tavro::Mutex m_mutex;
    std::array<RecordSlot, kSlotCount> m_slots GUARDED_BY(m_mutex);
    FILE *m_manualFile GUARDED_BY(m_mutex) = nullptr;
    std::string m_manualPath GUARDED_BY(m_mutex);
    // A failed write closed the manual file before its stop.
    bool m_manualEnded GUARDED_BY(m_mutex) = false;
    // The manual file waits for the stream's parameter sets.
    bool m_manualAwaitingKey GUARDED_BY(m_mutex) = false;
    // Failure texts to post once the mutex is released.
    std::vector<QString> m_notices GUARDED_BY(m_mutex);
    void *m_parser GUARDED_BY(m_mutex) = nullptr;
    int32_t m_codec GUARDED_BY(m_mutex) = kCodecUnknown;
    // An I frame was parsed since the start or the last lost frame.
    bool m_aviWriting GUARDED_BY(m_mutex) = false;
};
