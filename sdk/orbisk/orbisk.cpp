// The fisheye renderer stand-in: renderer state, the picture copy, and a fixed-function OpenGL
// drawing of the last picture as the header describes it.
#include "orbisk/orbisk.h"

#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "orbisk/orbisk_control.h"

// Keeps a registry of live renderers, each a set of view settings plus the last YUV picture, and
// draws that picture with fixed-function OpenGL. A handle is the renderer's address, looked up in
// g_live by the Call guard, which also logs the call and notices overlapping ones. Setters pass
// through Change and change state only; conversion to RGB, texture upload and drawing wait for
// Orbisk_Draw. The order needed is Create, the MAKER attribute, Prepare, Init, then Draw, with the
// last three needing a current GL context. g_mutex guards the globals and each renderer's mutex
// its own state, and the two are never held together.
struct OrbiskRenderer {
    // Calls running on this renderer now (for the overlap check).
    std::atomic<int> inside{0};
    // Guards the state below against the test read-out.
    std::mutex mutex;
    tavro_orbisk::State state;
    std::vector<uint8_t> yuv;  // the last picture, as given
    // Set by each accepted picture and cleared by the draw that uploads it, so repeated draws of
    // one picture convert it once.
    bool pictureDirty = false;
    std::vector<uint8_t> rgb;  // its conversion, uploaded at the next draw
    // 0 until Orbisk_Prepare makes it, and 0 again after release.
    GLuint texture = 0;
    // The last touch point, from which the next move is measured; it has meaning only while
    // state.dragging is true.
    float dragX = 0;
    float dragY = 0;
};

namespace tavro_orbisk {
namespace {

constexpr size_t kMaxRects = 16;
// The oldest records go first once the log is longer than this, so a long run keeps only its
// latest calls.
constexpr size_t kMaxLog = 100000;
constexpr size_t kMaxAttributeText = 255;
constexpr int32_t kMaxWindowSide = 16384;
constexpr float kMinScale = 1.0f;
constexpr float kMaxScale = 8.0f;
constexpr float kFlingSeconds = 0.1f;
constexpr int kStripSegments = 96;
constexpr float kPi = 3.14159265358979f;

std::mutex g_mutex;  // the registry, the log and the failures
// Owns the renderers. Running calls hold a second reference, so erasing an entry does not destroy
// a renderer that is still in use.
std::unordered_map<ORBISK_HANDLE, std::shared_ptr<OrbiskRenderer>> g_live;
ORBISK_HANDLE g_last = nullptr;
std::deque<CallRecord> g_log;
int g_overlaps = 0;
int g_failCreate = 0;
int g_failPrepare = 0;

// The caller must already hold g_mutex, which is not recursive; taking it here again would
// deadlock.
void LogLocked(OrbiskCall call, ORBISK_HANDLE handle) {
    g_log.push_back(CallRecord{call, handle, std::this_thread::get_id()});
    if (g_log.size() > kMaxLog) g_log.pop_front();
}

// One call on a renderer: finds it (null for a handle that is not live), logs the call and counts
// an overlap when another call on it is still running.
class Call {
public:
    // A handle that is not live leaves the guard empty, and that call is neither logged nor
    // counted. The lookup compares the pointer only as a key and does not read through it, so a
    // released handle can be passed in.
    Call(OrbiskCall name, ORBISK_HANDLE handle) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_live.find(handle);
        if (it == g_live.end()) return;
        m_renderer = it->second;
        LogLocked(name, handle);
        // fetch_add gives the value before the increment, so anything above 0 means another call
        // has not finished yet. That call may be on another thread, waiting for or holding the
        // renderer's mutex.
        if (m_renderer->inside.fetch_add(1) > 0) ++g_overlaps;
    }
    ~Call() {
        // Runs without g_mutex, which is why the counter is atomic.
        if (m_renderer) m_renderer->inside.fetch_sub(1);
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    OrbiskRenderer *operator->() const { return m_renderer.get(); }
    explicit operator bool() const { return m_renderer != nullptr; }

private:
    std::shared_ptr<OrbiskRenderer> m_renderer;
};

// glGetString answers null when the calling thread has no current context, which makes it a cheap
// probe before real GL work.
bool ContextCurrent() { return glGetString(GL_VERSION) != nullptr; }

// Size of a planar 4:2:0 picture without row padding. The chroma sides round up for odd sizes: 5 x
// 3 gives 15 + 2 * 3 * 2 = 27 bytes. Both sides must be positive, which Orbisk_SetTextureYUV420
// checks first.
size_t PictureBytes(int32_t width, int32_t height) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

uint8_t Clip255(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// BT.601 studio range, as the devices encode.
void ConvertToRgb(const std::vector<uint8_t> &yuv, int32_t width, int32_t height, std::vector<uint8_t> *rgb) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t cw = (w + 1) / 2;
    const uint8_t *yPlane = yuv.data();
    const uint8_t *uPlane = yPlane + w * h;
    const uint8_t *vPlane = uPlane + cw * ((h + 1) / 2);
    rgb->resize(w * h * 3);
    uint8_t *out = rgb->data();
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            // Fixed-point arithmetic scaled by 256; the 128 added below rounds before the shift.
            // With neutral chroma, Y 16 gives 0, and Y 235 gives (298 * 219 + 128) >> 8 = 255.
            // Values outside the studio range can leave 0..255, hence the clipping.
            const int c = 298 * (yPlane[y * w + x] - 16);
            // Halving both coordinates makes each 2 x 2 block of pixels share one chroma sample.
            // The row length must be the rounded-up cw, or odd widths would shear the colours.
            const int d = uPlane[(y / 2) * cw + x / 2] - 128;
            const int e = vPlane[(y / 2) * cw + x / 2] - 128;
            *out++ = Clip255((c + 409 * e + 128) >> 8);
            *out++ = Clip255((c - 100 * d - 208 * e + 128) >> 8);
            *out++ = Clip255((c + 516 * d + 128) >> 8);
        }
    }
}

// The quarter turns clockwise that a mount gives the drawing.
int MountQuarterTurns(int32_t mount) {
    switch (mount) {
        case ORBISK_MOUNT_WALL: return 1;
        case ORBISK_MOUNT_FLOOR:
        case ORBISK_MOUNT_DESK: return 2;
        default: return 0;
    }
}

// The image circle in picture pixels, with the start angle in degrees.
struct Lens {
    float cx, cy, radius, start;
};

Lens LensOf(const State &s) {
    const float w = static_cast<float>(s.pictureWidth);
    const float h = static_cast<float>(s.pictureHeight);
    // Whole turns are dropped from the start angle, so 725 becomes 5.
    Lens lens{static_cast<float>(s.lens[0]), static_cast<float>(s.lens[1]), static_cast<float>(s.lens[2]),
              static_cast<float>(s.lens[3] % 360)};
    // Without a radius the stored centre is ignored too, and the largest centred circle is taken:
    // 1280 x 960 gives centre 640, 480 and radius 480. The start angle is kept.
    if (lens.radius <= 0) {
        lens.cx = w / 2;
        lens.cy = h / 2;
        lens.radius = std::min(w, h) / 2;
    }
    return lens;
}

// One unwrapped strip between window heights bottom and top: `degrees` of the circle from `from`,
// the circle's edge at the top.
void DrawStrip(const State &s, const Lens &lens, float from, float degrees, float bottom, float top) {
    const float w = static_cast<float>(s.pictureWidth);
    const float h = static_cast<float>(s.pictureHeight);
    // The panoramic lens uses only the ring between one and two thirds of the radius: radius 480
    // gives 160 to 320. For the other type the inner radius is 0, so the whole bottom edge of the
    // strip samples the circle's centre.
    const bool ring = s.type == ORBISK_TYPE_PANORAMIC_LENS;
    const float outer = ring ? lens.radius * 2 / 3 : lens.radius;
    const float inner = ring ? lens.radius / 3 : 0;
    glBegin(GL_QUAD_STRIP);
    // The loop includes both ends, giving 97 vertex pairs for 96 quads. A full circle moves 3.75
    // degrees per step, a half circle 1.875.
    for (int i = 0; i <= kStripSegments; ++i) {
        const float share = static_cast<float>(i) / kStripSegments;
        const float angle = (from + degrees * share) * kPi / 180;
        const float x = -1 + 2 * share;
        const float c = std::cos(angle);
        const float n = std::sin(angle);
        // Dividing by the picture's size turns pixels into texture coordinates. These grow
        // downwards with the picture's rows, so growing angles run clockwise in the picture,
        // starting from its right side.
        glTexCoord2f((lens.cx + outer * c) / w, (lens.cy + outer * n) / h);
        glVertex2f(x, top);
        glTexCoord2f((lens.cx + inner * c) / w, (lens.cy + inner * n) / h);
        glVertex2f(x, bottom);
    }
    glEnd();
}

// Expects the texture to be bound and the mount's rotation to be in the modelview matrix already,
// as Orbisk_Draw leaves them.
void DrawPicture(const State &s) {
    glEnable(GL_TEXTURE_2D);
    // White leaves the texture's colours unchanged; the green of an earlier draw's rectangles
    // would otherwise tint the picture.
    glColor3f(1, 1, 1);
    const Lens lens = LensOf(s);
    switch (s.shape) {
        case ORBISK_SHAPE_PANORAMA: DrawStrip(s, lens, lens.start, 360, -1, 1); break;
        case ORBISK_SHAPE_TWO_HALVES:
            // The upper half of the window shows the first 180 degrees and the lower half
            // continues from there, so together they cover the circle once.
            DrawStrip(s, lens, lens.start, 180, 0, 1);
            DrawStrip(s, lens, lens.start + 180, 180, -1, 0);
            break;
        default: {
            // Saves the mount's rotation, so that pan and scale apply to the picture and its
            // rectangles only.
            glPushMatrix();
            const float winW = static_cast<float>(std::max(1, s.initWidth));
            const float winH = static_cast<float>(std::max(1, s.initHeight));
            // Pan is kept in window pixels, while the drawing area is 2 units wide: 64 pixels in a
            // 640 pixel window become 0.2. Y changes sign because window coordinates grow
            // downwards. The scale is set after the translation, so it enlarges the picture
            // without multiplying the pan.
            glTranslatef(2 * s.panX / winW, -2 * s.panY / winH, 0);
            glScalef(s.scale, s.scale, 1);
            glBegin(GL_QUADS);
            // The first picture row was uploaded at texture coordinate 0, so the bottom corners
            // take 1 to keep the picture upright.
            glTexCoord2f(0, 1);
            glVertex2f(-1, -1);
            glTexCoord2f(1, 1);
            glVertex2f(1, -1);
            glTexCoord2f(1, 0);
            glVertex2f(1, 1);
            glTexCoord2f(0, 0);
            glVertex2f(-1, 1);
            glEnd();
            // With texturing left on, the lines would take texture colours instead of plain green.
            glDisable(GL_TEXTURE_2D);
            glColor3f(0, 1, 0);
            for (const Rect &r : s.rects) {
                const float sw = static_cast<float>(r.spaceWidth);
                const float sh = static_cast<float>(r.spaceHeight);
                glBegin(GL_LINE_LOOP);
                // Maps the rectangle's own coordinate space onto -1..1 with y flipped: left 320 of
                // 640 gives 0, top 120 of 480 gives 0.5. Orbisk_SetDisplayRect refuses spaces
                // below 1, so there is no division by zero. The rectangles share the picture's
                // matrix and therefore move and zoom with it.
                glVertex2f(2 * r.left / sw - 1, 1 - 2 * r.top / sh);
                glVertex2f(2 * r.right / sw - 1, 1 - 2 * r.top / sh);
                glVertex2f(2 * r.right / sw - 1, 1 - 2 * r.bottom / sh);
                glVertex2f(2 * r.left / sw - 1, 1 - 2 * r.bottom / sh);
                glEnd();
            }
            glPopMatrix();
            break;
        }
    }
    glDisable(GL_TEXTURE_2D);
}

// A setter of one state value under the renderer's lock.
template <typename Edit>
int32_t Change(OrbiskCall name, ORBISK_HANDLE handle, Edit edit) {
    // Declared before the lock, so it is destroyed after it: the mutex is free again before the
    // call stops counting as running.
    Call call(name, handle);
    if (!call) return 0;
    std::lock_guard<std::mutex> lock(call->mutex);
    // An edit that returns false makes the API call answer 0, just as a handle that is not live
    // does.
    return edit(*call.operator->()) ? 1 : 0;
}

template <typename Read>
int32_t Get(OrbiskCall name, ORBISK_HANDLE handle, Read read) {
    Call call(name, handle);
    // Readers answer -1 for a handle that is not live, unlike setters, which answer 0.
    if (!call) return -1;
    std::lock_guard<std::mutex> lock(call->mutex);
    return read(call->state);
}

}  // namespace

// Answers whether the handle is live and, when `out` is given, copies the state. It bypasses Call,
// so reading the state adds no log entry and no overlap.
bool StateOf(ORBISK_HANDLE handle, State *out) {
    std::shared_ptr<OrbiskRenderer> renderer;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_live.find(handle);
        if (it == g_live.end()) return false;
        // The extra reference keeps the renderer alive if it is released between here and the copy
        // below.
        renderer = it->second;
    }
    if (out == nullptr) return true;
    std::lock_guard<std::mutex> lock(renderer->mutex);
    *out = renderer->state;
    return true;
}

int LiveRenderers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_live.size());
}

// Stays set after that renderer is released, so the handle may no longer be live; StateOf tells. A
// failed create does not change it.
ORBISK_HANDLE LastCreated() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_last;
}

const char *CallName(OrbiskCall call) {
    switch (call) {
        case OrbiskCall::Create: return "Create";
        case OrbiskCall::SetAttribute: return "SetAttribute";
        case OrbiskCall::Prepare: return "Prepare";
        case OrbiskCall::Init: return "Init";
        case OrbiskCall::SetTextureYUV420: return "SetTextureYUV420";
        case OrbiskCall::Draw: return "Draw";
        case OrbiskCall::SetDisplayRect: return "SetDisplayRect";
        case OrbiskCall::GetType: return "GetType";
        case OrbiskCall::SetType: return "SetType";
        case OrbiskCall::GetCameraMount: return "GetCameraMount";
        case OrbiskCall::SetCameraMount: return "SetCameraMount";
        case OrbiskCall::GetShape: return "GetShape";
        case OrbiskCall::SetShape: return "SetShape";
        case OrbiskCall::SetLensParams: return "SetLensParams";
        case OrbiskCall::TouchDown: return "TouchDown";
        case OrbiskCall::TouchUp: return "TouchUp";
        case OrbiskCall::TouchMove: return "TouchMove";
        case OrbiskCall::Fling: return "Fling";
        case OrbiskCall::PinchScale: return "PinchScale";
        case OrbiskCall::AutoAdjust: return "AutoAdjust";
        case OrbiskCall::Release: return "Release";
    }
    return "?";
}

std::vector<CallRecord> CallLog() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::vector<CallRecord>(g_log.begin(), g_log.end());
}

int Overlaps() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_overlaps;
}

// Replaces the remaining number of failures instead of adding to it; a negative count becomes 0.
void FailCreate(int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failCreate = std::max(0, count);
}

void FailPrepare(int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failPrepare = std::max(0, count);
}

// Live renderers stay in the registry with their state, so LiveRenderers still counts them
// afterwards.
void ResetForTests() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.clear();
    g_overlaps = 0;
    g_last = nullptr;
    g_failCreate = 0;
    g_failPrepare = 0;
}

}  // namespace tavro_orbisk

using tavro_orbisk::Call;
using tavro_orbisk::Change;
using tavro_orbisk::Get;

extern "C" {

// Needs no GL context, as the texture is made later by Orbisk_Prepare. A scripted failure uses up
// one count and leaves no log entry.
ORBISK_HANDLE Orbisk_Create(void) {
    std::lock_guard<std::mutex> lock(tavro_orbisk::g_mutex);
    if (tavro_orbisk::g_failCreate > 0) {
        --tavro_orbisk::g_failCreate;
        return nullptr;
    }
    auto renderer = std::make_shared<OrbiskRenderer>();
    // The address must be taken before the pointer is moved into the registry, because the move
    // leaves `renderer` empty.
    ORBISK_HANDLE handle = renderer.get();
    tavro_orbisk::g_live.emplace(handle, std::move(renderer));
    tavro_orbisk::g_last = handle;
    tavro_orbisk::LogLocked(tavro_orbisk::OrbiskCall::Create, handle);
    return handle;
}

int32_t Orbisk_SetAttribute(ORBISK_HANDLE handle, const char *name, const char *value) {
    // Bad arguments are refused before the handle is looked up, so they leave no log entry. The
    // other setters with argument checks do the same.
    if (name == nullptr || value == nullptr || std::strlen(name) > tavro_orbisk::kMaxAttributeText ||
        std::strlen(value) > tavro_orbisk::kMaxAttributeText) {
        return 0;
    }
    return Change(tavro_orbisk::OrbiskCall::SetAttribute, handle, [&](OrbiskRenderer &r) {
        r.state.attributes[name] = value;
        return true;
    });
}

int32_t Orbisk_Prepare(ORBISK_HANDLE handle) {
    Call call(tavro_orbisk::OrbiskCall::Prepare, handle);
    if (!call) return 0;
    {
        std::lock_guard<std::mutex> lock(tavro_orbisk::g_mutex);
        // Tested after the call was logged and before the context check, so a scripted failure is
        // used up even without a GL context.
        if (tavro_orbisk::g_failPrepare > 0) {
            --tavro_orbisk::g_failPrepare;
            return 0;
        }
    }
    if (!tavro_orbisk::ContextCurrent()) return 0;
    std::lock_guard<std::mutex> lock(call->mutex);
    // The MAKER attribute must have been set to the expected text beforehand, or preparing fails.
    auto maker = call->state.attributes.find("MAKER");
    if (maker == call->state.attributes.end() || maker->second != ORBISK_MAKER_TEXT) return 0;
    // A repeated Prepare reuses the existing texture instead of making another.
    if (call->texture == 0) glGenTextures(1, &call->texture);
    if (call->texture == 0) return 0;
    glBindTexture(GL_TEXTURE_2D, call->texture);
    // Only level 0 is uploaded. GL's default minifying filter expects mipmaps and would leave the
    // texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The default wrap mode repeats, so blending at a border would bring in pixels from the
    // opposite edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    call->state.prepared = true;
    return 1;
}

// Works only after a successful Prepare. It may be repeated when the window changes size; the new
// size then also sets the viewport and pan scaling of later draws.
int32_t Orbisk_Init(ORBISK_HANDLE handle, int32_t width, int32_t height) {
    if (width < 1 || height < 1 || width > tavro_orbisk::kMaxWindowSide || height > tavro_orbisk::kMaxWindowSide) {
        return 0;
    }
    Call call(tavro_orbisk::OrbiskCall::Init, handle);
    if (!call || !tavro_orbisk::ContextCurrent()) return 0;
    std::lock_guard<std::mutex> lock(call->mutex);
    if (!call->state.prepared) return 0;
    call->state.initWidth = width;
    call->state.initHeight = height;
    ++call->state.inits;
    glViewport(0, 0, width, height);
    return 1;
}

// Accepts a buffer larger than the picture and copies only the bytes needed: 640 x 480 takes
// 307200 + 2 * 76800 = 460800. The negative size is refused before the cast, which would turn it
// into a huge number. No GL context is needed here.
int32_t Orbisk_SetTextureYUV420(ORBISK_HANDLE handle, const char *data, int32_t size, int32_t width, int32_t height) {
    if (data == nullptr || width < 1 || height < 1 || width > ORBISK_MAX_PICTURE_SIDE ||
        height > ORBISK_MAX_PICTURE_SIDE || size < 0 ||
        static_cast<size_t>(size) < tavro_orbisk::PictureBytes(width, height)) {
        return 0;
    }
    return Change(tavro_orbisk::OrbiskCall::SetTextureYUV420, handle, [&](OrbiskRenderer &r) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(data);
        // Copies the picture, so the caller's buffer is not needed after the call returns.
        r.yuv.assign(bytes, bytes + tavro_orbisk::PictureBytes(width, height));
        r.state.pictureWidth = width;
        r.state.pictureHeight = height;
        ++r.state.pictures;
        r.pictureDirty = true;
        return true;
    });
}

int32_t Orbisk_Draw(ORBISK_HANDLE handle) {
    Call call(tavro_orbisk::OrbiskCall::Draw, handle);
    if (!call || !tavro_orbisk::ContextCurrent()) return 0;
    std::lock_guard<std::mutex> lock(call->mutex);
    tavro_orbisk::State &s = call->state;
    // A width of 0 means that Orbisk_Init has not succeeded yet.
    if (s.initWidth == 0) return 0;
    // Viewport and both matrices are set anew for each draw, so nothing that other code left in
    // the context shifts the picture.
    glViewport(0, 0, s.initWidth, s.initHeight);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-1, 1, -1, 1, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Before the first picture the window is only cleared; that counts as success but not in
    // `draws`.
    if (s.pictures == 0) return 1;
    glBindTexture(GL_TEXTURE_2D, call->texture);
    if (call->pictureDirty) {
        tavro_orbisk::ConvertToRgb(call->yuv, s.pictureWidth, s.pictureHeight, &call->rgb);
        // The converted rows are packed without padding. GL assumes rows aligned to 4 bytes by
        // default, so at width 5 it would step 16 bytes instead of 15 and skew the picture.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Specifies the whole texture again, so pictures may change size from one to the next.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, s.pictureWidth, s.pictureHeight, 0, GL_RGB, GL_UNSIGNED_BYTE,
                     call->rgb.data());
        call->pictureDirty = false;
    }
    // Positive angles turn counter-clockwise in GL, so the minus sign gives the clockwise quarter
    // turns: a wall mount turns by -90 degrees.
    glRotatef(-90.0f * static_cast<float>(tavro_orbisk::MountQuarterTurns(s.mount)), 0, 0, 1);
    tavro_orbisk::DrawPicture(s);
    ++s.draws;
    return 1;
}

int32_t Orbisk_SetDisplayRect(ORBISK_HANDLE handle, int32_t left, int32_t top, int32_t right, int32_t bottom,
                              int32_t spaceWidth, int32_t spaceHeight) {
    if (spaceWidth < 1 || spaceHeight < 1) return 0;
    return Change(tavro_orbisk::OrbiskCall::SetDisplayRect, handle, [&](OrbiskRenderer &r) {
        r.state.rects.push_back(tavro_orbisk::Rect{left, top, right, bottom, spaceWidth, spaceHeight});
        // Keeps the 16 newest rectangles; a 17th drops the oldest.
        if (r.state.rects.size() > tavro_orbisk::kMaxRects) r.state.rects.erase(r.state.rects.begin());
        return true;
    });
}

int32_t Orbisk_GetType(ORBISK_HANDLE handle) {
    return Get(tavro_orbisk::OrbiskCall::GetType, handle, [](const tavro_orbisk::State &s) { return s.type; });
}

int32_t Orbisk_SetType(ORBISK_HANDLE handle, int32_t type) {
    if (type != ORBISK_TYPE_FISHEYE && type != ORBISK_TYPE_PANORAMIC_LENS) return 0;
    return Change(tavro_orbisk::OrbiskCall::SetType, handle, [&](OrbiskRenderer &r) {
        r.state.type = type;
        return true;
    });
}

int32_t Orbisk_GetCameraMount(ORBISK_HANDLE handle) {
    return Get(tavro_orbisk::OrbiskCall::GetCameraMount, handle, [](const tavro_orbisk::State &s) { return s.mount; });
}

int32_t Orbisk_SetCameraMount(ORBISK_HANDLE handle, int32_t mount) {
    if (mount < ORBISK_MOUNT_CEILING || mount > ORBISK_MOUNT_DESK) return 0;
    return Change(tavro_orbisk::OrbiskCall::SetCameraMount, handle, [&](OrbiskRenderer &r) {
        r.state.mount = mount;
        return true;
    });
}

int32_t Orbisk_GetShape(ORBISK_HANDLE handle) {
    return Get(tavro_orbisk::OrbiskCall::GetShape, handle, [](const tavro_orbisk::State &s) { return s.shape; });
}

int32_t Orbisk_SetShape(ORBISK_HANDLE handle, int32_t shape) {
    if (shape < ORBISK_SHAPE_ORIGINAL || shape > ORBISK_SHAPE_TWO_HALVES) return 0;
    return Change(tavro_orbisk::OrbiskCall::SetShape, handle, [&](OrbiskRenderer &r) {
        r.state.shape = shape;
        return true;
    });
}

// A radius of 0 is accepted and makes LensOf fall back to the centred circle. The last value is
// stored with the others, but drawing does not use it.
int32_t Orbisk_SetLensParams(ORBISK_HANDLE handle, int32_t centreX, int32_t centreY, int32_t radius, int32_t startAngle,
                             int32_t reserved) {
    const int32_t values[5] = {centreX, centreY, radius, startAngle, reserved};
    for (int32_t v : values) {
        if (v < 0 || v > 0xFFFF) return 0;
    }
    return Change(tavro_orbisk::OrbiskCall::SetLensParams, handle, [&](OrbiskRenderer &r) {
        std::memcpy(r.state.lens, values, sizeof values);
        return true;
    });
}

int32_t Orbisk_TouchDown(ORBISK_HANDLE handle, float x, float y) {
    return Change(tavro_orbisk::OrbiskCall::TouchDown, handle, [&](OrbiskRenderer &r) {
        r.state.dragging = true;
        r.dragX = x;
        r.dragY = y;
        return true;
    });
}

int32_t Orbisk_TouchUp(ORBISK_HANDLE handle, float x, float y) {
    return Change(tavro_orbisk::OrbiskCall::TouchUp, handle, [&](OrbiskRenderer &r) {
        // Adds only the distance since the last move: down at 10, move to 30, up at 35 pans 20 + 5
        // = 25. Without a drag the call changes nothing and still answers 1, whereas
        // Orbisk_TouchMove answers 0.
        if (r.state.dragging) {
            r.state.panX += x - r.dragX;
            r.state.panY += y - r.dragY;
        }
        r.state.dragging = false;
        return true;
    });
}

int32_t Orbisk_TouchMove(ORBISK_HANDLE handle, float x, float y) {
    return Change(tavro_orbisk::OrbiskCall::TouchMove, handle, [&](OrbiskRenderer &r) {
        if (!r.state.dragging) return false;
        r.state.panX += x - r.dragX;
        r.state.panY += y - r.dragY;
        // Moving the reference point along keeps the next move from adding this distance again.
        r.dragX = x;
        r.dragY = y;
        return true;
    });
}

int32_t Orbisk_Fling(ORBISK_HANDLE handle, float velocityX, float velocityY) {
    if (!std::isfinite(velocityX) || !std::isfinite(velocityY)) return 0;
    return Change(tavro_orbisk::OrbiskCall::Fling, handle, [&](OrbiskRenderer &r) {
        r.state.lastFlingX = velocityX;
        r.state.lastFlingY = velocityY;
        // A fling is one immediate jump worth a tenth of a second of its speed: velocity 500 pans
        // by 50. Nothing is animated afterwards.
        r.state.panX += velocityX * tavro_orbisk::kFlingSeconds;
        r.state.panY += velocityY * tavro_orbisk::kFlingSeconds;
        return true;
    });
}

int32_t Orbisk_PinchScale(ORBISK_HANDLE handle, float factor) {
    if (!std::isfinite(factor) || factor <= 0) return 0;
    return Change(tavro_orbisk::OrbiskCall::PinchScale, handle, [&](OrbiskRenderer &r) {
        r.state.lastPinch = factor;
        // Factors multiply up within 1..8: scale 6 pinched by 2 stops at 8, and scale 1 pinched by
        // 0.5 stays at 1. lastPinch keeps the factor as given.
        r.state.scale = std::clamp(r.state.scale * factor, tavro_orbisk::kMinScale, tavro_orbisk::kMaxScale);
        return true;
    });
}

// Resets pan and zoom only; mount, shape, lens and rectangles stay, and a running drag goes on
// from its last point.
int32_t Orbisk_AutoAdjust(ORBISK_HANDLE handle) {
    return Change(tavro_orbisk::OrbiskCall::AutoAdjust, handle, [&](OrbiskRenderer &r) {
        r.state.panX = 0;
        r.state.panY = 0;
        r.state.scale = 1;
        return true;
    });
}

void Orbisk_Release(ORBISK_HANDLE handle) {
    std::shared_ptr<OrbiskRenderer> renderer;
    {
        Call call(tavro_orbisk::OrbiskCall::Release, handle);
        if (!call) return;
        std::lock_guard<std::mutex> lock(tavro_orbisk::g_mutex);
        auto it = tavro_orbisk::g_live.find(handle);
        // Looked up again because another thread may have released the handle after Call let go of
        // g_mutex; only one of them goes on to free the texture.
        if (it == tavro_orbisk::g_live.end()) return;
        // Moved to the outer variable so that the renderer outlives this block and its Call guard.
        renderer = std::move(it->second);
        tavro_orbisk::g_live.erase(it);
    }
    // Waits for a call that still holds the renderer's state. Since the handle has left the
    // registry, no new call can find it.
    std::lock_guard<std::mutex> lock(renderer->mutex);
    // Deleting a texture needs a current context, so without one the GL call is skipped.
    if (renderer->texture != 0 && tavro_orbisk::ContextCurrent()) glDeleteTextures(1, &renderer->texture);
    renderer->texture = 0;
}

}  // extern "C"
