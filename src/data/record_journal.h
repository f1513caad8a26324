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
    // The file was deleted or found missing at its close: it leaves the journal. A ".h265" file
    // also takes the ".avi" path its recording was opened under.
    static void Closed(const QString &path);
    // The file was closed with its record: its index row and its leaving the journal are written
    // at once (the store keeps them until they can be written). The same ".h265" rule.
    static void Indexed(const LocalRecordInfo &record);

    // Checks every journaled file that no recording of this process writes: a file that holds
    // playable pictures is indexed with the length they play for, and leaves the journal; a file of
    // 2048 bytes or less (a recording that never got a picture, only its header block) is deleted,
    // as the close of such a file does, and leaves the journal; a larger one that holds nothing
    // playable gets an error-log line, is left on disk and leaves the journal; a file that is gone
    // only leaves the journal. Returns the number of files indexed.
    static int32_t RecoverLeftFiles();

    // A plan, motion or alarm recording of the logged-in user opened its file: the file's name is
    // added to the user's mark file in its folder (".tavro-recorded-<owner>", the owner an identity
    // made at random once and kept in the user's Config.ini), which says that the file is this
    // user's also when its journal and index rows are lost. The recorded files and their paths stay
    // as they are. A mark that cannot be written gets an error-log line.
    static void MarkRecorded(const QString &path);

    // After RecoverLeftFiles: the recording files below the client type's recording roots that the
    // index does not know (their row and their journal row could not be written, and the run ended
    // before they could) are indexed. Only the folders the record module records into are looked
    // at (<root>/Records/Local Records or /Records/Record Plan, then Ch<n>_<device>, Motion/Ch...,
    // Alarm/Ch...), only files named as recordings ("yyyyMMddhhmmsszzz" and ".avi", ".h264" or
    // ".h265"), and only files this user's mark file names (MarkRecorded; a ".h265" file through its
    // ".avi" name): another home's or user's files in a shared root are never taken, so never
    // removed by this index either. The files no recording of this process has open are taken
    // however recently they were written (the scan runs at the user's login, before recording
    // starts). The device is the one whose channel folder it is (CRecordSettingStore::ChannelFolder,
    // long names cut and tagged as the recordings cut them). Files of 2048 bytes or less are
    // deleted; others that hold nothing playable, or whose device is not known, are left as they
    // are (one error-log line). A mark file loses the names of files that are gone. At most
    // kScanMostFiles files are indexed per call; `stopped` ends the scan early. Returns the number
    // of files indexed.
    static int32_t IndexUnknownFiles(bool (*stopped)(void *), void *user);
    static constexpr int32_t kScanMostFiles = 2000;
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
