// Deleting a file, with a seam for tests: the deletion of chosen paths fails (a test running as root
// cannot make a file undeletable with permissions).
#pragma once

#include <QString>

namespace tavro {

// Deletes the file; false when it could not be deleted (or the path is marked to fail).
bool RemoveFileAt(const QString &path);

// Test controls. A path is matched after QDir::cleanPath.
void FailRemovalForTests(const QString &path);
void ResetRemovalForTests();

}  // namespace tavro
