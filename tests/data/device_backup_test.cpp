// The device-list backup: the line writer and parser on their own, then devices.backup written
// from and read into devices.db, with the database checked by the sqlite3 shell.

#include "data/device_backup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "client/app_center.h"
#include "common/lifecycle.h"
#include "common/sqlite_db.h"
#include "common/write_log_thread.h"
#include "data/device_info_manager.h"
#include "data/password_cipher.h"
#include "support/event_recorder.h"
#include "support/password_keys.h"
#include "support/run_tool.h"
#include "support/sqlite_shell.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace backup = tavro::device_backup;
using backup::Value;

namespace {

// The same key is in force for each user folder a test binds, so a Password copied in its
// enciphered form from alice's rows can still be deciphered once it is in bob's database.
const char kKeyA[] = "0123456789ABCDEF";
// The order matters: the positional INSERT ... VALUES of the export test and the expected lines
// both rely on these 16 names standing in table order. There are no blanks after the commas
// because Names() splits without trimming.
const char kDeviceColumns[] =
    "ID,GroupID,Name,Address,Port,CloudID,MAC,UserName,Password,AnalogChan,DigitalChan,AlarmChan,DeviceType,"
    "LoginType,Vendor,AlarmInputChan";

using tavro_test::Sqlite3;

// A file that cannot be opened yields "<missing>" and not an empty array, so a test that expects
// an empty backup does not pass when the file is absent.
QByteArray ReadAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Returns void because the ASSERT macros need it. A failed assertion leaves just this helper and
// marks the test as failed; the calling test goes on.
void WriteAll(const QString &path, const QByteArray &data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
}

// Splits at each comma and keeps the pieces as they are, so a blank after a comma would become
// part of the name.
std::vector<QByteArray> Names(const char *list) {
    std::vector<QByteArray> names;
    for (const QByteArray &n : QByteArray(list).split(',')) names.push_back(n);
    return names;
}

// The Devices rows as sqlite3 shows them, in ID order, texts as hex so that quotes and line ends
// compare byte for byte; `name` is the expression shown for the Name column.
std::string RowsSql(const std::string &name) {
    // hex() of NULL is the empty string in SQLite, so this form shows a NULL text and an empty
    // text alike. It suits comparing bytes, not telling NULL from ''.
    return "SELECT ID,GroupID,hex(" + name +
           "),hex(Address),Port,hex(CloudID),hex(MAC),hex(UserName),hex(Password),AnalogChan,DigitalChan,AlarmChan,"
           "DeviceType,LoginType,Vendor,AlarmInputChan FROM Devices ORDER BY ID";
}

// Upper case because SQLite's hex() prints upper-case digits; the two strings are compared as
// text. The input ends at its first NUL.
std::string Hex(const char *text) { return QByteArray(text).toHex().toUpper().toStdString(); }

// Clears the whole struct first, so each field not set here is zero; that is why the exported rows
// of such devices carry GroupID 0. The ID is left at zero too and is filled in by AddDevice.
DeviceInfo MakeDevice(const char *name, const char *address) {
    DeviceInfo d;
    std::memset(&d, 0, sizeof d);
    CopyTextField(d.Name, name);
    CopyTextField(d.Address, address);
    CopyTextField(d.UserName, "admin");
    CopyTextField(d.Password, "secret");
    d.Port = TAVRO_DEFAULT_DEVICE_PORT;
    d.DeviceType = 2;
    d.RefCount = 1;
    return d;
}

}  // namespace

// ---- the line form on its own --------------------------------------------------------------------

TEST(DeviceBackupLine, WriterGivesTheExactLineOfARow) {
    // Sixteen values, matched by position with the names of kDeviceColumns. A text made from a
    // null QString is still a text and has to come out as '', not as null.
    const std::vector<Value> values = {
        Value::Integer(3),         Value::Integer(0),     Value::Text(QStringLiteral("Lobby")),
        Value::Text("127.0.0.10"), Value::Integer(34567), Value::Text(QString()),
        Value::Text("aa:bb"),      Value::Text("admin"),  Value::Text("8C3A06E0C05E5B7D"),
        Value::Integer(4),         Value::Integer(0),     Value::Integer(1),
        Value::Integer(2),         Value::Integer(0),     Value::Integer(-1),
        Value::Integer(2)};
    // The expected line stops at the semicolon: FormatLine adds no line end, while the exported
    // file has one after each row.
    EXPECT_EQ(
        backup::FormatLine("Devices", Names(kDeviceColumns), values),
        QByteArray("insert into Devices(ID,GroupID,Name,Address,Port,CloudID,MAC,UserName,Password,AnalogChan,"
                   "DigitalChan,AlarmChan,DeviceType,LoginType,Vendor,AlarmInputChan) "
                   "values(3,0,'Lobby','127.0.0.10',34567,'','aa:bb','admin','8C3A06E0C05E5B7D',4,0,1,2,0,-1,2);"));

    // Quotes doubled, byte arrays in lower-case hex, nulls as null.
    EXPECT_EQ(backup::FormatLine("DevicesX", Names("A,B,C,D"),
                                 {Value::Text("O'Brien''s"), Value::Bytes(QByteArray("\x00\xAB\x7f", 3)),
                                  Value::Bytes(QByteArray()), Value::Null()}),
              QByteArray("insert into DevicesX(A,B,C,D) values('O''Brien''''s',E'00ab7f',E'',null);"));
}

TEST(DeviceBackupLine, WrittenLinesParseBackToTheSameValues) {
    // Edge values of each form. INT64_MIN is there because its magnitude does not fit a positive
    // int64, so reading the digits first and negating afterwards would overflow. The byte array
    // holds a NUL, hence the explicit length, and a quote, which the hex form turns into 27 so
    // that it cannot end the literal.
    const std::vector<Value> values = {Value::Integer(INT64_MIN),
                                       Value::Integer(INT64_MAX),
                                       Value::Integer(0),
                                       Value::Text(QString()),
                                       Value::Text(QStringLiteral("'")),
                                       Value::Text(QStringLiteral("x'); DROP TABLE Devices; --")),
                                       Value::Text(QStringLiteral("Caf\u00e9 \u6444\u50cf\u673a, (1)")),
                                       Value::Bytes(QByteArray("\x00\xff\x10'", 4)),
                                       Value::Null()};
    const std::vector<QByteArray> columns = Names("a,b,c,d,e,f,g,h,i");
    const QByteArray line = backup::FormatLine("Devices", columns, values);
    // A line may come with no line end, with LF or with CR LF, and the result must be the same. A
    // second line end is refused, as the list of refused forms shows.
    for (const QByteArray &ending : {QByteArray(), QByteArray("\n"), QByteArray("\r\n")}) {
        backup::Line parsed;
        ASSERT_TRUE(backup::ParseLine(line + ending, &parsed)) << line.toStdString();
        EXPECT_EQ(parsed.table, "Devices");
        EXPECT_EQ(parsed.columns, columns);
        EXPECT_EQ(parsed.values, values);
    }
}

TEST(DeviceBackupLine, BlanksAndKeywordCaseAreAccepted) {
    // Blanks and tabs may stand between the parts and after the semicolon, and the keywords, null
    // and the E prefix may be in either case. The blank before "values" stays compulsory:
    // "Devices(ID)values(1);" is among the refused forms.
    const char *accepted[] = {
        "insert into Devices(ID) values(1);",
        "  insert   into  Devices ( ID , Name )   values ( 1 ,\t'a b' )  ;  ",
        "INSERT INTO Devices(ID,Name) VALUES(NULL,'x');",
        "insert into Devices(ID) values(-7);\r\n",
        "insert into Devices(Data) values(e'0a');",
    };
    for (const char *text : accepted) {
        backup::Line parsed;
        EXPECT_TRUE(backup::ParseLine(text, &parsed)) << text;
        EXPECT_EQ(parsed.table, "Devices") << text;
    }
}

TEST(DeviceBackupLine, AnyOtherFormIsRefusedAndLeavesTheResultAlone) {
    // The statement around the text takes 37 bytes, 34 before it and 3 after, so this line is 37
    // bytes over the limit.
    const QByteArray huge = "insert into Devices(Name) values('" + QByteArray(backup::kMaxLineBytes, 'a') + "');";
    // Well formed apart from its column name, which is one byte longer than a name may be.
    const QByteArray longName = "insert into Devices(" + QByteArray(backup::kMaxNameBytes + 1, 'c') + ") values(1);";
    // The parser takes the writer's own form and little else: one statement, plain names, literal
    // values, lower-case hex in pairs. Columns may not repeat, and ID and id count as the same
    // name. The integers lie one beyond either end of int64. The entry with length 35 is a valid
    // 34-byte line plus a NUL; without the explicit length the array would end before the NUL and
    // the line would be accepted.
    const QByteArray refused[] = {
        "",
        "   ",
        "\r\n",
        "delete from Devices;",
        "drop table Devices;",
        "update Devices set Name='x';",
        "insert into Devices(ID) values(1)",
        "insert into Devices(ID) values(1); delete from Devices;",
        "insert into Devices(ID) values(1);;",
        "insert into Devices(ID) values(1); --",
        "insert into Devices(ID) values(1);\n\n",
        "insert into Devices(ID) values(1);\rx",
        "insertinto Devices(ID) values(1);",
        "insert intoDevices(ID) values(1);",
        "insert into Devices(ID)values(1);",
        "insert into Devices(ID) value(1);",
        "insert or replace into Devices(ID) values(1);",
        "insert into Devices() values();",
        "insert into Devices(ID,) values(1,);",
        "insert into Devices(ID Name) values(1 2);",
        "insert into \"Devices\"(ID) values(1);",
        "insert into [Devices](ID) values(1);",
        "insert into main.Devices(ID) values(1);",
        "insert into Devices(\"ID\") values(1);",
        "insert into Devices(1D) values(1);",
        "insert into Devices(ID,Name) values(1);",
        "insert into Devices(ID) values(1,2);",
        "insert into Devices(ID,ID) values(1,2);",
        "insert into Devices(ID,id) values(1,2);",
        "insert into Devices select * from Groups;",
        "insert into Devices(ID) select 1;",
        "insert into Devices(Name) values('abc);",
        "insert into Devices(Name) values('a'');",
        "insert into Devices(Name) values('a'b');",
        "insert into Devices(Name) values(\"abc\");",
        "insert into Devices(Name) values('abc' || 'd');",
        "insert into Devices(Data) values(E'0g');",
        "insert into Devices(Data) values(E'abc');",
        "insert into Devices(Data) values(E'AB');",
        "insert into Devices(Data) values(E'ab);",
        "insert into Devices(Data) values(E'a);",
        "insert into Devices(Data) values(X'ab');",
        "insert into Devices(Data) values(E 'ab');",
        "insert into Devices(ID) values(9223372036854775808);",
        "insert into Devices(ID) values(-9223372036854775809);",
        "insert into Devices(ID) values(99999999999999999999999);",
        "insert into Devices(ID) values(-);",
        "insert into Devices(ID) values(+1);",
        "insert into Devices(ID) values(1.5);",
        "insert into Devices(ID) values(1e3);",
        "insert into Devices(ID) values(12abc);",
        "insert into Devices(ID) values(1+1);",
        "insert into Devices(ID) values(abs(1));",
        "insert into Devices(ID) values((select 1));",
        "insert into Devices(ID) values(?);",
        "insert into Devices(ID) values(nullx);",
        "insert into Devices(ID) values(true);",
        QByteArray("insert into Devices(ID) values(1);\0", 35),
        huge,
        longName,
    };
    // Each text gets a fresh Line with a marker in it. ParseLine may store its result only after
    // the whole text has been accepted, since a caller must not see the table or columns of a line
    // that went wrong further on.
    for (const QByteArray &text : refused) {
        backup::Line parsed;
        parsed.table = "untouched";
        // The message is cut to 120 bytes so that a failure on the oversized line does not flood
        // the output.
        EXPECT_FALSE(backup::ParseLine(text, &parsed)) << text.left(120).toStdString();
        EXPECT_EQ(parsed.table, "untouched");
        EXPECT_TRUE(parsed.columns.empty());
    }
    // Just below the limit a long text is still a row.
    const QByteArray longest =
        "insert into Devices(Name) values('" + QByteArray(backup::kMaxLineBytes - 37, 'a') + "');";
    // 34 bytes before the text, kMaxLineBytes - 37 in it and 3 after it give exactly
    // kMaxLineBytes. If the wording of the statement changes, the 37 has to change with it, and
    // this assertion catches a mismatch.
    ASSERT_EQ(longest.size(), backup::kMaxLineBytes);
    backup::Line parsed;
    // The line end does not count towards the limit: with CR LF the input is two bytes longer than
    // kMaxLineBytes and is still a row.
    EXPECT_TRUE(backup::ParseLine(longest + "\r\n", &parsed));
}

// The form decides how a column is written, including its NULLs: the export tests show '' for a
// NULL in a VARCHAR column but null in an INTEGER or BLOB column. The case of the declared type
// does not matter, and a column declared without a type counts as Integer.
TEST(DeviceBackupLine, ColumnFormsFollowTheDeclaredType) {
    EXPECT_EQ(backup::FormOfDeclaredType(QStringLiteral("VARCHAR(64)")), backup::ColumnForm::Text);
    EXPECT_EQ(backup::FormOfDeclaredType(QStringLiteral("text")), backup::ColumnForm::Text);
    EXPECT_EQ(backup::FormOfDeclaredType(QStringLiteral("BLOB")), backup::ColumnForm::Bytes);
    EXPECT_EQ(backup::FormOfDeclaredType(QStringLiteral("INTEGER")), backup::ColumnForm::Integer);
    EXPECT_EQ(backup::FormOfDeclaredType(QString()), backup::ColumnForm::Integer);
}

// ---- devices.backup and devices.db -------------------------------------------------------------

class DeviceBackupTest : public ::testing::Test {
protected:
    // The password key and the host callback are set before the store is asked for, so they are in
    // place for whatever the store does later. A failed assertion here makes GoogleTest skip the
    // test body, but TearDown still runs.
    void SetUp() override {
        tavro::Lifecycle::Open();
        tavro_test::UsePasswordKey(home, "Password/PasswordKeyA", kKeyA);
        CAppCenter::Instance()->SetHostCallback(&tavro_test::EventRecorder::Callback, &events);
        store = CDeviceInfoManager::Instance();
        ASSERT_NE(store, nullptr);
        // The export does not create its target folder; it returns -1 when the folder is missing.
        // So the folder has to exist before a test exports.
        ASSERT_TRUE(QDir().mkpath(Out()));
    }
    // The singletons outlive a test unless they are dropped here, and the next test would inherit
    // the bound database and the keys. They go while `events` still exists, because the app center
    // was given its address as callback data; members are destroyed after TearDown.
    void TearDown() override {
        CDeviceInfoManager::UnInstance();
        CWriteLogThread::UnInstance();
        CAppCenter::UnInstance();
        tavro::ForgetPasswordKeys();
        tavro::Lifecycle::Close();
    }

    // Each user name gives a folder and database of its own below the temporary home. Cloud
    // accounts use data/cloudusers instead.
    QString Folder(const char *user) const { return home.File(QStringLiteral("data/users/") + QLatin1String(user)); }
    QString Db(const char *user) const { return Folder(user) + QStringLiteral("/devices.db"); }
    // One folder shared by all users: alice's export lands where bob's import looks for it.
    QString Out() const { return home.File(QStringLiteral("backup")); }
    QString BackupFile() const { return Out() + QStringLiteral("/devices.backup"); }
    // Points the one store at another user's database. Afterwards the Devices table exists, so a
    // test can fill it through sqlite3 straight away, but devices are not in memory until
    // ReadAllDevices. A failed assertion here returns from Bind, not from the test.
    void Bind(const char *user) {
        store->BindUserFolder(Folder(user), Account_Local);
        ASSERT_TRUE(store->IsDatabaseOpen());
        ASSERT_EQ(store->ReadAllGroups(), 1);
    }
    // Gives back the ID that AddDevice wrote into the struct; in a new database the IDs run 1, 2,
    // 3. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    int32_t Add(const char *name, const char *address) {
        DeviceInfo d = MakeDevice(name, address);
        EXPECT_EQ(store->AddDevice(&d, true), 1) << name;
        return d.ID;
    }
    // Schema and rows of the whole database as SQL, so comparing two dumps also shows a table that
    // was added, dropped or changed, not just altered device rows.
    std::string Dump(const char *user) { return Sqlite3(Db(user), ".dump"); }

    // Declared first and therefore destroyed last, after the singletons that use its files are
    // gone.
    tavro_test::TempHome home;
    tavro_test::EventRecorder events;
    // Not owned: the pointer belongs to the singleton and is invalid after UnInstance.
    CDeviceInfoManager *store = nullptr;
};

TEST_F(DeviceBackupTest, ExportWritesTheExactLineOfEveryDeviceRow) {
    Bind("alice");
    // The row goes in through the shell, behind the store's back. Its Password '00FF' must
    // reappear unchanged, which shows that the export copies the stored text and does not decipher
    // it.
    ASSERT_EQ(Sqlite3(Db("alice"),
                      "INSERT INTO Devices VALUES(7,3,'Shell cam','10.1.2.3',8000,'SN-77','aa:bb',"
                      "'operator','00FF',4,5,6,9,2,3,8)"),
              "");
    // Nullable columns left NULL: a text comes out as an empty text and a number as null, so that
    // the line reads back.
    ASSERT_EQ(Sqlite3(Db("alice"),
                      "INSERT INTO Devices (ID,GroupID,Name,Port,UserName,LoginType) "
                      "VALUES(9,0,'Sparse',1,'u',0)"),
              "");
    // The store has not loaded these rows, so the export must take them from the database and not
    // from the devices in memory.
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    EXPECT_EQ(ReadAll(BackupFile()),
              QByteArray("insert into Devices(") + kDeviceColumns +
                  ") values(7,3,'Shell cam','10.1.2.3',8000,'SN-77','aa:bb','operator','00FF',4,5,6,9,2,3,8);\n"
                  "insert into Devices(" +
                  kDeviceColumns + ") values(9,0,'Sparse','',1,'','','u','',null,null,null,null,0,null,null);\n");

    // The groups are no part of the backup, and an export replaces the previous file.
    GroupInfo group;
    std::memset(&group, 0, sizeof group);
    CopyTextField(group.Name, "Hall");
    ASSERT_EQ(store->AddGroup(&group), 1);
    ASSERT_EQ(Sqlite3(Db("alice"), "DELETE FROM Devices WHERE ID=9"), "");
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    // The counts prove replacement: row 9 is deleted above, so one line is left. Appending to the
    // earlier file would give three.
    EXPECT_EQ(ReadAll(BackupFile()).count('\n'), 1);
    EXPECT_FALSE(ReadAll(BackupFile()).contains("Hall"));
}

TEST_F(DeviceBackupTest, ImportIntoAnEmptyDatabaseRecreatesTheRowsWithTheirIds) {
    Bind("alice");
    Add("Lobby", "127.0.0.10");
    // The IDs are 1 for Lobby, 2 for this one and 3 for Gate. Removing 1 leaves 2 and 3, so an
    // import that numbered the rows afresh would give different IDs and fail the comparison.
    const int32_t quoted = Add("O'Brien's ''cam''", "127.0.0.11");
    Add("Gate", "127.0.0.12");
    ASSERT_EQ(store->RemoveDevice(1), 1);  // ids need not be dense
    const std::string rows =
        Sqlite3(Db("alice"), std::string("SELECT ") + kDeviceColumns + " FROM Devices ORDER BY ID");
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    // Each quote of the name is doubled: O'Brien's ''cam'' becomes O''Brien''s ''''cam''''.
    EXPECT_TRUE(ReadAll(BackupFile()).contains("values(2,0,'O''Brien''s ''''cam''''','127.0.0.11',"));

    Bind("bob");
    ASSERT_EQ(store->ImportDevices(Out()), 0);
    // The rows, enciphered passwords included, exactly as they were; the store holds them only from
    // its next load.
    EXPECT_EQ(Sqlite3(Db("bob"), std::string("SELECT ") + kDeviceColumns + " FROM Devices ORDER BY ID"), rows);
    EXPECT_EQ(store->GetDeviceCount(), 0);
    ASSERT_EQ(store->ReadAllDevices(), 1);
    ASSERT_EQ(store->GetDeviceCount(), 2);
    ASSERT_NE(store->GetDeviceInfo(quoted), nullptr);
    EXPECT_STREQ(store->GetDeviceInfo(quoted)->Name, "O'Brien's ''cam''");
    // The plain password comes back because the enciphered text was copied as it stood and the key
    // is the same for both users.
    EXPECT_STREQ(store->GetDeviceInfo(quoted)->Password, "secret");
    // A device added after the import does not take an imported id.
    EXPECT_EQ(Add("Next", "127.0.0.13"), 4);
}

TEST_F(DeviceBackupTest, ImportIntoTheSameDatabaseInsertsNothing) {
    Bind("alice");
    Add("Lobby", "127.0.0.10");
    Add("Gate", "127.0.0.11");
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    const std::string before = Dump("alice");
    // Both IDs are already taken, so both rows are refused, yet the result is 0: a row the
    // database does not take is skipped and does not fail the import.
    ASSERT_EQ(store->ImportDevices(Out()), 0);
    EXPECT_EQ(Dump("alice"), before);
    EXPECT_EQ(Sqlite3(Db("alice"), "SELECT count(*) FROM Devices"), "2");
}

TEST_F(DeviceBackupTest, LinesOfAnyOtherStatementOrTargetChangeNothing) {
    Bind("alice");
    Add("Lobby", "127.0.0.10");
    // Notes and devices2 really exist, so the lines naming them are refused because of the table
    // name and not because the table is absent.
    ASSERT_EQ(
        Sqlite3(Db("alice"), "CREATE TABLE Notes (ID INTEGER, Text VARCHAR(8)); CREATE TABLE devices2 (ID INTEGER)"),
        "");
    const std::string before = Dump("alice");
    const QByteArray lines =
        "delete from Devices;\n"
        "drop table Devices;\n"
        "update Devices set Name='x';\n"
        "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) values(50,0,'a',1,'u',0); delete from Devices;\n"
        "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) values(51,0,'a',1,'u',0);delete from Devices;\n"
        "insert into Devices(ID,Bogus) values(52,1);\n"
        "insert into Devices(ID,rowid) values(53,53);\n"
        "insert into Groups(ID,Name) values(9,'Hall');\n"
        "insert into Notes(ID,Text) values(1,'n');\n"
        "insert into devices2(ID) values(1);\n"
        "insert into devices(ID,GroupID,Name,Port,UserName,LoginType) values(54,0,'a',1,'u',0);\n"
        "insert into DevicesGone(ID) values(1);\n"
        "insert into sqlite_sequence(name,seq) values('Devices',1000);\n"
        "insert into sqlite_master(type,name) values('table','x');\n"
        "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) values(55,0,'a',1,'u');\n"
        "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) values(56,0,'unterminated,1,'u',0);\n"
        "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) values(1,0,'again',1,'u',0);\n"
        "insert into Devices(ID,GroupID,Port,UserName,LoginType) values(57,0,1,'u',0);\n";
    WriteAll(BackupFile(), lines);
    // Refused lines are not an error of the import: it returns 0 although none of the lines was
    // used.
    ASSERT_EQ(store->ImportDevices(Out()), 0);
    EXPECT_EQ(Dump("alice"), before);

    // Statement text inside a value is only a name.
    WriteAll(BackupFile(),
             "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) "
             "values(60,0,'x''); drop table Devices; --',1,'u',0);\n");
    ASSERT_EQ(store->ImportDevices(Out()), 0);
    EXPECT_EQ(Sqlite3(Db("alice"), "SELECT ID||'|'||Name FROM Devices ORDER BY ID"),
              "1|Lobby\n60|x'); drop table Devices; --");
}

TEST_F(DeviceBackupTest, CrLfLinesAndLongLinesAmongRowsAreRead) {
    Bind("alice");
    // Five cases in one file: a CR LF row, an empty line, a line of more than twice the permitted
    // length, an LF row, and a last row without a line end. The long line has to be skipped up to
    // its own end; if reading resumed in the middle of it or stopped there, rows 6 and 7 would be
    // lost.
    WriteAll(BackupFile(),
             "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) values(5,0,'crlf',1,'u',0);\r\n"
             "\r\n"
             "insert into Devices(Name) values('" +
                 QByteArray(backup::kMaxLineBytes * 2, 'z') +
                 "');\n"
                 "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) values(6,0,'lf',1,'u',0);\n"
                 "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) values(7,0,'last',1,'u',0);");
    ASSERT_EQ(store->ImportDevices(Out()), 0);
    EXPECT_EQ(Sqlite3(Db("alice"), "SELECT ID||'|'||Name FROM Devices ORDER BY ID"), "5|crlf\n6|lf\n7|last");
}

TEST_F(DeviceBackupTest, ByteArrayColumnsOfOtherDeviceTablesRoundTrip) {
    // The backup takes in other tables whose names begin with "Devices". Devices itself stays
    // empty here, so the file holds rows of this table alone.
    const char *schema = "CREATE TABLE DevicesExtra (ID INTEGER PRIMARY KEY, Data BLOB, Note VARCHAR(8))";
    Bind("alice");
    // Three byte arrays that must stay distinct: one with a NUL in it, a NULL and an empty one.
    ASSERT_EQ(Sqlite3(Db("alice"), std::string(schema) +
                                       "; INSERT INTO DevicesExtra VALUES(1,x'00ff10',NULL),(2,NULL,'n'),(3,x'','')"),
              "");
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    // An empty byte array is written as E'' and a missing one as null. The NULL Note of row 1
    // becomes '', as in any text column.
    EXPECT_EQ(ReadAll(BackupFile()), QByteArray("insert into DevicesExtra(ID,Data,Note) values(1,E'00ff10','');\n"
                                                "insert into DevicesExtra(ID,Data,Note) values(2,null,'n');\n"
                                                "insert into DevicesExtra(ID,Data,Note) values(3,E'','');\n"));
    Bind("bob");
    // The import creates no tables, so bob needs this one before his rows can go in.
    ASSERT_EQ(Sqlite3(Db("bob"), schema), "");
    ASSERT_EQ(store->ImportDevices(Out()), 0);
    // typeof() tells NULL from an empty blob, which hex() alone would not. It also shows the one
    // change the round trip makes: the Note that was NULL in row 1 is now an empty text. Neither
    // function returns NULL, so the joined string is not lost.
    EXPECT_EQ(Sqlite3(Db("bob"), "SELECT ID||'|'||typeof(Data)||'|'||hex(Data)||'|'||typeof(Note) FROM DevicesExtra"),
              "1|blob|00FF10|text\n2|null||text\n3|blob||text");
}

TEST_F(DeviceBackupTest, EmptyTableExportsAnEmptyFile) {
    WriteAll(BackupFile(), "an earlier backup\n");
    Bind("alice");
    // No rows is a success and replaces the earlier file with an empty one, whereas an export that
    // fails keeps it.
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    EXPECT_EQ(ReadAll(BackupFile()), QByteArray());
}

TEST_F(DeviceBackupTest, ExportWithNothingToReadKeepsTheEarlierBackupByteForByte) {
    // One way for the export to find nothing it can read; failingRun is used just when cloud is
    // false.
    struct Case {
        const char *what;
        bool cloud;
        int failingRun;  // statement run of the export that fails: 1 table list, 2 columns, 3 rows
    };
    const Case cases[] = {
        {"cloud account, no database", true, 0},
        {"table list fails", false, 1},
        {"column list fails", false, 2},
        {"row select fails", false, 3},
    };
    // The bytes end in CR LF and a lone 0xFF, so even a rewrite that merely converted line ends or
    // text encoding would show.
    const QByteArray earlier = "insert into Devices(ID,Name) values(1,'earlier');\r\n\xff";
    Bind("alice");
    Add("Lobby", "127.0.0.10");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(BackupFile(), earlier);
        if (c.cloud) {
            // A cloud account has no database open, so the export has nothing to read from.
            store->BindUserFolder(home.File(QStringLiteral("data/cloudusers/carol")), Account_Cloud);
            ASSERT_FALSE(store->IsDatabaseOpen());
        } else {
            // Set right before the export because runs are counted from the moment the plan is
            // set; any statement in between would shift which query fails.
            tavro::SetSqliteFaultPlanForTests(QStringLiteral("devices.db"), tavro::SqliteFaultPlan{c.failingRun, 1});
        }
        EXPECT_EQ(store->ExportDevices(Out()), -1);
        // Removed at once so that the fault cannot hit statements run for a later case.
        tavro::ClearSqliteFaultPlansForTests();
        EXPECT_EQ(ReadAll(BackupFile()), earlier);
        // Hidden files are listed too, so a temporary file left behind by the failed export would
        // be noticed even under a dotted name.
        EXPECT_EQ(QDir(Out()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("devices.backup")});
        // The cloud case has closed the database; the remaining cases need alice's open again,
        // with Lobby in it, to get as far as the query that is to fail.
        if (c.cloud) Bind("alice");
    }
}

TEST_F(DeviceBackupTest, ShortWriteKeepsTheEarlierBackupByteForByte) {
    Bind("alice");
    // Each line has 163 bytes before its first value, so seven rows already pass the 1024-byte
    // limit and twenty do so by a wide margin.
    for (int i = 0; i < 20; ++i)
        Add(("Camera " + std::to_string(i)).c_str(), ("127.0.0." + std::to_string(10 + i)).c_str());
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    const QByteArray earlier = ReadAll(BackupFile());
    constexpr rlim_t kLimit = 1024;
    ASSERT_GT(earlier.size(), static_cast<qsizetype>(kLimit));
    // The new export would differ from the earlier one, so an unwanted replacement cannot go
    // unnoticed. The suffix also serves the count at the end.
    ASSERT_EQ(Sqlite3(Db("alice"), "UPDATE Devices SET Name=Name||' moved'"), "");

    // A child process whose files may not grow past the limit: the writes into the new file come
    // up short (SIGXFSZ ignored, so they fail with EFBIG instead of ending the process).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens a connection of its own, because an SQLite connection must not be used
        // across a fork. That is also why it calls ExportDeviceTables directly and leaves the
        // store alone.
        tavro::SqliteDatabase db;
        // Done before the limit is set, so exit code 10 means trouble with the database and cannot
        // be confused with a failed write. _exit ends the child without running the exit handlers
        // or flushing the stdio buffers copied from the test process.
        if (!db.Open(Db("alice")) || !db.Exec("SELECT count(*) FROM Devices")) ::_exit(10);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {kLimit, kLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(11);
        const int32_t result = backup::ExportDeviceTables(db, Out());
        ::_exit(result == -1 ? 0 : 12);
    }
    int status = 0;
    // Polls with WNOHANG so that a child that hangs makes the test fail and does not block it for
    // good. If the wait runs out, the child is killed and then reaped, so no process remains.
    const bool ended = tavro_test::WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the exporting child did not end";
    // WEXITSTATUS has a meaning only for a process that exited by itself, so a death by signal has
    // to be ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no database, 11 no limit, 12 the export did not fail";
    EXPECT_EQ(ReadAll(BackupFile()), earlier);
    EXPECT_EQ(QDir(Out()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("devices.backup")});

    // Without the limit the same export replaces the file.
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    // The pattern includes the closing quote of the name, so each of the twenty renamed rows
    // matches once.
    EXPECT_EQ(ReadAll(BackupFile()).count(" moved'"), 20);
}

TEST_F(DeviceBackupTest, ImportIntoACloudAccountGivesMinusOne) {
    Bind("alice");
    Add("Lobby", "127.0.0.10");
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    store->BindUserFolder(home.File(QStringLiteral("data/cloudusers/carol")), Account_Cloud);
    ASSERT_FALSE(store->IsDatabaseOpen());
    EXPECT_EQ(store->ImportDevices(Out()), -1);
    // Lobby is gone from memory as well: changing the account dropped alice's devices, and the
    // refused import added none.
    EXPECT_EQ(store->GetDeviceCount(), 0);
}

TEST_F(DeviceBackupTest, ImportIsOneTransaction) {
    Bind("alice");
    Add("Lobby", "127.0.0.10");
    Add("Gate", "127.0.0.11");
    Add("Yard", "127.0.0.12");
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    Bind("bob");
    // A clean run counts the statements: the last of them is the COMMIT.
    tavro::SetSqliteFaultPlanForTests(QStringLiteral("devices.db"), tavro::SqliteFaultPlan{});
    ASSERT_EQ(store->ImportDevices(Out()), 0);
    // The number of statements the import ran since the plan was set, and so the position of the
    // COMMIT. It holds only for the same file going into an equally empty table.
    const int runs = tavro::SqliteStatementRunsForTests(QStringLiteral("devices.db"));
    ASSERT_EQ(Sqlite3(Db("bob"), "SELECT count(*) FROM Devices"), "3");
    // Puts bob's table back to the state the counted run started from, so the next import goes
    // through the same statements and the fault meets the COMMIT.
    ASSERT_EQ(Sqlite3(Db("bob"), "DELETE FROM Devices"), "");
    // Taken after the delete, so anything the first import left in the database besides the rows
    // is part of the reference.
    const std::string before = Dump("bob");

    // With the COMMIT failing, none of the rows stays.
    tavro::SetSqliteFaultPlanForTests(QStringLiteral("devices.db"), tavro::SqliteFaultPlan{runs, 1});
    EXPECT_EQ(store->ImportDevices(Out()), -1);
    // The schema cannot be read: nothing is tried.
    tavro::SetSqliteFaultPlanForTests(QStringLiteral("devices.db"), tavro::SqliteFaultPlan{1, 1});
    EXPECT_EQ(store->ImportDevices(Out()), -1);
    tavro::ClearSqliteFaultPlansForTests();
    EXPECT_EQ(Dump("bob"), before);
}

TEST_F(DeviceBackupTest, NamesOfEveryKindRoundTripThroughSqlite3AndTheImport) {
    // Quotes single and doubled, LF and CR LF inside a text, multi-byte UTF-8 and an empty name:
    // the cases where a format of one row per line and quoted texts could go wrong.
    const char *names[] = {
        "O'Brien", "two '' quotes", "line\nbreak", "cr\r\nlf", "Caf\xc3\xa9 \xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba", ""};
    Bind("alice");
    std::vector<int32_t> ids;
    for (size_t i = 0; i < std::size(names); ++i)
        ids.push_back(Add(names[i], ("127.0.0." + std::to_string(10 + i)).c_str()));
    const std::string rows = Sqlite3(Db("alice"), RowsSql("Name"));
    ASSERT_EQ(store->ExportDevices(Out()), 0);
    const QByteArray file = ReadAll(BackupFile());
    // Six rows end in six line feeds, and the names with LF and CR LF add one each, which makes
    // eight.
    EXPECT_EQ(file.count('\n'), static_cast<qsizetype>(std::size(names) + 2));  // two names hold a line end

    // The file is SQL that sqlite3 runs into a database of the same schema.
    const QString scratch = home.File(QStringLiteral("scratch.db"));
    // Built from the store's own CREATE statement, so the columns named in the exported lines
    // exist here too.
    ASSERT_EQ(Sqlite3(scratch, CDeviceInfoManager::kCreateDevicesSql), "");
    const tavro_test::ToolRun shell =
        tavro_test::RunTool("sqlite3", {"-batch", "-bail", scratch.toStdString()}, {file.toStdString()});
    ASSERT_TRUE(shell.Ok()) << shell.Failure();
    EXPECT_EQ(shell.err, "");
    // Fed from standard input, the shell reads the file line by line and drops the CR of each
    // CR LF, also inside a text; handed over whole, it runs the file byte for byte.
    EXPECT_EQ(Sqlite3(scratch, RowsSql("Name")), Sqlite3(Db("alice"), RowsSql("replace(Name,char(13,10),char(10))")));
    // The second run inserts the same IDs, which would collide with the rows of the first.
    ASSERT_EQ(Sqlite3(scratch, "DELETE FROM Devices"), "");
    ASSERT_EQ(Sqlite3(scratch, file.toStdString()), "");
    EXPECT_EQ(Sqlite3(scratch, RowsSql("Name")), rows);

    // The import reads every row back exactly, line ends inside texts included.
    Bind("bob");
    ASSERT_EQ(store->ImportDevices(Out()), 0);
    EXPECT_EQ(Sqlite3(Db("bob"), RowsSql("Name")), rows);
    ASSERT_EQ(store->ReadAllDevices(), 1);
    // The last step goes through the store, so the names are also checked after loading from the
    // database and not just as stored bytes.
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_NE(store->GetDeviceInfo(ids[i]), nullptr) << i;
        EXPECT_STREQ(store->GetDeviceInfo(ids[i])->Name, names[i]);
    }
}

TEST_F(DeviceBackupTest, TextsRunOverLineEndsWhileAStrayQuoteCostsOnlyItsLine) {
    Bind("alice");
    // Holds the columns a row must have, so each line below differs just in its ID, its text and
    // its line end.
    const QByteArray row = "insert into Devices(ID,GroupID,Name,Port,UserName,LoginType) values(";
    // A text open at a line end is continued on the next line; if no valid row results, only the
    // first line is given up. The stray quote is closed by the quote that opens 'after the stray',
    // which makes no row, so reading resumes at row 6, which is kept. The lone "';" after the
    // delete line opens a quote again, and row 9 survives it in the same way. Row 10 stays open to
    // the end of the file and is dropped.
    const QByteArrayList lines = {
        row + "5,0,'two\nlines',1,'u',0);\n",
        "insert into Devices(Name) values('stray);\n",  // its quote is never closed
        row + "6,0,'after the stray',1,'u',0);\r\n",
        row + "5,0,'refused: the ID is taken',1,'u',0);\n",
        row + "7,0,'cr\r\nlf\n\nand more',1,'u',0);\r\n",
        row + "8,0,'plain',1,'u',0);\n",
        "delete from Devices where Name='\n';\n",  // a quote open over a line end
        row + "9,0,'last',1,'u',0);\n",
        row + "10,0,'unterminated at the end,1,'u',0);\n",
    };
    WriteAll(BackupFile(), lines.join());
    ASSERT_EQ(store->ImportDevices(Out()), 0);
    // The names are shown as hex because some hold line ends, which would otherwise blend with the
    // line ends between the rows.
    EXPECT_EQ(Sqlite3(Db("alice"), "SELECT ID||'|'||hex(Name) FROM Devices ORDER BY ID"),
              "5|" + Hex("two\nlines") + "\n6|" + Hex("after the stray") + "\n7|" + Hex("cr\r\nlf\n\nand more") +
                  "\n8|" + Hex("plain") + "\n9|" + Hex("last"));
}

TEST_F(DeviceBackupTest, FilesThatCannotBeReadOrWrittenGiveMinusOne) {
    Bind("alice");
    Add("Lobby", "127.0.0.10");
    const std::string before = Dump("alice");
    const QString notAFolder = home.File(QStringLiteral("plain-file"));
    WriteAll(notAFolder, "x");
    // Makes a folder called devices.backup, so the path exists but can be neither read nor
    // replaced as a file.
    ASSERT_TRUE(QDir().mkpath(home.File(QStringLiteral("holder/devices.backup"))));
    const QString missing = home.File(QStringLiteral("no/such/folder"));

    EXPECT_EQ(store->ImportDevices(Out()), -1);  // no file yet
    EXPECT_EQ(store->ImportDevices(missing), -1);
    EXPECT_EQ(store->ImportDevices(QString()), -1);
    EXPECT_EQ(store->ImportDevices(home.File(QStringLiteral("holder"))), -1);  // a folder of that name
    EXPECT_EQ(store->ExportDevices(missing), -1);
    EXPECT_EQ(store->ExportDevices(notAFolder), -1);
    EXPECT_EQ(store->ExportDevices(QString()), -1);
    EXPECT_EQ(store->ExportDevices(home.File(QStringLiteral("holder"))), -1);
    // The failed export must not have created the missing folders on its way.
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_EQ(ReadAll(notAFolder), QByteArray("x"));
    // The database is untouched after every failed import and export above.
    EXPECT_EQ(Dump("alice"), before);
}
