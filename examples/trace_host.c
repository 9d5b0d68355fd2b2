/*
 * A decoder-like host: it links against PlotBridge, shows a small grey raster
 * and the curve of its row sums, then draws through an entry variable itself.
 */
#include <stdio.h>

#include "plot_bridge.h"

enum { width = 13, height = 8, stride = 16 }; /* rows padded to 4 bytes */

int main(void)
{
    static unsigned char pixels[height][stride];
    int32_t row_sums[height];
    for (int y = 0; y < height; ++y) {
        row_sums[y] = 0;
        for (int x = 0; x < width; ++x) {
            pixels[y][x] = (unsigned char)(x * 255 / (width - 1) * y / (height - 1));
            row_sums[y] += pixels[y][x];
        }
    }

    int32_t opened = init_plot_bridge();
    printf("init_plot_bridge: %d (engine %d)\n", (int)opened, (int)g_hPlotBridge);
    printf("DrawGrayImage: %d\n", (int)DrawGrayImage(pixels, width, height));
    printf("ShowFunc: %d\n", (int)ShowFunc(row_sums, height, 10, 10, 100));
    if (ExecuteCommand != NULL) {
        printf("ExecuteCommand: %d\n", (int)ExecuteCommand(g_hPlotBridge, "clear"));
    }
    return 0;
}
