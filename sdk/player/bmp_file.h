// Snapshots as uncompressed 24-bit BMP files.
#pragma once

#include "window_painter.h"

namespace tavro_player {

// Writes the picture as a bottom-up 24-bit BMP (BITMAPINFOHEADER, rows padded to 4 bytes). False when
// the file cannot be created or written, or the picture cannot be converted.
bool WriteBmp24(const char *path, const I420View &picture);

}  // namespace tavro_player
