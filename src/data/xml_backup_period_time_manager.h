// CXmlBackupPeriodTimeManager: the backup periods of the logged-in user per week day,
// backupPeriod.xml in the user's folder. The data centre loads it at login; nothing reads it
// afterwards. Save writes to the path of the last load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CXmlBackupPeriod {
    int32_t index = 0;  // its position in the week as read; not written
    int32_t Status = 0;
    int32_t StartTime = 0;
    int32_t EndTime = 0;
};

class CXmlBackupWeek {
public:
    explicit CXmlBackupWeek(int32_t weekNo) : m_weekNo(weekNo) {}

    int32_t GetWeekNo() const { return m_weekNo; }
    // Appends a period and returns it.
    CXmlBackupPeriod *AddPeriod(int32_t index, int32_t status, int32_t startTime, int32_t endTime);
    const std::vector<std::unique_ptr<CXmlBackupPeriod>> &Periods() const { return m_periods; }

private:
    int32_t m_weekNo;
    std::vector<std::unique_ptr<CXmlBackupPeriod>> m_periods;  // in insertion order
};

class CXmlBackupPeriodTimeManager {
public:
    CXmlBackupPeriodTimeManager() = default;
    CXmlBackupPeriodTimeManager(CXmlBackupPeriodTimeManager &&) = default;
    CXmlBackupPeriodTimeManager &operator=(CXmlBackupPeriodTimeManager &&) = default;

    // Reads the file at `path` (local 8-bit encoding), which becomes the stored path whatever the
    // result; the weeks are freed first. 0; -101 null path; -102 the file could not be read or
    // parsed; -201 no BackupManager root. Absent numbers read as 0.
    int32_t Load(const char *path);
    // Writes the store to the stored path: 0, -101 no path stored, -102 not written.
    int32_t Save() const;

    // Appends a week entry (no duplicate check) and returns it.
    CXmlBackupWeek *AddWeek(int32_t weekNo);
    const std::vector<std::unique_ptr<CXmlBackupWeek>> &Weeks() const { return m_weeks; }
    const std::string &GetPath() const { return m_path; }

private:
    std::string m_path;  // of the last load, kept whole
    std::vector<std::unique_ptr<CXmlBackupWeek>> m_weeks;
};
