// Window handle type of the Linux build. A host window is an X11 window id, as QWidget::winId()
// gives it; 0 means no window. The handle is pointer-sized so that it can travel in the bus
// message's pointer-sized parameters and in the host's pointer-sized arguments unchanged.
#pragma once

#include <cstdint>

typedef uintptr_t HWND_T;
