/*
 * plot_bridge.h - PlotBridge, a tracing aid for image decoders.
 *
 * Loading PlotBridge binds the viewer client library and publishes its 14
 * entries as variables of the same names. One engine per process is opened on
 * first need (loopback, port 8000, client name "Plot_Bridge") and its handle
 * kept in g_hPlotBridge. Four helpers draw rasters and integer series.
 *
 * Result codes: 0 success; -1 a failure of PlotBridge itself (client library
 * not loadable, entry missing, bad arguments, no memory); any other negative
 * value is a failure code of CreateDotGazerEngine made negative.
 *
 * Threads: the engine is opened at most once per process, whatever the
 * threads making their first calls together (they wait for the one opening
 * it); once it is open, a call reads g_hPlotBridge with no lock. A failed
 * start is tried again by the next call. The viewer's client library takes
 * calls from several threads, each engine's in the order they were made.
 *
 * Delivery: the helpers return 0 once the client has taken the call, even when
 * it cannot deliver it (no viewer, or one stopped or gone); the loss shows in
 * the viewer and in the client's counter instead. Limits: a raster reaches the
 * viewer whenever its size (stride x height) fits the int32 size argument of
 * DrawMemImage, that is below 2 GiB (a 600-dpi A4 grey page, 9922 x 14032, is
 * 133 MiB); the viewer keeps it when started with --history-mb at least that
 * large (the newest picture is always kept, alone if need be). Larger rasters
 * make the helpers return -1.
 */
#ifndef PLOT_BRIDGE_H
#define PLOT_BRIDGE_H

#include "plot_bridge_client.h"

/* Marks PlotBridge's 20 exports: their definitions, and their import by hosts. */
#if defined(_WIN32)
#if defined(PB_BUILDING_LIBRARY)
#define PB_API __declspec(dllexport)
#else
#define PB_API __declspec(dllimport)
#endif
#else
#define PB_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The client's entries, bound when PlotBridge is loaded; null where the client
 * library lacks one. Call them with g_hPlotBridge as the engine handle.
 */
#define PB_DECLARE_ENTRY_VARIABLE(name, params, args) extern PB_API PFN_##name name;
PB_CLIENT_ENTRIES(PB_DECLARE_ENTRY_VARIABLE)
#undef PB_DECLARE_ENTRY_VARIABLE

/* The shared engine's handle; 0 while no engine is open. Written only by the client. */
extern PB_API int32_t g_hPlotBridge;

/*
 * Opens the shared engine unless it is open already. Returns 0 when it is open,
 * -1 when the client library cannot be bound or lacks CreateDotGazerEngine,
 * otherwise CreateDotGazerEngine's failure code made negative. Never positive.
 */
PB_API int32_t PB_CALL init_plot_bridge(void);

/*
 * Shows an 8-bit grey raster: height rows, top row first, each row width bytes
 * padded to a multiple of 4. Opens the engine if needed. Returns 0 when the
 * raster was handed to the client, -1 on bad sizes, a null pointer, a missing
 * DrawMemImage or no memory.
 */
PB_API int32_t PB_CALL DrawGrayImage(const void *pixels, int32_t width, int32_t height);

/*
 * Shows a 1-bit raster (rows top first, padded to 4 bytes, most significant bit
 * leftmost) with every bit inverted, padding included. Results as DrawGrayImage.
 */
PB_API int32_t PB_CALL DrawBWImage(const void *pixels, int32_t width, int32_t height);

/* Shows a 1-bit raster as it is. Results as DrawGrayImage. */
PB_API int32_t PB_CALL DrawBWImageReverse(const void *pixels, int32_t width, int32_t height);

/*
 * Draws samples as a curve in a frame whose top-left corner is (left, top),
 * count pixels wide and height tall, the baseline at its bottom edge. The curve
 * takes the first (int16_t)count samples, scaled so the largest positive one
 * reaches (int16_t)height above the baseline. Returns 0, or -1 when DrawRect or
 * DrawLine is missing or values is null while samples are to be read.
 */
PB_API int32_t PB_CALL ShowFunc(const int32_t *values, int32_t count, int32_t top, int32_t left,
                                int32_t height);

#ifdef __cplusplus
}
#endif

#endif /* PLOT_BRIDGE_H */
