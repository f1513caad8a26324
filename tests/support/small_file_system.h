// A real file system that fills up: a tmpfs of a given size mounted on a fresh folder for the life of
// the object. Mounted() is false when the machine does not let the test mount (not root, no mount
// namespace); the test then skips what needs it.
#pragma once

#include <sys/mount.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/free_bytes.h"

namespace tavro_test {

class SmallFileSystem {
public:
    SmallFileSystem(const QString &at, const char *size) : m_at(at.toStdString()) {
        QDir().mkpath(at);
        const std::string options = std::string("size=") + size;
        m_mounted = ::mount("tmpfs", m_at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!m_mounted) m_why = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string &Why() const { return m_why; }
    // Leaves `room` bytes free by writing a file that takes the rest.
    bool Fill(const QString &name, uint64_t room) const {
        const uint64_t free = FreeBytes();
        if (free <= room) return true;
        QFile filler(QString::fromStdString(m_at) + QLatin1Char('/') + name);
        if (!filler.open(QIODevice::WriteOnly)) return false;
        const QByteArray block(64 * 1024, 'x');
        for (uint64_t left = free - room; left > 0;) {
            const qint64 n =
                filler.write(block.constData(), static_cast<qint64>(std::min<uint64_t>(left, block.size())));
            if (n <= 0) return false;
            left -= static_cast<uint64_t>(n);
        }
        return filler.flush();
    }
    uint64_t FreeBytes() const { return FreeBytesAt(m_at.c_str()); }

private:
    std::string m_at;
    bool m_mounted = false;
    std::string m_why;
};

}  // namespace tavro_test
