/*
 * Loads PlotBridge into the test process on the first call to bridge(), binding its exports into a
 * Bridge that tests call as a host would. The same one-time initializer binds the recording
 * double's control entries into a file-local Control. The other Bridge methods read from Control,
 * and a Bridge is reached only through bridge(), so that binding always runs first. calls() parses
 * the double's text log into Call records, and operator<< prints a Call back in the same form.
 */
#include "in_process.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "dg_double.h"

namespace in_process {
namespace {

// Aborts with dlerror's message when a lookup yields null, so a missing library or symbol stops
// the test program instead of leaving a null entry.
void *must(void *symbol, const char *name)
{
    if (symbol == nullptr) {
        std::fprintf(stderr, "in_process: cannot find %s: %s\n", name, dlerror());
        std::abort();
    }
    return symbol;
}

template <typename T> void bind(T &slot, void *library, const char *name)
{
    slot = reinterpret_cast<T>(must(dlsym(library, name), name));
}

struct Control {
    void *library;
    dgtest_clear_fn clear;
    dgtest_log_fn log;
    dgtest_image_fn image;
    dgtest_set_create_fn set_create;
};

// Zero-initialized once, then filled inside bridge()'s one-time initializer.
Control &control()
{
    static Control c;
    return c;
}

} // namespace

const Bridge &bridge()
{
    static const Bridge b = [] {
        Bridge fresh{};
        // RTLD_NOW resolves every symbol at open, so an unresolved import fails here rather than
        // at a later call.
        void *library = must(dlopen("libPlotBridge.so", RTLD_NOW | RTLD_LOCAL), "libPlotBridge.so");
        bind(fresh.init_plot_bridge, library, "init_plot_bridge");
        bind(fresh.DrawGrayImage, library, "DrawGrayImage");
        bind(fresh.DrawBWImage, library, "DrawBWImage");
        bind(fresh.DrawBWImageReverse, library, "DrawBWImageReverse");
        bind(fresh.ShowFunc, library, "ShowFunc");
        bind(fresh.g_hPlotBridge, library, "g_hPlotBridge");
        // PlotBridge bound the client while loading: this finds the same one.
        void *client = must(dlopen("libdg_client.so", RTLD_NOW | RTLD_NOLOAD), "libdg_client.so");
        Control &c = control();
        c.library = library;
        bind(c.clear, client, "dgtest_clear");
        bind(c.log, client, "dgtest_log");
        bind(c.image, client, "dgtest_image");
        bind(c.set_create, client, "dgtest_set_create");
        return fresh;
    }();
    return b;
}

void Bridge::clear() const { control().clear(); }

void Bridge::set_create(int32_t result, int32_t handle) const
{
    control().set_create(result, handle);
}

void *Bridge::export_address(const char *name) const
{
    return must(dlsym(control().library, name), name);
}

std::vector<Call> Bridge::calls() const
{
    std::vector<Call> calls;
    // The log holds one call per line, for example DrawLine(4660,20,150,23,150,0,255).
    std::istringstream log(control().log());
    for (std::string line; std::getline(log, line);) {
        Call call;
        const size_t open = line.find('(');
        call.name = line.substr(0, open);
        // Arguments hold no commas or parentheses but inside quoted strings.
        std::string arg;
        bool quoted = false;
        // Scans from just past '(' and stops before the last character, the closing ')'.
        for (size_t i = open + 1; i + 1 < line.size(); ++i) {
            const char ch = line[i];
            if (ch == '"') {
                quoted = !quoted;
            }
            if (ch == ',' && !quoted) {
                call.args.push_back(arg);
                arg.clear();
            } else {
                arg += ch;
            }
        }
        // Keeps calls without arguments empty: "f()" has size 3 and open 1, so nothing is pushed,
        // while "f(a)" yields the one argument "a".
        if (open + 2 < line.size()) {
            call.args.push_back(arg);
        }
        calls.push_back(call);
    }
    return calls;
}

std::vector<unsigned char> Bridge::image(int32_t index) const
{
    int32_t size = 0;
    const unsigned char *bytes = control().image(index, &size);
    // A null answer from the double gives an empty vector.
    return bytes == nullptr ? std::vector<unsigned char>{}
                            : std::vector<unsigned char>(bytes, bytes + size);
}

std::ostream &operator<<(std::ostream &out, const Call &call)
{
    // Matches the line format calls() parses, so a failed comparison prints readable calls.
    out << call.name << '(';
    for (size_t i = 0; i < call.args.size(); ++i) {
        out << (i != 0 ? "," : "") << call.args[i];
    }
    return out << ')';
}

} // namespace in_process
