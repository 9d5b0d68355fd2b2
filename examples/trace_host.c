/*
 * trace_host - what a decoding program does to watch its own work.
 *
 * It is linked against PlotBridge, so PlotBridge is loaded (and binds the
 * viewer's client library) before main runs. It shows an 8-bit grey raster and
 * a 1-bit raster, both of odd width so that every row carries padding, draws
 * the grey raster's row sums as a curve, and finally calls one of the client's
 * entries directly with the shared engine's handle.
 *
 * The rasters' pattern is recomputed by tests/e2e/pictures.py: change both.
 */
#include <stdint.h>
#include <stdio.h>

#include "plot_bridge.h"

/* Rows are kept top row first, each padded to a multiple of 4 bytes. */
enum { GREY_W = 201, GREY_H = 121, GREY_STRIDE = (GREY_W + 3) / 4 * 4 };
enum { BW_W = 83, BW_H = 61, BW_STRIDE = (BW_W + 31) / 32 * 4 };

static uint8_t grey[GREY_H][GREY_STRIDE]; /* padding bytes stay 0 */
static uint8_t bw[BW_H][BW_STRIDE];
static int32_t row_sums[GREY_H];

static void make_pictures(void)
{
    for (int y = 0; y < GREY_H; ++y) {
        for (int x = 0; x < GREY_W; ++x) {
            /* Rings around the centre, brighter towards the bottom. */
            const int dx = x - GREY_W / 2, dy = y - GREY_H / 2;
            grey[y][x] = (uint8_t)((dx * dx + dy * dy) / 24 % 128 + y * 127 / (GREY_H - 1));
            row_sums[y] += grey[y][x];
        }
    }
    for (int y = 0; y < BW_H; ++y) {
        for (int x = 0; x < BW_W; ++x) {
            /* A checkerboard of 7-pixel squares, so bytes mix set and clear
               bits; bit 7 of a byte is its leftmost pixel. */
            if ((x / 7 + y / 7) % 2 == 0) {
                bw[y][x / 8] |= (uint8_t)(0x80 >> (x % 8));
            }
        }
    }
}

static void report(const char *what, int32_t result)
{
    printf("%-20s %d\n", what, (int)result);
}

int main(void)
{
    make_pictures();

    /* Optional: the helpers open the engine themselves, but only this call tells
       whether it worked (0, or a negative code). */
    const int32_t started = init_plot_bridge();
    printf("%-20s %d (engine %d)\n", "init_plot_bridge", (int)started, (int)g_hPlotBridge);
    if (started != 0) {
        fputs(started == -1 ? "trace_host: the viewer's client library cannot be loaded\n"
                            : "trace_host: no viewer at 127.0.0.1:8000; is pbview running?\n",
              stderr);
        return 1;
    }

    report("DrawGrayImage", DrawGrayImage(grey, GREY_W, GREY_H));
    report("DrawBWImage", DrawBWImage(bw, BW_W, BW_H));
    report("DrawBWImageReverse", DrawBWImageReverse(bw, BW_W, BW_H));
    report("ShowFunc", ShowFunc(row_sums, GREY_H, 10, 10, 100));

    /* Any client entry can be called directly; it is null if the client lacks it. */
    if (DrawString != NULL) {
        report("DrawString", DrawString(g_hPlotBridge, 10, 115, "row sums", 0x0000FF));
    }
    return 0;
}
