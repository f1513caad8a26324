/*
 * Answers how much space is free and in total on a folder's file system, through statvfs. A query
 * first looks at an atomic flag: until a test control is called, it goes straight to the system
 * and takes no lock. Once the flag is set, which nothing here undoes, each query runs the hook if
 * there is one, is counted under its cleaned path, and gets the answer a test has set for that
 * path before the system is asked.
 */
#include "common/disk_space.h"

#include <sys/statvfs.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <functional>
#include <map>
#include <utility>

#include "common/mutex.h"

namespace tavro {

namespace {

struct Override {
    bool fail = false;
    DiskSpace space;
};

struct Seam {
    tavro::Mutex mutex;
    std::map<QString, Override> overrides GUARDED_BY(mutex);
    std::map<QString, int64_t> queries GUARDED_BY(mutex);
    std::function<void(const QString &)> hook GUARDED_BY(mutex);
    // Lets real queries skip the mutex while no test uses the seam.
    std::atomic<bool> active{false};
};

Seam &TheSeam() {
    static Seam seam;
    return seam;
}

constexpr int64_t kBytesPerMb = int64_t{1} << 20;

}  // namespace

bool QueryDiskSpace(const QString &folder, DiskSpace *out) {
    DiskSpace result;
    Seam &seam = TheSeam();
    if (seam.active.load()) {
        const QString key = QDir::cleanPath(folder);
        std::function<void(const QString &)> hook;
        {
            tavro::MutexLock lock(&seam.mutex);
            hook = seam.hook;
        }
        // Runs on a copy with the mutex let go, so a hook that blocks holds up neither other
        // queries nor the test controls, and may itself set the answer that this query then finds.
        if (hook) hook(key);
        tavro::MutexLock lock(&seam.mutex);
        ++seam.queries[key];
        auto found = seam.overrides.find(key);
        if (found != seam.overrides.end()) {
            if (out != nullptr) *out = found->second.fail ? DiskSpace() : found->second.space;
            return !found->second.fail;
        }
    }
    struct statvfs info {};
    const QByteArray path = QFile::encodeName(folder);
    // An empty folder fails without a system call, and the caller gets the zeros of `result`.
    const bool ok = !folder.isEmpty() && statvfs(path.constData(), &info) == 0;
    if (ok) {
        // Widened to 64 bits before the product; the division rounds down: 1000 blocks of 4096
        // bytes are 4096000 bytes, which gives 3.
        result.freeMb = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize) / kBytesPerMb;
        result.totalMb = static_cast<int64_t>(info.f_blocks) * static_cast<int64_t>(info.f_frsize) / kBytesPerMb;
    }
    if (out != nullptr) *out = result;
    return ok;
}

void SetDiskSpaceForTests(const QString &folder, int64_t freeMb, int64_t totalMb) {
    Seam &seam = TheSeam();
    tavro::MutexLock lock(&seam.mutex);
    Override &o = seam.overrides[QDir::cleanPath(folder)];
    o.fail = false;
    o.space.freeMb = freeMb;
    o.space.totalMb = totalMb;
    seam.active.store(true);
}

void FailDiskSpaceForTests(const QString &folder) {
    Seam &seam = TheSeam();
    tavro::MutexLock lock(&seam.mutex);
    // Space set earlier stays in the entry but is not handed out: a failing entry answers with
    // zeros.
    seam.overrides[QDir::cleanPath(folder)].fail = true;
    seam.active.store(true);
}

void ResetDiskSpaceForTests() {
    Seam &seam = TheSeam();
    tavro::MutexLock lock(&seam.mutex);
    seam.overrides.clear();
    seam.queries.clear();
    seam.hook = nullptr;
    // Counting goes on once a test has used the seam: a test may reset and then count.
    seam.active.store(true);
}

int64_t DiskSpaceQueriesForTests(const QString &folder) {
    Seam &seam = TheSeam();
    tavro::MutexLock lock(&seam.mutex);
    auto found = seam.queries.find(QDir::cleanPath(folder));
    return found != seam.queries.end() ? found->second : 0;
}

void SetDiskQueryHookForTests(std::function<void(const QString &)> hook) {
    Seam &seam = TheSeam();
    tavro::MutexLock lock(&seam.mutex);
    seam.hook = std::move(hook);
    seam.active.store(true);
}

}  // namespace tavro
