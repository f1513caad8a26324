// How long an AVI file plays, read from its chunks: a finished file, files left as a writer that was
// never closed leaves them (a header that counts one frame, no index), a file whose last chunk was
// cut off, and files that are no AVI at all.
#include "data/record_journal.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>

#include "media/avi_writer.h"
#include "support/private_frames.h"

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

TEST(AviFileLength, IsReadFromTheWholeVideoChunksAtTheStreamsRate) {
    QTemporaryDir dir;
    const auto file = [&](const char *name) { return dir.filePath(QString::fromLatin1(name)); };
    const Bytes picture(600, 0x41), sound(320, 0xD5);

    // 30 pictures at 25 a second with sound between them, then the file is copied as a crash would
    // leave it: the writer was never closed, and once more with the next chunk half written.
    AviWriter *w = AviWriterOpen(file("recording.avi").toLocal8Bit().constData());
    ASSERT_NE(w, nullptr);
    Put(w, tavro_test::IFrame(picture, 25, 352, 288), Record(1, 0));
    for (int i = 1; i < 30; ++i) {
        Put(w, tavro_test::PFrame(picture), Record(1, 1));
        if (i % 5 == 0) Put(w, tavro_test::AudioFrame(sound), Record(2, 0));
    }
    const qint64 thirty = QFile(file("recording.avi")).size();
    CopyHead(file("recording.avi"), file("open.avi"), thirty);
    Put(w, tavro_test::PFrame(picture), Record(1, 1));
    CopyHead(file("recording.avi"), file("cut.avi"), thirty + 10);
    ASSERT_EQ(AviWriterClose(w), kAviWritten);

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
        {"zeros.avi", false, 0, 0},         // the header block before the first chunk
        {"text.avi", false, 0, 0},         {"empty.avi", false, 0, 0}, {"missing.avi", false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const tavro::AviFileLength length = tavro::ReadAviFileLength(file(row.name));
        EXPECT_EQ(length.readable, row.readable);
        EXPECT_EQ(length.videoFrames, row.frames);
        EXPECT_EQ(length.milliseconds, row.milliseconds);
    }
}

}  // namespace
