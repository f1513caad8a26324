// Test read-out and controls of the fisheye renderer stand-in (C++ only): the state of each
// renderer, a log of the calls with their calling thread, a count of calls on one renderer that
// overlapped, and failures on demand.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orbisk/orbisk.h"

namespace tavro_orbisk {

struct Rect {
    int32_t left, top, right, bottom, spaceWidth, spaceHeight;
};

struct State {
    int32_t type = 0;
    int32_t mount = 0;
    int32_t shape = 0;
    int32_t lens[5] = {0, 0, 0, 0, 0};
    std::vector<Rect> rects;  // in the order given, the latest 16
    std::map<std::string, std::string> attributes;
    bool prepared = false;
    int32_t initWidth = 0;  // the size of the last Init; 0 before
    int32_t initHeight = 0;
    int32_t inits = 0;
    int32_t pictureWidth = 0;  // the last picture given; 0 before
    int32_t pictureHeight = 0;
    uint64_t pictures = 0;  // pictures given
    uint64_t draws = 0;     // draws that drew a picture
    float lastPinch = 0;    // the factor of the last pinch; 0 before
    float lastFlingX = 0;   // the velocities of the last fling
    float lastFlingY = 0;
    float scale = 1;
    float panX = 0;
    float panY = 0;
    bool dragging = false;
};

// The renderer's functions, each named as its Orbisk_ function without the prefix.
enum class OrbiskCall {
    Create,
    SetAttribute,
    Prepare,
    Init,
    SetTextureYUV420,
    Draw,
    SetDisplayRect,
    GetType,
    SetType,
    GetCameraMount,
    SetCameraMount,
    GetShape,
    SetShape,
    SetLensParams,
    TouchDown,
    TouchUp,
    TouchMove,
    Fling,
    PinchScale,
    AutoAdjust,
    Release,
};
// The function's name without "Orbisk_", e.g. "Draw".
const char *CallName(OrbiskCall call);

// One call on a renderer (Create included, after it made the handle).
struct CallRecord {
    OrbiskCall call;
    ORBISK_HANDLE handle;
    std::thread::id thread;
};

// The state of a live renderer; false for a handle that is not one (released or never made).
bool StateOf(ORBISK_HANDLE handle, State *out);
// The renderers alive now and the last one made (null when none was).
int LiveRenderers();
ORBISK_HANDLE LastCreated();
// The calls so far, in order (the latest 100000).
std::vector<CallRecord> CallLog();
// Calls on one renderer that began while another call on the same renderer was still running.
int Overlaps();
// The next `count` Orbisk_Create (or Orbisk_Prepare) calls fail.
void FailCreate(int count);
void FailPrepare(int count);
// Clears the log, the overlap count, the last-made handle and the armed failures.
void ResetForTests();

}  // namespace tavro_orbisk
