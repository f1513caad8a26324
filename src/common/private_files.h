// Files and folders that only the user running the library may read: the user's databases hold
// enciphered passwords, and everything below a user's folder is that user's own. Both helpers give
// what they create exactly owner-only permissions, whatever the process's umask; what exists
// already is left as it is.
#pragma once

#include <QString>

namespace tavro {

// Makes the folder and every missing folder above it, each created one 0700. True when the folder
// exists afterwards.
bool MakePrivateFolder(const QString &path);

// Creates the file empty with 0600 when it does not exist (its folder must). True when the file
// exists afterwards.
bool CreatePrivateFile(const QString &path);

// Gives the open file `fd` exactly 0600, for a file written aside and moved over the old one, which
// the framework creates with the umask's permissions. True when done.
bool MakeOwnerOnly(int fd);

}  // namespace tavro
