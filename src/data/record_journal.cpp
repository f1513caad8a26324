#include "data/record_journal.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "avi/avi_chunks.h"
#include "avi/avi_file.h"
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

}  // namespace

AviFileLength ReadAviFileLength(const QString &path) {
    AviFileLength length;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return length;
    const AviReadProc read = [&file](uint64_t offset, void *data, size_t size) {
        return file.seek(static_cast<qint64>(offset)) &&
               file.read(static_cast<char *>(data), static_cast<qint64>(size)) == static_cast<qint64>(size);
    };
    const auto fileSize = static_cast<uint64_t>(file.size());
    AviOutline outline;
    if (!AviReadOutline(read, fileSize, &outline) || outline.videoStream < 0) return length;
    length.readable = true;
    // Chunk ids begin with the stream's number in two decimal digits.
    const int stream = outline.videoStream;
    const char wanted[2] = {static_cast<char>('0' + stream / 10 % 10), static_cast<char>('0' + stream % 10)};
    AviWalkMovie(read, outline.moviList + 12, fileSize, [&](const AviChunk &chunk) {
        if (std::memcmp(chunk.id, wanted, 2) == 0 &&
            (std::memcmp(chunk.id + 2, "dc", 2) == 0 || std::memcmp(chunk.id + 2, "db", 2) == 0))
            ++length.videoFrames;
        return true;
    });
    const AviStreamHeader &video = outline.streams[static_cast<size_t>(stream)];
    const uint64_t frames = length.videoFrames;
    if (video.rate != 0 && video.scale != 0)
        length.milliseconds = static_cast<int64_t>(frames * video.scale * 1000 / video.rate);
    else if (outline.microSecondsPerFrame != 0)
        length.milliseconds = static_cast<int64_t>(frames * outline.microSecondsPerFrame / 1000);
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
    // An AVI cut off by the crash gets the header and index its writer did not write, so that
    // players see all of it.
    if (path.endsWith(QLatin1String(".avi"), Qt::CaseInsensitive))
        CAviFile::FinishCutFile(path.toLocal8Bit().constData());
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
