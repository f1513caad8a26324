/*
 * Converts a two-level tree of weeks and periods to XML and back. Load empties the tree, remembers
 * the path and refills it through AddWeek and AddPeriod. Save walks the tree in insertion order
 * and writes to the remembered path, so it needs an earlier Load with a path, even one that
 * failed.
 */
#include "data/xml_backup_period_time_manager.h"

#include "data/xml_store.h"

using tinyxml2::XMLElement;
using namespace tavro::xml;

CXmlBackupPeriod *CXmlBackupWeek::AddPeriod(int32_t index, int32_t status, int32_t startTime, int32_t endTime) {
    // Each period is its own heap object, so the returned pointer outlives growth of the vector
    // and ends with its week.
    m_periods.push_back(std::make_unique<CXmlBackupPeriod>(CXmlBackupPeriod{index, status, startTime, endTime}));
    return m_periods.back().get();
}

CXmlBackupWeek *CXmlBackupPeriodTimeManager::AddWeek(int32_t weekNo) {
    m_weeks.push_back(std::make_unique<CXmlBackupWeek>(weekNo));
    return m_weeks.back().get();
}

int32_t CXmlBackupPeriodTimeManager::Load(const char *path) {
    if (path == nullptr) return kBadPath;
    // Past the null check the old weeks are gone, even when the file then turns out to be
    // unreadable.
    m_weeks.clear();
    m_path = path;
    tinyxml2::XMLDocument doc;
    if (LoadDocument(path, &doc) != kOk) return kFileFailed;
    const XMLElement *root = doc.FirstChildElement("BackupManager");
    if (root == nullptr) return kNoRoot;
    const XMLElement *weeks = root->FirstChildElement("Weeks");
    if (weeks == nullptr) return kOk;
    for (const XMLElement *weekElement : Children(*weeks, "Week")) {
        CXmlBackupWeek *week = AddWeek(Int32Or0(*weekElement, "WeekNo"));
        // Counts from 0 within each week: the third Period gets index 2. Save leaves it out, since
        // element order restores it.
        int32_t index = 0;
        for (const XMLElement *period : Children(*weekElement, "Period"))
            week->AddPeriod(index++, Int32Or0(*period, "Status"), Int32Or0(*period, "StartTime"),
                            Int32Or0(*period, "EndTime"));
    }
    return kOk;
}

int32_t CXmlBackupPeriodTimeManager::Save() const {
    if (m_path.empty()) return kBadPath;
    tinyxml2::XMLDocument doc;
    XMLElement *root = StartDocument(&doc, "BackupManager");
    // An empty store is written as a bare root, which Load accepts as no weeks.
    if (!m_weeks.empty()) {
        XMLElement *weeks = root->InsertNewChildElement("Weeks");
        for (const auto &week : m_weeks) {
            XMLElement *weekElement = weeks->InsertNewChildElement("Week");
            SetSignedAttribute(weekElement, "WeekNo", week->GetWeekNo());
            for (const auto &period : week->Periods()) {
                XMLElement *element = weekElement->InsertNewChildElement("Period");
                SetSignedAttribute(element, "Status", period->Status);
                SetSignedAttribute(element, "StartTime", period->StartTime);
                SetSignedAttribute(element, "EndTime", period->EndTime);
            }
        }
    }
    return SaveDocument(doc, m_path.c_str());
}
