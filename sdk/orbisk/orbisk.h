/*
 * Orbisk: our stand-in for the maker's fisheye dewarping renderer, as far as TavroClient uses it.
 * A renderer draws the last picture it was given into the OpenGL context that is current on the
 * calling thread, dewarped as its type, camera mount, shape, lens parameters and view say.
 *
 * Conventions
 * - Results: 1 for success, 0 for failure (a null handle, a bad argument, a call out of order).
 * - Calls that touch OpenGL (Prepare, Init, Draw, Release) need a current context on the calling
 *   thread; Release without one frees the renderer and leaves the GL objects to the context's end.
 *   Every other call only changes the renderer's state and may come from any thread; the renderer
 *   does not serialise calls on one handle itself (the caller does).
 * - Texts are zero-terminated.
 *
 * Drawing (Draw): the window is cleared with the context's clear colour and depth, then the picture
 * is drawn as textured quads:
 * - shape ORBISK_SHAPE_ORIGINAL: the whole picture on one quad filling the window, magnified by the
 *   view's scale around the view's centre;
 * - shape ORBISK_SHAPE_PANORAMA: the lens circle (lens parameters) unwrapped into one strip filling
 *   the window, 360 degrees from left to right starting at the lens's start angle, the circle's
 *   edge at the top and its centre at the bottom (renderer type ORBISK_TYPE_PANORAMIC_LENS: the
 *   middle third of the radius only, the ring such a lens fills);
 * - shape ORBISK_SHAPE_TWO_HALVES: the same unwrap as two 180-degree strips, the first above the
 *   second.
 * The camera mount then turns the result in the window: ceiling as drawn, wall a quarter turn
 * clockwise, floor and desk a half turn. The display rectangles are drawn over the original shape
 * as green outlines.
 *
 * Lens parameters (five 16-bit values, in picture pixels): centre x, centre y, radius (0: the
 * circle inscribed in the picture), start angle in degrees (0-359), reserved.
 *
 * View (touch calls, window pixels): a touch down starts a drag, each move pans the view by the
 * distance moved since the last point, a touch up ends the drag; a fling pans by a tenth of its
 * velocities (pixels per second); a pinch multiplies the scale (kept within 1-8); the automatic
 * adjustment takes pan and scale back to 0 and 1.
 *
 * Attributes (Orbisk_SetAttribute): "PLATFORM" (the caller's platform name) and "MAKER" (the
 * maker's licence text, ORBISK_MAKER_TEXT) are kept; Prepare fails unless "MAKER" is that text.
 */
#ifndef TAVRO_SDK_ORBISK_H
#define TAVRO_SDK_ORBISK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrbiskRenderer *ORBISK_HANDLE;

/* Renderer types. */
#define ORBISK_TYPE_FISHEYE 0        /* a full-circle fisheye picture (lens types 1 and 2) */
#define ORBISK_TYPE_PANORAMIC_LENS 1 /* a ring-shaped panoramic lens picture (lens type 3) */

/* Camera mounts. */
#define ORBISK_MOUNT_CEILING 0
#define ORBISK_MOUNT_WALL 1
#define ORBISK_MOUNT_FLOOR 2
#define ORBISK_MOUNT_DESK 3

/* Shapes. */
#define ORBISK_SHAPE_ORIGINAL 0
#define ORBISK_SHAPE_PANORAMA 1
#define ORBISK_SHAPE_TWO_HALVES 2

/* The maker attribute's value that Prepare requires. */
#define ORBISK_MAKER_TEXT "TavroClient fisheye"

/* The largest picture side a texture takes. */
#define ORBISK_MAX_PICTURE_SIDE 8192

/* A new renderer: type ORBISK_TYPE_FISHEYE, mount ceiling, shape original, no picture. Null when it
 * cannot be made. */
ORBISK_HANDLE Orbisk_Create(void);
/* Keeps an attribute (name and value up to 255 bytes each). */
int32_t Orbisk_SetAttribute(ORBISK_HANDLE handle, const char *name, const char *value);
/* Makes the GL objects in the current context; 0 without one or without the maker attribute. */
int32_t Orbisk_Prepare(ORBISK_HANDLE handle);
/* The window's size in pixels (1 to 16384 each); the drawing fills it. After Prepare. */
int32_t Orbisk_Init(ORBISK_HANDLE handle, int32_t width, int32_t height);
/* Copies a planar 4:2:0 picture (Y, then U, then V, rows without padding, chroma planes
 * (width + 1) / 2 by (height + 1) / 2): the next Draw shows it. `size` must hold the three planes;
 * sides 1 to ORBISK_MAX_PICTURE_SIDE. The data need not outlive the call. */
int32_t Orbisk_SetTextureYUV420(ORBISK_HANDLE handle, const char *data, int32_t size, int32_t width, int32_t height);
/* Draws the last picture (the window is only cleared before the first one). After Init. */
int32_t Orbisk_Draw(ORBISK_HANDLE handle);
/* Adds a display rectangle in a space of spaceWidth x spaceHeight standing for the whole picture
 * (the renderer keeps the latest 16). */
int32_t Orbisk_SetDisplayRect(ORBISK_HANDLE handle, int32_t left, int32_t top, int32_t right, int32_t bottom,
                              int32_t spaceWidth, int32_t spaceHeight);
int32_t Orbisk_GetType(ORBISK_HANDLE handle); /* -1 for a null handle */
int32_t Orbisk_SetType(ORBISK_HANDLE handle, int32_t type);
int32_t Orbisk_GetCameraMount(ORBISK_HANDLE handle); /* -1 for a null handle */
int32_t Orbisk_SetCameraMount(ORBISK_HANDLE handle, int32_t mount);
int32_t Orbisk_GetShape(ORBISK_HANDLE handle); /* -1 for a null handle */
int32_t Orbisk_SetShape(ORBISK_HANDLE handle, int32_t shape);
int32_t Orbisk_SetLensParams(ORBISK_HANDLE handle, int32_t centreX, int32_t centreY, int32_t radius, int32_t startAngle,
                             int32_t reserved);
int32_t Orbisk_TouchDown(ORBISK_HANDLE handle, float x, float y);
int32_t Orbisk_TouchUp(ORBISK_HANDLE handle, float x, float y);
int32_t Orbisk_TouchMove(ORBISK_HANDLE handle, float x, float y);
int32_t Orbisk_Fling(ORBISK_HANDLE handle, float velocityX, float velocityY);
int32_t Orbisk_PinchScale(ORBISK_HANDLE handle, float factor);
int32_t Orbisk_AutoAdjust(ORBISK_HANDLE handle);
/* Frees the renderer; the handle is invalid afterwards. */
void Orbisk_Release(ORBISK_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_SDK_ORBISK_H */
