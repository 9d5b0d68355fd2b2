// What the benchmarks into a live pbview share: the viewer they start on port
// 8000 (as PlotBridge requires), how they learn that it holds a picture, and
// PlotBridge started against it with the viewer's client on the search path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/viewer_process.h"

namespace bench {

// Says what failed, with errno's reason, and exits 1.
[[noreturn]] void die(const std::string &what);

// What a benchmark program into a live viewer does first: runs itself again
// with the viewer's client library on the search path (PlotBridge binds it by
// bare name when it loads), ignores SIGPIPE, and takes a loopback of its own
// when it may (private_loopback.h), saying which.
void begin_live_run(char **argv);

// How a benchmark learns that the viewer holds a picture: its /status lists
// it, or its message log (--log -, on a pipe to us) shows the DrawMemImage.
// The log describes each message with a checksum of its pixels, a cost the
// 16 MiB case must not carry, so each mode has a viewer of its own.
enum class Watch { status, log };

extern std::unique_ptr<ViewerProcess> g_viewer;

void stop_viewer();
// Blocks until the viewer's log shows the next picture; false after timeout_ms.
bool next_logged_picture(int timeout_ms);
// The viewer to run: PB_BENCH_PBVIEW (e.g. an earlier build's, or
// viewer/testing/pbview-wine for pbview.exe) or ours.
std::string pbview_path();
// Starts the viewer on port 8000.
void start_viewer(Watch watch);
// Runs the viewer in the given mode, and waits until PlotBridge's engine
// reaches it: the client reconnects to a new viewer on a later call.
void use_viewer(Watch watch);
// Starts the viewer, then PlotBridge, whose engine reaches it.
void start_plot_bridge();

// What a /status poll looks for: the pictures the viewer holds, counted (a
// short reply without the pictures' rows), or the newest one listed with its
// row, whose checksum the viewer works out the first time it lists it.
enum class Seen { held, listed };

// The viewer's /status over one keep-alive connection.
class StatusPoller {
  public:
    StatusPoller();

    // A number that grows by one with each picture that arrives.
    int64_t pictures(Seen seen);

    // The sessions' counts of vector calls accepted, summed, and how many
    // sessions there were.
    int64_t shapes(int64_t *sessions = nullptr);

    int64_t polls() const { return page_.requests; }

  private:
    nlohmann::json get(const char *path);

    PageClient page_;
};

// Polls /status until a picture newer than newest is listed; false after
// timeout_ms.
bool listed_picture_after(int64_t newest, int timeout_ms);

// A grey raster of width x height, rows padded to 4 bytes.
std::vector<uint8_t> grey_raster(int32_t width, int32_t height);

} // namespace bench
