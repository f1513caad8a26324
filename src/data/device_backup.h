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
#include <functional>
#include <vector>

class QIODevice;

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
// text types as quoted texts, BLOB as byte arrays, anything else (INTEGER) as decimal numbers. A
// null value is written as null, except in a text column, where it is written as an empty text.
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
// every quote inside doubled and written as they are otherwise (a line break in a text stays in
// the line); byte arrays as E'<lower-case hex>'; a null value as null.
QByteArray FormatLine(const QByteArray &table, const std::vector<QByteArray> &columns,
                      const std::vector<Value> &values);

// Parses one line (a trailing "\n" or "\r\n" is allowed; a quoted text may hold line ends). False for anything but
// exactly one insert of the form above: bare names, the same number of columns and values, no column twice, no more
// than kMaxLineBytes. Keywords are read without regard to case; hex digits must be lower case. `out` is left as it was
// on failure.
bool ParseLine(const QByteArray &line, Line *out);

// How a read of statements ended.
enum class ReadEnd { kEnd, kStopped, kFailed };

// Reads the statements of a devices.backup file from `in`, which must allow seeking. A statement
// is one line, except that a line end inside a quoted text belongs to the text and the statement
// goes on in the next line. Calls `row` with every statement that parses, in file order, until it
// answers false (kStopped). A statement that does not parse is skipped: when it ran over several
// lines only its first line is, and reading goes on with the next line, so that a stray quote
// costs its own line only. Statements longer than kMaxLineBytes are skipped unread. kFailed when
// the device could not be read to its end.
ReadEnd ReadStatements(QIODevice &in, const std::function<bool(const Line &)> &row);

// Writes "<folder>/devices.backup" with a line per row of every device table of the database,
// replacing the file only once every line is written, flushed and closed. 0 written (an empty
// file for empty tables); -1, with an earlier file left as it was, when the database is not open
// (a cloud account), a statement failed, the file could not be written, or the folder is empty.
int32_t ExportDeviceTables(SqliteDatabase &db, const QString &folder);

// Reads "<folder>/devices.backup" to its end and inserts, in one transaction, every statement that
// names a device table of the database and its columns; statements of another form and refused
// rows (an existing ID) are skipped. 0 read; -1, with nothing inserted, when the file is missing
// or cannot be read, the database is not open (a cloud account), the device tables cannot be
// listed, the transaction fails, or the folder is empty.
int32_t ImportDeviceTables(SqliteDatabase &db, const QString &folder);

}  // namespace device_backup
}  // namespace tavro
