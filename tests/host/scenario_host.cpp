// A host program that loads PlotBridge the way a decoder would and plays a
// scenario given as commands on its command line, printing what it observes.
// The same source runs natively and, cross-built, under Wine, so one set of
// expectations covers both loaders.
//
//   create:R:H  make the double's CreateDotGazerEngine answer R (and handle H)
//   init        call init_plot_bridge             -> "init R"
//   handle      read g_hPlotBridge                -> "handle H"
//   where       address of g_hPlotBridge          -> "g_hPlotBridge at 0x..."
//   entries     each entry variable against the client's own entry
//                                                 -> "entry NAME same|null|differs"
//   log         the client calls since the last log -> "call ..." lines
//   gray:W:H:SEED, bw:W:H:SEED, bwrev:W:H:SEED
//               draw a W x H raster of bytes made from SEED with DrawGrayImage,
//               DrawBWImage or DrawBWImageReverse, then compare the bytes the
//               client got with the rows flipped (and, for bw, complemented)
//                                                 -> "draw R", "image ok SIZE"
//                                                    or "image mismatch ..."
//   func:COUNT:TOP:LEFT:HEIGHT:V0,V1,...
//               ShowFunc on the samples           -> "func R"
//   thread      start a thread and wait for it    -> "thread ended"
//   race:N      N threads draw a 4 x 1 grey raster at once, each its first
//               call                              -> "race ended"
//   unload      unload PlotBridge                 -> "unloaded"
//
// It prints "bridge not loaded" and stops when PlotBridge fails to load.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dg_double.h"
#include "host_os.h"
#include "plot_bridge.h"

namespace {

struct Session {
    void *bridge = nullptr;
    void *client = nullptr;
    size_t log_seen = 0;

    template <typename T> T *bridge_symbol(const char *name) const
    {
        return static_cast<T *>(host::find_symbol(bridge, name));
    }

    template <typename Fn> Fn client_control(const char *name) const
    {
        return client == nullptr ? nullptr
                                 : reinterpret_cast<Fn>(host::find_symbol(client, name));
    }
};

void print_entries(const Session &s)
{
#define HOST_CHECK_ENTRY(name, params, args)                                                       \
    {                                                                                              \
        auto *variable = s.bridge_symbol<PFN_##name>(#name);                                       \
        void *own = s.client == nullptr ? nullptr : host::find_symbol(s.client, #name);            \
        const char *verdict = variable == nullptr                       ? "unexported"             \
                              : *variable == nullptr                    ? "null"                   \
                              : reinterpret_cast<void *>(*variable) == own ? "same"                \
                                                                        : "differs";               \
        std::printf("entry %s %s\n", #name, verdict);                                              \
    }
    PB_CLIENT_ENTRIES(HOST_CHECK_ENTRY)
#undef HOST_CHECK_ENTRY
}

void print_log(Session &s)
{
    auto log = s.client_control<dgtest_log_fn>("dgtest_log");
    if (log == nullptr) {
        std::printf("no client\n");
        return;
    }
    const std::string text = log();
    for (size_t at = s.log_seen; at < text.size();) {
        const size_t end = text.find('\n', at);
        std::printf("call %s\n", text.substr(at, end - at).c_str());
        at = end + 1;
    }
    s.log_seen = text.size();
}

using RasterHelper = int32_t(PB_CALL *)(const void *, int32_t, int32_t);
using PlotHelper = int32_t(PB_CALL *)(const int32_t *, int32_t, int32_t, int32_t, int32_t);

// The last image the client was given, or none.
std::vector<unsigned char> last_image(const Session &s, bool &found)
{
    found = false;
    auto image = s.client_control<dgtest_image_fn>("dgtest_image");
    std::vector<unsigned char> last;
    int32_t size = 0;
    for (int32_t i = 0; image != nullptr; ++i) {
        const unsigned char *bytes = image(i, &size);
        if (bytes == nullptr) {
            break;
        }
        last.assign(bytes, bytes + size);
        found = true;
    }
    return last;
}

// Draws a raster of pseudo-random bytes, padding included, and checks what
// reached the client byte by byte against the plain reading of the layout:
// row r of the image is row height-1-r of the host's, complemented for bw.
void draw_raster(const Session &s, const std::string &helper, int32_t width, int32_t height,
                 uint32_t seed)
{
    const bool gray = helper == "gray";
    const bool invert = helper == "bw";
    const size_t row_bits = static_cast<size_t>(width) * (gray ? 8u : 1u);
    const size_t stride = (row_bits + 31) / 32 * 4;
    const size_t rows = static_cast<size_t>(height);
    std::vector<unsigned char> pixels(stride * rows);
    for (auto &byte : pixels) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(seed >> 24);
    }
    const char *name = gray ? "DrawGrayImage" : invert ? "DrawBWImage" : "DrawBWImageReverse";
    auto draw = reinterpret_cast<RasterHelper>(host::find_symbol(s.bridge, name));
    std::printf("draw %" PRId32 "\n", draw(pixels.data(), width, height));

    bool found = false;
    const std::vector<unsigned char> got = last_image(s, found);
    if (!found) {
        std::printf("image missing\n");
        return;
    }
    if (got.size() != pixels.size()) {
        std::printf("image mismatch: %zu bytes, not %zu\n", got.size(), pixels.size());
        return;
    }
    for (size_t r = 0; r < rows; ++r) {
        for (size_t x = 0; x < stride; ++x) {
            const unsigned char source = pixels[(rows - 1 - r) * stride + x];
            const auto want = static_cast<unsigned char>(invert ? ~source : source);
            if (got[r * stride + x] != want) {
                std::printf("image mismatch at row %zu byte %zu\n", r, x);
                return;
            }
        }
    }
    std::printf("image ok %zu\n", got.size());
}

// COUNT:TOP:LEFT:HEIGHT:V0,V1,... -> ShowFunc; false when it does not parse.
bool show_func(const Session &s, const std::string &command)
{
    int32_t count = 0;
    int32_t top = 0;
    int32_t left = 0;
    int32_t height = 0;
    int used = 0;
    if (std::sscanf(command.c_str(), "%" SCNd32 ":%" SCNd32 ":%" SCNd32 ":%" SCNd32 ":%n", &count,
                    &top, &left, &height, &used) != 4) {
        return false;
    }
    std::vector<int32_t> values;
    for (const char *at = command.c_str() + used; *at != '\0';) {
        char *end = nullptr;
        const long value = std::strtol(at, &end, 10);
        if (end == at || (*end != ',' && *end != '\0')) {
            return false;
        }
        values.push_back(static_cast<int32_t>(value));
        at = *end == ',' ? end + 1 : end;
    }
    auto plot = reinterpret_cast<PlotHelper>(host::find_symbol(s.bridge, "ShowFunc"));
    std::printf("func %" PRId32 "\n", plot(values.data(), count, top, left, height));
    return true;
}

// The threads of a race wait at a gate that the last one to arrive opens,
// then each makes its first call.
RasterHelper g_race_helper = nullptr;
int g_racers = 0;
std::atomic<int> g_arrived{0};

void race_body()
{
    if (g_arrived.fetch_add(1) + 1 < g_racers) {
        while (g_arrived.load() < g_racers) {
        }
    }
    const uint8_t pixels[4] = {1, 2, 3, 4};
    (void)g_race_helper(pixels, 4, 1);
}

bool race(const Session &s, int32_t count)
{
    g_race_helper = reinterpret_cast<RasterHelper>(host::find_symbol(s.bridge, "DrawGrayImage"));
    g_racers = count;
    g_arrived = 0;
    return host::run_threads(count, race_body);
}

bool run(Session &s, const std::string &command)
{
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
    if (std::sscanf(command.c_str(), "create:%" SCNd32 ":%" SCNd32, &a, &b) == 2) {
        auto set_create = s.client_control<dgtest_set_create_fn>("dgtest_set_create");
        if (set_create == nullptr) {
            std::printf("no client\n");
            return false;
        }
        set_create(a, b);
    } else if (char helper[8] = {};
               std::sscanf(command.c_str(), "%7[a-z]:%" SCNd32 ":%" SCNd32 ":%" SCNd32, helper, &a,
                           &b, &c) == 4 &&
               (std::strcmp(helper, "gray") == 0 || std::strcmp(helper, "bw") == 0 ||
                std::strcmp(helper, "bwrev") == 0)) {
        draw_raster(s, helper, a, b, static_cast<uint32_t>(c));
    } else if (command.rfind("func:", 0) == 0) {
        if (!show_func(s, command.substr(5))) {
            std::printf("bad command %s\n", command.c_str());
            return false;
        }
    } else if (command == "init") {
        auto init = reinterpret_cast<int32_t(PB_CALL *)(void)>(
            host::find_symbol(s.bridge, "init_plot_bridge"));
        std::printf("init %" PRId32 "\n", init());
    } else if (command == "handle") {
        std::printf("handle %" PRId32 "\n", *s.bridge_symbol<int32_t>("g_hPlotBridge"));
    } else if (command == "where") {
        // Written as the double writes pointers, so the two can be compared.
        std::printf("g_hPlotBridge at 0x%" PRIxPTR "\n",
                    reinterpret_cast<uintptr_t>(host::find_symbol(s.bridge, "g_hPlotBridge")));
    } else if (command == "entries") {
        print_entries(s);
    } else if (command == "log") {
        print_log(s);
    } else if (std::sscanf(command.c_str(), "race:%" SCNd32, &a) == 1) {
        std::printf(race(s, a) ? "race ended\n" : "race failed\n");
    } else if (command == "thread") {
        std::printf(host::run_idle_thread() ? "thread ended\n" : "thread failed\n");
    } else if (command == "unload") {
        std::printf(host::close_library(s.bridge) ? "unloaded\n" : "unload failed\n");
        s.bridge = nullptr;
    } else {
        std::printf("unknown command %s\n", command.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Session s;
    s.bridge = host::open_library(host::bridge_library_name);
    if (s.bridge == nullptr) {
        std::printf("bridge not loaded\n");
        return 0;
    }
    // PlotBridge loaded the client already, if it could: take the same one.
    s.client = host::loaded_library(host::client_library_name);
    for (int i = 1; i < argc; ++i) {
        if (!run(s, argv[i])) {
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
