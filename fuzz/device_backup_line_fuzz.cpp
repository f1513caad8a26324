// One line of devices.backup, a file the user hands over. A line the parser accepts must name a
// table and as many columns as values, and the line the writer makes of it must parse back to the
// same table, columns and values.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "data/device_backup.h"
#include "fuzz_check.h"

namespace backup = tavro::device_backup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    backup::Line line;
    line.table = "untouched";
    if (!backup::ParseLine(text, &line)) {
        TAVRO_FUZZ_CHECK(line.table == "untouched" && line.columns.empty() && line.values.empty());
        return 0;
    }
    TAVRO_FUZZ_CHECK(!line.table.isEmpty() && line.table.size() <= backup::kMaxNameBytes);
    TAVRO_FUZZ_CHECK(!line.columns.empty() && line.columns.size() == line.values.size());

    const QByteArray written = backup::FormatLine(line.table, line.columns, line.values);
    backup::Line again;
    TAVRO_FUZZ_CHECK(backup::ParseLine(written, &again));
    TAVRO_FUZZ_CHECK(again.table == line.table && again.columns == line.columns);
    TAVRO_FUZZ_CHECK(again.values.size() == line.values.size());
    for (size_t i = 0; i < line.values.size(); ++i) TAVRO_FUZZ_CHECK(again.values[i] == line.values[i]);
    return 0;
}
