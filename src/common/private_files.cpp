#include "common/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>

namespace tavro {

namespace {

constexpr mode_t kPrivateFolderMode = S_IRWXU;
constexpr mode_t kPrivateFileMode = S_IRUSR | S_IWUSR;

bool IsFolder(const QByteArray &path) {
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One level; a folder another thread or process made meanwhile counts as made.
bool MakeOneFolder(const QByteArray &path) {
    if (::mkdir(path.constData(), kPrivateFolderMode) == 0) {
        // The umask may have taken bits the owner needs.
        ::chmod(path.constData(), kPrivateFolderMode);
        return true;
    }
    return errno == EEXIST && IsFolder(path);
}

}  // namespace

bool MakePrivateFolder(const QString &path) {
    if (path.isEmpty()) return false;
    const QByteArray native = QFile::encodeName(path);
    if (IsFolder(native)) return true;
    // Every missing level from the top down.
    for (qsizetype slash = native.indexOf('/', 1); slash > 0; slash = native.indexOf('/', slash + 1)) {
        const QByteArray level = native.left(slash);
        if (!IsFolder(level) && !MakeOneFolder(level)) return false;
    }
    return MakeOneFolder(native);
}

bool CreatePrivateFile(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return errno == EEXIST;
    ::fchmod(fd, kPrivateFileMode);
    ::close(fd);
    return true;
}

bool MakeOwnerOnly(int fd) { return fd >= 0 && ::fchmod(fd, kPrivateFileMode) == 0; }

}  // namespace tavro
