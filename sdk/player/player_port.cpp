/*
 * Runs one player port: it takes stream blocks from a caller or reads frames from an indexed file,
 * and turns them into decoded pictures, painted windows, callbacks and, for fed blocks, a
 * recording. Play starts a worker that cuts the bytes into units, decodes them, waits for each
 * picture's turn and hands it on. Caller and worker share state under m_mutex, and callbacks run
 * under m_callbackMutex, which is taken first where both are held. A raised m_generation tells the
 * worker that its input has been discarded, and a session's stop flag tells it to end. An open
 * must come before Play, and a worker is joined only after m_mutex is released, since it needs
 * that lock to finish.
 */
#include "player_port.h"

#include "bmp_file.h"
#include "player_threads.h"
#include "video_decoder.h"
#include "window_painter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>

namespace tavro_player {
namespace {

// Upper limit for the size OpenStream accepts. That size bounds both the bytes waiting in
// m_pending and the demuxer that Play builds.
constexpr uint32_t kMaxBufferSize = 256u << 20;
// What the talk port keeps of the audio it received, for the tests that read it back: half a minute
// of a talk (8000 bytes a second); once full it drops its older half.
constexpr size_t kMaxTalkAudioBytes = 256u << 10;
// Each level doubles or halves the speed, so the ends of the range are 16 times and one sixteenth
// of the normal rate.
constexpr int kMaxSpeedLevel = 4;
// Used when neither a frame header nor the decoder names a rate, which also keeps the divisions by
// the result of FrameRate away from zero.
constexpr int kDefaultFrameRate = 25;
// The buffer size of a port that plays a file: the largest frame a file may hold.
constexpr uint32_t kFileBufferSize = 16u << 20;
// InjectInfoFrame writes these four bytes first, followed by the kind, a zero byte and a 16-bit
// length.
constexpr uint8_t kInfoStartCode[4] = {0x00, 0x00, 0x01, 0xF9};

// The I-frame time word (local time) in seconds since 1970; 0 for a word that names no date.
int64_t TimeWordToEpoch(uint32_t word) {
    std::tm when{};
    when.tm_sec = static_cast<int>(word & 0x3F);
    when.tm_min = static_cast<int>((word >> 6) & 0x3F);
    when.tm_hour = static_cast<int>((word >> 12) & 0x1F);
    when.tm_mday = static_cast<int>((word >> 17) & 0x1F);
    when.tm_mon = static_cast<int>((word >> 22) & 0x0F) - 1;
    // The top six bits count from 2000 while tm_year counts from 1900, so a field of 24 becomes
    // 124, the year 2024.
    when.tm_year = static_cast<int>(word >> 26) + 100;
    // Minus one lets mktime work out whether daylight saving time applied on that date.
    when.tm_isdst = -1;
    // Only the day and month are checked. mktime carries other fields over, so a seconds field of
    // 63 becomes second 3 of the next minute.
    if (when.tm_mday == 0 || when.tm_mon < 0 || when.tm_mon > 11) return 0;
    const std::time_t seconds = std::mktime(&when);
    // This also turns the -1 that mktime returns on failure into 0, which CurrentFrameTime treats
    // as no time known.
    return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

// Where the first key frame of a block starts: a private I-frame header, or the start code of a
// parameter set of plain Annex-B; `size` when the block has none.
size_t KeyFrameStart(const uint8_t *data, size_t size) {
    size_t parameterSet = size;
    FindParameterSet(data, size, 0, VideoCodec::Unknown, &parameterSet);
    // A private header wins only if its four bytes lie wholly before the parameter set. Adding to
    // i rather than subtracting from the unsigned size keeps blocks shorter than four bytes from
    // wrapping round.
    for (size_t i = 0; i + 3 < parameterSet; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xFC) return i;
    }
    return parameterSet;
}

// CPU time of the calling thread in nanoseconds.
uint64_t ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Packs a decoded 4:2:0 frame into Y, U and V planes without row padding.
void PackI420(const AVFrame &frame, std::vector<uint8_t> &out) {
    const int width = frame.width;
    const int height = frame.height;
    // Chroma dimensions round up so that odd sizes keep their last column and row: a 5x3 frame has
    // 3x2 chroma planes and packs into 15 + 2 * 6 = 27 bytes.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    out.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(chromaWidth) * chromaHeight);
    uint8_t *dst = out.data();
    const int widths[3] = {width, chromaWidth, chromaWidth};
    const int heights[3] = {height, chromaHeight, chromaHeight};
    for (int plane = 0; plane < 3; ++plane) {
        const uint8_t *src = frame.data[plane];
        for (int row = 0; row < heights[plane]; ++row) {
            // Rows are copied one by one because linesize may exceed the visible width. The offset
            // is computed as ptrdiff_t, so a large frame does not overflow int.
            std::memcpy(dst, src + static_cast<ptrdiff_t>(row) * frame.linesize[plane], widths[plane]);
            dst += widths[plane];
        }
    }
}

}  // namespace

// What the worker owns: nothing here is touched by another thread, except `stop`, which is guarded
// by the port's mutex.
struct CPlayerPort::Session {
    explicit Session(size_t maxFrame) : demuxer(maxFrame) {}

    bool stop = false;
    std::shared_ptr<const CFileSource> file;  // the file the port plays, or null for a stream
    // The value of m_generation this worker has caught up with. While the two differ, IsStale
    // holds and nothing the worker produces is published; both are compared under m_mutex.
    uint64_t generation = 0;
    CStreamDemuxer demuxer;
    CVideoDecoder decoder;
    CWindowPainter painter;
    CVideoDecoder::PictureSink sink;
    // Buffer of the picture before the last one, kept so that ShowPicture can usually pack the
    // next frame without allocating.
    std::shared_ptr<std::vector<uint8_t>> spare;
    uint64_t pictureIndex = 0;
    int headerFrameRate = 0;  // from the last I-frame header, 0 when none said
    // Set when a key frame's header arrives and cleared by CountPicture at the next picture out of
    // the decoder, so the new time takes effect with a picture and not with the input.
    bool keyPending = false;
    int64_t keyTime = 0;
    // When the next picture may be shown in file mode. The zero value means no schedule yet, so
    // the next picture goes out at once.
    std::chrono::steady_clock::time_point due{};
    uint64_t deliverCpuNs = 0;  // CPU time spent handing pictures on, which the decode time leaves out
};

CPlayerPort::CPlayerPort(int32_t port) : m_port(port) {}

// The worker's closure holds a plain `this`, so the worker has to be ended before the members go.
// On a port already closed, Close just returns an error.
CPlayerPort::~CPlayerPort() { Close(); }

tavro_sim::ThreadPark &PlayerThreads() {
    // Released when no port plays and no X connection is open (the player has no cleanup call).
    static tavro_sim::ThreadPark *const park = new tavro_sim::ThreadPark("player-parked", 64, true);  // never freed
    return *park;
}

// Call this without m_mutex: the worker takes that lock before it sees its stop flag, so joining
// with it held would deadlock.
void CPlayerPort::Join(const std::shared_ptr<tavro_sim::ParkedTask> &worker) {
    // Stopped from one of its own callbacks, Join returns at once: the worker sees the stop flag when
    // the callback returns and ends by itself.
    if (worker != nullptr) worker->Join();
}

// The caller holds m_mutex and passes the returned worker to Join after releasing it. The session
// object outlives this call because the worker's closure shares it, which is how the worker still
// gets to read the stop flag.
std::shared_ptr<tavro_sim::ParkedTask> CPlayerPort::EndSessionLocked() {
    if (m_session != nullptr) m_session->stop = true;
    m_session = nullptr;
    m_playing = false;
    m_paused = false;
    m_steps = 0;
    m_window = 0;
    m_pending.clear();
    m_wake.notify_all();
    // A feeder waiting for room in InputData must wake here, as no worker is left to make any; it
    // sees m_playing false and goes on.
    m_room.notify_all();
    return std::move(m_worker);
}

// Callbacks run with this mutex held, so taking and dropping it waits out one that is running on
// another thread. The mutex is recursive, so a callback may get here itself without blocking.
void CPlayerPort::AwaitCallbacks() { std::lock_guard<std::recursive_mutex> wait(m_callbackMutex); }

bool CPlayerPort::IsOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

// --- Streams -------------------------------------------------------------------------------------

Error CPlayerPort::OpenStream(const uint8_t *header, uint32_t headerLength, uint32_t bufferSize) {
    // A null header is accepted only together with a zero length.
    if (bufferSize == 0 || bufferSize > kMaxBufferSize || (header == nullptr && headerLength != 0)) {
        return kErrorBadArgument;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open) return kErrorAlreadyOpen;
    OpenLocked(StreamMode::RealTime, bufferSize);
    m_header.assign(header, header + headerLength);
    return kErrorNone;
}

// The caller holds m_mutex. Settings and callbacks are left as they are, since Close is what
// clears them, and m_generation keeps counting across opens. OpenFile has to set its file and
// frame rate after this call, which resets both.
void CPlayerPort::OpenLocked(StreamMode mode, uint32_t bufferSize) {
    m_open = true;
    m_mode = mode;
    m_bufferSize = bufferSize;
    m_header.clear();
    m_pending.clear();
    m_speedLevel = 0;
    m_counters = PortCounters{};
    m_lastPicture.reset();
    m_pictureWidth = 0;
    m_pictureHeight = 0;
    m_keyTime = 0;
    m_picturesSinceKey = 0;
    m_frameRate = kDefaultFrameRate;
    m_audio.clear();
    m_file.reset();
    m_fileCursor = 0;
    m_filePicture = 0;
    m_fileSkip = 0;
    m_fileEnded = false;
    m_fileEndReported = false;
}

// --- Files ---------------------------------------------------------------------------------------

Error CPlayerPort::OpenFile(const char *path) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_open) return kErrorAlreadyOpen;
    }
    // Indexed before the port is taken: reading a large file must not hold the port's lock.
    std::shared_ptr<const CFileSource> file;
    const Error opened = CFileSource::Open(path, &file);
    if (opened != kErrorNone) return opened;
    // The lock was free during indexing, so another thread may have opened the port meanwhile; the
    // check is made again and the first one in keeps it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_open) return kErrorAlreadyOpen;
    OpenLocked(StreamMode::File, kFileBufferSize);
    m_frameRate = file->FrameRate();
    m_file = std::move(file);
    return kErrorNone;
}

Error CPlayerPort::CloseFile() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open) return kErrorNotOpen;
        if (m_file == nullptr) return kErrorOrder;
    }
    return Close();
}

// Needs m_mutex held and a file set. Decoding can only begin at a key picture, so the cursor goes
// to that one and the pictures in between are decoded but not shown. Seeking to picture 37 with a
// key picture at 25 sets the position to 37 and m_fileSkip to 12, which TakeFilePicture counts
// down.
void CPlayerPort::SeekFileLocked(uint32_t picture) {
    const uint32_t count = m_file->PictureCount();
    if (picture >= count) {
        // A position at or past the end leaves no frame to read, so the worker goes straight to
        // its end-of-file step.
        m_fileCursor = m_file->FrameCount();
        m_filePicture = count;
        m_fileSkip = 0;
    } else {
        const uint32_t key = m_file->KeyPictureAtOrBefore(picture);
        m_fileCursor = m_file->FrameOfPicture(key);
        m_filePicture = picture;
        m_fileSkip = picture - key;
    }
    // The end can be reached again after a seek, but m_fileEndReported stays as it is, so the
    // callback hears of the end once per open.
    m_fileEnded = false;
    m_pending.clear();
    // Makes what the worker is decoding stale; it resets its demuxer and decoder before it reads
    // from the new cursor.
    ++m_generation;
    m_wake.notify_all();
    m_room.notify_all();
}

Error CPlayerPort::SetPlayPos(float fraction) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(fraction >= 0.0f && fraction <= 1.0f)) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return kErrorNotOpen;
    // A stream has no positions: its data comes from its feeder.
    if (m_file == nullptr) return kErrorNotSupported;
    // A fraction given as picture / count names that picture, however the float rounded it.
    const double count = m_file->PictureCount();
    // The small addition makes up for float rounding: 0.7f of 10 pictures is about 6.9999999,
    // which floor alone would turn into 6 instead of 7. A fraction of 1 gives the count itself and
    // so seeks to the end.
    SeekFileLocked(static_cast<uint32_t>(std::floor(static_cast<double>(fraction) * count + 1e-3)));
    return kErrorNone;
}

float CPlayerPort::PlayPos() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // This also covers a closed port, because Close drops the file.
    if (m_file == nullptr) return -1.0f;
    const uint32_t count = m_file->PictureCount();
    return static_cast<float>(std::min(1.0, static_cast<double>(m_filePicture) / count));
}

// Steps back by seeking and then letting one picture through. With the position at 10, picture 9
// is on show; the seek goes to 8, and showing that one leaves the position at 9.
Error CPlayerPort::PrevFrame() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return kErrorNotOpen;
    if (m_file == nullptr) return kErrorNotSupported;
    if (!m_playing) return kErrorOrder;
    // The picture shown is the one before the position; the step shows the one before that.
    SeekFileLocked(m_filePicture >= 2 ? m_filePicture - 2 : 0);
    // SeekFileLocked has already notified the worker, but it cannot look until m_mutex is
    // released, so it sees the seek, the pause and the single step together.
    m_paused = true;
    m_steps = 1;
    return kErrorNone;
}

Error CPlayerPort::SetStreamMode(StreamMode mode) {
    if (mode != StreamMode::RealTime && mode != StreamMode::File) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return kErrorNotOpen;
    // The mode decides whether InputData waits for room and whether WaitTurn paces pictures, so it
    // may only change while no worker relies on it.
    if (m_playing) return kErrorOrder;
    m_mode = mode;
    return kErrorNone;
}

Error CPlayerPort::SetDecodeCallback(DecodeCallback callback, void *user) {
    return ReplaceCallback(&m_decodeCallback, &m_decodeUser, callback, user);
}

Error CPlayerPort::SetDrawCallback(DrawCallback callback, void *user) {
    return ReplaceCallback(&m_drawCallback, &m_drawUser, callback, user);
}

Error CPlayerPort::SetInfoFrameCallback(InfoFrameCallback callback, void *user) {
    return ReplaceCallback(&m_infoCallback, &m_infoUser, callback, user);
}

Error CPlayerPort::SetFileEndCallback(FileEndCallback callback, void *user) {
    const Error replaced = ReplaceCallback(&m_fileEndCallback, &m_fileEndUser, callback, user);
    // A file that ended before there was a callback reports its end to this one.
    m_wake.notify_all();
    return replaced;
}

Error CPlayerPort::SetPrePlay(int32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings.prePlay = value;
    return kErrorNone;
}

Error CPlayerPort::Play(uintptr_t window) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return kErrorNotOpen;
    m_paused = false;
    m_steps = 0;
    // On a port that already plays, Play resumes from a pause and may change the window. A zero
    // window keeps the current one.
    if (m_playing) {
        if (window != 0) m_window = window;
        m_wake.notify_all();
        return kErrorNone;
    }
    m_window = window;
    // A file plays on from its position; decoding starts afresh at the key picture before it.
    if (m_file != nullptr) SeekFileLocked(m_filePicture);
    // The talk port's audio needs no decoding thread.
    if (m_port == kTalkPort) {
        // For this port InputData stores the audio directly, so m_worker and m_session stay null
        // while it plays.
        m_playing = true;
        return kErrorNone;
    }
    auto session = std::make_shared<Session>(m_bufferSize);
    // Read after the file seek above, which raises m_generation; otherwise the new worker would
    // begin stale and reset itself first.
    session->generation = m_generation;
    session->file = m_file;
    // The sink is a member of the session, so it captures a raw pointer. A shared_ptr here would
    // make the session own itself and it would not be freed.
    session->sink = [this, raw = session.get()](const AVFrame &frame) { return DeliverPicture(*raw, frame); };
    try {
        // A port keeps to the thread it ran on before: what a port's decoding needs stays alike.
        m_worker = PlayerThreads().Run([this, session] { Worker(session); }, static_cast<uint64_t>(m_port) + 1);
    } catch (const std::system_error &) {
        return kErrorResource;
    }
    // Reached only once the worker has been handed its task, so a failed start leaves the port not
    // playing. The worker cannot get ahead of these lines because it first needs m_mutex, which is
    // still held.
    m_session = session;
    m_playing = true;
    return kErrorNone;
}

Error CPlayerPort::InputData(const uint8_t *data, uint32_t length) {
    if (data == nullptr && length != 0) return kErrorBadArgument;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_open) return kErrorNotOpen;
        // A port that plays a file reads it itself.
        if (m_file != nullptr) return kErrorOrder;
        if (m_port == kTalkPort) {
            KeepAudioLocked(data, length);
            m_counters.audioFrames += length != 0 ? 1 : 0;
            m_counters.audioBytes += length;
        } else {
            // A block larger than the whole buffer could not fit even into an empty one, so it is
            // refused before the wait below, which would not end for it.
            if (length > m_bufferSize) return kErrorBufferFull;
            // Playback data waits for room rather than being lost; a callback of this port's own
            // thread cannot wait for that thread.
            if (m_mode == StreamMode::File &&
                (m_worker == nullptr || m_worker->Thread() != std::this_thread::get_id())) {
                // Remembered so that a reset during the wait can be told from room becoming free.
                const uint64_t generation = m_generation;
                // Without a running worker nothing makes room, so the wait ends when play stops;
                // the block is then appended if it fits and refused otherwise.
                m_room.wait(lock, [&] {
                    return !m_playing || m_generation != generation || m_pending.size() + length <= m_bufferSize;
                });
                if (!m_open) return kErrorNotOpen;
                // Reset while it waited: the block belongs to the old position and goes with the rest.
                if (m_generation != generation) return kErrorNone;
            }
            // In real-time mode there was no wait, so a full buffer refuses the block at once and
            // the caller may drop it or try again.
            const Error appended = AppendLocked(data, length);
            if (appended != kErrorNone) return appended;
        }
        // Only accepted blocks are counted and recorded; the refusals and the reset case above
        // have returned by now.
        ++m_counters.inputBlocks;
        m_counters.inputBytes += length;
    }
    // Done after m_mutex is released, so a slow disk delays the feeder but not the worker.
    Record(data, length);
    return kErrorNone;
}

void CPlayerPort::Record(const uint8_t *data, size_t length) {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    if (m_aviRecord != nullptr) {
        m_aviRecord->Feed(data, length);
        return;
    }
    // A write that failed ends the recording: a file with a hole would not decode past it.
    if (m_record == nullptr || length == 0 || m_recordFailed) return;
    size_t from = 0;
    if (!m_recordStarted) {
        // A recording starts with a picture that can be decoded on its own; audio at once.
        if (m_port != kTalkPort) from = KeyFrameStart(data, length);
        // A block without a key frame is left out whole, and the search starts again with the next
        // block.
        if (from == length) return;
        m_recordStarted = true;
    }
    // After a short write later blocks are ignored, GetRecordState says Ended and StopRecord
    // returns a file error.
    if (std::fwrite(data + from, 1, length - from, m_record) != length - from) m_recordFailed = true;
}

// The caller holds m_mutex. A block goes in whole or not at all, so the demuxer does not meet one
// that was cut short here.
Error CPlayerPort::AppendLocked(const uint8_t *data, size_t length) {
    if (m_pending.size() + length > m_bufferSize) return kErrorBufferFull;
    m_pending.insert(m_pending.end(), data, data + length);
    m_wake.notify_all();
    return kErrorNone;
}

void CPlayerPort::KeepAudioLocked(const uint8_t *data, size_t length) {
    // Only the talk port's audio is read back; another port's audio frames are counted and dropped.
    if (m_port != kTalkPort) return;
    // A block of at least half the limit (131072 bytes) replaces everything, and only its last
    // 131072 bytes are kept. Handling it here also means the erase below is not asked for more
    // bytes than m_audio holds.
    if (length >= kMaxTalkAudioBytes / 2) {
        m_audio.assign(data + (length - kMaxTalkAudioBytes / 2), data + length);
        return;
    }
    // Trims so that old and new bytes together make half the limit. With 262000 bytes kept and
    // 1000 arriving, 263000 - 131072 = 131928 are erased and 130072 + 1000 = 131072 remain.
    if (m_audio.size() + length > kMaxTalkAudioBytes) {
        m_audio.erase(m_audio.begin(),
                      m_audio.begin() + static_cast<ptrdiff_t>(m_audio.size() + length - kMaxTalkAudioBytes / 2));
    }
    m_audio.insert(m_audio.end(), data, data + length);
}

Error CPlayerPort::Stop() {
    std::shared_ptr<tavro_sim::ParkedTask> worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open) return kErrorNotOpen;
        // Stopping a port that does not play counts as success, so Stop may be repeated.
        if (!m_playing) return kErrorNone;
        // The port stays open and a file keeps its position, so a later Play goes on from there.
        worker = EndSessionLocked();
    }
    Join(worker);
    return kErrorNone;
}

Error CPlayerPort::Close() {
    std::shared_ptr<tavro_sim::ParkedTask> worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open) return kErrorNotOpen;
        worker = EndSessionLocked();
        // Cleared under the same lock that ends the session, so a feeder woken in InputData finds
        // the port closed and does not append to it.
        m_open = false;
        m_header.clear();
        // EndSessionLocked emptied the vector, but clearing keeps its capacity, which can be as
        // large as the buffer size.
        m_pending.shrink_to_fit();
        // A closed port keeps no audio: its next open starts with none, and the memory goes back.
        std::vector<uint8_t>().swap(m_audio);
        m_decodeCallback = nullptr;
        m_decodeUser = nullptr;
        m_drawCallback = nullptr;
        m_drawUser = nullptr;
        m_infoCallback = nullptr;
        m_infoUser = nullptr;
        m_fileEndCallback = nullptr;
        m_fileEndUser = nullptr;
        m_settings = Settings{};
        m_lastPicture.reset();
        m_keyTime = 0;
        m_picturesSinceKey = 0;
        m_file.reset();
    }
    Join(worker);
    // The result is ignored: having no recording, or one that failed, does not make closing the
    // port fail. StopRecord locks m_recordMutex, so it runs outside m_mutex.
    StopRecord();
    return kErrorNone;
}

// --- Play control --------------------------------------------------------------------------------

Error CPlayerPort::Pause(bool pause) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return kErrorNotOpen;
    if (!m_playing) return kErrorOrder;
    m_paused = pause;
    // Steps that were asked for but not yet shown are dropped, whether the port is pausing or
    // resuming.
    m_steps = 0;
    m_wake.notify_all();
    return kErrorNone;
}

// Moves the level relative to the current one; a step that would leave the range is refused and
// the level stays. Only pictures paced in file mode follow it, since WaitTurn lets real-time
// pictures through at once.
Error CPlayerPort::ChangeSpeed(int step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return kErrorNotOpen;
    const int level = m_speedLevel + step;
    if (level > kMaxSpeedLevel || level < -kMaxSpeedLevel) return kErrorOrder;
    m_speedLevel = level;
    m_wake.notify_all();
    return kErrorNone;
}

Error CPlayerPort::NextFrame() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return kErrorNotOpen;
    if (!m_playing) return kErrorOrder;
    m_paused = true;
    // Steps add up: three calls made before the worker wakes let three pictures through, after
    // which the port stays paused.
    ++m_steps;
    m_wake.notify_all();
    return kErrorNone;
}

Error CPlayerPort::ResetBuffer(int32_t kind) {
    // The kind is only checked for range; the four values all lead to the same restart.
    if (kind < 1 || kind > 4) return kErrorBadArgument;
    return Restart();
}

Error CPlayerPort::PrepareSeek() { return Restart(); }

Error CPlayerPort::Restart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return kErrorNotOpen;
    if (m_file != nullptr) {
        // A file has no fed data to throw away, so the restart is a seek to the present position,
        // which decodes again from the key picture at or before it.
        SeekFileLocked(m_filePicture);
        return kErrorNone;
    }
    m_pending.clear();
    // Clearing m_pending is not enough, as the worker may hold a chunk it already took; the new
    // generation makes that chunk's output stale too.
    ++m_generation;
    m_wake.notify_all();
    m_room.notify_all();
    return kErrorNone;
}

// --- Settings ------------------------------------------------------------------------------------

Error CPlayerPort::SetPlayMode(int32_t mode) {
    if (mode != 1 && mode != 2) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Like the other setters in this section it does not ask for an open port, so a value set
    // beforehand holds for the next open, until Close puts the defaults back.
    m_settings.playMode = mode;
    return kErrorNone;
}

int32_t CPlayerPort::PlayMode() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings.playMode;
}

Error CPlayerPort::SetParameter(int32_t kind, int32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (kind) {
        case kParamStream: m_settings.streamParameter = value; return kErrorNone;
        case kParamRender:
            if (value != 0 && value != 1) return kErrorBadArgument;
            // ShowPicture reads this for each picture, so a change applies from the next one.
            // Decoding and the decode callback go on while rendering is off.
            m_settings.render = value == 1;
            return kErrorNone;
        default: return kErrorBadArgument;
    }
}

Error CPlayerPort::GetParameter(int32_t kind, int32_t *value) {
    if (value == nullptr) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (kind) {
        case kParamStream: *value = m_settings.streamParameter; return kErrorNone;
        case kParamRender: *value = m_settings.render ? 1 : 0; return kErrorNone;
        default: return kErrorBadArgument;
    }
}

Error CPlayerPort::SetFluency(int32_t level) {
    if (level < 1 || level > 7) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings.fluency = level;
    return kErrorNone;
}

int32_t CPlayerPort::Fluency() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings.fluency;
}

Error CPlayerPort::SetDisplayRegion(int32_t region, const DisplayRect *rect, bool on) {
    if (region != 0) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Switching the region off, or on without a rectangle, restores the default rectangle, so
    // GetDisplayRegion does not return a region that no longer applies.
    m_settings.regionOn = on && rect != nullptr;
    m_settings.region = m_settings.regionOn ? *rect : DisplayRect{0, 0, 8192, 8192};
    return kErrorNone;
}

Error CPlayerPort::GetDisplayRegion(int32_t region, DisplayRect *rect, bool *on) {
    if (region != 0 || rect == nullptr || on == nullptr) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    *rect = m_settings.region;
    *on = m_settings.regionOn;
    return kErrorNone;
}

Error CPlayerPort::SetColour(int32_t region, const int32_t values[4]) {
    if (region != 0) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::copy(values, values + 4, m_settings.colour);
    return kErrorNone;
}

Error CPlayerPort::GetColour(int32_t region, int32_t values[4]) {
    if (region != 0) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::copy(m_settings.colour, m_settings.colour + 4, values);
    return kErrorNone;
}

Error CPlayerPort::SetVolume(uint16_t volume) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings.volume = volume;
    return kErrorNone;
}

uint16_t CPlayerPort::Volume() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings.volume;
}

Error CPlayerPort::SetSound(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings.sound = on;
    return kErrorNone;
}

bool CPlayerPort::SoundIsOn() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings.sound;
}

// --- Pictures ------------------------------------------------------------------------------------

Error CPlayerPort::PictureSize(int32_t *width, int32_t *height) {
    if (width == nullptr || height == nullptr) return kErrorBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    // OpenLocked sets the width to zero, and it stays so until ShowPicture stores the first
    // picture.
    if (m_pictureWidth == 0) return kErrorNoPicture;
    *width = m_pictureWidth;
    *height = m_pictureHeight;
    return kErrorNone;
}

Error CPlayerPort::Snapshot(const char *path, int32_t format) {
    if (path == nullptr || path[0] == '\0' || format != 0) return kErrorBadArgument;
    std::shared_ptr<std::vector<uint8_t>> picture;
    I420View view{nullptr, 0, 0};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lastPicture == nullptr) return kErrorNoPicture;
        // Holding a reference lets the file be written without the lock: ShowPicture sees the
        // extra owner and packs into another buffer. The size is read under the same lock, so it
        // matches these bytes.
        picture = m_lastPicture;
        view = I420View{picture->data(), m_pictureWidth, m_pictureHeight};
    }
    return WriteBmp24(path, view) ? kErrorNone : kErrorFile;
}

uint32_t CPlayerPort::CurrentFrameTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_keyTime == 0) return 0;
    // The key picture itself is counted as 1, hence the subtraction. At 25 pictures a second, 51
    // pictures since the key make 50 / 25 = 2 seconds after the key time.
    const uint64_t since = m_picturesSinceKey > 0 ? m_picturesSinceKey - 1 : 0;
    return static_cast<uint32_t>(m_keyTime + static_cast<int64_t>(since / static_cast<uint64_t>(m_frameRate)));
}

// --- Recorder ------------------------------------------------------------------------------------

Error CPlayerPort::StartRecord(const char *path, int32_t mode) {
    if (path == nullptr || path[0] == '\0' || mode != 0) return kErrorBadArgument;
    uint32_t bufferSize = 0;
    {
        // m_mutex is released again before m_recordMutex is taken, so neither lock waits for the
        // other.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open) return kErrorNotOpen;
        bufferSize = m_bufferSize;
    }
    std::lock_guard<std::mutex> lock(m_recordMutex);
    // At most one recording runs at a time, whether AVI or plain.
    if (m_record != nullptr || m_aviRecord != nullptr) return kErrorOrder;
    if (IsAviPath(path)) {
        // The talk port's stream is bare audio, with no pictures for an AVI file.
        if (m_port == kTalkPort) return kErrorNotSupported;
        auto recorder = std::make_unique<CAviRecorder>(bufferSize);
        const Error created = recorder->Create(path);
        if (created != kErrorNone) return created;
        // The recorder is kept only after Create has succeeded, so a failed start leaves the port
        // not recording.
        m_aviRecord = std::move(recorder);
        return kErrorNone;
    }
    // O_EXCL: a recording never truncates an existing file.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return kErrorFile;
    m_record = ::fdopen(fd, "wb");
    // When fdopen fails the descriptor is still ours to close. The new empty file goes too,
    // because O_EXCL would otherwise refuse the same path on the next try.
    if (m_record == nullptr) {
        ::close(fd);
        ::unlink(path);
        return kErrorResource;
    }
    m_recordStarted = false;
    m_recordFailed = false;
    return kErrorNone;
}

Error CPlayerPort::StopRecord() {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    if (m_aviRecord != nullptr) {
        const Error finished = m_aviRecord->Finish();
        m_aviRecord.reset();
        return finished;
    }
    if (m_record == nullptr) return kErrorOrder;
    // fclose stands first so that it runs even after a failed write; with the operands swapped the
    // file would stay open. Its result matters as well, since buffered bytes may fail to reach the
    // disk only now.
    const bool written = std::fclose(m_record) == 0 && !m_recordFailed;
    m_record = nullptr;
    return written ? kErrorNone : kErrorFile;
}

RecordState CPlayerPort::GetRecordState() {
    std::lock_guard<std::mutex> lock(m_recordMutex);
    if (m_aviRecord != nullptr) return m_aviRecord->Ended() ? RecordState::Ended : RecordState::Running;
    if (m_record != nullptr) return m_recordFailed ? RecordState::Ended : RecordState::Running;
    return RecordState::None;
}

// --- Test controls -------------------------------------------------------------------------------

Error CPlayerPort::InjectInfoFrame(int32_t kind, const uint8_t *data, int32_t length) {
    if ((kind != kInfoKindLens && kind != kInfoKindRectangles) || length < 0 || length > kMaxInfoFrameLength ||
        (data == nullptr && length != 0)) {
        return kErrorBadArgument;
    }
    if (m_port == kTalkPort) return kErrorNotSupported;
    // Big enough for the 8-byte header and the longest payload, which the length check above
    // enforces.
    uint8_t frame[8 + kMaxInfoFrameLength];
    std::memcpy(frame, kInfoStartCode, 4);
    frame[4] = static_cast<uint8_t>(kind);
    frame[5] = 0;
    // The length is stored low byte first: 300 is 0x012C and becomes 0x2C, 0x01.
    frame[6] = static_cast<uint8_t>(length & 0xFF);
    frame[7] = static_cast<uint8_t>((length >> 8) & 0xFF);
    if (length != 0) std::memcpy(frame + 8, data, static_cast<size_t>(length));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return kErrorNotOpen;
    // The frame joins the fed data, so it takes the same way through the demuxer as one from a
    // stream. Unlike InputData this does not wait for room, even in file mode.
    return AppendLocked(frame, 8 + static_cast<size_t>(length));
}

PortCounters CPlayerPort::Counters() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

std::vector<uint8_t> CPlayerPort::ReceivedAudio() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_audio;
}

// --- Bookkeeping ---------------------------------------------------------------------------------

bool CPlayerPort::TakeFailure(Call call, uint32_t *error) {
    std::lock_guard<std::mutex> lock(m_bookMutex);
    // Takes the oldest failure armed for this call and removes it, so each armed failure is used
    // once. Two armed for the same call come out in the order they were added.
    for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
        if (it->first != call) continue;
        *error = it->second;
        m_failures.erase(it);
        return true;
    }
    return false;
}

void CPlayerPort::ArmFailure(Call call, uint32_t error) {
    std::lock_guard<std::mutex> lock(m_bookMutex);
    m_failures.emplace_back(call, error);
}

void CPlayerPort::Finish(Call call, std::string text, uint32_t error, bool log) {
    // The log keeps the newest entries, which the tests read after a few calls: a port opened and
    // closed for hours (and the engine has 500) must not hold thousands.
    constexpr size_t kMaxLogEntries = 256;
    std::lock_guard<std::mutex> lock(m_bookMutex);
    // The last error is set even for calls that are kept out of the log.
    m_lastError = error;
    if (!log) return;
    // Dropping a quarter at once, 64 entries, means the remaining ones are moved only once in 64
    // logged calls.
    if (m_log.size() >= kMaxLogEntries) m_log.erase(m_log.begin(), m_log.begin() + kMaxLogEntries / 4);
    m_log.push_back(CallRecord{call, std::move(text), error == kErrorNone});
}

uint32_t CPlayerPort::LastError() {
    std::lock_guard<std::mutex> lock(m_bookMutex);
    return m_lastError;
}

std::vector<CallRecord> CPlayerPort::CallLog() {
    std::lock_guard<std::mutex> lock(m_bookMutex);
    return m_log;
}

void CPlayerPort::ClearBookkeeping(bool clearLog) {
    std::lock_guard<std::mutex> lock(m_bookMutex);
    // The log is optional here, while armed failures and the last error are cleared in both cases.
    if (clearLog) m_log.clear();
    m_failures.clear();
    m_lastError = kErrorNone;
}

// --- The worker ----------------------------------------------------------------------------------

bool CPlayerPort::IsStale(const Session &session) const { return session.stop || session.generation != m_generation; }

// Runs on the worker with m_mutex held. Half-read units and the decoder's references belong to the
// old position, so both are dropped; a true result sends the caller round its loop to check its
// wait condition again.
bool CPlayerPort::CatchUpReset(Session &s) {
    if (s.generation == m_generation) return false;
    s.generation = m_generation;
    s.demuxer.Reset();
    s.decoder.Reset();
    s.due = {};
    return true;
}

void CPlayerPort::Worker(std::shared_ptr<Session> session) {
    // Named after its port, so that profiles and per-thread CPU accounts tell the ports apart.
    char name[16];
    // Linux limits a thread name to 16 bytes with its terminator, and snprintf cuts a longer one
    // to fit the array.
    std::snprintf(name, sizeof name, "player-%d", static_cast<int>(m_port));
    pthread_setname_np(pthread_self(), name);
    Session &s = *session;
    if (s.file != nullptr) {
        FileWorker(s);
        // The painter is released by the worker that painted with it, before the thread goes back
        // to be parked.
        s.painter.Release();
        return;
    }
    std::vector<uint8_t> chunk;
    const CStreamDemuxer::Sink unitSink = [this, &s](const CStreamDemuxer::Unit &unit) { return HandleUnit(s, unit); };
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return s.stop || !m_pending.empty() || s.generation != m_generation; });
            // Checked before anything else, so a stop does not wait for queued data to be decoded.
            if (s.stop) break;
            if (CatchUpReset(s)) continue;
            chunk.clear();
            // The swap takes all waiting bytes in constant time and leaves the emptied chunk's
            // memory to the feeder, so two buffers alternate. Decoding then runs without the lock.
            chunk.swap(m_pending);
            m_room.notify_all();
        }
        s.demuxer.Feed(chunk.data(), chunk.size(), unitSink);
    }
    s.painter.Release();
}

void CPlayerPort::FileWorker(Session &s) {
    std::vector<uint8_t> frame;
    const CStreamDemuxer::Sink unitSink = [this, &s](const CStreamDemuxer::Unit &unit) { return HandleUnit(s, unit); };
    const size_t frames = s.file->FrameCount();
    for (;;) {
        size_t index = 0;
        enum class Next { Frame, End, Report } next = Next::Frame;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // At the end the worker waits for a seek, the stop, or (once) a file-end callback to call.
            m_wake.wait(lock, [&] {
                // While m_fileEnded is false the worker gets through even with no frames left;
                // that one pass runs EndOfFile. After it, only the other conditions wake the
                // worker.
                return s.stop || s.generation != m_generation || m_fileCursor < frames || !m_fileEnded ||
                       (!m_fileEndReported && m_fileEndCallback != nullptr);
            });
            if (s.stop) break;
            if (CatchUpReset(s)) continue;
            if (m_fileCursor < frames) {
                // Advanced under the lock and before the read, so a seek made during the read
                // replaces the cursor and is not undone by a later increment.
                index = m_fileCursor++;
            } else {
                // The first pass past the last frame ends the file; a later one can only have been
                // let through by a callback that has yet to hear of it.
                next = m_fileEnded ? Next::Report : Next::End;
            }
        }
        switch (next) {
            case Next::Frame:
                // A frame that cannot be read is left out, as a damaged one would be.
                if (s.file->Read(index, &frame)) s.demuxer.Feed(frame.data(), frame.size(), unitSink);
                break;
            case Next::End: EndOfFile(s); break;
            case Next::Report: ReportFileEnd(s); break;
        }
    }
}

void CPlayerPort::EndOfFile(Session &s) {
    // The pictures the decoder still holds come first.
    s.decoder.Flush(s.sink);
    std::lock_guard<std::mutex> lock(m_mutex);
    // After a seek during the flush the file has not ended at the new position, so its state is
    // left to that seek.
    if (IsStale(s)) return;
    m_fileEnded = true;
    // Frames that could not be read or decoded leave the count short, so the position is set to
    // the end here.
    m_filePicture = s.file->PictureCount();
}

void CPlayerPort::ReportFileEnd(Session &s) {
    std::lock_guard<std::recursive_mutex> calling(m_callbackMutex);
    FileEndCallback callback = nullptr;
    void *user = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lock was released after FileWorker chose to report, so a seek, a stop or a removed
        // callback may have come in between.
        if (IsStale(s) || !m_fileEnded || m_fileEndReported || m_fileEndCallback == nullptr) return;
        m_fileEndReported = true;
        callback = m_fileEndCallback;
        user = m_fileEndUser;
    }
    // m_mutex is free here, so the callback can call back into the port, for example to seek or
    // stop.
    callback(m_port, user);
}

// The caller holds m_mutex. A key picture restarts the count and then counts itself, so
// m_picturesSinceKey is 1 while it is on show.
void CPlayerPort::CountPicture(Session &s) {
    if (s.keyPending) {
        m_keyTime = s.keyTime;
        m_picturesSinceKey = 0;
        s.keyPending = false;
    }
    ++m_picturesSinceKey;
}

bool CPlayerPort::TakeFilePicture(Session &s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // True means the picture goes on to be shown. A stale session also gets true, so that WaitTurn
    // refuses the picture and the decoding run is told to end.
    if (IsStale(s) || m_fileSkip == 0) return true;
    --m_fileSkip;
    // A picture passed over still moves the time of the pictures after it.
    CountPicture(s);
    m_frameRate = FrameRate(s);
    return false;
}

// Returns false once the session is stale, which tells the demuxer's caller chain that the rest of
// the input is not wanted.
bool CPlayerPort::HandleUnit(Session &s, const CStreamDemuxer::Unit &unit) {
    switch (unit.kind) {
        case CStreamDemuxer::UnitKind::VideoFrame:
            if (unit.keyFrame) {
                // A header without a rate keeps the one from an earlier header.
                if (unit.frameRate > 0) s.headerFrameRate = unit.frameRate;
                s.keyPending = true;
                s.keyTime = TimeWordToEpoch(unit.timeWord);
            }
            return Decode(s, [&] { return s.decoder.DecodePicture(unit.data, unit.size, s.sink); });
        case CStreamDemuxer::UnitKind::AnnexB:
            return Decode(s, [&] { return s.decoder.DecodeStream(unit.data, unit.size, s.sink); });
        case CStreamDemuxer::UnitKind::Audio: {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (IsStale(s)) return false;
            ++m_counters.audioFrames;
            m_counters.audioBytes += unit.size;
            KeepAudioLocked(unit.data, unit.size);
            return true;
        }
        case CStreamDemuxer::UnitKind::Info: return DeliverInfo(s, unit.infoKind, unit.data, unit.size);
    }
    return true;
}

template <class Body>
bool CPlayerPort::Decode(Session &s, Body &&body) {
    const uint64_t start = ThreadCpuNs();
    const uint64_t delivered = s.deliverCpuNs;
    const bool going = body();
    // Takes the delivery time out of the total: 10 ms on this thread, of which 4 ms went to
    // ShowPicture, adds 6 ms. deliverCpuNs only grows, so its difference covers this unit alone.
    const uint64_t spent = ThreadCpuNs() - start - (s.deliverCpuNs - delivered);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsStale(s)) m_counters.decodeCpuNs += spent;
    return going;
}

// The header's rate comes before the decoder's, and the result is above zero in each case, which
// its callers need because they divide by it.
int CPlayerPort::FrameRate(const Session &s) {
    if (s.headerFrameRate > 0) return s.headerFrameRate;
    const int streamRate = s.decoder.StreamFrameRate();
    return streamRate > 0 ? streamRate : kDefaultFrameRate;
}

// Blocks the worker until a picture may be shown, and returns false if the session went stale.
// Every wake runs the checks from the top, so a stop, a pause or a new speed takes effect during a
// wait.
bool CPlayerPort::WaitTurn(Session &s) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (IsStale(s)) return false;
        if (m_paused) {
            // Forgetting the schedule means that the first picture after a pause goes out at once
            // and the next is timed from it.
            s.due = {};
            if (m_steps > 0) {
                --m_steps;
                return true;
            }
            m_wake.wait(lock);
            continue;
        }
        if (m_mode != StreamMode::File) return true;
        // File mode: one picture per frame time at the current speed.
        const double seconds = 1.0 / FrameRate(s) / std::ldexp(1.0, m_speedLevel);
        const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        const auto now = Clock::now();
        // A delay of up to one interval is caught up, a longer one is forgiven. With 40 ms
        // intervals and a picture due at 100, showing it at 120 makes the next due at 140, while
        // showing it at 200 makes it 240 and avoids a burst.
        if (s.due == Clock::time_point{} || s.due + interval < now) s.due = now;
        if (now >= s.due) {
            s.due += interval;
            return true;
        }
        m_wake.wait_until(lock, s.due);
    }
}

// The field pointer picks the counter. A stale session adds nothing, so a callback that closed the
// port does not leave its time in the counters of the next open.
void CPlayerPort::AddCpu(const Session &s, uint64_t PortCounters::*field, uint64_t ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsStale(s)) m_counters.*field += ns;
}

// Measures all thread time spent in ShowPicture so that Decode can subtract it. Waiting for a
// picture's turn adds almost nothing, since a sleeping thread uses no CPU time.
bool CPlayerPort::DeliverPicture(Session &s, const AVFrame &frame) {
    const uint64_t start = ThreadCpuNs();
    const bool going = ShowPicture(s, frame);
    s.deliverCpuNs += ThreadCpuNs() - start;
    return going;
}

bool CPlayerPort::ShowPicture(Session &s, const AVFrame &frame) {
    if (s.file != nullptr && !TakeFilePicture(s)) return true;
    if (!WaitTurn(s)) return false;

    std::shared_ptr<std::vector<uint8_t>> picture = s.spare;
    // Two owners are expected, s.spare and this local copy. A third is a Snapshot still writing
    // the buffer to disk, so a new one is made instead of overwriting it.
    if (picture == nullptr || picture.use_count() > 2) picture = std::make_shared<std::vector<uint8_t>>();
    s.spare.reset();
    PackI420(frame, *picture);
    const I420View view{picture->data(), frame.width, frame.height};

    const int rate = FrameRate(s);
    // Milliseconds from the count of pictures let through in this session: index 50 at 25 a second
    // gives 2000. The count starts again with the next Play from stopped, but not after a seek.
    const auto stamp = static_cast<uint32_t>(s.pictureIndex * 1000 / static_cast<uint64_t>(rate));
    ++s.pictureIndex;

    bool draw = false;
    uintptr_t window = 0;
    bool cropOn = false;
    CropRect crop{0, 0, 0, 0};
    {
        // Held from the stale check until the callback returns, so a thread in AwaitCallbacks
        // waits for the whole span.
        std::lock_guard<std::recursive_mutex> calling(m_callbackMutex);
        DecodeCallback callback = nullptr;
        void *user = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (IsStale(s)) return false;
            // The picture replaced here becomes the next spare buffer, even if a Snapshot still
            // shares it; the owner count is checked before it is reused.
            s.spare = std::move(m_lastPicture);
            m_lastPicture = picture;
            m_pictureWidth = frame.width;
            m_pictureHeight = frame.height;
            m_frameRate = rate;
            CountPicture(s);
            // Moved on before the callback, so PlayPos called from there already includes this
            // picture. The limit keeps a file that yields extra pictures from passing its end.
            if (s.file != nullptr && m_filePicture < s.file->PictureCount()) ++m_filePicture;
            ++m_counters.decodedFrames;
            callback = m_decodeCallback;
            user = m_decodeUser;
            draw = m_settings.render && m_window != 0;
            window = m_window;
            cropOn = m_settings.regionOn;
            crop = CropRect{m_settings.region.left, m_settings.region.top, m_settings.region.right,
                            m_settings.region.bottom};
        }
        if (callback != nullptr) {
            const uint64_t called = ThreadCpuNs();
            // Only the callback mutex is held, so the callback may call methods of this port that
            // take m_mutex, Stop among them.
            callback(m_port, view.data, static_cast<int32_t>(picture->size()), view.width, view.height, kFrameKindI420,
                     stamp, user);
            AddCpu(s, &PortCounters::callbackCpuNs, ThreadCpuNs() - called);
        }
    }
    if (!draw) {
        // Nothing to draw into: let the window's device context go.
        if (window == 0) s.painter.Release();
        return true;
    }
    {
        // The decode callback may have stopped the port.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (IsStale(s)) return false;
    }
    const uint64_t painting = ThreadCpuNs();
    // Painting holds neither lock, so a slow window does not block callers of the port. The window
    // and crop are the copies taken with the picture.
    const bool painted = s.painter.Paint(window, view, cropOn ? &crop : nullptr);
    AddCpu(s, &PortCounters::drawCpuNs, ThreadCpuNs() - painting);
    // A failed paint skips the count and the draw callback but lets decoding go on.
    if (!painted) return true;

    std::lock_guard<std::recursive_mutex> calling(m_callbackMutex);
    DrawCallback callback = nullptr;
    void *user = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The port may have been stopped or reset during painting, in which case the draw callback
        // must not run.
        if (IsStale(s)) return false;
        ++m_counters.drawnFrames;
        callback = m_drawCallback;
        user = m_drawUser;
    }
    if (callback != nullptr) {
        const uint64_t called = ThreadCpuNs();
        callback(m_port, s.painter.DeviceContext(), user);
        AddCpu(s, &PortCounters::callbackCpuNs, ThreadCpuNs() - called);
    }
    return true;
}

// Info frames go out as the demuxer meets them, without passing through WaitTurn. The locking is
// that of the picture callbacks: the stale check and the callback's copy under m_mutex, the call
// itself outside it.
bool CPlayerPort::DeliverInfo(Session &s, int kind, const uint8_t *data, size_t size) {
    std::lock_guard<std::recursive_mutex> calling(m_callbackMutex);
    InfoFrameCallback callback = nullptr;
    void *user = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (IsStale(s)) return false;
        ++m_counters.infoFrames;
        callback = m_infoCallback;
        user = m_infoUser;
    }
    if (callback != nullptr) {
        const uint64_t called = ThreadCpuNs();
        callback(m_port, static_cast<int32_t>(size), kind, data, user);
        AddCpu(s, &PortCounters::callbackCpuNs, ThreadCpuNs() - called);
    }
    return true;
}

}  // namespace tavro_player
