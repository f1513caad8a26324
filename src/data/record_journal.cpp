#include "data/record_journal.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "avi/avi_chunks.h"
#include "avi/avi_file.h"
#include "common/clock.h"
#include "common/file_removal.h"
#include "common/ini_file.h"
#include "common/mutex.h"
#include "common/text_utils.h"
#include "common/write_log_thread.h"
#include "data/data_center.h"
#include "data/record_setting_store.h"
#include "data/settings_paths.h"
#include "data/storage_manager.h"

namespace tavro {

namespace {

// Files of this size or less hold no picture; the close deletes them instead of indexing them.
constexpr qint64 kSmallestIndexedFile = 2048;

tavro::Mutex g_openMutex;
std::set<QString> g_open GUARDED_BY(g_openMutex);  // the files this process's recordings journaled and have not closed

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

namespace {

// The paths a file's journal rows may have: its own, and for a ".h265" file the ".avi" path its
// recording was opened under.
QStringList JournalPathsOf(const QString &path) {
    QStringList paths{path};
    if (path.endsWith(QLatin1String(".h265"))) paths << AviSiblingOf(path);
    return paths;
}

void ForgetOpen(const QStringList &paths) {
    tavro::MutexLock lock(&g_openMutex);
    for (const QString &p : paths) g_open.erase(p);
}

}  // namespace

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
    const QStringList paths = JournalPathsOf(path);
    ForgetOpen(paths);
    CStorageManager *store = CStorageManager::Existing();
    if (store == nullptr) return;
    for (const QString &p : paths) store->JournalClear(p);
}

void RecordJournal::Indexed(const LocalRecordInfo &record) {
    const QString path = PathOf(record);
    if (path.isEmpty()) return;
    const QStringList paths = JournalPathsOf(path);
    ForgetOpen(paths);
    if (CStorageManager *store = CStorageManager::Existing()) store->IndexFile(record, paths);
}

// ---- the marks of this user's recordings --------------------------------------------------------

namespace {

// The key of the user's Config.ini that keeps the identity of the user's recordings.
constexpr char kOwnerKey[] = "Record/RecordingOwner";
// The mark file's name before the owner: hidden beside the recordings.
constexpr char kMarkPrefix[] = ".tavro-recorded-";

tavro::Mutex g_ownerMutex;
QString g_ownerFolder GUARDED_BY(g_ownerMutex);  // the user's folder the identity below belongs to
QString g_owner GUARDED_BY(g_ownerMutex);

// The identity of the logged-in user's recordings: 32 hexadecimal digits, made at random at the
// first use and kept in the user's Config.ini, so that it stays with the user's folder and index.
// Empty without a user, or when it could not be kept.
QString RecordingOwner() {
    CDataCenter *dc = CDataCenter::Existing();
    const QString folder = dc != nullptr ? dc->GetUserDataDir() : QString();
    if (folder.isEmpty()) return QString();
    tavro::MutexLock lock(&g_ownerMutex);
    if (folder == g_ownerFolder && !g_owner.isEmpty()) return g_owner;
    tavro::IniFile settings(tavro::UserSettingsPath(folder));
    QString owner = settings->value(QLatin1String(kOwnerKey)).toString();
    static const QRegularExpression kHex(QStringLiteral("^[0-9a-f]{32}$"));
    if (!kHex.match(owner).hasMatch()) {
        owner = QUuid::createUuid().toString(QUuid::Id128);
        settings->setValue(QLatin1String(kOwnerKey), owner);
        settings->sync();
        if (settings->status() != QSettings::NoError) {
            CWriteLogThread::Log(QStringLiteral("The identity of the user's recordings could not be kept in %1: "
                                                "recording files are not marked as the user's")
                                     .arg(tavro::UserSettingsPath(folder)));
            return QString();
        }
    }
    g_ownerFolder = folder;
    g_owner = owner;
    return owner;
}

// Held over every change of a mark file: a recording that opens while the start-up scan shortens
// its folder's file appends its name after the shortened file is in place, never into the file
// being replaced.
tavro::Mutex g_markMutex;

QString MarkFileOf(const QString &folder, const QString &owner) {
    return folder + QLatin1Char('/') + QLatin1String(kMarkPrefix) + owner;
}

// The names the owner's mark file of the folder holds.
std::set<QString> MarkedNames(const QString &folder, const QString &owner) {
    std::set<QString> names;
    QFile mark(MarkFileOf(folder, owner));
    if (!mark.open(QIODevice::ReadOnly)) return names;
    for (const QByteArray &line : mark.readAll().split('\n'))
        if (!line.isEmpty()) names.insert(QString::fromUtf8(line));
    return names;
}

// Keeps only the names of files the folder still holds (an ".avi" name stands for its ".h265"
// file too), so that the mark file does not grow with every file that removal deleted. Written
// whole beside itself and then put in its place.
void CompactMarks(const QString &folder, const QString &owner, const std::set<QString> &names) {
    QByteArray kept;
    for (const QString &name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        if (QFileInfo::exists(path) || (name.endsWith(QLatin1String(".avi")) && QFileInfo::exists(H265SiblingOf(path))))
            kept += name.toUtf8() + '\n';
    }
    QFile current(MarkFileOf(folder, owner));
    if (current.size() == kept.size()) return;
    QSaveFile mark(current.fileName());
    if (!mark.open(QIODevice::WriteOnly) || mark.write(kept) != kept.size() || !mark.commit())
        CWriteLogThread::Log(QStringLiteral("Recording marks not shortened: %1").arg(current.fileName()));
}

}  // namespace

void RecordJournal::MarkRecorded(const QString &path) {
    const QString owner = RecordingOwner();
    if (owner.isEmpty()) return;
    const QFileInfo info(path);
    tavro::MutexLock lock(&g_markMutex);
    QFile mark(MarkFileOf(info.absolutePath(), owner));
    const QByteArray line = info.fileName().toUtf8() + '\n';
    if (!mark.open(QIODevice::WriteOnly | QIODevice::Append) || mark.write(line) != line.size() || !mark.flush()) {
        CWriteLogThread::Log(QStringLiteral("Recording file not marked as the user's: a later start does not index "
                                            "it when its row is lost: %1")
                                 .arg(path));
    }
}

namespace {

enum class Measured { Playable, Placeholder, Unplayable, Gone, TooLong };

// Measures a recording file that no close measured: `record` holds its start time (and whatever
// else is known of its recording) and gets the path, the end and the size. An AVI file plays for
// the whole video chunks it holds; a raw stream file has no frame count to read and ran until its
// last write.
Measured MeasureFile(const QString &path, LocalRecordInfo *record) {
    // An AVI cut off by a crash gets the header and index its writer did not write, so that
    // players see all of it.
    if (path.endsWith(QLatin1String(".avi"), Qt::CaseInsensitive))
        CAviFile::FinishCutFile(path.toLocal8Bit().constData());
    const QFileInfo info(path);
    if (!info.isFile()) return Measured::Gone;
    // A header block and nothing more: a recording that never got a picture.
    if (info.size() <= kSmallestIndexedFile) return Measured::Placeholder;
    int64_t seconds = 0;
    if (path.endsWith(QLatin1String(".avi"), Qt::CaseInsensitive)) {
        const AviFileLength length = ReadAviFileLength(path);
        if (!length.readable || length.videoFrames == 0) return Measured::Unplayable;
        seconds = std::max<int64_t>(1, (length.milliseconds + 500) / 1000);
    } else {
        seconds = std::max<int64_t>(1, info.lastModified().toSecsSinceEpoch() - record->StartTime);
    }
    const QByteArray local = path.toLocal8Bit();
    if (local.size() >= static_cast<qsizetype>(sizeof record->FilePath)) return Measured::TooLong;
    std::memset(record->FilePath, 0, sizeof record->FilePath);
    std::memcpy(record->FilePath, local.constData(), static_cast<size_t>(local.size()));
    record->EndTime = record->StartTime + seconds;
    record->FileSize = static_cast<uint32_t>(info.size() / 1024);
    DeviceInfo device{};
    CDataCenter *dc = CDataCenter::Existing();
    if (dc != nullptr && dc->CopyDevice(static_cast<int32_t>(record->DevID), &device)) {
        std::memcpy(record->DeviceAddress, device.Address,
                    std::min(sizeof record->DeviceAddress, sizeof device.Address));
        record->DeviceAddress[sizeof record->DeviceAddress - 1] = '\0';
        record->Provider = device.Vendor;
    }
    return Measured::Playable;
}

void RemovePlaceholder(const QString &path, const char *found) {
    const bool removed = tavro::RemoveFileAt(path);
    CWriteLogThread::Log(QStringLiteral("Recording file %1 holds no picture (2048 bytes or less) and %2: %3")
                             .arg(QLatin1String(found),
                                  removed ? QStringLiteral("is deleted") : QStringLiteral("could not be deleted"),
                                  path));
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
        // An AVI recording that met H.265 went on in a ".h265" file of the same name. That file is
        // taken first: the AVI's journal row, which stands for it too, leaves the journal last.
        QStringList candidates;
        if (path.endsWith(QLatin1String(".avi"))) candidates << H265SiblingOf(path);
        candidates << path;
        for (const QString &candidate : candidates) {
            if (!seen.insert(candidate).second || IsOpenHere(candidate)) continue;
            LocalRecordInfo record = entry;
            // Each file is indexed together with its own journal row leaving, in one transaction.
            switch (MeasureFile(candidate, &record)) {
                case Measured::Playable:
                    if (store->IndexFile(record, {candidate})) {
                        CWriteLogThread::Log(QStringLiteral("Recording file left open by an earlier run indexed: %1, "
                                                            "%2 s")
                                                 .arg(candidate)
                                                 .arg(record.EndTime - record.StartTime));
                    }
                    ++indexed;
                    break;
                case Measured::Placeholder:
                    RemovePlaceholder(candidate, "left open by an earlier run");
                    store->JournalClear(candidate);
                    break;
                case Measured::Unplayable:
                    CWriteLogThread::Log(
                        QStringLiteral("Recording file left open by an earlier run holds nothing playable, left as it "
                                       "is: %1")
                            .arg(candidate));
                    store->JournalClear(candidate);
                    break;
                case Measured::Gone: store->JournalClear(candidate); break;
                case Measured::TooLong: break;  // its journal row stays: tried again at the next start
            }
        }
    }
    return indexed;
}

// ---- files the index does not know -------------------------------------------------------------

namespace {

// RecordType values of the rows the folder scan writes.
constexpr uint8_t kTypeAlarm = 1;
constexpr uint8_t kTypeMotion = 2;
constexpr uint8_t kTypeTimed = 3;
constexpr uint8_t kTypeManual = 4;

// "yyyyMMddhhmmsszzz" and ".avi", ".h264" or ".h265": the start of the recording in local time.
bool RecordingNameStart(const QString &name, int64_t *start) {
    static const QStringList extensions = {QStringLiteral(".avi"), QStringLiteral(".h264"), QStringLiteral(".h265")};
    if (name.size() < 21 || !extensions.contains(name.mid(17))) return false;
    for (int i = 0; i < 17; ++i)
        if (!name[i].isDigit() || name[i].unicode() > 0x7f) return false;
    const QDateTime when = QDateTime::fromString(name.left(17), QStringLiteral("yyyyMMddhhmmsszzz"));
    if (!when.isValid()) return false;
    *start = when.toSecsSinceEpoch();
    return true;
}

// "Ch<channel + 1>_<device name part>": the channel.
bool ChannelNumber(const QString &folder, int32_t *channel) {
    if (!folder.startsWith(QLatin1String("Ch"))) return false;
    const qsizetype underscore = folder.indexOf(QLatin1Char('_'));
    if (underscore < 3) return false;
    bool ok = false;
    const int number = folder.mid(2, underscore - 2).toInt(&ok);
    if (!ok || number < 1 || number > 256 || !folder[2].isDigit()) return false;
    *channel = number - 1;
    return true;
}

// The folder as the recording sessions write it: no "//" in it.
QString SessionPath(QString path) {
    while (path.contains(QLatin1String("//"))) path.replace(QLatin1String("//"), QLatin1String("/"));
    return path;
}

// What a scan for files without an index row has found so far, and what it needs to go on.
struct UnknownFileScan {
    CStorageManager *store;
    bool (*stopped)(void *);
    void *user;
    std::set<QString> known;  // the indexed paths below the root being scanned
    int32_t indexed = 0;
    int32_t leftAlone = 0;
};

// Indexes the recording files of one channel folder that this user marked and that have no row
// (`deviceId` 0: no single device has the folder's name, so the files are left alone). False when the
// scan is to end: it was stopped, or it indexed as many files as one start takes.
bool IndexFolderFiles(UnknownFileScan &scan, const QString &folder, int32_t deviceId, int32_t channel, uint8_t type,
                      const std::set<QString> &marked) {
    const QStringList names = QDir(folder).entryList(
        {QStringLiteral("*.avi"), QStringLiteral("*.h264"), QStringLiteral("*.h265")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        if (scan.stopped != nullptr && scan.stopped(scan.user)) return false;
        int64_t start = 0;
        const QString path = folder + QLatin1Char('/') + name;
        // At the start no recording of this process writes; one of this run is still open, or has a
        // row or a waiting write.
        if (!RecordingNameStart(name, &start) || scan.known.count(path) != 0 || IsOpenHere(path)) continue;
        // A ".h265" file went on under the name its AVI was marked with.
        const bool mine = marked.count(name) != 0 || (name.endsWith(QLatin1String(".h265")) &&
                                                      marked.count(QFileInfo(AviSiblingOf(path)).fileName()) != 0);
        if (!mine || QFileInfo(path).isSymLink()) continue;
        LocalRecordInfo record{};
        record.DevID = static_cast<uint32_t>(deviceId);
        record.Channel = static_cast<uint16_t>(channel);
        record.Type = type;
        record.StartTime = start;
        const Measured measured = MeasureFile(path, &record);
        if (measured == Measured::Placeholder) {
            RemovePlaceholder(path, "found without an index row");
        } else if (measured == Measured::Playable && record.DevID != 0) {
            if (scan.indexed == RecordJournal::kScanMostFiles) {
                CWriteLogThread::Log(
                    QStringLiteral("Recording files without an index row: %1 indexed, the others at the next start")
                        .arg(scan.indexed));
                return false;
            }
            scan.store->IndexFile(record, {});
            ++scan.indexed;
        } else if (measured != Measured::Gone) {
            ++scan.leftAlone;
        }
    }
    return true;
}

}  // namespace

int32_t RecordJournal::IndexUnknownFiles(bool (*stopped)(void *), void *user) {
    CStorageManager *store = CStorageManager::Existing();
    CDataCenter *dc = CDataCenter::Existing();
    CRecordSettingStore *settings = CRecordSettingStore::Existing();
    if (store == nullptr || dc == nullptr || settings == nullptr || !store->IsDatabaseOpen()) return 0;
    const bool recordPlan = dc->GetClientType() == TavroClientType_RecordPlan;
    if (recordPlan) settings->ReadRecordPlanConfig();
    const QStringList roots = settings->RecordRoots(dc->GetClientType());
    if (roots.isEmpty()) return 0;

    // Only what this user recorded is taken: never the files of another home or user that records
    // into the same root, which another index knows (and whose removal it keeps to).
    const QString owner = RecordingOwner();
    if (owner.isEmpty()) return 0;
    // The devices by their names, whose channel folders the recordings name (ChannelFolder).
    std::vector<std::pair<int32_t, QString>> devices;
    for (const int32_t id : dc->DeviceIdSnapshot()) {
        DeviceInfo device{};
        if (!dc->CopyDevice(id, &device)) continue;
        devices.emplace_back(
            id, QString::fromLocal8Bit(device.Name, static_cast<qsizetype>(strnlen(device.Name, sizeof device.Name))));
    }
    // The one device whose channel folder this is; 0 when none is, or more than one.
    auto deviceOf = [&](const QString &kindFolder, int32_t channel, const QString &folder) {
        int32_t found = 0;
        for (const auto &[id, name] : devices) {
            if (CRecordSettingStore::ChannelFolder(kindFolder, channel, name) != folder) continue;
            if (found != 0) return 0;
            found = id;
        }
        return found;
    };
    const struct {
        const char *folder;
        uint8_t type;
    } kinds[] = {{"", recordPlan ? kTypeTimed : kTypeManual}, {"/Motion", kTypeMotion}, {"/Alarm", kTypeAlarm}};

    UnknownFileScan scan{store, stopped, user, {}};
    std::set<QString> looked;
    for (const QString &root : roots) {
        if (root.isEmpty()) continue;
        const QString base = SessionPath(CRecordSettingStore::PlanRecordPath(root, dc->GetClientType()));
        if (!looked.insert(base).second || !QFileInfo(base).isDir()) continue;
        const QStringList knownList = store->KnownPathsBelow(base + QLatin1Char('/'));
        scan.known = std::set<QString>(knownList.begin(), knownList.end());
        for (const auto &kind : kinds) {
            const QString kindFolder = base + QLatin1String(kind.folder);
            const QStringList channels =
                QDir(kindFolder).entryList({QStringLiteral("Ch*")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
            for (const QString &channelFolder : channels) {
                int32_t channel = 0;
                if (!ChannelNumber(channelFolder, &channel)) continue;
                const QString folder = kindFolder + QLatin1Char('/') + channelFolder;
                std::set<QString> marked;
                {
                    tavro::MutexLock lock(&g_markMutex);
                    marked = MarkedNames(folder, owner);
                    if (!marked.empty()) CompactMarks(folder, owner, marked);
                }
                if (marked.empty()) continue;
                if (!IndexFolderFiles(scan, folder, deviceOf(kindFolder, channel, folder), channel, kind.type, marked))
                    return scan.indexed;
            }
        }
    }
    if (scan.indexed > 0 || scan.leftAlone > 0) {
        CWriteLogThread::Log(QStringLiteral("Recording files without an index row below the recording roots: %1 "
                                            "indexed, %2 left as they are (nothing playable, or no single known "
                                            "device of the folder's name)")
                                 .arg(scan.indexed)
                                 .arg(scan.leftAlone));
    }
    return scan.indexed;
}

}  // namespace tavro
