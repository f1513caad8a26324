#include "media/channel_recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/debug_log.h"
#include "media/avi_writer.h"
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

// Creates the file; never opens one that exists ("x": exclusive create).
FILE *CreateExclusive(const std::string &path) { return std::fopen(path.c_str(), "wbx"); }

}  // namespace

CChannelRecorder::~CChannelRecorder() {
    CloseAll();
    ReleaseFrameParser();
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

bool CChannelRecorder::Start(int32_t slot, const char *path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StartLocked(slot, path, true);
}

bool CChannelRecorder::OpenRawRecord(const char *path, int32_t slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return StartLocked(slot, path, false);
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
    s.keptAvi.clear();
    s.h265 = false;
    if (allowAvi && IsAviPath(path)) {
        s.avi = AviWriterOpen(path);
    } else {
        s.file = CreateExclusive(target);
    }
    if (!s.Open()) return false;
    s.path = target;
    return true;
}

void CChannelRecorder::CloseSlotLocked(RecordSlot &s) {
    if (s.file != nullptr) {
        if (std::fclose(s.file) != 0) {
            qCDebug(lcTavroMedia).noquote()
                << "record file not closed cleanly:" << QString::fromLocal8Bit(s.path.c_str());
        }
        s.file = nullptr;
    }
    if (s.avi != nullptr) {
        AviWriterClose(s.avi);
        s.avi = nullptr;
    }
    s.path.clear();
    s.h265 = false;
}

bool CChannelRecorder::Stop(int32_t slot, int32_t *h265) {
    if (h265 != nullptr) *h265 = 0;
    if (!ValidSlot(slot)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    RecordSlot &s = m_slots[static_cast<size_t>(slot)];
    if (h265 != nullptr) *h265 = s.h265 ? 1 : 0;
    const bool open = s.Open();
    CloseSlotLocked(s);
    return open;
}

bool CChannelRecorder::IsRecording(int32_t slot) const {
    if (!ValidSlot(slot)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots[static_cast<size_t>(slot)].Open();
}

std::string CChannelRecorder::KeptAviPath(int32_t slot) const {
    if (!ValidSlot(slot)) return std::string();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots[static_cast<size_t>(slot)].keptAvi;
}

int32_t CChannelRecorder::CloseRecordSlot(const char *path, int32_t slot, bool remove) {
    if (!ValidSlot(slot)) return 1;
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseSlotLocked(m_slots[static_cast<size_t>(slot)]);
    if (remove && path != nullptr) ::unlink(path);
    return 1;
}

bool CChannelRecorder::SwitchToH265File(const char *path, int32_t slot) {
    if (!ValidSlot(slot) || !IsAviPath(path)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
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
    CloseSlotLocked(s);
    if (!keep) ::unlink(aviPath.c_str());
    if (!StartLocked(slot, H265PathOf(aviPath).c_str(), false)) {
        qCDebug(lcTavroMedia).noquote() << "H.265 record file not opened for"
                                        << QString::fromLocal8Bit(aviPath.c_str());
        if (keep) s.keptAvi = aviPath;
        return false;
    }
    s.h265 = true;
    if (keep) s.keptAvi = aviPath;
    return true;
}

void CChannelRecorder::WriteRecordData(const uint8_t *data, uint32_t length, int32_t slot) {
    if (data == nullptr || length == 0 || !ValidSlot(slot)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    WriteRawLocked(m_slots[static_cast<size_t>(slot)].file, data, length);
}

void CChannelRecorder::WriteRawLocked(FILE *file, const uint8_t *data, uint32_t length) {
    if (file == nullptr) return;
    if (std::fwrite(data, 1, length, file) != length) {
        qCDebug(lcTavroMedia).noquote() << "raw record block not written:" << std::strerror(errno);
    }
}

// --- Manual file -----------------------------------------------------------------------------------------

bool CChannelRecorder::OpenManualFile(const char *path) {
    if (path == nullptr || path[0] == '\0') return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_manualFile != nullptr) return false;
    m_manualFile = CreateExclusive(path);
    return m_manualFile != nullptr;
}

bool CChannelRecorder::CloseManualFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_manualFile == nullptr) return false;
    std::fclose(m_manualFile);
    m_manualFile = nullptr;
    return true;
}

// --- Parser and input ------------------------------------------------------------------------------------

int32_t CChannelRecorder::CreateFrameParser() {
    std::lock_guard<std::mutex> lock(m_mutex);
    RIVLET_Destroy(m_parser);
    m_parser = RIVLET_Create(0, kParserBufferSize);
    m_codec = kCodecUnknown;
    m_aviWriting = false;
    return 1;
}

int32_t CChannelRecorder::ReleaseFrameParser() {
    std::lock_guard<std::mutex> lock(m_mutex);
    RIVLET_Destroy(m_parser);
    m_parser = nullptr;
    m_codec = kCodecUnknown;
    m_aviWriting = false;
    return 1;
}

int32_t CChannelRecorder::StreamCodec() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_codec;
}

bool CChannelRecorder::ParseFramesLocked(const uint8_t *data, uint32_t length) {
    if (m_parser == nullptr || (m_codec != kCodecUnknown && m_codec != kCodecH264)) return false;
    if (RIVLET_InputData(m_parser, data, length) != RIVLET_OK) return false;
    bool written = false;
    while (const RIVLET_FRAME *frame = RIVLET_GetNextFrame(m_parser)) {
        if (frame->nLength == 0) continue;
        if (frame->nValid == 0) {
            // Frames were lost: what follows cannot be decoded before the next I frame.
            m_aviWriting = false;
            continue;
        }
        if (frame->nKind == RIVLET_KIND_VIDEO) {
            m_codec = static_cast<int32_t>(frame->nCodec);
            if (frame->nVideoType == RIVLET_VIDEO_I) m_aviWriting = true;
        }
        if (!m_aviWriting || m_codec != kCodecH264) continue;
        if (frame->nKind != RIVLET_KIND_VIDEO && frame->nKind != RIVLET_KIND_AUDIO &&
            frame->nKind != RIVLET_KIND_OTHER) {
            continue;
        }
        for (RecordSlot &s : m_slots) {
            if (s.avi == nullptr) continue;
            AviWriterWrite(s.avi, frame->pData, frame->nLength, frame);
            written = true;
        }
    }
    return written;
}

void CChannelRecorder::Input(const uint8_t *data, uint32_t length, bool makerStream) {
    if (data == nullptr || length == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (makerStream) {
        // Nothing records: the stream is not parsed (a live window's every block would pass
        // through the parser for nothing). A slot started later gets a writer of its own, which
        // waits for its first I frame.
        bool anyOpen = false;
        for (const RecordSlot &s : m_slots) anyOpen = anyOpen || s.Open();
        if (!anyOpen) {
            m_aviWriting = false;
            return;
        }
        const bool written = ParseFramesLocked(data, length);
        const bool h265 = !written && m_codec == kCodecH265;
        for (int32_t slot = 0; slot < kSlotCount; ++slot) {
            RecordSlot &s = m_slots[static_cast<size_t>(slot)];
            if (h265 && s.avi != nullptr) {
                // The stream is H.265: the AVI slot goes on in its raw ".h265" file.
                SwitchLocked(slot);
                WriteRawLocked(s.file, data, length);
            } else if (s.h265 && m_codec != kCodecH264) {
                // A slot that switched takes every block of the H.265 stream, also while a new
                // parser has not yet seen a whole frame (the codec is unknown again after it was
                // made anew).
                WriteRawLocked(s.file, data, length);
            }
        }
        return;
    }
    // Other players' streams are recorded as they come, to every raw target at once.
    for (RecordSlot &s : m_slots) WriteRawLocked(s.file, data, length);
    WriteRawLocked(m_manualFile, data, length);
}

void CChannelRecorder::CloseAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (RecordSlot &s : m_slots) CloseSlotLocked(s);
    if (m_manualFile != nullptr) {
        std::fclose(m_manualFile);
        m_manualFile = nullptr;
    }
}
