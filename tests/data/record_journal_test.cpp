// How long an AVI file plays, read from its chunks: a finished file, files left as a writer that was
// never closed leaves them (a header that counts one frame, no index), a file whose last chunk was
// cut off, and files that are no AVI at all; each with chunks of odd size both as this library's
// writer leaves them (no pad bytes) and as RIFF pads them (the player's recorder), counted as ffprobe
// counts them.
#include "data/record_journal.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "avi/avi_file.h"
#include "media/avi_writer.h"
#include "support/avi_headers.h"
#include "support/private_frames.h"
#include "support/run_tool.h"

namespace {

using tavro_test::Bytes;

AviFrameRecord Record(int kind, int subKind) {
    AviFrameRecord r;
    r.kind = kind;
    r.subKind = subKind;
    r.codec = 2;
    r.audioBits = 16;
    r.audioRate = 8000;
    return r;
}

void Put(AviWriter *w, const Bytes &frame, const AviFrameRecord &record) {
    ASSERT_EQ(AviWriterWrite(w, frame.data(), static_cast<uint32_t>(frame.size()), &record), kAviWritten);
}

// The first `bytes` bytes of `from` as the new file `to`.
void CopyHead(const QString &from, const QString &to, qint64 bytes) {
    QFile in(from);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QFile out(to);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_EQ(out.write(in.read(bytes)), bytes);
}

void WriteFile(const QString &path, const QByteArray &bytes) {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_EQ(out.write(bytes), bytes.size());
}

// A picture of `bytes` bytes: one H.264 slice, of an IDR picture for a key frame.
Bytes Picture(size_t bytes, bool key) {
    Bytes picture(bytes, 0x41);
    const uint8_t start[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88};
    std::copy(start, start + sizeof start, picture.begin());
    return picture;
}

// Pictures of `pictureBytes(i)` bytes (the i-th of 31, at 25 a second) with sound after every fifth,
// recorded by the library's writer into `path`; `written(n)` runs after the n-th of the last two
// pictures, while the writer is still open.
void RecordThirtyOne(const QString &path, const std::function<size_t(int)> &pictureBytes,
                     const std::function<void(int)> &written) {
    const Bytes sound(320, 0xD5);
    AviWriter *w = AviWriterOpen(path.toLocal8Bit().constData());
    ASSERT_NE(w, nullptr);
    Put(w, tavro_test::IFrame(Picture(pictureBytes(0), true), 25, 352, 288), Record(1, 0));
    for (int i = 1; i < 31; ++i) {
        Put(w, tavro_test::PFrame(Picture(pictureBytes(i), false)), Record(1, 1));
        if (i % 5 == 0 && i < 30) Put(w, tavro_test::AudioFrame(sound), Record(2, 0));
        if (i >= 29) written(i + 1);
    }
    ASSERT_EQ(AviWriterClose(w), kAviWritten);
}

// The stream list of a file with one H.264 stream of 352 x 288 at 25 pictures a second.
uint32_t VideoStreamList(const void *, const CAviFile::Counts &counts, uint8_t *h) {
    return tavro_test::H264StreamList(counts, h, 352, 288);
}

// The same as a file whose odd chunks are padded, as RIFF has it: 31 pictures of `pictureBytes(i)`
// bytes, `written(n)` after the n-th of the last two.
void RecordPaddedThirtyOne(const QString &path, const std::function<size_t(int)> &pictureBytes,
                           const std::function<void(int)> &written) {
    CAviFile::Format format;
    format.header = &VideoStreamList;
    format.padChunks = true;
    std::unique_ptr<CAviFile> file = CAviFile::Create(path.toLocal8Bit().constData(), format);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 31; ++i) {
        const Bytes picture = Picture(pictureBytes(i), i == 0);
        const CAviFile::Piece piece{picture.data(), picture.size()};
        ASSERT_EQ(file->WriteChunk("00dc", i == 0 ? CAviFile::kKeyFrameFlag : 0, &piece, 1),
                  CAviFile::ChunkResult::Written);
        if (i >= 29) written(i + 1);
    }
    ASSERT_TRUE(file->Finish());
}

// The video packets ffprobe reads from a file.
std::string FfprobeVideoPackets(const QString &path) {
    const tavro_test::ToolRun run =
        tavro_test::RunTool("ffprobe", {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                                        "stream=nb_read_packets", "-of", "csv=p=0", path.toStdString()});
    return run.Ok() ? tavro_test::Trimmed(run.out) : run.Failure();
}

TEST(AviFileLength, IsReadFromTheWholeVideoChunksAtTheStreamsRate) {
    QTemporaryDir dir;
    const auto file = [&](const char *name) { return dir.filePath(QString::fromLatin1(name)); };
    // Each recording is copied as a crash would leave it after its 30th picture: the writer was
    // never closed ("open"), and once more with the next chunk half written ("cut").
    const auto crashCopies = [&](const char *name, const char *open, const char *cut) {
        auto thirty = std::make_shared<qint64>(0);
        return [=](int pictures) {
            if (pictures == 30) {
                *thirty = QFile(file(name)).size();
                CopyHead(file(name), file(open), *thirty);
            } else {
                // The 31st chunk's head and two bytes of its picture.
                CopyHead(file(name), file(cut), *thirty + 10);
            }
        };
    };
    // Pictures whose chunks have even sizes, and pictures whose chunks have odd and even sizes
    // (the 30th and the 31st odd).
    const auto even = [](int) -> size_t { return 600; };
    const auto odd = [](int i) -> size_t { return 601 + static_cast<size_t>(i % 3); };
    ASSERT_NO_FATAL_FAILURE(
        RecordThirtyOne(file("recording.avi"), even, crashCopies("recording.avi", "open.avi", "cut.avi")));
    ASSERT_NO_FATAL_FAILURE(
        RecordThirtyOne(file("odd.avi"), odd, crashCopies("odd.avi", "odd-open.avi", "odd-cut.avi")));
    const auto paddedCopies = crashCopies("padded.avi", "padded-open.avi", "padded-cut.avi");
    const auto paddedAndUnpadded = [&](int pictures) {
        paddedCopies(pictures);
        // The 30th chunk's pad byte is not on disk yet.
        if (pictures == 30)
            CopyHead(file("padded.avi"), file("padded-unpadded.avi"), QFile(file("padded.avi")).size() - 1);
    };
    ASSERT_NO_FATAL_FAILURE(RecordPaddedThirtyOne(file("padded.avi"), odd, paddedAndUnpadded));

    WriteFile(file("zeros.avi"), QByteArray(2048, '\0'));
    WriteFile(file("text.avi"), QByteArray("RIFF not really an AVI file at all"));
    WriteFile(file("empty.avi"), QByteArray());

    const struct Row {
        const char *name;
        bool readable;
        uint64_t frames;
        int64_t milliseconds;
    } rows[] = {
        {"recording.avi", true, 31, 1240},  // finished: header and index
        {"open.avi", true, 30, 1200},       // never closed: the header counts its first frame only
        {"cut.avi", true, 30, 1200},        // the chunk cut off does not count
        // The library's writer: odd chunks are not padded (the finished file's movie data is).
        {"odd.avi", true, 31, 1240},
        {"odd-open.avi", true, 30, 1200},
        {"odd-cut.avi", true, 30, 1200},
        // Odd chunks padded.
        {"padded.avi", true, 31, 1240},
        {"padded-open.avi", true, 30, 1200},
        {"padded-cut.avi", true, 30, 1200},
        {"padded-unpadded.avi", true, 30, 1200},
        {"zeros.avi", false, 0, 0},  // the header block before the first chunk
        {"text.avi", false, 0, 0},
        {"empty.avi", false, 0, 0},
        {"missing.avi", false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const tavro::AviFileLength length = tavro::ReadAviFileLength(file(row.name));
        EXPECT_EQ(length.readable, row.readable);
        EXPECT_EQ(length.videoFrames, row.frames);
        EXPECT_EQ(length.milliseconds, row.milliseconds);
        if (row.readable) {
            EXPECT_EQ(FfprobeVideoPackets(file(row.name)), std::to_string(row.frames));
        }
    }
}

}  // namespace
