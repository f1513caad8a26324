#include "data/device_backup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>
#include <limits>
#include <map>
#include <set>

#include "common/private_files.h"
#include "common/sqlite_db.h"

namespace tavro {
namespace device_backup {

const char kFileName[] = "devices.backup";

namespace {

// The prefix that makes a table of devices.db part of the backup (case matters).
const char kTablePrefix[] = "Devices";

const char kListTablesSql[] = "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid";
const char kTableColumnsSql[] = "SELECT name,type FROM pragma_table_info(?1) ORDER BY cid";

struct Column {
    QByteArray name;
    ColumnForm form;
};

QString BackupPath(const QString &folder) { return folder + QLatin1Char('/') + QLatin1String(kFileName); }

// ---- writing -------------------------------------------------------------------------------

void AppendValue(QByteArray *out, const Value &value) {
    static const char kHex[] = "0123456789abcdef";
    switch (value.kind) {
        case Value::Kind::Null: out->append("null"); return;
        case Value::Kind::Integer: out->append(QByteArray::number(static_cast<qlonglong>(value.integer))); return;
        case Value::Kind::Text: {
            QByteArray text = value.text.toLocal8Bit();
            text.replace('\'', "''");
            out->append('\'').append(text).append('\'');
            return;
        }
        case Value::Kind::Bytes:
            out->append("E'");
            for (const char c : value.bytes) {
                const auto b = static_cast<unsigned char>(c);
                out->append(kHex[b >> 4]).append(kHex[b & 0x0F]);
            }
            out->append('\'');
            return;
    }
}

// ---- parsing -------------------------------------------------------------------------------

// A cursor over one line; every step either consumes what it expects or fails.
class Reader {
public:
    explicit Reader(const QByteArray &text) : m_data(text.constData()), m_size(text.size()) {}

    bool AtEnd() const { return m_pos >= m_size; }

    // Skips blanks; true when there was at least one.
    bool SkipBlanks() {
        const qsizetype start = m_pos;
        while (m_pos < m_size && (m_data[m_pos] == ' ' || m_data[m_pos] == '\t')) ++m_pos;
        return m_pos > start;
    }

    bool Take(char c) {
        if (m_pos >= m_size || m_data[m_pos] != c) return false;
        ++m_pos;
        return true;
    }

    // A keyword in any case, not run together with a following name character.
    bool TakeKeyword(const char *word) {
        qsizetype p = m_pos;
        for (; *word != '\0'; ++word, ++p) {
            if (p >= m_size || AsciiLower(m_data[p]) != *word) return false;
        }
        if (p < m_size && IsNameChar(m_data[p])) return false;
        m_pos = p;
        return true;
    }

    // A bare name: a letter or '_', then letters, digits or '_'.
    bool TakeName(QByteArray *out) {
        if (m_pos >= m_size || !IsNameStart(m_data[m_pos])) return false;
        const qsizetype start = m_pos;
        while (m_pos < m_size && IsNameChar(m_data[m_pos])) ++m_pos;
        if (m_pos - start > kMaxNameBytes) return false;
        *out = QByteArray(m_data + start, m_pos - start);
        return true;
    }

    bool TakeValue(Value *out) {
        if (m_pos >= m_size) return false;
        const char c = m_data[m_pos];
        if (c == '\'') return TakeQuoted(out);
        if ((c == 'E' || c == 'e') && m_pos + 1 < m_size && m_data[m_pos + 1] == '\'') return TakeBytes(out);
        if (c == '-' || IsDigit(c)) return TakeInteger(out);
        if (TakeKeyword("null")) {
            *out = Value::Null();
            return true;
        }
        return false;
    }

private:
    static char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
    static bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    static bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
    static int HexDigit(char c) {
        if (IsDigit(c)) return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    // '...' with '' standing for one quote.
    bool TakeQuoted(Value *out) {
        qsizetype p = m_pos + 1;
        QByteArray text;
        for (;;) {
            if (p >= m_size) return false;
            if (m_data[p] == '\'') {
                if (p + 1 < m_size && m_data[p + 1] == '\'') {
                    text.append('\'');
                    p += 2;
                    continue;
                }
                break;
            }
            text.append(m_data[p++]);
        }
        m_pos = p + 1;
        *out = Value::Text(QString::fromLocal8Bit(text));
        return true;
    }

    // E'<pairs of lower-case hex digits>'.
    bool TakeBytes(Value *out) {
        qsizetype p = m_pos + 2;
        QByteArray bytes;
        for (;;) {
            if (p >= m_size) return false;
            if (m_data[p] == '\'') break;
            if (p + 1 >= m_size) return false;
            const int high = HexDigit(m_data[p]);
            const int low = HexDigit(m_data[p + 1]);
            if (high < 0 || low < 0) return false;
            bytes.append(static_cast<char>((high << 4) | low));
            p += 2;
        }
        m_pos = p + 1;
        *out = Value::Bytes(bytes);
        return true;
    }

    // An optional '-' and decimal digits that fit 64 bits.
    bool TakeInteger(Value *out) {
        qsizetype p = m_pos;
        const bool negative = m_data[p] == '-';
        if (negative) ++p;
        if (p >= m_size || !IsDigit(m_data[p])) return false;
        // Accumulated as a negative number, whose range includes the most negative value.
        int64_t value = 0;
        constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
        for (; p < m_size && IsDigit(m_data[p]); ++p) {
            const int digit = m_data[p] - '0';
            if (value < (kMin + digit) / 10) return false;
            value = value * 10 - digit;
        }
        if (!negative) {
            if (value == kMin) return false;
            value = -value;
        }
        m_pos = p;
        *out = Value::Integer(value);
        return true;
    }

    const char *m_data;
    qsizetype m_size;
    qsizetype m_pos = 0;
};

// A comma-separated list in parentheses, the opening one already taken.
template <class Item, class TakeItem>
bool TakeList(Reader &r, std::vector<Item> *out, TakeItem take) {
    for (;;) {
        r.SkipBlanks();
        Item item;
        if (!take(r, &item)) return false;
        out->push_back(std::move(item));
        r.SkipBlanks();
        if (r.Take(')')) return true;
        if (!r.Take(',')) return false;
    }
}

bool HasRepeatedName(const std::vector<QByteArray> &names) {
    // SQLite does not tell names apart by case.
    std::set<QByteArray> seen;
    for (const QByteArray &name : names)
        if (!seen.insert(name.toLower()).second) return true;
    return false;
}

// ---- the database side -------------------------------------------------------------------

QByteArray QuotedName(const QByteArray &name) {
    QByteArray quoted = name;
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

// The tables whose name begins with the prefix, in the order they were created; false when they
// could not be listed.
bool DeviceTables(SqliteDatabase &db, std::vector<QByteArray> *tables) {
    SqliteStatement stmt = db.Prepare(kListTablesSql);
    int rc;
    while ((rc = stmt.Step()) == SQLITE_ROW) {
        const QByteArray name = stmt.ColumnUtf8(0);
        if (name.startsWith(kTablePrefix)) tables->push_back(name);
    }
    return rc == SQLITE_DONE;
}

// The columns of the table in table order; false when they could not be read (or there are none).
bool TableColumns(SqliteDatabase &db, const QByteArray &table, std::vector<Column> *columns) {
    SqliteStatement stmt = db.Prepare(kTableColumnsSql);
    if (!stmt.BindUtf8(1, table)) return false;
    int rc;
    while ((rc = stmt.Step()) == SQLITE_ROW)
        columns->push_back({stmt.ColumnUtf8(0), FormOfDeclaredType(stmt.ColumnText(1))});
    return rc == SQLITE_DONE && !columns->empty();
}

Value ReadValue(const SqliteStatement &stmt, int column, ColumnForm form) {
    // A null text is written as an empty text, which reads back as one; the store does not tell
    // the two apart.
    if (stmt.ColumnIsNull(column)) return form == ColumnForm::Text ? Value::Text(QString()) : Value::Null();
    switch (form) {
        case ColumnForm::Integer: return Value::Integer(stmt.ColumnInt64(column));
        case ColumnForm::Text: return Value::Text(stmt.ColumnText(column));
        case ColumnForm::Bytes:
            // The column's bytes as stored: the text reader hands a byte array over unchanged.
            return Value::Bytes(stmt.ColumnUtf8(column));
    }
    return Value::Null();
}

// Every row of the table as lines; false when the table could not be read to its end.
bool AppendTableLines(SqliteDatabase &db, const QByteArray &table, std::vector<QByteArray> *lines) {
    std::vector<Column> columns;
    if (!TableColumns(db, table, &columns)) return false;
    std::vector<QByteArray> names;
    QByteArray select = "SELECT ";
    for (const Column &c : columns) {
        if (!names.empty()) select.append(',');
        select.append(QuotedName(c.name));
        names.push_back(c.name);
    }
    select.append(" FROM ").append(QuotedName(table));
    SqliteStatement stmt = db.Prepare(select.constData());
    if (!stmt.IsValid()) return false;
    int rc;
    while ((rc = stmt.Step()) == SQLITE_ROW) {
        std::vector<Value> values;
        values.reserve(columns.size());
        for (size_t i = 0; i < columns.size(); ++i)
            values.push_back(ReadValue(stmt, static_cast<int>(i), columns[i].form));
        lines->push_back(FormatLine(table, names, values));
    }
    return rc == SQLITE_DONE;
}

// The columns of every device table, for the check of parsed lines.
using Schema = std::map<QByteArray, std::set<QByteArray>>;

bool DeviceSchema(SqliteDatabase &db, Schema *schema) {
    std::vector<QByteArray> tables;
    if (!DeviceTables(db, &tables)) return false;
    for (const QByteArray &table : tables) {
        std::vector<Column> columns;
        if (!TableColumns(db, table, &columns)) return false;
        std::set<QByteArray> &names = (*schema)[table];
        for (const Column &c : columns) names.insert(c.name);
    }
    return true;
}

bool FitsSchema(const Schema &schema, const Line &line) {
    auto table = schema.find(line.table);
    if (table == schema.end()) return false;
    for (const QByteArray &column : line.columns)
        if (table->second.count(column) == 0) return false;
    return true;
}

// The INSERT of a parsed line: checked names, quoted; a placeholder per value. A byte array is
// bound as its bytes and cast back to a BLOB; a null value is left unbound, which binds NULL.
void InsertLine(SqliteDatabase &db, const Line &line) {
    QByteArray sql = "INSERT INTO " + QuotedName(line.table) + " (";
    QByteArray placeholders;
    for (size_t i = 0; i < line.columns.size(); ++i) {
        if (i > 0) {
            sql.append(',');
            placeholders.append(',');
        }
        sql.append(QuotedName(line.columns[i]));
        const QByteArray placeholder = '?' + QByteArray::number(static_cast<qulonglong>(i + 1));
        if (line.values[i].kind == Value::Kind::Bytes)
            placeholders.append("CAST(" + placeholder + " AS BLOB)");
        else
            placeholders.append(placeholder);
    }
    sql.append(") VALUES (").append(placeholders).append(')');

    SqliteStatement stmt = db.Prepare(sql.constData());
    if (!stmt.IsValid()) return;
    for (size_t i = 0; i < line.values.size(); ++i) {
        const Value &v = line.values[i];
        const int position = static_cast<int>(i + 1);
        bool bound = true;
        switch (v.kind) {
            case Value::Kind::Null: break;
            case Value::Kind::Integer: bound = stmt.BindInt64(position, v.integer); break;
            case Value::Kind::Text: bound = stmt.BindText(position, v.text); break;
            case Value::Kind::Bytes: bound = stmt.BindUtf8(position, v.bytes); break;
        }
        if (!bound) return;
    }
    // A refused row (an ID that exists, a missing required column) is skipped.
    stmt.Execute();
}

// Drops the end of a line: "\n", "\r\n" or a lone "\r" before the end of the file.
QByteArray WithoutLineEnd(QByteArray line) {
    if (line.endsWith('\n')) line.chop(1);
    if (line.endsWith('\r')) line.chop(1);
    return line;
}

// A piece of a statement leaves a quoted text open or closed: every quote opens or closes one
// (a doubled quote inside a text closes and opens it again, and E'...' holds only hex digits).
bool TogglesQuote(const QByteArray &piece) { return piece.count('\'') % 2 != 0; }

}  // namespace

// ---- values --------------------------------------------------------------------------------

Value Value::Integer(int64_t v) {
    Value value;
    value.kind = Kind::Integer;
    value.integer = v;
    return value;
}

Value Value::Text(const QString &v) {
    Value value;
    value.kind = Kind::Text;
    value.text = v;
    return value;
}

Value Value::Bytes(const QByteArray &v) {
    Value value;
    value.kind = Kind::Bytes;
    value.bytes = v;
    return value;
}

bool Value::operator==(const Value &other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::Null: return true;
        case Kind::Integer: return integer == other.integer;
        case Kind::Text: return text == other.text;
        case Kind::Bytes: return bytes == other.bytes;
    }
    return false;
}

ColumnForm FormOfDeclaredType(const QString &declaredType) {
    const QString type = declaredType.toUpper();
    if (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("TEXT")) ||
        type.contains(QLatin1String("CLOB")))
        return ColumnForm::Text;
    if (type.contains(QLatin1String("BLOB"))) return ColumnForm::Bytes;
    return ColumnForm::Integer;
}

// ---- lines ---------------------------------------------------------------------------------

QByteArray FormatLine(const QByteArray &table, const std::vector<QByteArray> &columns,
                      const std::vector<Value> &values) {
    QByteArray line = "insert into " + table + '(';
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line.append(',');
        line.append(columns[i]);
    }
    line.append(") values(");
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) line.append(',');
        AppendValue(&line, values[i]);
    }
    line.append(");");
    return line;
}

bool ParseLine(const QByteArray &text, Line *out) {
    if (out == nullptr) return false;
    const QByteArray line = WithoutLineEnd(text);
    if (line.size() > kMaxLineBytes) return false;

    Reader r(line);
    Line parsed;
    r.SkipBlanks();
    if (!r.TakeKeyword("insert") || !r.SkipBlanks() || !r.TakeKeyword("into")) return false;
    r.SkipBlanks();
    if (!r.TakeName(&parsed.table)) return false;
    r.SkipBlanks();
    if (!r.Take('(')) return false;
    if (!TakeList(r, &parsed.columns, [](Reader &in, QByteArray *name) { return in.TakeName(name); })) return false;
    if (!r.SkipBlanks() || !r.TakeKeyword("values")) return false;
    r.SkipBlanks();
    if (!r.Take('(')) return false;
    if (!TakeList(r, &parsed.values, [](Reader &in, Value *value) { return in.TakeValue(value); })) return false;
    r.SkipBlanks();
    if (!r.Take(';')) return false;
    r.SkipBlanks();
    if (!r.AtEnd()) return false;
    if (parsed.columns.size() != parsed.values.size() || HasRepeatedName(parsed.columns)) return false;
    *out = std::move(parsed);
    return true;
}

// ---- files ---------------------------------------------------------------------------------

ReadEnd ReadStatements(QIODevice &in, const std::function<bool(const Line &)> &row) {
    // Room for the longest accepted statement and its "\r\n".
    constexpr qint64 kChunk = kMaxLineBytes + 3;
    const auto endsLine = [&in](const QByteArray &piece) { return piece.endsWith('\n') || in.atEnd(); };
    while (!in.atEnd()) {
        QByteArray statement = in.readLine(kChunk);
        if (statement.isEmpty()) return ReadEnd::kFailed;
        if (!endsLine(statement)) {
            // Too long for a row: skipped up to its line end, never held whole.
            QByteArray rest;
            do rest = in.readLine(kChunk);
            while (!rest.isEmpty() && !endsLine(rest));
            if (rest.isEmpty() && !in.atEnd()) return ReadEnd::kFailed;
            continue;
        }
        const qint64 afterFirstLine = in.pos();
        bool quoteOpen = TogglesQuote(statement);
        bool joined = false;
        bool tooLong = false;
        while (quoteOpen && !tooLong && !in.atEnd()) {
            const QByteArray next = in.readLine(kChunk);
            if (next.isEmpty()) return ReadEnd::kFailed;
            statement.append(next);
            joined = true;
            quoteOpen = TogglesQuote(next) ? !quoteOpen : quoteOpen;
            tooLong = statement.size() >= kChunk || !endsLine(next);
        }
        Line line;
        if (!quoteOpen && !tooLong && ParseLine(statement, &line)) {
            if (!row(line)) return ReadEnd::kStopped;
            continue;
        }
        // Only the first line is given up; the lines it took in are read again as lines of their own.
        if (joined && !in.seek(afterFirstLine)) return ReadEnd::kFailed;
    }
    return ReadEnd::kEnd;
}

int32_t ExportDeviceTables(SqliteDatabase &db, const QString &folder) {
    // With nothing to read (no database in a cloud account, a failed statement), an empty file
    // would pass for an empty device list: the earlier backup is kept instead.
    if (folder.isEmpty() || !db.IsOpen()) return -1;
    std::vector<QByteArray> tables;
    if (!DeviceTables(db, &tables)) return -1;
    std::vector<QByteArray> lines;
    for (const QByteArray &table : tables)
        if (!AppendTableLines(db, table, &lines)) return -1;
    QByteArray text;
    for (const QByteArray &line : lines) text.append(line).append('\n');
    // Written aside and moved over the old file only when the write and the sync to disk succeeded:
    // a full disk keeps the last good backup. Unbuffered, because a short write of the framework's
    // buffer at the commit would go unreported and commit a truncated file.
    QSaveFile file(BackupPath(folder));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered)) return -1;
    // The file holds every device's enciphered password: only the owner reads it, as the database.
    if (!tavro::MakeOwnerOnly(file.handle())) file.cancelWriting();
    if (file.write(text) != text.size() || ::fsync(file.handle()) != 0) file.cancelWriting();
    return file.commit() ? 0 : -1;
}

int32_t ImportDeviceTables(SqliteDatabase &db, const QString &folder) {
    if (folder.isEmpty()) return -1;
    const QString path = BackupPath(folder);
    if (!QFileInfo(path).isFile()) return -1;
    // A cloud account keeps no devices database to import into.
    if (!db.IsOpen()) return -1;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    Schema schema;
    if (!DeviceSchema(db, &schema)) return -1;

    // One transaction for the whole file: a refused row undoes only its own statement, while a
    // failure that ends the transaction (or a file that cannot be read to its end) undoes it all.
    if (db.InTransaction()) db.Exec("ROLLBACK");
    if (!db.Exec("BEGIN")) return -1;
    const ReadEnd end = ReadStatements(file, [&](const Line &line) {
        if (FitsSchema(schema, line)) InsertLine(db, line);
        return db.InTransaction();
    });
    if (end != ReadEnd::kEnd || file.error() != QFileDevice::NoError || !db.Exec("COMMIT")) {
        if (db.InTransaction()) db.Exec("ROLLBACK");
        return -1;
    }
    return 0;
}

}  // namespace device_backup
}  // namespace tavro
