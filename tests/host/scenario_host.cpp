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
//   unload      unload PlotBridge                 -> "unloaded"
//
// It prints "bridge not loaded" and stops when PlotBridge fails to load.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

bool run(Session &s, const std::string &command)
{
    int32_t a = 0;
    int32_t b = 0;
    if (std::sscanf(command.c_str(), "create:%" SCNd32 ":%" SCNd32, &a, &b) == 2) {
        auto set_create = s.client_control<dgtest_set_create_fn>("dgtest_set_create");
        if (set_create == nullptr) {
            std::printf("no client\n");
            return false;
        }
        set_create(a, b);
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
