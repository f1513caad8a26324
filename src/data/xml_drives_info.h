// CXmlDrivesInfo: a list of drive paths in an XML file (root DrivesInfo, one Drive per path). The
// data centre holds one; nothing loads or saves it yet.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

class CXmlDrivesInfo {
public:
    // Reads the file at `path` (local 8-bit encoding); the list is replaced once the file parsed.
    // 0; -101 null path; -102 the file could not be read or parsed (nothing changed); -201 no
    // DrivesInfo root; -202 a Drive without FilePath (the paths before it stay). A path listed
    // twice is held once.
    int32_t Load(const char *path);
    // Writes the list to `path`: 0, -101 null path, -102 not written.
    int32_t Save(const char *path) const;

    // Appends the path unless an equal one (case-sensitive) is held: 1 added, 0 already held.
    int32_t AddDrive(const QString &drive);
    const QStringList &Drives() const { return m_drives; }

private:
    QStringList m_drives;  // in insertion order
};
