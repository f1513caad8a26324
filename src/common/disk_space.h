// The free and total space of the file system that holds a folder, with a seam for tests: per
// folder, set the answer or make the query fail, and count the queries.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

namespace tavro {

struct DiskSpace {
    int64_t freeMb = 0;   // what this process may use: f_bavail x f_frsize, in 2^20 bytes
    int64_t totalMb = 0;  // f_blocks x f_frsize, in 2^20 bytes
};

// statvfs of the folder itself (not of a drive letter). False, with `out` zeroed, when the folder
// does not exist or the query fails.
bool QueryDiskSpace(const QString &folder, DiskSpace *out);

// Test controls. A folder is matched after QDir::cleanPath.
void SetDiskSpaceForTests(const QString &folder, int64_t freeMb, int64_t totalMb);
void FailDiskSpaceForTests(const QString &folder);
// Forgets every answer set and every count.
void ResetDiskSpaceForTests();
// The number of QueryDiskSpace calls for the folder since the last reset.
int64_t DiskSpaceQueriesForTests(const QString &folder);
// Calls `hook` with the cleaned folder at the start of every query, outside the seam's lock (a
// test may block a query there); null for none. The reset clears it.
void SetDiskQueryHookForTests(std::function<void(const QString &)> hook);

}  // namespace tavro
