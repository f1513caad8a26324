/*
 * Supplies the SQL text and column mapping for tour projects kept in two SQLite tables, and the
 * single manager instance that works on them. Projects holds one row per project and ProjectVideo
 * the rows for its windows. The instance is bound to the user's data folder as it is constructed.
 */
#include "data/tour_info_manager.h"

#include "common/lifecycle.h"
#include "data/data_center.h"

namespace tavro {

// ReadProjectValues reads "SELECT *" rows by position, so the column order here must stay in step
// with its indexes.
const char TourProjectTraits::kCreateProjectsSql[] =
    "CREATE TABLE Projects (ID INTEGER PRIMARY KEY AUTOINCREMENT,TourIndex INTEGER NOT NULL,Name VARCHAR(64) NOT "
    "NULL,StayTime INTEGER NOT NULL,WindowMode INTEGER NOT NULL,isValid INTEGER NOT NULL)";
const char TourProjectTraits::kCreateVideoSql[] =
    "CREATE TABLE ProjectVideo (ID INTEGER PRIMARY KEY AUTOINCREMENT,ProjectIndex INTEGER NOT NULL,WndNo INTEGER NOT "
    "NULL,DeviceID INTEGER NOT NULL,Channel INTEGER NOT NULL,Stream INTEGER NOT NULL,isValid INTEGER)";
const char TourProjectTraits::kInsertProjectSql[] =
    "INSERT INTO Projects (TourIndex,Name,StayTime,WindowMode,isValid) VALUES (?1,?2,?3,?4,1)";
// Numbers its parameters like the insert, so BindProjectValues fits both statements; isValid is
// set back to 1.
const char TourProjectTraits::kUpdateProjectSql[] =
    "UPDATE Projects SET Name=?2,StayTime=?3,WindowMode=?4,isValid=1 WHERE TourIndex=?1";
// No foreign key links the tables, so this leaves the project's ProjectVideo rows in place;
// kDeleteVideoSql removes those.
const char TourProjectTraits::kDeleteProjectSql[] = "DELETE FROM Projects WHERE TourIndex=?1";
const char TourProjectTraits::kInsertVideoSql[] =
    "INSERT INTO ProjectVideo (ProjectIndex,WndNo,DeviceID,Channel,Stream,isValid) VALUES (?1,?2,?3,?4,?5,?6)";
const char TourProjectTraits::kUpdateVideoSql[] =
    "UPDATE ProjectVideo SET DeviceID=?3,Channel=?4,Stream=?5,isValid=?6 WHERE ProjectIndex=?1 AND WndNo=?2";
const char TourProjectTraits::kDeleteVideoSql[] = "DELETE FROM ProjectVideo WHERE ProjectIndex=?1";
const char TourProjectTraits::kSelectProjectsSql[] = "SELECT * FROM Projects ORDER BY ID";
const char TourProjectTraits::kSelectVideoSql[] = "SELECT * FROM ProjectVideo WHERE ProjectIndex=?1 ORDER BY ID";
// On an empty table this still yields one row, holding NULL.
const char TourProjectTraits::kMaxKeySql[] = "SELECT max(TourIndex) FROM Projects";

bool TourProjectTraits::BindProjectValues(SqliteStatement &stmt, const Record &r) {
    return stmt.BindInt(3, r.StayTime) && stmt.BindInt(4, r.WindowMode);
}

void TourProjectTraits::ReadProjectValues(const SqliteStatement &stmt, Record *r) {
    // Columns count from 0 with ID first, so StayTime is column 3, the same number as its 1-based
    // parameter.
    r->StayTime = stmt.ColumnInt(3);
    r->WindowMode = stmt.ColumnInt(4);
}

}  // namespace tavro

namespace {
tavro::LazySingleton<CTourInfoManager> g_instance;
}  // namespace

CTourInfoManager *CTourInfoManager::Instance() { return g_instance.Get(); }

CTourInfoManager *CTourInfoManager::Existing() { return g_instance.Existing(); }

void CTourInfoManager::UnInstance() { g_instance.Destroy(); }

CTourInfoManager::CTourInfoManager() {
    QString folder;
    // Without a data centre the folder stays empty and is passed on as such.
    if (CDataCenter *dc = CDataCenter::Existing()) folder = dc->GetUserDataDir();
    BindAtCreation(folder);
}
