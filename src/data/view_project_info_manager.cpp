/*
 * Supplies the SQL texts and record operations with which the shared ProjectStore template handles
 * view projects, and holds the single store instance. Values are bound to the numbered parameters
 * of these statements, so the texts and the bind code must change together. The constructor binds
 * the store to the user folder the data centre names.
 */
#include "data/view_project_info_manager.h"

#include <cstring>

#include "common/lifecycle.h"
#include "data/data_center.h"

namespace tavro {

// The column order matters too: projects are selected with * and WindowMode is read by position.
const char ViewProjectTraits::kCreateProjectsSql[] =
    "CREATE TABLE Projects (ID INTEGER PRIMARY KEY AUTOINCREMENT,ProjectID INTEGER,Name VARCHAR(64) NOT "
    "NULL,WindowMode INTEGER NOT NULL,isValid INTEGER NOT NULL)";
const char ViewProjectTraits::kCreateVideoSql[] =
    "CREATE TABLE ProjectVideo (ID INTEGER PRIMARY KEY AUTOINCREMENT,ProjectID INTEGER NOT NULL,WndNo INTEGER NOT "
    "NULL,DeviceID INTEGER NOT NULL,Channel INTEGER NOT NULL,Stream INTEGER NOT NULL,isValid INTEGER)";
const char ViewProjectTraits::kInsertProjectSql[] =
    "INSERT INTO Projects (ProjectID,Name,WindowMode,isValid) VALUES (?1,?2,?3,1)";
const char ViewProjectTraits::kUpdateProjectSql[] =
    "UPDATE Projects SET Name=?2,WindowMode=?3,isValid=1 WHERE ProjectID=?1";
const char ViewProjectTraits::kDeleteProjectSql[] = "DELETE FROM Projects WHERE ProjectID=?1";
const char ViewProjectTraits::kInsertVideoSql[] =
    "INSERT INTO ProjectVideo (ProjectID,WndNo,DeviceID,Channel,Stream,isValid) VALUES (?1,?2,?3,?4,?5,?6)";
// The parameters ?1 to ?6 carry the same values as in the insert above, so one binding order fits
// both.
const char ViewProjectTraits::kUpdateVideoSql[] =
    "UPDATE ProjectVideo SET DeviceID=?3,Channel=?4,Stream=?5,isValid=?6 WHERE ProjectID=?1 AND WndNo=?2";
const char ViewProjectTraits::kDeleteVideoSql[] = "DELETE FROM ProjectVideo WHERE ProjectID=?1";
const char ViewProjectTraits::kSelectProjectsSql[] = "SELECT * FROM Projects ORDER BY ID";
const char ViewProjectTraits::kSelectVideoSql[] = "SELECT * FROM ProjectVideo WHERE ProjectID=?1 ORDER BY ID";
const char ViewProjectTraits::kMaxKeySql[] = "SELECT max(ProjectID) FROM Projects";

// Zeroes the reserved bytes, so that nothing a caller left there stays in the record.
void ViewProjectTraits::Normalise(Record &r) { std::memset(r.reserved, 0, sizeof r.reserved); }

bool ViewProjectTraits::BindProjectValues(SqliteStatement &stmt, const Record &r) {
    return stmt.BindInt(3, r.WindowMode);
}

// Result columns count from 0: ID is 0, ProjectID 1, Name 2 and WindowMode 3.
void ViewProjectTraits::ReadProjectValues(const SqliteStatement &stmt, Record *r) { r->WindowMode = stmt.ColumnInt(3); }

}  // namespace tavro

namespace {
tavro::LazySingleton<CViewProjectInfoManager> g_instance;
}  // namespace

CViewProjectInfoManager *CViewProjectInfoManager::Instance() { return g_instance.Get(); }

CViewProjectInfoManager *CViewProjectInfoManager::Existing() { return g_instance.Existing(); }

void CViewProjectInfoManager::UnInstance() { g_instance.Destroy(); }

CViewProjectInfoManager::CViewProjectInfoManager() {
    QString folder;
    // Without a data centre the folder stays empty and is passed on like that.
    if (CDataCenter *dc = CDataCenter::Existing()) folder = dc->GetUserDataDir();
    BindAtCreation(folder);
}
