// The recording index (storage.db) at 100,000 rows against the same operations on an empty index,
// both measured in the same run:
//  - insert: one InsertRecord (one commit);
//  - channel day: QueryRecordByChannel of one device channel over one day (480 files of 3 minutes);
//  - oldest ten: the disk keeper's QueryOldestRecords below one recording root;
//  - keeper pass: RemoveFile, the oldest ten rows removed.
// The rows of the full index are written beforehand with plain SQLite in one transaction: 16 device
// channels, each with consecutive 3-minute files. Each benchmark reports its time per operation; the
// "ratio" counter of the 100,000-row case is its time over the empty case's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/lifecycle.h"
#include "common/records.h"
#include "data/record_setting_store.h"
#include "data/storage_manager.h"

namespace {

constexpr int kRows = 100000;
constexpr int kChannels = 16;
constexpr int64_t kFileSeconds = 180;
constexpr int64_t kFirstStart = 1700000000;
const char kRoot[] = "/srv/rec";

struct Indexes {
    QTemporaryDir dir;
    QString empty;
    QString full;
};

QString RecordPath(int n) { return QStringLiteral("%1/Records/Local Records/Ch1_cam/%2.avi").arg(kRoot).arg(n); }

void Prefill(const QString &folder) {
    {
        CStorageManager *index = CStorageManager::Instance();
        index->BindUserFolder(folder);  // creates the tables
    }
    sqlite3 *db = nullptr;
    sqlite3_open((folder + "/storage.db").toUtf8().constData(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO ManualRecord (Wnd,DevID,Channel,Date,StartTime,EndTime,Type,FileSize,FileDriver,"
                       "FilePath,Provider) VALUES(0,?1,?2,20231114,?3,?4,4,1024,'',?5,0)",
                       -1, &stmt, nullptr);
    for (int i = 0; i < kRows; ++i) {
        const int channel = i % kChannels;
        const int64_t start = kFirstStart + (i / kChannels) * kFileSeconds;
        const QByteArray path = RecordPath(i).toUtf8();
        sqlite3_bind_int(stmt, 1, 1 + channel / 4);
        sqlite3_bind_int(stmt, 2, channel % 4);
        sqlite3_bind_int64(stmt, 3, start);
        sqlite3_bind_int64(stmt, 4, start + kFileSeconds);
        sqlite3_bind_text(stmt, 5, path.constData(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

Indexes &TheIndexes() {
    static std::unique_ptr<Indexes> indexes = [] {
        tavro::Lifecycle::Open();
        auto made = std::make_unique<Indexes>();
        made->empty = made->dir.filePath(QStringLiteral("empty"));
        made->full = made->dir.filePath(QStringLiteral("full"));
        CStorageManager::Instance()->BindUserFolder(made->empty);
        Prefill(made->full);
        return made;
    }();
    return *indexes;
}

CStorageManager *Bound(int rows) {
    Indexes &indexes = TheIndexes();
    CStorageManager *index = CStorageManager::Instance();
    index->BindUserFolder(rows == 0 ? indexes.empty : indexes.full);
    return index;
}

// Seconds per operation of the empty case, by benchmark name, for the ratio of the full case.
std::map<std::string, double> &EmptyTimes() {
    static std::map<std::string, double> times;
    return times;
}

template <class Op>
void Measure(benchmark::State &state, const char *name, Op op) {
    const int rows = static_cast<int>(state.range(0));
    CStorageManager *index = Bound(rows);
    int64_t n = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        op(index, n);
        ++n;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double perOp = n > 0 ? seconds / static_cast<double>(n) : 0;
    if (rows == 0) {
        EmptyTimes()[name] = perOp;
    } else if (EmptyTimes().count(name) != 0 && EmptyTimes()[name] > 0) {
        state.counters["ratio"] = perOp / EmptyTimes()[name];
    }
    state.counters["ms_per_op"] = perOp * 1000.0;
}

void BM_Insert(benchmark::State &state) {
    Measure(state, "insert", [](CStorageManager *index, int64_t n) {
        LocalRecordInfo r{};
        r.DevID = 9;
        r.Type = 4;
        r.StartTime = kFirstStart + n;
        r.EndTime = r.StartTime + kFileSeconds;
        const QByteArray path = RecordPath(kRows + static_cast<int>(n)).toLocal8Bit();
        std::memcpy(r.FilePath, path.constData(), static_cast<size_t>(path.size()));
        benchmark::DoNotOptimize(index->InsertRecord(r));
    });
}

void BM_ChannelDay(benchmark::State &state) {
    Measure(state, "channel day", [](CStorageManager *index, int64_t) {
        std::vector<LocalRecordInfo> found;
        const int64_t day = kFirstStart + 86400 * 3;
        benchmark::DoNotOptimize(index->QueryRecordByChannel(2, 1, day, day + 86399, &found, 0));
    });
}

void BM_OldestTen(benchmark::State &state) {
    Measure(state, "oldest ten", [](CStorageManager *index, int64_t) {
        std::vector<LocalRecordInfo> found;
        benchmark::DoNotOptimize(index->QueryOldestRecords(&found, {QString::fromLatin1(kRoot)}));
    });
}

// One pass of the disk keeper: the ten oldest rows below the root, whose files are gone, lose their
// rows (ten commits). Each pass removes the next ten of the 100,000.
void BM_KeeperPass(benchmark::State &state) {
    StoredRecordSettings settings;
    settings.Disks = {QString::fromLatin1(kRoot)};
    CRecordSettingStore::Instance()->LoadRecordSettings(settings);
    Measure(state, "keeper pass",
            [](CStorageManager *index, int64_t) { benchmark::DoNotOptimize(index->RemoveFile()); });
}

BENCHMARK(BM_Insert)->Arg(0)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelDay)->Arg(0)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OldestTen)->Arg(0)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeeperPass)->Arg(0)->Arg(kRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
