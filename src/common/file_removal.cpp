#include "common/file_removal.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <mutex>
#include <set>

namespace tavro {

namespace {

struct Seam {
    std::mutex mutex;
    std::set<QString> failing;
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
        std::lock_guard<std::mutex> lock(seam.mutex);
        if (seam.failing.count(QDir::cleanPath(path)) != 0) return false;
    }
    return QFile::remove(path);
}

void FailRemovalForTests(const QString &path) {
    Seam &seam = TheSeam();
    std::lock_guard<std::mutex> lock(seam.mutex);
    seam.failing.insert(QDir::cleanPath(path));
    seam.active.store(true);
}

void ResetRemovalForTests() {
    Seam &seam = TheSeam();
    std::lock_guard<std::mutex> lock(seam.mutex);
    seam.failing.clear();
}

}  // namespace tavro
