// COpenGLThread: the fisheye renderer of one window. This build holds only its one-time OpenGL
// capability test; the render thread that draws dewarped pictures is not part of it yet.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

class COpenGLThread {
public:
    COpenGLThread(int32_t port, HWND_T hwnd) : m_port(port), m_hwnd(hwnd) {}
    COpenGLThread(const COpenGLThread &) = delete;
    COpenGLThread &operator=(const COpenGLThread &) = delete;

    // Makes a GL context on the window, initialises GLEW and reads the shading-language version:
    // true when it is at least "1.50". The context is released again before the call returns.
    // False without a window, without an X display, or when any step fails.
    bool CheckOpenGL();

    int32_t Port() const { return m_port; }

private:
    int32_t m_port;
    HWND_T m_hwnd;
};
