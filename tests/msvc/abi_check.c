/*
 * abi_check - a host built the way MSVC builds one (clang-cl, lld-link,
 * PlotBridge.lib), run under Wine with PlotBridge.dll and the recording double
 * of the client as dg_client.dll. It checks what crosses the boundary:
 *   - the 14 entry variables, imported as data, hold the client's entries, and
 *     their addresses (and g_hPlotBridge's) are the DLL's own exports;
 *   - g_hPlotBridge reads the engine's handle once init_plot_bridge opened it;
 *   - the helpers hand the client rasters and curves intact;
 *   - a call through an entry variable passes every argument type as sent.
 * Prints a FAIL line for each fault and exits 1 then; otherwise prints "ok".
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "plot_bridge.h"

__declspec(dllimport) void *__stdcall GetModuleHandleA(const char *name);
__declspec(dllimport) void *__stdcall GetProcAddress(void *module, const char *name);

typedef void(__cdecl *set_create_fn)(int32_t result, int32_t handle);
typedef void(__cdecl *clear_fn)(void);
typedef const char *(__cdecl *log_fn)(void);
typedef const unsigned char *(__cdecl *image_fn)(int32_t index, int32_t *size);

static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        printf("FAIL: %s\n", what);
        ++failures;
    }
}

static void check_log(log_fn log, const char *want, const char *what)
{
    const char *have = log();
    if (strcmp(have, want) != 0) {
        printf("FAIL: %s: the client got\n%s-- instead of\n%s--\n", what, have, want);
        ++failures;
    }
}

/* The index-th raster the client got equals want (size bytes). */
static void check_image(image_fn image, int32_t index, const unsigned char *want, int32_t size,
                        const char *what)
{
    int32_t have_size = -1;
    const unsigned char *have = image(index, &have_size);
    check(have != NULL && have_size == size && memcmp(have, want, (size_t)size) == 0, what);
}

enum { HANDLE = 4660 };

int main(void)
{
    void *bridge = GetModuleHandleA("PlotBridge.dll");
    void *client = GetModuleHandleA("dg_client.dll");
    check(bridge != NULL && client != NULL, "PlotBridge.dll and dg_client.dll are loaded");
    if (failures != 0) {
        return 1;
    }

    /* Each variable holds the client's entry, and is the DLL's variable itself. */
#define CHECK_ENTRY(name, params, args)                                                            \
    check(name != NULL && (void *)name == GetProcAddress(client, #name),                           \
          #name " holds the client's entry");                                                      \
    check((void *)&name == GetProcAddress(bridge, #name), #name " is imported as data");
    PB_CLIENT_ENTRIES(CHECK_ENTRY)
#undef CHECK_ENTRY
    check((void *)&g_hPlotBridge == GetProcAddress(bridge, "g_hPlotBridge"),
          "g_hPlotBridge is imported as data");

    const set_create_fn set_create = (set_create_fn)GetProcAddress(client, "dgtest_set_create");
    const clear_fn clear = (clear_fn)GetProcAddress(client, "dgtest_clear");
    const log_fn log = (log_fn)GetProcAddress(client, "dgtest_log");
    const image_fn image = (image_fn)GetProcAddress(client, "dgtest_image");
    check(set_create && clear && log && image, "dg_client.dll is the recording double");
    if (failures != 0) {
        return 1;
    }

    check(g_hPlotBridge == 0, "g_hPlotBridge is 0 before init_plot_bridge");
    set_create(0, HANDLE);
    check(init_plot_bridge() == 0, "init_plot_bridge returns 0");
    check(g_hPlotBridge == HANDLE, "g_hPlotBridge reads the handle the client gave");

    /* Rasters: rows top first, padded to 4 bytes; the client gets them bottom
       row first, DrawBWImage's complemented, padding included. */
    static const unsigned char grey[3][8] = {
        {1, 2, 3, 4, 5, 0xA1, 0xA2, 0xA3},
        {6, 7, 8, 9, 10, 0xB1, 0xB2, 0xB3},
        {11, 12, 13, 14, 15, 0xC1, 0xC2, 0xC3},
    };
    static const unsigned char grey_sent[24] = {
        11, 12, 13, 14, 15, 0xC1, 0xC2, 0xC3, 6, 7, 8, 9, 10, 0xB1, 0xB2, 0xB3,
        1,  2,  3,  4,  5,  0xA1, 0xA2, 0xA3};
    static const unsigned char bw[2][4] = {{0xF0, 0x0F, 0x55, 0x00}, {0x81, 0x7E, 0xFF, 0x01}};
    static const unsigned char bw_sent[8] = {0x81, 0x7E, 0xFF, 0x01, 0xF0, 0x0F, 0x55, 0x00};
    static const unsigned char bw_inverted[8] = {0x7E, 0x81, 0x00, 0xFE, 0x0F, 0xF0, 0xAA, 0xFF};
    clear();
    check(DrawGrayImage(grey, 5, 3) == 0, "DrawGrayImage returns 0");
    check(DrawBWImage(bw, 13, 2) == 0, "DrawBWImage returns 0");
    check(DrawBWImageReverse(bw, 13, 2) == 0, "DrawBWImageReverse returns 0");
    check_image(image, 0, grey_sent, 24, "DrawGrayImage's raster arrives intact");
    check_image(image, 1, bw_inverted, 8, "DrawBWImage's raster arrives inverted");
    check_image(image, 2, bw_sent, 8, "DrawBWImageReverse's raster arrives as it is");

    /* A curve: its frame, baseline and segments, with the engine's handle. */
    static const int32_t samples[3] = {0, 5, 10};
    clear();
    check(ShowFunc(samples, 3, 100, 20, 50) == 0, "ShowFunc returns 0");
    check_log(log,
              "DrawRect(4660,20,100,23,150,0,16777215,16777215)\n"
              "DrawLine(4660,20,150,23,150,0,255)\n"
              "DrawLine(4660,20,150,21,125,0,255)\n"
              "DrawLine(4660,21,125,22,100,0,255)\n",
              "ShowFunc's curve");

    /* Straight through the entry variables: negative ints, floats past the
       registers, pointers, strings, unsigned colours. */
    static const unsigned char pixels[4] = {9, 8, 7, 6};
    clear();
    check(DrawMemImage(g_hPlotBridge, 2, -3, 4, 2, 2, 97.5f, 48.25f, pixels, 4) == 0,
          "DrawMemImage through its variable returns 0");
    check(DrawString(g_hPlotBridge, -1, 2, "abc", 0xFF00FFu) == 0,
          "DrawString through its variable returns 0");
    const char *calls = log();
    static const char mem_head[] = "DrawMemImage(4660,2,-3,4,2,2,97.5,48.25,0x";
    static const char mem_tail[] = ",4)\nDrawString(4660,-1,2,\"abc\",16711935)\n";
    const size_t length = strlen(calls), tail = sizeof mem_tail - 1;
    check(strncmp(calls, mem_head, sizeof mem_head - 1) == 0 && length > tail &&
              strcmp(calls + length - tail, mem_tail) == 0,
          "calls through the variables pass every argument as sent");
    check_image(image, 0, pixels, 4, "DrawMemImage's bytes arrive intact");

    if (failures != 0) {
        printf("abi_check: %d checks failed\n", failures);
        return 1;
    }
    printf("ok: an MSVC-ABI host imports PlotBridge's variables as data and its helpers "
           "deliver rasters and curves intact\n");
    return 0;
}
