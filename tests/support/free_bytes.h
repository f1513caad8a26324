// Free bytes of the file system that holds a path, as an unprivileged writer sees them (0 when the
// path cannot be asked). Header-only and free of Qt, so that the host programs can use it too.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>

namespace tavro_test {

inline uint64_t FreeBytesAt(const char *path) {
    struct statvfs vfs {};
    return ::statvfs(path, &vfs) == 0 ? uint64_t{vfs.f_bavail} * vfs.f_frsize : 0;
}

}  // namespace tavro_test
