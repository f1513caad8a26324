#include "media/channel_recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/write_log_thread.h"
#include "media/avi_writer.h"
#include "media/record_notice.h"
#include "rivlet/rivlet.h"

namespace {

// The folder part of the path (up to its last '/') is made when it is missing; only one level is
// made. A path without a folder, or in the root folder, needs none.
bool MakeFolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;
    const std::string folder = path.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

bool Exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Whether a block of another player's stream may begin a raw file: it carries a parameter set
// (H.264 SPS; H.265 VPS or SPS), or it does not begin as Annex-B data at all (a framing this
// recorder does not know is written as it comes).
bool MayBeginRawFile(const uint8_t *data, uint32_t length) {
    const bool annexB = length >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1));
    if (!annexB) return true;
    for (uint32_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint8_t header = data[i + 3];
        if ((header & 0x80) != 0) continue;
        const int h264 = header & 0x1F;
        const int h265 = (header >> 1) & 0x3F;
        if (h264 == 7 || ((header & 0x01) == 0 && (h265 == 32 || h265 == 33))) return true;
    }
    return false;
}

// Creates the file; never opens one that exists ("x": exclusive create). Unbuffered: each block
// reaches the file whole with its write or not at all (WriteWhole), so that a file a failed write
// ends holds whole blocks only.
FILE *CreateExclusive(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "wbx");
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Writes the block to the raw file; 0, or the errno of a write that failed. A block the disk took
// only in part is cut off again: the file ends after the last whole block, where a reader finds
// whole pictures, not in the middle of one.
int WriteWhole(FILE *file, const uint8_t *data, uint32_t length) {
    const off_t start = ::ftello(file);
    errno = 0;
    if (std::fwrite(data, 1, length, file) == length) return 0;
    const int error = errno != 0 ? errno : EIO;
    if (start >= 0 && ::ftruncate(::fileno(file), start) == 0) std::fseek(file, 0, SEEK_END);
    return error;
}

}  // namespace

CChannelRecorder::~CChannelRecorder() {
    CloseAll();
    ReleaseFrameParser();
}

CChannelRecorder::Guard::Guard(CChannelRecorder &recorder) : m_recorder(recorder), m_lock(&recorder.m_mutex) {}

CChannelRecorder::Guard::~Guard() {
    std::vector<QString> notices;
    notices.swap(m_recorder.m_notices);
    m_lock.Unlock();
    for (const QString &text : notices) tavro::PostRecordFailure(text);
}

bool CChannelRecorder::IsAviPath(const char *path) {
    if (path == nullptr) return false;
    const char *name = std::strrchr(path, '/');
    name = name == nullptr ? path : name + 1;
    const char *dot = std::strrchr(name, '.');
    return dot != nullptr && dot != name && std::strcmp(dot + 1, "avi") == 0;
}

std::string CChannelRecorder::H265PathOf(const std::string &aviPath) {
    return aviPath.substr(0, aviPath.size() - 3) + "h265";
}

// --- Slots ---------------------------------------------------------------------------------------------

bool CChannelRecorder::AnyOpenLocked() const {
    for (const RecordSlot &s : m_slots) {
        if (s.Open()) return true;
    }
    return false;
}

bool CChannelRecorder::Start(int32_t slot, const char *path) {
    Guard guard(*this);
    const bool idle = !AnyOpenLocked();
    if (!StartLocked(slot, path, true)) return false;
    if (idle) ResetParserLocked();
    return true;
}

bool CChannelRecorder::OpenRawRecord(const char *path, int32_t slot) {
    Guard guard(*this);
    const bool idle = !AnyOpenLocked();
    if (!StartLocked(slot, path, false)) return false;
    if (idle) ResetParserLocked();
    return true;
}

bool CChannelRecorder::StartLocked(int32_t slot, const char *path, bool allowAvi) {
    if (!ValidSlot(slot) || path == nullptr || path[0] == '\0') return false;
    RecordSlot &s = m_slots[static_cast<size_t>(slot)];
    const std::string target(path);
    if (!MakeFolderOf(target)) return false;
    // A slot that is recording is stopped; the caller tests the state first and never gets here.
    if (s.Open()) {
        CloseSlotLocked(s);
        return false;
    }
    if (Exists(target)) {
        qCDebug(lcTavroMedia).noquote() << "record file exists, not started:" << QString::fromLocal8Bit(path);
        return false;
    }
    s.h265 = false;
    s.full = false;
    s.awaitingKey = true;
    // The wall clock first: a pause between the two readings makes the span early, never late.
    s.openWallMs = tavro::Clock::NowLocal().toMSecsSinceEpoch();
    s.openMonoMs = tavro::MonotonicMs();
    s.firstMonoMs = -1;
    s.lastMonoMs = -1;
    if (allowAvi && IsAviPath(path)) {
        s.avi = AviWriterOpen(path);
    } else {
        s.file = CreateExclusive(target);
    }
    if (!s.Open()) return false;
    s.path = target;
    return true;
}

int CChannelRecorder::CloseSlotLocked(RecordSlot &s) {
    int error = 0;
    if (s.file != nullptr) {
        if (std::fclose(s.file) != 0) error = errno != 0 ? errno : EIO;
        s.file = nullptr;
    }
    if (s.avi != nullptr) {
        const bool hasChunks = AviWriterChunkCount(s.avi) > 0;
        errno = 0;
        if (AviWriterClose(s.avi) != 0 && hasChunks) error = errno != 0 ? errno : EIO;
        s.avi = nullptr;
    }
    s.path.clear();
    s.h265 = false;
    s.full = false;
    return error;
}

void CChannelRecorder::ReportLocked(const char *what, const std::string &path, int error) {
    const QString text = QStringLiteral("%1 (%2): %3")
                             .arg(QString::fromUtf8(what), QString::fromLocal8Bit(std::strerror(error)),
                                  QString::fromLocal8Bit(path.c_str()));
    CWriteLogThread::Log(text);
    m_notices.push_back(text);
}

RecordedSpan CChannelRecorder::RecordSlot::Span() const {
    RecordedSpan span;
    if (firstMonoMs < 0) return span;
    span.firstMs = openWallMs + (firstMonoMs - openMonoMs);
    span.lastMs = openWallMs + (lastMonoMs - openMonoMs);
    return span;
}

void CChannelRecorder::NoteWrittenLocked(RecordSlot &s) {
    s.lastMonoMs = tavro::MonotonicMs();
    if (s.firstMonoMs < 0) s.firstMonoMs = s.lastMonoMs;
}

void CChannelRecorder::FailSlotLocked(int32_t slot, int error) {
    RecordSlot &s = m_slots[static_cast<size_t>(slot)];
    const std::string path = s.path;
    // The file holds the blocks before the one that failed; the write error says enough.
    CloseSlotLocked(s);
    s.ended.push_back({path, s.Span()});
    ReportLocked("recording ended, a write to its file failed", path, error);
}

bool CChannelRecorder::Stop(int32_t slot, int32_t *h265) {
    if (h265 != nullptr) *h265 = 0;
    if (!ValidSlot(slot)) return false;
    Guard guard(*this);
    RecordSlot &s = m_slots[static_cast<size_t>(slot)];
    if (h265 != nullptr) *h265 = s.h265 ? 1 : 0;
    const bool open = s.Open();
    const std::string path = s.path;
    const int error = CloseSlotLocked(s);
    if (error != 0) ReportLocked("recording file not finished whole, a write to it failed", path, error);
    return open;
}

bool CChannelRecorder::IsRecording(int32_t slot) const {
    if (!ValidSlot(slot)) return false;
    tavro::MutexLock lock(&m_mutex);
    return m_slots[static_cast<size_t>(slot)].Open();
}

bool CChannelRecorder::IsFileFull(int32_t slot) const {
    if (!ValidSlot(slot)) return false;
    tavro::MutexLock lock(&m_mutex);
    return m_slots[static_cast<size_t>(slot)].full;
}

std::vector<EndedRecordFile> CChannelRecorder::TakeEndedFiles(int32_t slot) {
    if (!ValidSlot(slot)) return {};
    tavro::MutexLock lock(&m_mutex);
    std::vector<EndedRecordFile> ended;
    ended.swap(m_slots[static_cast<size_t>(slot)].ended);
    return ended;
}

RecordedSpan CChannelRecorder::SlotSpan(int32_t slot) const {
    if (!ValidSlot(slot)) return {};
    tavro::MutexLock lock(&m_mutex);
    return m_slots[static_cast<size_t>(slot)].Span();
}

int32_t CChannelRecorder::CloseRecordSlot(const char *path, int32_t slot, bool remove) {
    if (!ValidSlot(slot)) return 1;
    Guard guard(*this);
    RecordSlot &s = m_slots[static_cast<size_t>(slot)];
    const std::string current = s.path;
    const int error = CloseSlotLocked(s);
    if (remove && path != nullptr) {
        ::unlink(path);
    } else if (error != 0) {
        ReportLocked("recording file not finished whole, a write to it failed", current, error);
    }
    return 1;
}

bool CChannelRecorder::SwitchToH265File(const char *path, int32_t slot) {
    if (!ValidSlot(slot) || !IsAviPath(path)) return false;
    Guard guard(*this);
    RecordSlot &s = m_slots[static_cast<size_t>(slot)];
    if (s.path != path) return false;
    return SwitchLocked(slot);
}

// The slot's AVI file holds H.264 frames only: it is finished and kept when it has chunks (the
// recording so far is not lost), removed when it has none. The stream goes on in "<name>.h265".
bool CChannelRecorder::SwitchLocked(int32_t slot) {
    RecordSlot &s = m_slots[static_cast<size_t>(slot)];
    if (s.avi == nullptr || !IsAviPath(s.path.c_str())) return false;
    const std::string aviPath = s.path;
    const bool keep = AviWriterChunkCount(s.avi) > 0;
    const RecordedSpan span = s.Span();
    const int error = CloseSlotLocked(s);
    if (keep) {
        s.ended.push_back({aviPath, span});
        if (error != 0) ReportLocked("recording file not finished whole, a write to it failed", aviPath, error);
    } else {
        ::unlink(aviPath.c_str());
    }
    const std::string rawPath = H265PathOf(aviPath);
    errno = 0;
    if (!StartLocked(slot, rawPath.c_str(), false)) {
        ReportLocked("recording ended, its H.265 file could not be made", rawPath, errno != 0 ? errno : EEXIST);
        return false;
    }
    s.h265 = true;
    return true;
}

void CChannelRecorder::WriteRecordData(const uint8_t *data, uint32_t length, int32_t slot) {
    if (data == nullptr || length == 0 || !ValidSlot(slot)) return;
    Guard guard(*this);
    WriteSlotLocked(slot, data, length);
}

void CChannelRecorder::WriteSlotLocked(int32_t slot, const uint8_t *data, uint32_t length) {
    RecordSlot &s = m_slots[static_cast<size_t>(slot)];
    if (s.file == nullptr || length == 0) return;
    const int error = WriteWhole(s.file, data, length);
    if (error != 0) {
        FailSlotLocked(slot, error);
    } else {
        NoteWrittenLocked(s);
    }
}

// --- Manual file -----------------------------------------------------------------------------------------

bool CChannelRecorder::OpenManualFile(const char *path) {
    if (path == nullptr || path[0] == '\0') return false;
    tavro::MutexLock lock(&m_mutex);
    if (m_manualFile != nullptr) return false;
    m_manualFile = CreateExclusive(path);
    if (m_manualFile == nullptr) return false;
    m_manualPath = path;
    m_manualEnded = false;
    m_manualAwaitingKey = true;
    return true;
}

bool CChannelRecorder::CloseManualFile() {
    Guard guard(*this);
    if (m_manualFile == nullptr) {
        // A file that a failed write ended was closed then; its recording ends here.
        const bool ended = m_manualEnded;
        m_manualEnded = false;
        return ended;
    }
    if (std::fclose(m_manualFile) != 0)
        ReportLocked("recording file not finished whole, a write to it failed", m_manualPath, errno != 0 ? errno : EIO);
    m_manualFile = nullptr;
    return true;
}

bool CChannelRecorder::ManualFileEnded() const {
    tavro::MutexLock lock(&m_mutex);
    return m_manualEnded;
}

// A failed write ends the manual file as it stands; the recording's stop finds it closed.
void CChannelRecorder::WriteManualLocked(const uint8_t *data, uint32_t length) {
    if (m_manualFile == nullptr) return;
    const int error = WriteWhole(m_manualFile, data, length);
    if (error == 0) return;
    std::fclose(m_manualFile);
    m_manualFile = nullptr;
    m_manualEnded = true;
    ReportLocked("recording ended, a write to its file failed", m_manualPath, error);
}

// --- Parser and input ------------------------------------------------------------------------------------

int32_t CChannelRecorder::CreateFrameParser() {
    tavro::MutexLock lock(&m_mutex);
    RIVLET_Destroy(m_parser);
    m_parser = RIVLET_Create(0, kParserBufferSize);
    m_codec = kCodecUnknown;
    m_aviWriting = false;
    return 1;
}

int32_t CChannelRecorder::ReleaseFrameParser() {
    tavro::MutexLock lock(&m_mutex);
    RIVLET_Destroy(m_parser);
    m_parser = nullptr;
    m_codec = kCodecUnknown;
    m_aviWriting = false;
    return 1;
}

void CChannelRecorder::ResetParserLocked() {
    if (m_parser == nullptr) return;
    RIVLET_Destroy(m_parser);
    m_parser = RIVLET_Create(0, kParserBufferSize);
    m_codec = kCodecUnknown;
    m_aviWriting = false;
}

int32_t CChannelRecorder::StreamCodec() const {
    tavro::MutexLock lock(&m_mutex);
    return m_codec;
}

void CChannelRecorder::ParseFramesLocked(const uint8_t *data, uint32_t length, SlotFlags *switched) {
    if (m_parser == nullptr || (m_codec != kCodecUnknown && m_codec != kCodecH264)) return;
    if (RIVLET_InputData(m_parser, data, length) != RIVLET_OK) return;
    bool turned = false;
    // Once the stream turned, every frame goes to the raw files the switch opened.
    auto toRaw = [&](const uint8_t *bytes, uint32_t size) REQUIRES(m_mutex) {
        for (int32_t slot = 0; slot < kSlotCount; ++slot) {
            if ((*switched)[static_cast<size_t>(slot)]) WriteSlotLocked(slot, bytes, size);
        }
    };
    while (const RIVLET_FRAME *frame = RIVLET_GetNextFrame(m_parser)) {
        if (frame->nLength == 0) continue;
        if (turned) {
            toRaw(frame->pData, frame->nLength);
            continue;
        }
        if (frame->nValid == 0) {
            // Frames were lost: what follows cannot be decoded before the next I frame.
            m_aviWriting = false;
            continue;
        }
        if (frame->nKind == RIVLET_KIND_VIDEO) {
            m_codec = static_cast<int32_t>(frame->nCodec);
            if (frame->nVideoType == RIVLET_VIDEO_I) m_aviWriting = true;
            if (m_codec == kCodecH265) {
                // The stream turned to H.265 here: the AVI slots go on in their raw files with this
                // frame, so that nothing recorded is lost at the turn.
                turned = true;
                for (int32_t slot = 0; slot < kSlotCount; ++slot) {
                    if (m_slots[static_cast<size_t>(slot)].avi != nullptr && SwitchLocked(slot))
                        (*switched)[static_cast<size_t>(slot)] = true;
                }
                toRaw(frame->pData, frame->nLength);
                continue;
            }
        }
        if (!m_aviWriting || m_codec != kCodecH264) continue;
        if (frame->nKind != RIVLET_KIND_VIDEO && frame->nKind != RIVLET_KIND_AUDIO &&
            frame->nKind != RIVLET_KIND_OTHER) {
            continue;
        }
        for (int32_t slot = 0; slot < kSlotCount; ++slot) {
            RecordSlot &s = m_slots[static_cast<size_t>(slot)];
            if (s.avi == nullptr) continue;
            AviWriterWrite(s.avi, frame->pData, frame->nLength, frame);
            const int error = AviWriterError(s.avi);
            if (error != 0) {
                FailSlotLocked(slot, error);
                continue;
            }
            // Frames before the writer's first I frame are dropped; held ones are no chunk yet.
            if (AviWriterChunkCount(s.avi) > 0) NoteWrittenLocked(s);
            if (!s.full && AviWriterNearLimit(s.avi) != 0) s.full = true;
        }
    }
    if (!turned) return;
    // The parser is not fed from now on: the start of the next frame, which it holds, goes to the
    // raw files before the next block does.
    const unsigned char *held = nullptr;
    unsigned int heldLength = 0;
    if (RIVLET_GetHeldData(m_parser, &held, &heldLength) == RIVLET_OK && heldLength > 0) toRaw(held, heldLength);
}

void CChannelRecorder::Input(const uint8_t *data, uint32_t length, bool makerStream) {
    if (data == nullptr || length == 0) return;
    Guard guard(*this);
    if (makerStream) {
        // Nothing records: the stream is not parsed (a live window's every block would pass
        // through the parser for nothing). The first slot to start starts the parser afresh; a
        // slot started later gets a writer of its own, which waits for its first I frame.
        if (!AnyOpenLocked()) {
            m_aviWriting = false;
            return;
        }
        SlotFlags switched{};
        ParseFramesLocked(data, length, &switched);
        for (int32_t slot = 0; slot < kSlotCount; ++slot) {
            RecordSlot &s = m_slots[static_cast<size_t>(slot)];
            if (switched[static_cast<size_t>(slot)]) continue;
            if (s.avi != nullptr && m_codec == kCodecH265) {
                // The stream was H.265 before this slot started: it goes on in its raw file with
                // this block.
                if (SwitchLocked(slot)) WriteSlotLocked(slot, data, length);
            } else if (s.h265 && m_codec != kCodecH264) {
                // A slot that switched takes every block of the H.265 stream, also while a new
                // parser has not yet seen a whole frame (the codec is unknown again after it was
                // made anew).
                WriteSlotLocked(slot, data, length);
            }
        }
        return;
    }
    // Other players' streams are recorded as they come, to every raw target at once, each file from
    // a block with the stream's parameter sets on.
    const bool mayBegin = MayBeginRawFile(data, length);
    for (int32_t slot = 0; slot < kSlotCount; ++slot) {
        RecordSlot &s = m_slots[static_cast<size_t>(slot)];
        if (s.file == nullptr || (s.awaitingKey && !mayBegin)) continue;
        s.awaitingKey = false;
        WriteSlotLocked(slot, data, length);
    }
    if (m_manualAwaitingKey && !mayBegin) return;
    m_manualAwaitingKey = false;
    WriteManualLocked(data, length);
}

void CChannelRecorder::CloseAll() {
    Guard guard(*this);
    for (RecordSlot &s : m_slots) {
        const std::string path = s.path;
        const int error = CloseSlotLocked(s);
        if (error != 0) ReportLocked("recording file not finished whole, a write to it failed", path, error);
    }
    if (m_manualFile != nullptr) {
        std::fclose(m_manualFile);
        m_manualFile = nullptr;
    }
}
