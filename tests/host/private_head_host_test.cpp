// A host writing frames in the maker's private form through AddPrivateHead (to a file) and
// AddPrivateHead1 (into a buffer): both give the same bytes; a null argument gives -2 and a value
// that its header field cannot hold gives -1, and neither writes anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "host/host_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Fills a buffer before a call, so that a stray write shows. Zero would not do: the headers hold
// zero bytes themselves, and such a byte written past the end would look like the fill.
constexpr unsigned char kUntouched = 0xA5;
constexpr size_t kSlack = 64;  // room past the longest frame, to see that nothing more is written

// The payload bytes 0, 1, 2, ... of a frame.
Bytes Payload(size_t size) {
    Bytes b(size);
    // The bytes run 3, 10, 17 and so on, and the cast wraps them at 256: byte 36 is 255 and byte
    // 37 is 6. As 7 is odd, a value comes back only after 256 bytes, so a shifted or dropped byte
    // shows in a comparison.
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

// An I frame of 2024-01-02 03:04:05, 25 frames a second, 1920 x 1080.
PrivateFrameInfo IFrameInfo() {
    // Fields not set below stay zero, Payload among them: a caller sets Payload itself before it
    // expects a frame with content.
    PrivateFrameInfo info = {};
    info.Year = 2024;
    info.Month = 1;
    info.Day = 2;
    info.Hour = 3;
    info.Minute = 4;
    info.Second = 5;
    info.FrameRate = 25;
    info.Width = 1920;
    info.Height = 1080;
    return info;
}

// The head is taken by value, so a braced list of header bytes can be passed straight in and the
// payload is appended to that copy.
Bytes Concat(Bytes head, const Bytes &payload) {
    head.insert(head.end(), payload.begin(), payload.end());
    return head;
}

class HostPrivateHead : public tavro_host_test::StartedLibrary {
protected:
    // What AddPrivateHead wrote to a fresh file, and its result.
    int32_t ToFile(const PrivateFrameInfo *info, int32_t type, int32_t length, Bytes *written) {
        // All calls of a test share this path; opening it with "wb" empties it, so a short frame
        // is not followed by the rest of a longer one before it.
        const std::string path = home.Path() + "/frame.bin";
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        // ASSERT macros need a void function, so a failed open is recorded by EXPECT and left by
        // this return, with `written` unchanged.
        if (f == nullptr) return 0;
        const int32_t result = AddPrivateHead(info, type, length, f);
        // Closing flushes what stdio still buffers, so it has to come before the file is read
        // back.
        std::fclose(f);
        f = std::fopen(path.c_str(), "rb");
        written->clear();
        // An int keeps EOF apart from the byte 0xFF, which the payloads do contain (byte 36).
        int c;
        while ((c = std::fgetc(f)) != EOF) written->push_back(static_cast<unsigned char>(c));
        std::fclose(f);
        return result;
    }

    // What AddPrivateHead1 put into a buffer of kUntouched bytes, and its result; `buffer` keeps
    // the whole buffer.
    static int32_t ToBuffer(const PrivateFrameInfo *info, int32_t type, int32_t length, Bytes *buffer) {
        buffer->assign(16 + static_cast<size_t>(length > 0 ? length : 0) + kSlack, kUntouched);
        return AddPrivateHead1(info, buffer->data(), type, length);
    }
};

TEST_F(HostPrivateHead, FramesAreWrittenAlikeToAFileAndIntoABuffer) {
    const Bytes p1000 = Payload(1000), a320 = Payload(320), i64 = Payload(64), other = Payload(10);
    // (24 << 26) | (1 << 22) | (2 << 17) | (3 << 12) | (4 << 6) | 5, little-endian.
    const uint32_t time = (24u << 26) | (1u << 22) | (2u << 17) | (3u << 12) | (4u << 6) | 5u;
    ASSERT_EQ(time, 0x60443105u);
    struct Row {
        const char *name;
        int32_t type;
        // A reference, not a copy: the named payloads outlive the rows, and the brace
        // initialization keeps the temporary Bytes() of the last row alive as long as `rows`.
        const Bytes &payload;
        // Lengths stand lowest byte first: 1000 is 0x3E8, hence E8 03 00 00, and 320 is 0x140,
        // hence 40 01 in the two bytes an audio header has for it. Width and height are stored in
        // eighths, 240 and 135, to fit one byte.
        Bytes expected;
    } rows[] = {
        {"P frame of 1000 bytes", PrivateFrameType_P, p1000,
         Concat({0x00, 0x00, 0x01, 0xFD, 0xE8, 0x03, 0x00, 0x00}, p1000)},
        {"audio frame of 320 bytes", PrivateFrameType_Audio, a320,
         Concat({0x00, 0x00, 0x01, 0xFA, 0x0E, 0x02, 0x40, 0x01}, a320)},
        {"I frame of 2024-01-02 03:04:05", PrivateFrameType_I, i64,
         Concat({0x00, 0x00, 0x01, 0xFC, 0x02, 25, 1920 / 8, 1080 / 8, 0x05, 0x31, 0x44, 0x60, 64, 0, 0, 0}, i64)},
        {"type 5: the payload alone", 5, other, other},
        {"empty P frame without payload", PrivateFrameType_P, Bytes(), {0x00, 0x00, 0x01, 0xFD, 0, 0, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PrivateFrameInfo info = IFrameInfo();
        // A null payload is accepted when the length is 0; with a length above 0 it gives -2, as
        // the next test shows.
        info.Payload = row.payload.empty() ? nullptr : row.payload.data();
        const auto length = static_cast<int32_t>(row.payload.size());
        Bytes file, buffer;
        EXPECT_EQ(ToFile(&info, row.type, length, &file), TAVRO_SUCCESS);
        EXPECT_EQ(file, row.expected);
        EXPECT_EQ(ToBuffer(&info, row.type, length, &buffer), TAVRO_SUCCESS);
        ASSERT_GE(buffer.size(), row.expected.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(row.expected.size())), row.expected);
        // The rest of the buffer must still hold the fill: for the P frame of 1000 bytes that is
        // 1080 - 1008 = 72 bytes.
        EXPECT_EQ(Bytes(buffer.begin() + static_cast<long>(row.expected.size()), buffer.end()),
                  Bytes(buffer.size() - row.expected.size(), kUntouched));
    }
}

TEST_F(HostPrivateHead, NullArgumentsAndValuesTheHeaderCannotHoldWriteNothing) {
    const Bytes payload = Payload(100);
    // The limits are field widths, not calendar rules. By the shifts of the time value above,
    // month has 4 bits, day and hour 5, minute and second 6, so 16, 32, 32, 64 and 64 are the
    // first values too large. The year has the top 6 bits, so 2064 - 2000 = 64 is too large, and
    // 2048 / 8 = 256 no longer fits a byte.
    struct Row {
        const char *name;
        int32_t type;
        int32_t length;
        void (*change)(PrivateFrameInfo *);
        int32_t want;
    } rows[] = {
        {"null payload with a length", PrivateFrameType_P, 100, [](PrivateFrameInfo *i) { i->Payload = nullptr; }, -2},
        {"null payload, other type", 5, 100, [](PrivateFrameInfo *i) { i->Payload = nullptr; }, -2},
        {"negative length", PrivateFrameType_P, -1, [](PrivateFrameInfo *) {}, -1},
        {"negative length, other type", 5, -100, [](PrivateFrameInfo *) {}, -1},
        {"audio above 65535", PrivateFrameType_Audio, 65536, [](PrivateFrameInfo *) {}, -1},
        {"frame rate 256", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->FrameRate = 256; }, -1},
        {"negative frame rate", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->FrameRate = -1; }, -1},
        {"width 2048", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Width = 2048; }, -1},
        {"height 2048", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Height = 2048; }, -1},
        {"year 1999", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Year = 1999; }, -1},
        {"year 2064", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Year = 2064; }, -1},
        {"month 16", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Month = 16; }, -1},
        {"day 32", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Day = 32; }, -1},
        {"hour 32", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Hour = 32; }, -1},
        {"minute 64", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Minute = 64; }, -1},
        {"second 64", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Second = 64; }, -1},
        {"negative second", PrivateFrameType_I, 100, [](PrivateFrameInfo *i) { i->Second = -1; }, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PrivateFrameInfo info = IFrameInfo();
        info.Payload = payload.data();
        // Runs after Payload is set, so that a row can clear it again; everything the row does not
        // change stays valid, which leaves one cause for the result.
        row.change(&info);
        Bytes file, buffer;
        EXPECT_EQ(ToFile(&info, row.type, row.length, &file), row.want);
        // ToFile has created the file by opening it, so a refused frame leaves it there with no
        // bytes.
        EXPECT_TRUE(file.empty());
        EXPECT_EQ(ToBuffer(&info, row.type, row.length, &buffer), row.want);
        EXPECT_EQ(buffer, Bytes(buffer.size(), kUntouched));
    }

    // The largest values that still fit are written.
    PrivateFrameInfo edge = IFrameInfo();
    edge.Payload = payload.data();
    edge.FrameRate = 255;
    // Integer division makes this 2047 / 8 = 255, the largest byte.
    edge.Width = 2047;
    edge.Height = 2047;
    edge.Year = 2063;
    Bytes file;
    EXPECT_EQ(ToFile(&edge, PrivateFrameType_I, 100, &file), TAVRO_SUCCESS);
    // 16 bytes of header and 100 of payload.
    ASSERT_EQ(file.size(), 116u);
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 8), (Bytes{0x02, 255, 255, 255}));
    // Byte 11 is the highest byte of the time value, which starts at byte 8; the year begins at
    // bit 26, which is bit 2 of this byte, and 2063 - 2000 = 63 fills its six bits.
    EXPECT_EQ(file[11] >> 2, 63);

    // Null file, buffer or frame information.
    unsigned char buffer[16 + 100 + kSlack];
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // `edge` was accepted just above, so the null argument alone accounts for the -2 in these four
    // calls.
    EXPECT_EQ(AddPrivateHead(&edge, PrivateFrameType_I, 100, nullptr), -2);
    EXPECT_EQ(AddPrivateHead(nullptr, PrivateFrameType_I, 100, f), -2);
    EXPECT_EQ(AddPrivateHead1(&edge, nullptr, PrivateFrameType_I, 100), -2);
    EXPECT_EQ(AddPrivateHead1(nullptr, buffer, PrivateFrameType_I, 100), -2);
    EXPECT_EQ(std::ftell(f), 0);
    std::fclose(f);
    for (unsigned char b : buffer) EXPECT_EQ(b, kUntouched);
}

TEST_F(HostPrivateHead, AFileThatTakesNothingIsAFailure) {
    // A full disk: /dev/full refuses every write; unbuffered, the export sees it at once.
    FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // This must come before the first write to the stream. With a buffer, 116 bytes could wait in
    // memory and fail only at fclose, after the result was returned.
    std::setvbuf(full, nullptr, _IONBF, 0);
    const Bytes payload = Payload(100);
    PrivateFrameInfo info = IFrameInfo();
    info.Payload = payload.data();
    EXPECT_EQ(AddPrivateHead(&info, PrivateFrameType_I, static_cast<int32_t>(payload.size()), full), TAVRO_FAILED);
    EXPECT_EQ(AddPrivateHead(&info, PrivateFrameType_P, static_cast<int32_t>(payload.size()), full), TAVRO_FAILED);
    std::fclose(full);
}

// Both exports are pure functions of their arguments: a host writes its own files with them
// without starting the library, and they work the same after the library has stopped.
TEST(HostPrivateHeadAnyTime, BothExportsWorkBeforeInitAndAfterUnInit) {
    const Bytes payload = Payload(10);
    const Bytes expected = Concat({0x00, 0x00, 0x01, 0xFD, 10, 0, 0, 0}, payload);
    PrivateFrameInfo info = IFrameInfo();
    info.Payload = payload.data();
    // A failed ASSERT in here leaves the lambda, not the test, so the later moments are still
    // tried.
    const auto write = [&](const char *when) {
        SCOPED_TRACE(when);
        Bytes buffer(expected.size() + kSlack, kUntouched);
        EXPECT_EQ(AddPrivateHead1(&info, buffer.data(), PrivateFrameType_P, 10), TAVRO_SUCCESS);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(expected.size())), expected);
        EXPECT_EQ(buffer[expected.size()], kUntouched);
        FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(AddPrivateHead(&info, PrivateFrameType_P, 10, f), TAVRO_SUCCESS);
        // The position counts bytes still in the stdio buffer, so no flush is needed: 8 of header
        // and 10 of payload make 18.
        EXPECT_EQ(std::ftell(f), static_cast<long>(expected.size()));
        std::fclose(f);
        // The argument checks hold at any time too.
        EXPECT_EQ(AddPrivateHead(&info, PrivateFrameType_P, 10, nullptr), -2);
        EXPECT_EQ(AddPrivateHead1(&info, buffer.data(), PrivateFrameType_P, -1), TAVRO_FAILED);
    };
    write("before Tavro_Client_Init");
    {
        // Declared before the start and destroyed at the end of the block, so the folder is
        // removed after the library has stopped.
        tavro_host_test::HostHome home;
        ASSERT_EQ(Tavro_Client_Init(nullptr, nullptr, nullptr, TavroClientType_Kelpa), 0);
        write("while the library runs");
        EXPECT_EQ(Tavro_Client_UnInit(), 0);
    }
    write("after Tavro_Client_UnInit");
}

}  // namespace
