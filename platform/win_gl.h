// OpenGL on a host window: the Win32 pixel-format and rendering-context calls the library makes,
// over GLX on the X11 window behind a device context (win_gdi.h).
//
// On X11 a window's pixel format is its visual, fixed when the host created the window. So the
// pixel-format choice answers the window's own visual when it offers what the descriptor asks for
// (drawn to a window through OpenGL, RGBA, double buffered when asked, at least the colour and
// depth bits asked for), and its id is the format number; setting a format succeeds only for that
// number. A rendering context is a GLX context for that visual on the device context's connection;
// making it current binds it to the window on the calling thread, and SwapBuffers shows the back
// buffer of the context current on the calling thread in the device context's window.
//
// Without an X display, for a null device context or a window the server does not know, every call
// fails (0, null or false) and changes nothing.
//
// Threads: the GL driver takes locks of its own before the connection's, so no call here holds the
// connection's lock (XLockDisplay) across a GL call, and a caller must not either. The calls that
// make, bind, unbind and free contexts run one at a time, whichever windows they are for; drawing
// and SwapBuffers do not wait for them.
//
// A test seam makes the next context creations or GLEW initialisations fail, and replaces the
// shading-language version text that ShadingLanguageVersion reads.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_gdi.h"

namespace tavro_platform {

// The descriptor fields the library sets (the Win32 PIXELFORMATDESCRIPTOR, 40 bytes).
struct PIXELFORMATDESCRIPTOR {
    uint16_t nSize;
    uint16_t nVersion;
    uint32_t dwFlags;
    uint8_t iPixelType;
    uint8_t cColorBits;
    uint8_t cRedBits, cRedShift, cGreenBits, cGreenShift, cBlueBits, cBlueShift;
    uint8_t cAlphaBits, cAlphaShift;
    uint8_t cAccumBits, cAccumRedBits, cAccumGreenBits, cAccumBlueBits, cAccumAlphaBits;
    uint8_t cDepthBits;
    uint8_t cStencilBits;
    uint8_t cAuxBuffers;
    uint8_t iLayerType;
    uint8_t bReserved;
    uint32_t dwLayerMask;
    uint32_t dwVisibleMask;
    uint32_t dwDamageMask;
};
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40, "the descriptor keeps its Win32 size");

constexpr uint32_t PFD_DOUBLEBUFFER = 0x00000001;
constexpr uint32_t PFD_DRAW_TO_WINDOW = 0x00000004;
constexpr uint32_t PFD_SUPPORT_OPENGL = 0x00000020;
constexpr uint8_t PFD_TYPE_RGBA = 0;
constexpr uint8_t PFD_MAIN_PLANE = 0;

// A rendering context: a GLX context and the connection it was made on.
struct RenderingContext;
using HGLRC = RenderingContext *;

// The format number (the window's visual id) that offers what the descriptor asks for; 0 when the
// window's visual does not, for a null descriptor or one of another size.
int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR *descriptor);
// True when the format is the one ChoosePixelFormat gives for the window (a window's visual cannot
// change on X11).
bool SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR *descriptor);
// A context for the window's visual; null without a usable visual, when the server refuses, or when
// the test seam fails it.
HGLRC wglCreateContext(HDC dc);
// Binds the context to the device context's window on the calling thread; (null, null) unbinds the
// calling thread's current context (true even when there is none).
bool wglMakeCurrent(HDC dc, HGLRC context);
// Frees the context (unbound first when it is current on the calling thread); false for null.
bool wglDeleteContext(HGLRC context);
// Shows the back buffer of the window; false for a null device context.
bool SwapBuffers(HDC dc);

// Initialises GLEW for the context current on the calling thread: true on success. Serialised, since
// GLEW keeps its entry points in process-wide variables.
bool InitGlew();
// The shading-language version text of the current context, as GL gives it (null when it gives
// none), or the text the test seam installed.
const char *ShadingLanguageVersion();

// ---- Test seam ----------------------------------------------------------------------------------
// The next `count` context creations (or GLEW initialisations) fail; 0 disarms.
void FailContextCreationForTests(int count);
void FailGlewInitForTests(int count);
// ShadingLanguageVersion answers `text` (null: a context without a version) until cleared.
void SetShadingLanguageVersionForTests(const char *text);
void ClearShadingLanguageVersionForTests();

}  // namespace tavro_platform

using HGLRC = tavro_platform::HGLRC;
using PIXELFORMATDESCRIPTOR = tavro_platform::PIXELFORMATDESCRIPTOR;
using tavro_platform::ChoosePixelFormat;
using tavro_platform::SetPixelFormat;
using tavro_platform::SwapBuffers;
using tavro_platform::wglCreateContext;
using tavro_platform::wglDeleteContext;
using tavro_platform::wglMakeCurrent;
