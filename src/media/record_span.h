// When the pictures of a local recording file were written, as its index row gives them.
#pragma once

#include <cstdint>
#include <string>

// The wall-clock times of a file's first and last written picture, in milliseconds since 1970.
// Each is the wall clock at the file's start plus the monotonic time since, so that a change of the
// wall clock while the file records does not stretch or shift its span.
struct RecordedSpan {
    int64_t firstMs = -1;  // -1: no picture was written
    int64_t lastMs = -1;
    bool Known() const { return firstMs >= 0; }
};

// A file that a record slot ended while it recorded, with the span of its pictures.
struct EndedRecordFile {
    std::string path;
    RecordedSpan span;
};
