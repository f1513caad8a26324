// The device-list backup: devices.backup, a text file of one SQL-like line per row of the device
// tables of devices.db (the tables whose name begins with "Devices"):
//
//   insert into Devices(ID,GroupID,Name,...) values(1,0,'Lobby',...);
//
// The writer and the parser of that line form are plain functions. The import never hands file
// text to SQLite: it parses each line, accepts only the real device tables and their real columns,
// and inserts the row with every value bound as a parameter. A line of any other form is skipped.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace tavro {

class SqliteDatabase;

namespace device_backup {

// The file in the given folder.
extern const char kFileName[];
// A longer line is no row of ours: it is skipped unread.
constexpr qsizetype kMaxLineBytes = 1 << 20;
// Names of tables and columns in a line.
constexpr qsizetype kMaxNameBytes = 128;

// How the values of a column are written, from the column's declared type: VARCHAR and the other
// text types as quoted texts, BLOB as byte arrays, anything else (INTEGER) as decimal numbers.
enum class ColumnForm { Integer, Text, Bytes };
ColumnForm FormOfDeclaredType(const QString &declaredType);

// One value of a line.
struct Value {
    enum class Kind { Null, Integer, Text, Bytes };
    Kind kind = Kind::Null;
    int64_t integer = 0;
    QString text;
    QByteArray bytes;

    static Value Null() { return Value(); }
    static Value Integer(int64_t v);
    static Value Text(const QString &v);
    static Value Bytes(const QByteArray &v);
    bool operator==(const Value &other) const;
};

// A parsed line: the table, its named columns and one value per column.
struct Line {
    QByteArray table;
    std::vector<QByteArray> columns;
    std::vector<Value> values;
};

// The line of one row, without a line end, in the local 8-bit encoding. Texts are quoted with
// every quote inside doubled; byte arrays as E'<lower-case hex>'; a null value as null.
QByteArray FormatLine(const QByteArray &table, const std::vector<QByteArray> &columns,
                      const std::vector<Value> &values);

// Parses one line (a trailing "\n" or "\r\n" is allowed). False for anything but exactly one
// insert of the form above: bare names, the same number of columns and values, no column twice,
// no more than kMaxLineBytes. Keywords are read without regard to case; hex digits must be lower
// case. `out` is left as it was on failure.
bool ParseLine(const QByteArray &line, Line *out);

// Writes "<folder>/devices.backup" with a line per row of every device table of the database (none
// when it is not open), replacing the file only once it is complete. 0 written; -1 the file
// could not be written, a device table could not be read to its end (the previous file stays), or
// the folder is empty. A text holding a line break is written as it is and so cannot be read back.
int32_t ExportDeviceTables(SqliteDatabase &db, const QString &folder);

// Reads "<folder>/devices.backup" to its end and inserts every line that names a device table of
// the database and its columns; lines of another form and refused rows (an existing ID) are
// skipped. Inserts nothing when the database is not open. 0 read; -1 the file is missing or cannot
// be read (or the folder is empty).
int32_t ImportDeviceTables(SqliteDatabase &db, const QString &folder);

}  // namespace device_backup
}  // namespace tavro
