/*
 * Deletes files through QFile::remove, but refuses paths that a test has marked before the file
 * system is touched. Marks are cleaned paths kept under a mutex, which deletions take only once a
 * first mark has set the atomic flag.
 */
#include "common/file_removal.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <set>

#include "common/mutex.h"

namespace tavro {

namespace {

struct Seam {
    tavro::Mutex mutex;
    std::set<QString> failing GUARDED_BY(mutex);
    std::atomic<bool> active{false};
};

Seam &TheSeam() {
    static Seam seam;
    return seam;
}

}  // namespace

bool RemoveFileAt(const QString &path) {
    Seam &seam = TheSeam();
    if (seam.active.load()) {
        tavro::MutexLock lock(&seam.mutex);
        if (seam.failing.count(QDir::cleanPath(path)) != 0) return false;
    }
    return QFile::remove(path);
}

void FailRemovalForTests(const QString &path) {
    Seam &seam = TheSeam();
    tavro::MutexLock lock(&seam.mutex);
    seam.failing.insert(QDir::cleanPath(path));
    seam.active.store(true);
}

void ResetRemovalForTests() {
    Seam &seam = TheSeam();
    tavro::MutexLock lock(&seam.mutex);
    // The flag stays set, so later deletions still take the lock but find no mark.
    seam.failing.clear();
}

}  // namespace tavro
