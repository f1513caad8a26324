/*
 * Indexes a recording once, when it is opened, into a list of frames with file offsets and sizes,
 * and later reads single frames on request. Open tells an AVI file by its magic and otherwise
 * tries the private framing, then plain Annex-B. The indexers pass pictures to AddPicture, which
 * numbers them and drops those before the first key picture, so the frame, picture and key lists
 * agree. Start times from the file name are filled in last, as they need the finished index and
 * frame rate. Read puts a private header before a picture that has none in the file, so its caller
 * gets framed data either way.
 */
#include "file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "avi/avi_chunks.h"
#include "private_frame.h"

namespace tavro_player {
namespace {

using tavro_private_frame::HeaderSize;
using tavro_private_frame::IsPrivateType;
using tavro_private_frame::kTypeIFrame;
using tavro_private_frame::kTypeInfo;
using tavro_private_frame::kTypePFrame;
using tavro_private_frame::Le32;
using tavro_private_frame::PayloadLength;

// A frame claiming more than this is taken for garbage.
constexpr uint32_t kMaxFrameSize = 16u << 20;
constexpr size_t kScanBlock = 256 * 1024;
// A frame rate found in a file counts when it is from 1 to this; otherwise the rate held before
// stays. The limit also lets the rate fit the single header byte that Read writes.
constexpr int kMaxFrameRate = 120;
// The first bytes of a picture that tell whether it is a key picture, and room for the information
// frames in front of it.
constexpr size_t kKeyProbeBytes = 512;
// An AVI chunk is probed for at most 2048 + 512 = 2560 bytes, so indexing need not read whole
// pictures.
constexpr size_t kInfoProbeBytes = 2048;
// The prefix the library's AVI writer puts before an I frame's picture: 00 00 00 FD, time word.
constexpr uint8_t kTimePrefix[4] = {0x00, 0x00, 0x00, 0xFD};
constexpr size_t kTimePrefixSize = 8;

bool IsId(const uint8_t *p, const char *id) { return std::memcmp(p, id, 4) == 0; }

uint32_t Le32At(const uint8_t *p) { return Le32(p); }

// The time word of a local time: seconds, minutes, hours, day, month, year - 2000; 0 for a time the
// word cannot hold.
uint32_t TimeWordOf(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    if (seconds <= 0 || localtime_r(&t, &local) == nullptr) return 0;
    const int year = local.tm_year + 1900 - 2000;
    // The year has the top six bits of the word, so 2000 to 2063 fit.
    if (year < 0 || year > 63) return 0;
    // The shifts bind tighter than the ors. 2024-03-05 06:07:08 becomes 8 | 7 << 6 | 6 << 12 | 5
    // << 17 | 3 << 22 | 24 << 26.
    return static_cast<uint32_t>(local.tm_sec | local.tm_min << 6 | local.tm_hour << 12 | local.tm_mday << 17 |
                                 (local.tm_mon + 1) << 22 | year << 26);
}

// The local time named by the first 14 characters of the file name ("yyyyMMddhhmmss"), in seconds
// since 1970; 0 when the name does not begin so.
int64_t StartTimeFromName(const char *path) {
    const char *name = std::strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    if (std::strlen(name) < 14) return 0;
    int digits[14];
    for (int i = 0; i < 14; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        digits[i] = name[i] - '0';
    }
    // For "20240305060708", number(0, 4) is 2024 and number(4, 2) is 3; tm counts years from 1900
    // and months from 0, hence the corrections below.
    auto number = [&](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i) value = value * 10 + digits[i];
        return value;
    };
    std::tm when{};
    when.tm_year = number(0, 4) - 1900;
    when.tm_mon = number(4, 2) - 1;
    when.tm_mday = number(6, 2);
    when.tm_hour = number(8, 2);
    when.tm_min = number(10, 2);
    when.tm_sec = number(12, 2);
    // A negative value lets mktime work out whether daylight saving time held on that date.
    when.tm_isdst = -1;
    // mktime would not refuse a month 13 but carry it into the next year, so a name that is just a
    // long number has to be turned away here. The digits cannot make a negative value, so hours,
    // minutes and seconds need an upper bound only.
    if (when.tm_mon < 0 || when.tm_mon > 11 || when.tm_mday < 1 || when.tm_mday > 31 || when.tm_hour > 23 ||
        when.tm_min > 59 || when.tm_sec > 60) {
        return 0;
    }
    const time_t seconds = std::mktime(&when);
    return seconds > 0 ? static_cast<int64_t>(seconds) : 0;
}

// Whether the NAL unit of this header starts a key picture (or carries a parameter set).
bool IsKeyNal(VideoCodec codec, uint8_t header) {
    // An H.265 type is the six bits below the top one: 16 to 21 are random access pictures, 32 to
    // 34 the parameter sets. In H.264 the low five bits hold it: 0x65 gives 5, an IDR slice, and
    // 0x67 gives 7, a sequence parameter set.
    if (codec == VideoCodec::H265) {
        const int type = (header >> 1) & 0x3F;
        return (type >= 16 && type <= 21) || (type >= 32 && type <= 34);
    }
    const int type = header & 0x1F;
    return type == 5 || type == 7;
}

// Looks for the three-byte start code, which also finds the four-byte one, as that ends in the
// same three bytes. A start code with no byte after it is not counted.
bool HasKeyNal(VideoCodec codec, const uint8_t *data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && IsKeyNal(codec, data[i + 3])) return true;
    }
    return false;
}

}  // namespace

// The descriptor is still negative when open failed. The other failing returns of Open after that
// point close the file through here.
CFileSource::~CFileSource() {
    if (m_fd >= 0) ::close(m_fd);
}

// Sets `out` on success only; on an error the caller's pointer keeps what it held.
Error CFileSource::Open(const char *path, std::shared_ptr<const CFileSource> *out) {
    if (path == nullptr || path[0] == '\0' || out == nullptr) return kErrorBadArgument;
    std::shared_ptr<CFileSource> source(new CFileSource());
    source->m_fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (source->m_fd < 0) return kErrorFile;
    struct stat info {};
    // The indexers need a fixed size and reads at arbitrary offsets, which a pipe or device does
    // not give. The size is taken once, so data appended later is not indexed.
    if (::fstat(source->m_fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return kErrorFile;
    const auto size = static_cast<uint64_t>(info.st_size);
    uint8_t magic[12] = {};
    const bool avi =
        size >= 12 && source->ReadAt(0, magic, sizeof magic) && IsId(magic, "RIFF") && IsId(magic + 8, "AVI ");
    bool indexed = false;
    if (avi) {
        indexed = source->IndexAvi(size);
    } else {
        indexed = source->IndexPrivate(size);
        // Both raw formats begin their units with 00 00 01, and the private one is tried first
        // because it asks for more: a private type byte and a payload that fits the file. A read
        // error can end that attempt with pictures already listed, so the lists are emptied before
        // the second indexer numbers from 0.
        if (!indexed) {
            source->m_frames.clear();
            source->m_pictureFrame.clear();
            source->m_keyPictures.clear();
            indexed = source->IndexAnnexB(size);
        }
    }
    if (!indexed || source->m_pictureFrame.empty()) return kErrorFile;
    source->TimeFromStart(StartTimeFromName(path));
    *out = std::move(source);
    return kErrorNone;
}

// Reads all of `size` bytes or fails. pread may deliver less than asked or be interrupted by a
// signal, so it is repeated; reaching the end of the file first is a failure. It takes the offset
// as an argument and leaves the descriptor's own position alone.
bool CFileSource::ReadAt(uint64_t offset, void *data, size_t size) const {
    auto *bytes = static_cast<uint8_t *>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(m_fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Takes pictures in file order. m_pictureFrame maps a picture number to its place in m_frames, and
// m_keyPictures grows in ascending order, which the binary search in KeyPictureAtOrBefore relies
// on.
void CFileSource::AddPicture(Frame frame) {
    // A file is played from its first key picture on.
    if (m_pictureFrame.empty() && !frame.key) return;
    frame.picture = PictureCount();
    frame.video = true;
    if (frame.key) m_keyPictures.push_back(frame.picture);
    m_pictureFrame.push_back(m_frames.size());
    m_frames.push_back(frame);
}

// A picture past the end gives the number of frames, an index that Read refuses.
size_t CFileSource::FrameOfPicture(uint32_t picture) const {
    return picture < PictureCount() ? m_pictureFrame[picture] : m_frames.size();
}

// With key pictures 0, 25 and 50, picture 30 finds 50 as the first one above it and steps back to
// 25; picture 25 gives itself.
uint32_t CFileSource::KeyPictureAtOrBefore(uint32_t picture) const {
    auto it = std::upper_bound(m_keyPictures.begin(), m_keyPictures.end(), picture);
    return it == m_keyPictures.begin() ? 0 : *(it - 1);
}

void CFileSource::TimeFromStart(int64_t start) {
    if (start <= 0) return;
    for (Frame &frame : m_frames) {
        // Frames already framed carry their own header, a time word from the file is kept, and
        // pictures that are not key have no time field in the header Read builds.
        if (!frame.video || !frame.key || frame.framed || frame.timeWord != 0) continue;
        // Whole seconds: at 25 pictures a second, picture 60 lies 2 seconds after the start.
        frame.timeWord = TimeWordOf(start + frame.picture / static_cast<uint32_t>(m_frameRate));
    }
}

// The index counts all frames, information frames included, so a picture number must go through
// FrameOfPicture first. When the file read fails, `out` has already been overwritten.
bool CFileSource::Read(size_t index, std::vector<uint8_t> *out) const {
    if (index >= m_frames.size() || out == nullptr) return false;
    const Frame &frame = m_frames[index];
    size_t header = 0;
    // A key picture's header has 16 bytes, with the time word at 8 and the size at 12; the other
    // has 8, with the size at 4. Header bytes not set below stay zero from the assign.
    if (!frame.framed) header = frame.key ? 16 : 8;
    out->assign(header + frame.size, 0);
    uint8_t *p = out->data();
    if (header != 0) {
        p[2] = 1;
        p[3] = frame.key ? kTypeIFrame : kTypePFrame;
        // Lowest byte first, whatever the host's byte order: 300 is written as 2C 01 00 00.
        auto put32 = [](uint8_t *at, uint32_t v) {
            for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
        };
        if (frame.key) {
            p[4] = m_codec == VideoCodec::H265 ? 0x05 : 0x02;
            p[5] = static_cast<uint8_t>(m_frameRate);
            put32(p + 8, frame.timeWord);
            put32(p + 12, frame.size);
        } else {
            put32(p + 4, frame.size);
        }
    }
    return ReadAt(frame.offset, p + header, frame.size);
}

// ---- Raw files in the private framing ---------------------------------------------------------------

bool CFileSource::IndexPrivate(uint64_t size) {
    std::vector<uint8_t> block;
    // The next private header at or after `from`, or `size`.
    auto nextStart = [&](uint64_t from) -> uint64_t {
        while (from + 4 <= size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanBlock, size - from));
            block.resize(want);
            if (!ReadAt(from, block.data(), want)) return size;
            for (size_t i = 0; i + 3 < want; ++i) {
                if (block[i] == 0 && block[i + 1] == 0 && block[i + 2] == 1 && IsPrivateType(block[i + 3])) {
                    return from + i;
                }
            }
            if (want < 4) return size;
            // Blocks overlap by three bytes, so a four-byte header start cut by the end of one
            // block is seen whole in the next.
            from += want - 3;
        }
        return size;
    };
    // Each frame's length leads straight to the next header; the byte search is for the beginning
    // and for places where no plausible header stands.
    uint64_t offset = nextStart(0);
    uint8_t head[16];
    while (offset + 8 <= size) {
        // Fewer than 16 bytes may be left at the end of the file. The check of `want` against the
        // header size keeps leftovers of the previous header from being taken for this one.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof head, size - offset));
        if (!ReadAt(offset, head, want)) return false;
        const bool header =
            head[0] == 0 && head[1] == 0 && head[2] == 1 && IsPrivateType(head[3]) && want >= HeaderSize(head[3]);
        const size_t headerSize = header ? HeaderSize(head[3]) : 0;
        const uint32_t payload = header ? PayloadLength(head) : 0;
        if (!header || payload > kMaxFrameSize || offset + headerSize + payload > size) {
            // One byte further on, or the search would find the same rejected header again.
            offset = nextStart(offset + 1);
            continue;
        }
        Frame frame;
        frame.offset = offset;
        // The header counts as part of the frame, since Read hands a framed one out just as it
        // lies in the file.
        frame.size = static_cast<uint32_t>(headerSize + payload);
        frame.framed = true;
        if (head[3] == kTypeIFrame || head[3] == kTypePFrame) {
            frame.key = head[3] == kTypeIFrame;
            // The first key picture sets the rate for the whole file; later headers do not change
            // it.
            if (frame.key && m_keyPictures.empty() && head[5] > 0 && head[5] <= kMaxFrameRate) m_frameRate = head[5];
            AddPicture(frame);
        } else if (!m_pictureFrame.empty()) {
            // An information frame takes the number of the picture that comes after it. Those
            // before the first picture are dropped, as playing begins there.
            frame.picture = PictureCount();
            m_frames.push_back(frame);
        }
        offset += headerSize + payload;
    }
    return !m_pictureFrame.empty();
}

// ---- Raw plain Annex-B files ----------------------------------------------------------------------------

bool CFileSource::IndexAnnexB(uint64_t size) {
    struct Nal {
        uint64_t start;  // of its start code, the leading zero of a 4-byte one included
        uint8_t header[3];
    };
    std::vector<Nal> nals;
    std::vector<uint8_t> buffer;
    uint64_t bufferStart = 0;  // file offset of buffer[0]
    uint64_t readAt = 0;
    size_t scanned = 0;  // buffer positions before this were looked at
    while (readAt < size || scanned + 3 < buffer.size()) {
        if (readAt < size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kScanBlock, size - readAt));
            const size_t at = buffer.size();
            buffer.resize(at + want);
            if (!ReadAt(readAt, buffer.data() + at, want)) return false;
            readAt += want;
        }
        const bool last = readAt >= size;
        // Keep the last bytes for the next block: a start code and its header may continue there.
        const size_t limit = last ? buffer.size() : (buffer.size() > 6 ? buffer.size() - 6 : 0);
        for (size_t i = scanned; i + 3 <= limit && i + 3 <= buffer.size(); ++i) {
            if (buffer[i] != 0 || buffer[i + 1] != 0 || buffer[i + 2] != 1) continue;
            Nal nal{};
            // For 00 00 00 01 at offset 100 the match is at 101, and the start is set back to 100,
            // so the extra zero goes with this unit and not with the one before.
            nal.start = bufferStart + ((i > 0 && buffer[i - 1] == 0) ? i - 1 : i);
            for (size_t h = 0; h < 3; ++h) nal.header[h] = i + 3 + h < buffer.size() ? buffer[i + 3 + h] : 0;
            nals.push_back(nal);
            i += 2;
        }
        scanned = std::max(scanned, limit);
        if (last) break;
        // Drop what was scanned, keeping one byte before it for a 4-byte start code's zero.
        const size_t drop = scanned > 1 ? scanned - 1 : 0;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(drop));
        bufferStart += drop;
        scanned -= drop;
    }
    if (nals.empty()) return false;

    // The codec: the first parameter set's.
    for (const Nal &nal : nals) {
        const int h264 = nal.header[0] & 0x1F;
        const int h265 = (nal.header[0] >> 1) & 0x3F;
        // The top bit is zero in a valid header of either codec. Byte 0x40 reads as type 32 for
        // H.265 but 0 for H.264, and 0x67 as 7 for H.264 but 51 for H.265, so the first parameter
        // set decides.
        if ((nal.header[0] & 0x80) != 0) continue;
        if (h265 == 32 && (nal.header[1] & 0xF8) == 0) {
            m_codec = VideoCodec::H265;
            break;
        }
        if (h264 == 7) {
            m_codec = VideoCodec::H264;
            break;
        }
    }
    if (m_codec == VideoCodec::Unknown) return false;
    const bool h265 = m_codec == VideoCodec::H265;

    // Access units: a picture begins with the non-picture units before its first slice.
    Frame unit;
    bool open = false;
    bool hasPicture = false;
    // Closes the open unit at `end`. One without a picture, such as parameter sets at the end of
    // the file, is dropped. The cap keeps the size within 32 bits.
    auto finish = [&](uint64_t end) {
        if (open && hasPicture) {
            unit.size = static_cast<uint32_t>(std::min<uint64_t>(end - unit.offset, kMaxFrameSize));
            AddPicture(unit);
        }
        open = false;
        hasPicture = false;
    };
    for (const Nal &nal : nals) {
        const int type = h265 ? (nal.header[0] >> 1) & 0x3F : nal.header[0] & 0x1F;
        const bool picture = h265 ? type < 32 : (type >= 1 && type <= 5);
        // The bit right after the NAL header is set on a picture's first slice: H.265 has a flag
        // there, and H.264 codes macroblock number 0 as a single 1 bit. The header is two bytes
        // long in H.265 and one in H.264, hence the different index.
        const bool firstSlice = picture && ((h265 ? nal.header[2] : nal.header[1]) & 0x80) != 0;
        const bool startsUnit = h265 ? (type == 35 || (type >= 32 && type <= 34) || type == 39 ||
                                        (type >= 41 && type <= 44) || (type >= 48 && type <= 55))
                                     : (type == 9 || type == 7 || type == 8 || type == 6 || type == 14 || type == 15);
        // In H.264, types 7, 8, 5, 1 make two pictures if both slices are first ones: 7, 8 and 5
        // form the first unit, and 1 begins the second. A slice that continues a picture has its
        // bit clear and stays in the unit.
        if (open && hasPicture && (firstSlice || startsUnit)) finish(nal.start);
        if (!open) {
            unit = Frame{};
            unit.offset = nal.start;
            open = true;
        }
        if (IsKeyNal(m_codec, nal.header[0])) unit.key = true;
        if (picture) hasPicture = true;
    }
    // No later unit closes the last one, so it runs to the end of the file.
    finish(size);
    return !m_pictureFrame.empty();
}

// ---- AVI files --------------------------------------------------------------------------------------------

bool CFileSource::IndexAvi(uint64_t size) {
    int videoStream = -1;
    int streams = 0;
    uint8_t head[12];
    std::vector<uint8_t> probe;

    // One picture chunk: leading information frames, the writer's time prefix, the picture.
    auto addChunk = [&](uint64_t offset, uint32_t length) {
        probe.resize(std::min<size_t>(length, kInfoProbeBytes + kKeyProbeBytes));
        if (!ReadAt(offset, probe.data(), probe.size())) return false;
        size_t at = 0;
        while (at + 8 <= probe.size() && probe[at] == 0 && probe[at + 1] == 0 && probe[at + 2] == 1 &&
               probe[at + 3] == kTypeInfo) {
            const size_t frameSize = 8 + tavro_private_frame::Le16(&probe[at + 6]);
            if (at + frameSize > probe.size()) break;
            if (!m_pictureFrame.empty()) {
                Frame info;
                info.offset = offset + at;
                info.size = static_cast<uint32_t>(frameSize);
                info.framed = true;
                info.picture = PictureCount();
                m_frames.push_back(info);
            }
            at += frameSize;
        }
        Frame picture;
        if (at + kTimePrefixSize <= probe.size() && std::memcmp(&probe[at], kTimePrefix, 4) == 0) {
            picture.timeWord = Le32At(&probe[at + 4]);
            at += kTimePrefixSize;
        }
        // The chunk held nothing but information frames or a prefix; that is no error, but there
        // is no picture to add.
        if (at >= length) return true;
        const uint8_t *rest = probe.data() + at;
        const size_t restSize = probe.size() - at;
        // While the codec is unknown no picture counts as key, so AddPicture drops the chunks
        // until the codec has been found.
        if (m_codec == VideoCodec::Unknown) {
            size_t ignored = 0;
            m_codec = FindParameterSet(rest, restSize, 0, VideoCodec::Unknown, &ignored);
        }
        picture.offset = offset + at;
        // A chunk of 5000 bytes with only the time prefix in front gives a picture of 4992 bytes,
        // 8 bytes into the chunk.
        picture.size = length - static_cast<uint32_t>(at);
        picture.key = m_codec != VideoCodec::Unknown && HasKeyNal(m_codec, rest, restSize);
        if (!picture.key) picture.timeWord = 0;
        AddPicture(picture);
        return true;
    };

    const AviReadProc read = [this](uint64_t offset, void *data, size_t length) {
        return ReadAt(offset, data, length);
    };
    // The chunks of a movie list, to the end of the file: the list's size is stale in a file cut
    // while it was written. Returns where the movie data ended.
    auto walkMovie = [&](uint64_t from, bool *ok) {
        const AviWalkEnd walk = AviWalkMovie(read, from, size, [&](const AviChunk &chunk) {
            const uint8_t *id = chunk.id;
            // In an id such as "01dc" the digits are the stream number and "dc" or "db" marks
            // video data; audio, as in "01wb", is passed over.
            if (id[2] != 'd' || (id[3] != 'c' && id[3] != 'b')) return true;
            const int stream = (id[0] - '0') * 10 + (id[1] - '0');
            if ((videoStream < 0 || stream == videoStream) && chunk.size > 0 && chunk.size <= kMaxFrameSize) {
                // If no header named a video stream, the first video chunk settles which stream is
                // read.
                if (videoStream < 0) videoStream = stream;
                if (!addChunk(chunk.offset + 8, chunk.size)) {
                    *ok = false;
                    return false;
                }
            }
            return true;
        });
        return walk.end;
    };

    // The stream headers: which stream is the video, and its frame rate.
    std::function<void(uint64_t, uint64_t)> walkHeaders = [&](uint64_t from, uint64_t end) {
        while (from + 8 <= end) {
            if (!ReadAt(from, head, 8)) return;
            const uint32_t length = Le32At(head + 4);
            if (from + 8 + length > end) return;
            if (IsId(head, "LIST") && length >= 4) {
                uint8_t type[4];
                // The list's content begins after its id, size and type, 12 bytes in. Other lists
                // are skipped whole.
                if (ReadAt(from + 8, type, 4) && IsId(type, "strl")) walkHeaders(from + 12, from + 8 + length);
            } else if (IsId(head, "strh") && length >= 28) {
                uint8_t strh[28];
                if (ReadAt(from + 8, strh, sizeof strh) && IsId(strh, "vids") && videoStream < 0) {
                    // Stream headers are counted in file order, and that position is the number
                    // the chunk ids use. The first video stream wins.
                    videoStream = streams;
                    const uint32_t scale = Le32At(strh + 20);
                    const uint32_t rate = Le32At(strh + 24);
                    if (scale != 0) {
                        // Rounded to the nearest whole rate: 30000 / 1001 gives (30000 + 500) /
                        // 1001 = 30, where plain division would give 29.
                        const uint32_t fps = (rate + scale / 2) / scale;
                        if (fps > 0 && fps <= static_cast<uint32_t>(kMaxFrameRate)) m_frameRate = static_cast<int>(fps);
                    }
                }
                ++streams;
            }
            // RIFF chunks are padded to an even length, and the padding byte is not part of the
            // stored size.
            from += 8 + length + (length & 1u);
        }
    };

    uint64_t riff = 0;
    while (riff + 12 <= size) {
        // Anything that is not another RIFF ends the walk, and the pictures found so far are kept.
        if (!ReadAt(riff, head, 12) || !IsId(head, "RIFF")) break;
        const uint32_t declared = Le32At(head + 4);
        // A RIFF whose size was not written yet (a file cut while it was recorded) runs to the end.
        const uint64_t riffEnd = declared == 0 || riff + 8 + declared > size ? size : riff + 8 + declared;
        uint64_t at = riff + 12;
        while (at + 12 <= riffEnd) {
            if (!ReadAt(at, head, 12)) return false;
            const uint32_t length = Le32At(head + 4);
            // A list with no size yet, or one that reaches past its RIFF, is taken to run to the
            // RIFF's end.
            const uint64_t end = length == 0 || at + 8 + length > riffEnd ? riffEnd : at + 8 + length;
            if (IsId(head, "LIST") && IsId(head + 8, "hdrl")) walkHeaders(at + 12, end);
            if (IsId(head, "LIST") && IsId(head + 8, "movi")) {
                bool ok = true;
                const uint64_t moviEnd = walkMovie(at + 12, &ok);
                if (!ok) return false;
                // Movie data past the sizes the header gives: nothing of the file is left to read.
                if (moviEnd > riffEnd) return !m_pictureFrame.empty();
            }
            at = end == riffEnd ? riffEnd : end + (length & 1u);
        }
        riff = riffEnd + (riffEnd & 1u);
    }
    return !m_pictureFrame.empty();
}

}  // namespace tavro_player
