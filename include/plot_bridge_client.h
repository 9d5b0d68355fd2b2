/*
 * plot_bridge_client.h - the viewer client library's 14 entries, as one list.
 *
 * PlotBridge binds these entries from the client library ("dg_client.dll" on
 * Windows, "libdg_client.so" elsewhere) and republishes them. This header holds
 * the single list of them, in binding order, and the function pointer type of
 * each (PFN_<entry>). Everything that needs the entries - PlotBridge's exported
 * variables, its binding loop, a client implementation - expands this list.
 *
 * Every entry returns an int32_t: 0 on success, a positive code of the client's
 * own on failure. Engine handles are int32_t, 0 meaning none. Coordinates are
 * pixels, x growing rightward and y downward. Colours are 0x00BBGGRR values.
 *
 *   CreateDotGazerEngine(address, port, client_name, engine)
 *       Opens an engine at address:port (address is text, e.g. "127.0.0.1")
 *       under client_name. On success writes a nonzero handle to *engine and
 *       returns 0; on failure returns its code and leaves *engine untouched.
 *   DestroyEngine(engine)
 *       Ends the engine; 0 is accepted and does nothing.
 *   DrawFileImage(engine, path, x, y)
 *       Shows the image file at path with its top-left corner at (x, y).
 *   DrawMemImage(engine, format, x, y, width, height, dpi_x, dpi_y, pixels, size)
 *       Shows a raster placed at (x, y): rows bottom row first, each padded to
 *       4 bytes; format 2 is 8-bit grey, format 1 is 1 bit per pixel (most
 *       significant bit leftmost). dpi_x and dpi_y are its resolution. pixels
 *       holds size bytes and is only read during the call.
 *   DrawLine(engine, x1, y1, x2, y2, width, color)
 *       A line from (x1, y1) to (x2, y2); width 0 is one pixel.
 *   DrawLines(engine, points, count, width, color)
 *       A polyline through count points; points holds x0, y0, x1, y1, ...
 *   DrawLines2(engine, segments, count, width, color)
 *       count separate segments; segments holds x1, y1, x2, y2 for each.
 *   DrawRect(engine, x1, y1, x2, y2, filled, border_color, fill_color)
 *       A rectangle with corners (x1, y1) and (x2, y2); filled 0 draws the
 *       border only.
 *   DrawRects(engine, rects, count, filled, border_color, fill_color)
 *       count rectangles; rects holds x1, y1, x2, y2 for each.
 *   DrawCircle(engine, x, y, radius, width, color)
 *       A circle around (x, y).
 *   DrawPoint(engine, x, y, color)
 *       One pixel.
 *   DrawPoints(engine, points, count, color)
 *       count pixels; points holds x0, y0, x1, y1, ...
 *   DrawString(engine, x, y, text, color)
 *       Zero-terminated text with its top-left corner at (x, y).
 *   ExecuteCommand(engine, command)
 *       A zero-terminated command text for the engine. The viewer of this
 *       repository (pbview) knows: "clear" (forget this engine's pictures and
 *       figures), "clear all" (everyone's), "title TEXT" (name this engine's
 *       session), "label TEXT" (name this engine's next frame, e.g.
 *       "label pass 3" before a raster; shown with it and kept in recordings).
 *       Others are ignored and counted.
 */
#ifndef PLOT_BRIDGE_CLIENT_H
#define PLOT_BRIDGE_CLIENT_H

#include <stdint.h>

/* The calling convention of every exported function and client entry. */
#if defined(_WIN32)
#define PB_CALL __cdecl
#else
#define PB_CALL
#endif

/*
 * X(name, parameters, arguments), one row per entry, in binding order.
 * parameters is the parenthesised parameter list, arguments the same names
 * without their types, so an expansion can forward a call.
 *
 * The order is ABI: PlotBridge binds the entries in it, and the viewer's wire
 * numbers its message kinds by it (CreateDotGazerEngine is kind 0). Never
 * reorder rows or insert one before another; a new entry goes last.
 */
#define PB_CLIENT_ENTRIES(X)                                                                       \
    X(CreateDotGazerEngine,                                                                        \
      (const char *address, int32_t port, const char *client_name, int32_t *engine),               \
      (address, port, client_name, engine))                                                        \
    X(DestroyEngine, (int32_t engine), (engine))                                                   \
    X(DrawFileImage, (int32_t engine, const char *path, int32_t x, int32_t y),                     \
      (engine, path, x, y))                                                                        \
    X(DrawMemImage,                                                                                \
      (int32_t engine, int32_t format, int32_t x, int32_t y, int32_t width, int32_t height,        \
       float dpi_x, float dpi_y, const void *pixels, int32_t size),                                \
      (engine, format, x, y, width, height, dpi_x, dpi_y, pixels, size))                           \
    X(DrawLine,                                                                                    \
      (int32_t engine, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width,              \
       uint32_t color),                                                                            \
      (engine, x1, y1, x2, y2, width, color))                                                      \
    X(DrawLines,                                                                                   \
      (int32_t engine, const int32_t *points, int32_t count, int32_t width, uint32_t color),       \
      (engine, points, count, width, color))                                                       \
    X(DrawLines2,                                                                                  \
      (int32_t engine, const int32_t *segments, int32_t count, int32_t width, uint32_t color),     \
      (engine, segments, count, width, color))                                                     \
    X(DrawRect,                                                                                    \
      (int32_t engine, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t filled,             \
       uint32_t border_color, uint32_t fill_color),                                                \
      (engine, x1, y1, x2, y2, filled, border_color, fill_color))                                  \
    X(DrawRects,                                                                                   \
      (int32_t engine, const int32_t *rects, int32_t count, int32_t filled,                        \
       uint32_t border_color, uint32_t fill_color),                                                \
      (engine, rects, count, filled, border_color, fill_color))                                    \
    X(DrawCircle,                                                                                  \
      (int32_t engine, int32_t x, int32_t y, int32_t radius, int32_t width, uint32_t color),       \
      (engine, x, y, radius, width, color))                                                        \
    X(DrawPoint, (int32_t engine, int32_t x, int32_t y, uint32_t color), (engine, x, y, color))    \
    X(DrawPoints, (int32_t engine, const int32_t *points, int32_t count, uint32_t color),          \
      (engine, points, count, color))                                                              \
    X(DrawString, (int32_t engine, int32_t x, int32_t y, const char *text, uint32_t color),        \
      (engine, x, y, text, color))                                                                 \
    X(ExecuteCommand, (int32_t engine, const char *command), (engine, command))

/*
 * The pixel formats of DrawMemImage and the layout of its rows, for the library
 * that sends rasters and the viewer that reads them. A row holds width pixels
 * of PB_FORMAT_BITS(format) bits each and is padded with zero or more bytes to
 * a multiple of PB_ROW_ALIGN bytes; rows go bottom row first.
 */
#define PB_FORMAT_BILEVEL 1 /* 1 bit per pixel, the most significant bit leftmost; 1 white */
#define PB_FORMAT_GRAY 2    /* 8 bits per pixel; 0 black, 255 white */
#define PB_FORMAT_BITS(format)                                                                     \
    ((format) == PB_FORMAT_GRAY ? 8 : (format) == PB_FORMAT_BILEVEL ? 1 : 0)
#define PB_ROW_ALIGN 4

/* Bytes of one padded row of width pixels of bits_per_pixel bits; -1 for a
 * negative width or bits_per_pixel. 64 bits: nothing here overflows. */
static inline int64_t pb_row_bytes(int32_t width, int32_t bits_per_pixel)
{
    const int64_t align_bits = 8 * PB_ROW_ALIGN;
    if (width < 0 || bits_per_pixel < 0) {
        return -1;
    }
    return ((int64_t)width * bits_per_pixel + align_bits - 1) / align_bits * PB_ROW_ALIGN;
}

/* Strips the parentheses of a parameter or argument list. */
#define PB_UNPAREN(...) __VA_ARGS__

#define PB_CLIENT_TYPEDEF(name, params, args) typedef int32_t(PB_CALL *PFN_##name) params;
PB_CLIENT_ENTRIES(PB_CLIENT_TYPEDEF)
#undef PB_CLIENT_TYPEDEF

#endif /* PLOT_BRIDGE_CLIENT_H */
