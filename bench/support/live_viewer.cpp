/*
 * Starts the pbview process the live benchmarks draw into and tells them when a picture has
 * arrived. begin_live_run runs the program again with the client directory on LD_LIBRARY_PATH.
 * use_viewer keeps one viewer in g_viewer on port 8000, starting a new one only when the watch
 * mode changes, and draws a tiny raster until the viewer shows it, so PlotBridge's engine is
 * connected before any timing. StatusPoller reads /status JSON over one PageClient. g_viewer must
 * be set before a StatusPoller is built or a log line is awaited, since both dereference it.
 */
#include "support/live_viewer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "plot_bridge.h"
#include "support/private_loopback.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
void die(const std::string &what)
{
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(),
                 std::strerror(errno));
    std::exit(1);
}

namespace {

// PlotBridge binds the client library by bare name when it loads.
[[noreturn]] void run_with_client_on_path(char **argv)
{
    const char *old = std::getenv("LD_LIBRARY_PATH");
    const char *client_dir = std::getenv("PB_BENCH_CLIENT_DIR");
    // With client dir /x and LD_LIBRARY_PATH /a this gives "/x:/a"; with LD_LIBRARY_PATH unset it
    // gives "/x", with no trailing colon.
    const std::string path = std::string(client_dir != nullptr ? client_dir : PB_CLIENT_DIR) +
                             (old ? std::string(":") + old : "");
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    // The marker stops the program that execv starts from running itself again; execv returns only
    // on failure, so die follows.
    setenv("PB_BENCH_CLIENT_ON_PATH", "1", 1);
    execv("/proc/self/exe", argv);
    die("running again with the client library on the path");
}

} // namespace

void begin_live_run(char **argv)
{
    // On the first run this call never returns; the second run, with the marker set, carries on
    // below.
    if (std::getenv("PB_BENCH_CLIENT_ON_PATH") == nullptr) {
        run_with_client_on_path(argv);
    }
    // With SIGPIPE ignored, a write to a closed socket returns an error instead of killing the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);
    std::printf("network: %s\n", enter_private_loopback() ? "a private loopback (own namespace)"
                                                         : "the machine's loopback");
}

std::unique_ptr<ViewerProcess> g_viewer;

namespace {
Watch g_watch = Watch::status;
} // namespace

void stop_viewer()
{
    // The null check lets stop_viewer be called before any viewer exists, or twice in a row.
    if (g_viewer != nullptr) {
        g_viewer->stop(SIGTERM);
        g_viewer.reset();
    }
}

bool next_logged_picture(int timeout_ms)
{
    return g_viewer->wait_log_line("DrawMemImage(", std::chrono::milliseconds(timeout_ms));
}

std::string pbview_path()
{
    const char *chosen = std::getenv("PB_BENCH_PBVIEW");
    return chosen != nullptr ? chosen : PB_PBVIEW;
}

void start_viewer(Watch watch)
{
    stop_viewer();
    // The old viewer is stopped first so that port 8000 is free; the last field is true only in
    // log mode.
    ViewerLaunch launch{pbview_path(), {"--history-mb", "128"}, 8000, {}, watch == Watch::log};
    if (watch == Watch::log) {
        launch.extra.insert(launch.extra.end(), {"--log", "-"});
    }
    g_viewer = std::make_unique<ViewerProcess>(std::move(launch));
    g_watch = watch;
    // Anything other than a running viewer on exactly port 8000 ends the program.
    if (!g_viewer->running() || g_viewer->port() != 8000) {
            std::fprintf(stderr, "%s: the viewer did not start on port 8000\n",
                     program_invocation_short_name);
        std::exit(1);
    }
}



// The poller uses the HTTP port of whichever viewer is current when it is built, so build a new
// poller after start_viewer.
StatusPoller::StatusPoller() : page_(g_viewer->http_port()) {}

int64_t StatusPoller::pictures(Seen seen)
{
    // Only the newest item, or none: a short reply whatever the viewer keeps.
    const nlohmann::json status =
        get(seen == Seen::listed ? "/status?newest=1" : "/status?newest=0");
    // In held mode this is the sum over sessions (pictures 3 and 2 give 5); in listed mode it is
    // the highest id. Both are 0 when the array is empty.
    int64_t found = 0;
    if (seen == Seen::held) {
        for (const auto &session : status["sessions"]) {
            found += session["pictures"].get<int64_t>(); // rasters accepted
        }
        return found;
    }
    for (const auto &picture : status["pictures"]) {
        found = std::max(found, picture["id"].get<int64_t>());
    }
    return found;
}

int64_t StatusPoller::shapes(int64_t *sessions)
{
    const nlohmann::json status = get("/status?newest=0");
    int64_t sum = 0;
    for (const auto &session : status["sessions"]) {
        sum += session["shapes"].get<int64_t>();
    }
    if (sessions != nullptr) {
        *sessions = static_cast<int64_t>(status["sessions"].size());
    }
    return sum;
}

nlohmann::json StatusPoller::get(const char *path)
{
    nlohmann::json status = page_.get_json(path);
    // A reply that is not a JSON object ends the program, so callers never see a partial status.
    if (!status.is_object()) {
        die(std::string("reading ") + path);
    }
    return status;
}

bool listed_picture_after(int64_t newest, int timeout_ms)
{
    StatusPoller status;
    const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The comparison is strict: the loop ends only once an id above newest is listed. It polls
    // every 5 ms over this call's own poller.
    while (status.pictures(Seen::listed) <= newest) {
        if (Clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void use_viewer(Watch watch)
{
    if (g_viewer != nullptr && g_watch == watch) {
        return;
    }
    start_viewer(watch);
    // A 4 x 1 probe raster; its width is already a multiple of 4, so it needs no padding.
    const uint8_t pixels[4] = {};
    for (int attempt = 0; attempt < 30; ++attempt) {
        // Both the draw and the wait must succeed. Each failed attempt costs up to 200 ms of
        // waiting plus a 200 ms sleep, so after 30 attempts, about 12 s, the program gives up.
        if (DrawGrayImage(pixels, 4, 1) == 0 &&
            (watch == Watch::log ? next_logged_picture(200) : listed_picture_after(0, 200))) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fprintf(stderr, "%s: PlotBridge never reached the viewer\n",
                 program_invocation_short_name);
    std::exit(1);
}

std::vector<uint8_t> grey_raster(int32_t width, int32_t height)
{
    // Rounds the width up to a multiple of 4: width 100 stays 100 and 101 becomes 104, so 4096 x
    // 4096 gives 16 MiB.
    const int32_t stride = (width + 3) / 4 * 4;
    return std::vector<uint8_t>(static_cast<size_t>(stride) * static_cast<size_t>(height), 0x5A);
}

void start_plot_bridge()
{
    use_viewer(Watch::status);
    // The viewer is already running here because use_viewer has returned.
    const int32_t started = init_plot_bridge();
    if (started != 0) {
        std::fprintf(stderr, "%s: init_plot_bridge returned %d\n", program_invocation_short_name,
                     started);
        std::exit(1);
    }
}

} // namespace bench
