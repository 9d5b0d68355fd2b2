// A recording stand-in for the viewer client library. Every entry appends one
// line to a log: its name and all its arguments; DrawMemImage also keeps a copy
// of the image bytes. When DGTEST_LOG names a file, each line is appended to
// it as the call happens, so calls made while the process exits are seen too.
//
// The state is deliberately never destroyed: PlotBridge may call in from its
// own unload notification after this library's static destructors have run.
// Entries may be called from several threads: one runs at a time. When
// DGTEST_CREATE_DELAY_MS is set, CreateDotGazerEngine takes that long, as a
// real connection does, so that racing first calls overlap.
#include "dg_double.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plot_bridge_client.h"

namespace {

struct State {
    int32_t create_result = 0;
    int32_t create_handle = 7;
    std::string log;
    std::vector<std::vector<unsigned char>> images;
    std::FILE *mirror = nullptr;
    long create_delay_ms = 0;
};

// One entry at a time; MinGW's win32 thread model has no std::mutex.
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;
struct OneAtATime {
    OneAtATime()
    {
        while (g_busy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~OneAtATime() { g_busy.clear(std::memory_order_release); }
    OneAtATime(const OneAtATime &) = delete;
    OneAtATime &operator=(const OneAtATime &) = delete;
};

State &state()
{
    static State *const s = [] {
        auto *fresh = new State;
        if (const char *path = std::getenv("DGTEST_LOG")) {
            fresh->mirror = std::fopen(path, "ab"); // "b": no CR LF on Windows
        }
        if (const char *delay = std::getenv("DGTEST_CREATE_DELAY_MS")) {
            fresh->create_delay_ms = std::strtol(delay, nullptr, 10);
        }
        return fresh;
    }();
    return *s;
}

void format_arg(std::string &out, int32_t v) { out += std::to_string(v); }
void format_arg(std::string &out, uint32_t v) { out += std::to_string(v); }
void format_arg(std::string &out, float v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    out += text;
}
void format_arg(std::string &out, const char *v)
{
    if (v == nullptr) {
        out += "null";
    } else {
        out += '"';
        out += v;
        out += '"';
    }
}
void format_arg(std::string &out, const void *v)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(v));
    out += text;
}

template <typename... Args> void record(const char *name, Args... args)
{
    std::string line = name;
    line += '(';
    const char *separator = "";
    ((line += separator, format_arg(line, args), separator = ","), ...);
    line += ")\n";
    State &s = state();
    s.log += line;
    if (s.mirror != nullptr) {
        std::fputs(line.c_str(), s.mirror);
        std::fflush(s.mirror);
    }
}

// What an entry does beyond recording. Most entries do nothing more.
template <typename... Args> int32_t act(Args...) { return 0; }

int32_t act(const char *, int32_t, const char *, int32_t *engine)
{
    const State &s = state();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.create_delay_ms);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (s.create_result != 0) {
        return s.create_result;
    }
    // Atomic, as the real client: PlotBridge reads the handle without a lock.
    __atomic_store_n(engine, s.create_handle, __ATOMIC_RELEASE);
    return 0;
}

int32_t act(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, float, float,
            const void *pixels, int32_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(pixels);
    const size_t length = size > 0 && bytes != nullptr ? static_cast<size_t>(size) : 0;
    state().images.emplace_back(bytes, bytes + length);
    return 0;
}

} // namespace

extern "C" {

#define DG_DEFINE_ENTRY(name, params, args)                                                        \
    DG_DOUBLE_API int32_t PB_CALL name params                                                      \
    {                                                                                              \
        const OneAtATime hold;                                                                     \
        record(#name, PB_UNPAREN args);                                                            \
        return act(PB_UNPAREN args);                                                               \
    }
PB_CLIENT_ENTRIES(DG_DEFINE_ENTRY)
#undef DG_DEFINE_ENTRY

void dgtest_set_create(int32_t result, int32_t handle)
{
    state().create_result = result;
    state().create_handle = handle;
}

void dgtest_clear(void)
{
    state().log.clear();
    state().images.clear();
}

const char *dgtest_log(void)
{
    return state().log.c_str();
}

const unsigned char *dgtest_image(int32_t index, int32_t *size)
{
    const auto &images = state().images;
    if (index < 0 || static_cast<size_t>(index) >= images.size()) {
        return nullptr;
    }
    const auto &image = images[static_cast<size_t>(index)];
    *size = static_cast<int32_t>(image.size());
    // An empty image is still an image: only past the last one is null.
    static const unsigned char empty = 0;
    return image.empty() ? &empty : image.data();
}

} // extern "C"
