// The journal of local recording files being written. A file is journaled when its recording opens
// and leaves the journal when it is indexed (or deleted as empty) at its close; the journal lives in
// the user's storage.db beside the index (CStorageManager). A crash of the host cuts every open
// recording, and their rows stay: the next start of the user's session (the user logged in, the
// data loaded, the index open) checks each such file and indexes it with its real length, so that
// no recorded file stays out of the index, out of playback and out of the disk keeper's reach.
#pragma once

#include <QString>
#include <cstdint>

#include "common/records.h"

namespace tavro {

class RecordJournal {
public:
    // A recording opened its file: the record's path, window, device, channel, type and start time
    // are journaled, and the file counts as written by this process until Closed.
    static void Opened(const LocalRecordInfo &record);
    // The file was indexed, deleted or found missing at its close: it leaves the journal. A ".h265"
    // file also takes the ".avi" path its recording was opened under.
    static void Closed(const QString &path);

    // Checks every journaled file that no recording of this process writes: a file that holds
    // playable pictures is indexed with the length they play for, and leaves the journal; one that
    // holds nothing playable gets an error-log line, is left on disk and leaves the journal; a file
    // that is gone only leaves the journal. Returns the number of files indexed.
    static int32_t RecoverLeftFiles();
};

// What an AVI file holds as far as playing it goes, read from its chunks rather than its header
// (a file cut by a crash has no index and may have a header written before most of its chunks).
struct AviFileLength {
    bool readable = false;     // a RIFF AVI file with a header list naming a video stream
    uint64_t videoFrames = 0;  // whole video chunks of that stream
    int64_t milliseconds = 0;  // how long they play at the stream's rate
};
AviFileLength ReadAviFileLength(const QString &path);

}  // namespace tavro
