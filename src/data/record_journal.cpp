#include "data/record_journal.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "common/mutex.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/storage_manager.h"

namespace tavro {

namespace {

// Files of this size or less hold no picture; the close deletes them instead of indexing them.
constexpr qint64 kSmallestIndexedFile = 2048;

tavro::Mutex g_openMutex;
std::set<QString> g_open;  // the files this process's recordings journaled and have not closed

QString AviSiblingOf(const QString &h265Path) { return h265Path.left(h265Path.size() - 4) + QStringLiteral("avi"); }
QString H265SiblingOf(const QString &aviPath) { return aviPath.left(aviPath.size() - 3) + QStringLiteral("h265"); }

bool IsOpenHere(const QString &path) {
    tavro::MutexLock lock(&g_openMutex);
    return g_open.count(path) != 0;
}

QString PathOf(const LocalRecordInfo &record) {
    return QString::fromLocal8Bit(record.FilePath,
                                  static_cast<qsizetype>(strnlen(record.FilePath, sizeof record.FilePath)));
}

// ---- reading an AVI file ------------------------------------------------------------------------

uint32_t Le32(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

struct ChunkHead {
    char id[4];
    uint32_t size;
};

bool ReadHead(QFile &file, qint64 pos, ChunkHead *head) {
    char bytes[8];
    if (!file.seek(pos) || file.read(bytes, 8) != 8) return false;
    std::memcpy(head->id, bytes, 4);
    head->size = Le32(bytes + 4);
    return true;
}

bool Is(const char *id, const char *name) { return std::memcmp(id, name, 4) == 0; }

qint64 Padded(uint32_t size) { return static_cast<qint64>(size) + (size & 1u); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// An id of the chunks an AVI file is made of: a stream's data ("00dc", "01wb": the stream's number
// in two digits, then two lower-case letters), an OpenDML stream index ("ix00"), and the lists, fill
// and index around them.
bool IsChunkId(const char *id) {
    if (IsDigit(id[0]) && IsDigit(id[1]) && IsLower(id[2]) && IsLower(id[3])) return true;
    if (id[0] == 'i' && id[1] == 'x' && IsDigit(id[2]) && IsDigit(id[3])) return true;
    return Is(id, "LIST") || Is(id, "JUNK") || Is(id, "idx1") || Is(id, "RIFF");
}

// Where the chunk after the one at `pos` (of `size` data bytes) begins. RIFF follows a chunk of odd
// size with a pad byte, and so do other writers (the player's recorder); this library's recordings
// carry none between the chunks of their movie data. So after an odd chunk the padded offset is
// taken only when a chunk id starts there, else the unpadded one. In an unpadded file the four bytes
// at the padded offset are the last three characters of the next chunk's id and a byte of its size,
// and no chunk id begins with the last three characters of another.
qint64 NextChunk(QFile &file, qint64 pos, uint32_t size) {
    const qint64 next = pos + 8 + static_cast<qint64>(size);
    if ((size & 1u) == 0) return next;
    char id[4];
    if (file.seek(next + 1) && file.read(id, 4) == 4 && IsChunkId(id)) return next + 1;
    return next;
}

struct StreamFacts {
    int videoStream = -1;
    uint32_t scale = 0;
    uint32_t rate = 0;
    uint32_t microSecondsPerFrame = 0;
};

// The header list: the main header's frame time and the first video stream's number and rate.
void ReadHeaderList(QFile &file, qint64 pos, qint64 end, StreamFacts *facts) {
    int stream = 0;
    ChunkHead head{};
    while (pos + 8 <= end && ReadHead(file, pos, &head)) {
        const qint64 data = pos + 8;
        if (Is(head.id, "avih") && head.size >= 4) {
            char bytes[4];
            if (file.seek(data) && file.read(bytes, 4) == 4) facts->microSecondsPerFrame = Le32(bytes);
        } else if (Is(head.id, "LIST") && head.size >= 4) {
            char type[4];
            ChunkHead strh{};
            if (file.seek(data) && file.read(type, 4) == 4 && Is(type, "strl")) {
                char bytes[28];
                if (facts->videoStream < 0 && ReadHead(file, data + 4, &strh) && Is(strh.id, "strh") &&
                    strh.size >= 28 && file.seek(data + 12) && file.read(bytes, 28) == 28 && Is(bytes, "vids")) {
                    facts->videoStream = stream;
                    facts->scale = Le32(bytes + 20);
                    facts->rate = Le32(bytes + 24);
                }
                ++stream;
            }
        }
        pos = data + Padded(head.size);
    }
}

// Counts the whole chunks of the video stream in the movie list, to the end of the file: the
// list's own size is stale in a file cut short. The walk ends at the index, at a chunk cut off,
// or at anything that is not a chunk.
uint64_t CountVideoChunks(QFile &file, qint64 pos, qint64 fileSize, int stream) {
    // Chunk ids begin with the stream's number in two decimal digits.
    const char wanted[2] = {static_cast<char>('0' + stream / 10 % 10), static_cast<char>('0' + stream % 10)};
    uint64_t frames = 0;
    ChunkHead head{};
    while (pos + 8 <= fileSize && ReadHead(file, pos, &head)) {
        if (!IsChunkId(head.id) || Is(head.id, "idx1") || Is(head.id, "RIFF")) break;
        if (pos + 8 + static_cast<qint64>(head.size) > fileSize) break;
        if (Is(head.id, "LIST")) {
            pos += 12;  // a "rec " group: its chunks follow
            continue;
        }
        if (std::memcmp(head.id, wanted, 2) == 0 &&
            (std::memcmp(head.id + 2, "dc", 2) == 0 || std::memcmp(head.id + 2, "db", 2) == 0))
            ++frames;
        pos = NextChunk(file, pos, head.size);
    }
    return frames;
}

}  // namespace

AviFileLength ReadAviFileLength(const QString &path) {
    AviFileLength length;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return length;
    const qint64 fileSize = file.size();
    char riff[12];
    if (file.read(riff, 12) != 12 || !Is(riff, "RIFF") || !Is(riff + 8, "AVI ")) return length;
    StreamFacts facts;
    qint64 pos = 12;
    ChunkHead head{};
    while (pos + 12 <= fileSize && ReadHead(file, pos, &head)) {
        char type[4] = {};
        if (Is(head.id, "LIST") && file.read(type, 4) == 4) {
            if (Is(type, "hdrl")) {
                ReadHeaderList(file, pos + 12, std::min(fileSize, pos + 8 + static_cast<qint64>(head.size)), &facts);
            } else if (Is(type, "movi")) {
                if (facts.videoStream < 0) return length;
                length.readable = true;
                length.videoFrames = CountVideoChunks(file, pos + 12, fileSize, facts.videoStream);
                break;
            }
        }
        pos += 8 + Padded(head.size);
    }
    if (!length.readable) return length;
    const uint64_t frames = length.videoFrames;
    if (facts.rate != 0 && facts.scale != 0)
        length.milliseconds = static_cast<int64_t>(frames * facts.scale * 1000 / facts.rate);
    else if (facts.microSecondsPerFrame != 0)
        length.milliseconds = static_cast<int64_t>(frames * facts.microSecondsPerFrame / 1000);
    else
        length.milliseconds = static_cast<int64_t>(frames * 40);  // 25 frames a second
    return length;
}

// ---- the journal --------------------------------------------------------------------------------

void RecordJournal::Opened(const LocalRecordInfo &record) {
    const QString path = PathOf(record);
    if (path.isEmpty()) return;
    {
        tavro::MutexLock lock(&g_openMutex);
        g_open.insert(path);
    }
    if (CStorageManager *store = CStorageManager::Existing()) store->JournalAdd(record);
}

void RecordJournal::Closed(const QString &path) {
    if (path.isEmpty()) return;
    QStringList paths{path};
    if (path.endsWith(QLatin1String(".h265"))) paths << AviSiblingOf(path);
    {
        tavro::MutexLock lock(&g_openMutex);
        for (const QString &p : paths) g_open.erase(p);
    }
    CStorageManager *store = CStorageManager::Existing();
    if (store == nullptr) return;
    for (const QString &p : paths) store->JournalClear(p);
}

namespace {

enum class Recovery { Indexed, Unplayable, Gone, NotIndexed };

// Indexes one file a crash left open; `entry` holds what the journal kept of its recording.
Recovery RecoverFile(const LocalRecordInfo &entry, const QString &path, CStorageManager *store) {
    const QFileInfo info(path);
    if (!info.isFile()) return Recovery::Gone;
    int64_t seconds = 0;
    if (path.endsWith(QLatin1String(".avi"), Qt::CaseInsensitive)) {
        const AviFileLength length = ReadAviFileLength(path);
        if (!length.readable || length.videoFrames == 0) return Recovery::Unplayable;
        seconds = std::max<int64_t>(1, (length.milliseconds + 500) / 1000);
    } else {
        // A raw stream file has no frame count to read: it ran until its last write.
        if (info.size() <= kSmallestIndexedFile) return Recovery::Unplayable;
        seconds = std::max<int64_t>(1, info.lastModified().toSecsSinceEpoch() - entry.StartTime);
    }
    LocalRecordInfo record = entry;
    const QByteArray local = path.toLocal8Bit();
    if (local.size() >= static_cast<qsizetype>(sizeof record.FilePath)) return Recovery::NotIndexed;
    std::memset(record.FilePath, 0, sizeof record.FilePath);
    std::memcpy(record.FilePath, local.constData(), static_cast<size_t>(local.size()));
    record.EndTime = entry.StartTime + seconds;
    record.FileSize = static_cast<uint32_t>(info.size() / 1024);
    DeviceInfo device{};
    CDataCenter *dc = CDataCenter::Existing();
    if (dc != nullptr && dc->CopyDevice(static_cast<int32_t>(entry.DevID), &device)) {
        std::memcpy(record.DeviceAddress, device.Address, std::min(sizeof record.DeviceAddress, sizeof device.Address));
        record.DeviceAddress[sizeof record.DeviceAddress - 1] = '\0';
        record.Provider = device.Vendor;
    }
    if (!store->InsertRecord(record)) return Recovery::NotIndexed;
    CWriteLogThread::Log(
        QStringLiteral("Recording file left open by an earlier run indexed: %1, %2 s").arg(path).arg(seconds));
    return Recovery::Indexed;
}

}  // namespace

int32_t RecordJournal::RecoverLeftFiles() {
    CStorageManager *store = CStorageManager::Existing();
    if (store == nullptr || !store->IsDatabaseOpen()) return 0;
    int32_t indexed = 0;
    // A ".h265" file has a row of its own once its recording journaled it, beside the row of the
    // AVI it followed: each file is looked at once.
    std::set<QString> seen;
    for (const LocalRecordInfo &entry : store->JournalRows()) {
        const QString path = PathOf(entry);
        if (IsOpenHere(path)) continue;
        // An AVI recording that met H.265 went on in a ".h265" file of the same name.
        QStringList candidates{path};
        if (path.endsWith(QLatin1String(".avi"))) candidates << H265SiblingOf(path);
        bool keep = false;
        QStringList looked;
        for (const QString &candidate : candidates) {
            if (!seen.insert(candidate).second) continue;
            looked << candidate;
            switch (RecoverFile(entry, candidate, store)) {
                case Recovery::Indexed: ++indexed; break;
                case Recovery::Unplayable:
                    CWriteLogThread::Log(
                        QStringLiteral("Recording file left open by an earlier run holds nothing playable, left as it "
                                       "is: %1")
                            .arg(candidate));
                    break;
                case Recovery::Gone: break;
                case Recovery::NotIndexed: keep = true; break;  // tried again at the next start
            }
        }
        if (!keep)
            for (const QString &candidate : looked) store->JournalClear(candidate);
    }
    return indexed;
}

}  // namespace tavro
