// devices.backup, a file the user hands over, read as one line and as a whole file. A line the
// parser accepts must name a table and as many columns as values, and the line the writer makes of
// it must parse back to the same table, columns and values. Read as a file, every statement found
// (texts may run over line ends) written out again line by line must read back as the same
// statements, in the same order.
#include <QBuffer>
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/device_backup.h"
#include "fuzz_check.h"

namespace backup = tavro::device_backup;

namespace {

bool SameLine(const backup::Line &a, const backup::Line &b) {
    if (a.table != b.table || a.columns != b.columns || a.values.size() != b.values.size()) return false;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (!(a.values[i] == b.values[i])) return false;
    return true;
}

std::vector<backup::Line> ReadFile(const QByteArray &text, backup::ReadEnd *end) {
    QBuffer buffer;
    buffer.setData(text);
    TAVRO_FUZZ_CHECK(buffer.open(QIODevice::ReadOnly));
    std::vector<backup::Line> lines;
    *end = backup::ReadStatements(buffer, [&](const backup::Line &line) {
        lines.push_back(line);
        return true;
    });
    return lines;
}

void CheckOneLine(const QByteArray &text) {
    backup::Line line;
    line.table = "untouched";
    if (!backup::ParseLine(text, &line)) {
        TAVRO_FUZZ_CHECK(line.table == "untouched" && line.columns.empty() && line.values.empty());
        return;
    }
    TAVRO_FUZZ_CHECK(!line.table.isEmpty() && line.table.size() <= backup::kMaxNameBytes);
    TAVRO_FUZZ_CHECK(!line.columns.empty() && line.columns.size() == line.values.size());

    const QByteArray written = backup::FormatLine(line.table, line.columns, line.values);
    backup::Line again;
    TAVRO_FUZZ_CHECK(backup::ParseLine(written, &again));
    TAVRO_FUZZ_CHECK(SameLine(again, line));
}

void CheckFile(const QByteArray &text) {
    backup::ReadEnd end;
    const std::vector<backup::Line> lines = ReadFile(text, &end);
    TAVRO_FUZZ_CHECK(end == backup::ReadEnd::kEnd);
    QByteArray written;
    for (const backup::Line &line : lines) {
        const QByteArray one = backup::FormatLine(line.table, line.columns, line.values);
        // A text of many quotes grows when they are doubled and may no longer fit a line.
        if (one.size() > backup::kMaxLineBytes) return;
        written.append(one).append('\n');
    }
    const std::vector<backup::Line> again = ReadFile(written, &end);
    TAVRO_FUZZ_CHECK(end == backup::ReadEnd::kEnd);
    TAVRO_FUZZ_CHECK(again.size() == lines.size());
    for (size_t i = 0; i < lines.size(); ++i) TAVRO_FUZZ_CHECK(SameLine(again[i], lines[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    CheckOneLine(text);
    CheckFile(text);
    return 0;
}
