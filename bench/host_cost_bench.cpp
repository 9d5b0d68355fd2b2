// What the host pays per call: ShowFunc and DrawLine into the viewer (each run
// waits, untimed, until the viewer counted every call; or rounds back to back,
// or 50 ms apart, all counted at the end) and with no viewer, each beside a
// client whose entries do nothing, in the same process; and 100
// rasters into a viewer stopped with SIGSTOP after the engine opened or before
// the first call. The viewer is started here (support/live_viewer.h).
#include <signal.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "plot_bridge.h"
#include "support/live_viewer.h"
#include "support/ratio_table.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr int32_t small_width = 100;
constexpr int32_t small_height = 20;

constexpr int32_t curve_samples = 32767; // ShowFunc's largest count
constexpr int lines_per_run = 10000;

std::vector<int32_t> curve()
{
    std::vector<int32_t> values(curve_samples);
    for (int32_t i = 0; i < curve_samples; ++i) {
        values[static_cast<size_t>(i)] = i * 7919 % 1000 - 100;
    }
    return values;
}

int32_t PB_CALL ignore_line(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t)
{
    return 0;
}
int32_t PB_CALL ignore_rect(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t,
                            uint32_t)
{
    return 0;
}
int32_t PB_CALL ignore_image(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, float, float,
                             const void *pixels, int32_t)
{
    benchmark::DoNotOptimize(pixels);
    return 0;
}

// The real client's entries, as PlotBridge bound them.
struct Entries {
    PFN_DrawLine line;
    PFN_DrawRect rect;
    PFN_DrawMemImage image;
};
Entries g_real;

// A client whose entries do nothing, on an engine that is open.
class NullClient {
  public:
    NullClient() : handle_(g_hPlotBridge)
    {
        DrawLine = ignore_line;
        DrawRect = ignore_rect;
        DrawMemImage = ignore_image;
        g_hPlotBridge = 1;
    }
    ~NullClient()
    {
        DrawLine = g_real.line;
        DrawRect = g_real.rect;
        DrawMemImage = g_real.image;
        g_hPlotBridge = handle_;
    }
    NullClient(const NullClient &) = delete;
    NullClient &operator=(const NullClient &) = delete;

  private:
    int32_t handle_;
};

// Ends PlotBridge's engine, so that the next call starts one (the host cannot
// do this; the benchmark needs a fresh start).
void forget_engine()
{
    (void)DestroyEngine(g_hPlotBridge);
    g_hPlotBridge = 0;
}

// Waits until the viewer counted shapes, so that speed never comes from calls
// the viewer did not get.
void wait_counted(benchmark::State &state, StatusPoller &status, int64_t shapes)
{
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (status.shapes() < shapes && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status.shapes() < shapes) {
        state.SkipWithError("the viewer did not receive every call");
    }
}

// The same, untimed, between two rounds; the next then starts a new figure.
void settle(benchmark::State &state, StatusPoller &status, int64_t shapes)
{
    state.PauseTiming();
    wait_counted(state, status, shapes);
    const uint8_t pixels[4] = {};
    (void)DrawGrayImage(pixels, 4, 1);
    state.ResumeTiming();
}

// How the timed rounds follow each other: each starting with the pipeline
// idle (the viewer counted the previous round), back to back (a host that
// draws without pause; the viewer must have counted every call at the end),
// or with a pause between them (a host that decodes between drawings).
enum class Rounds { settled, back_to_back, paused };
constexpr auto round_pause = std::chrono::milliseconds(50);
constexpr int paused_rounds = 60;

// Runs draw (which makes calls shapes vector calls) per iteration, into the
// live viewer or into a do-nothing client.
template <typename Draw>
void draw_shapes(benchmark::State &state, bool live, int64_t calls, Draw draw,
                 Rounds rounds = Rounds::settled)
{
    std::unique_ptr<NullClient> null_client;
    std::unique_ptr<StatusPoller> status;
    int64_t shapes = 0;
    if (live) {
        use_viewer(Watch::status);
        status = std::make_unique<StatusPoller>();
        shapes = status->shapes();
    } else {
        null_client = std::make_unique<NullClient>();
    }
    for (auto _ : state) {
        draw();
        shapes += live ? calls : 0;
        if (rounds == Rounds::paused) {
            state.PauseTiming();
            std::this_thread::sleep_for(round_pause);
            state.ResumeTiming();
        }
        if (live && rounds == Rounds::settled) {
            settle(state, *status, shapes);
        }
    }
    if (live && rounds != Rounds::settled) {
        wait_counted(state, *status, shapes);
    }
}

void show_func(benchmark::State &state, bool live, Rounds rounds = Rounds::settled)
{
    const std::vector<int32_t> values = curve();
    // The frame, the baseline, the segments.
    draw_shapes(
        state, live, curve_samples + 1,
        [&values] {
            benchmark::DoNotOptimize(ShowFunc(values.data(), curve_samples, 10, 10, 200));
        },
        rounds);
}

void BM_ShowFuncNullClient(benchmark::State &state)
{
    show_func(state, false);
}

void BM_ShowFuncLive(benchmark::State &state)
{
    show_func(state, true);
}

void draw_lines(benchmark::State &state, bool live, Rounds rounds = Rounds::settled)
{
    draw_shapes(
        state, live, lines_per_run,
        [] {
            for (int i = 0; i < lines_per_run; ++i) {
                // Read afresh each time, as a host calling through the variable does.
                const volatile PFN_DrawLine &entry = DrawLine;
                (void)entry(g_hPlotBridge, i % 640, 10, (i + 7) % 640, 200, 0, 0xFFu);
            }
        },
        rounds);
}

void BM_DrawLinesNullClient(benchmark::State &state)
{
    draw_lines(state, false);
}

void BM_DrawLinesLive(benchmark::State &state)
{
    draw_lines(state, true);
}

// Sustained drawing: rounds back to back or paused, live or into the null
// client (registered below, one pair per kind of rounds).
void BM_SustainedDrawLines(benchmark::State &state, Rounds rounds, bool live)
{
    draw_lines(state, live, rounds);
}

void BM_SustainedShowFunc(benchmark::State &state, Rounds rounds, bool live)
{
    show_func(state, live, rounds);
}

void BM_GrayImageNullClient(benchmark::State &state)
{
    const NullClient null_client;
    const std::vector<uint8_t> pixels = grey_raster(small_width, small_height);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DrawGrayImage(pixels.data(), small_width, small_height));
    }
}

// Nothing listens on port 8000: every call starts the engine anew and fails.
void no_viewer()
{
    stop_viewer();
    forget_engine();
}

void BM_GrayImageNoViewer(benchmark::State &state)
{
    no_viewer();
    const std::vector<uint8_t> pixels = grey_raster(small_width, small_height);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DrawGrayImage(pixels.data(), small_width, small_height));
    }
}

void BM_ShowFuncNoViewer(benchmark::State &state)
{
    no_viewer();
    const std::vector<int32_t> values = curve();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ShowFunc(values.data(), curve_samples, 10, 10, 200));
    }
}

// 100 rasters of 512 x 512 into a viewer stopped with SIGSTOP (as in a
// debugger), after the engine opened or before the first call. The viewer
// then resumes: the engine must come back to it in one session, not a pile.
void stopped_viewer(benchmark::State &state, bool opened_first)
{
    constexpr int rasters = 100;
    constexpr int32_t side = 512;
    const std::vector<uint8_t> big = grey_raster(side, side);
    for (auto _ : state) {
        state.PauseTiming();
        stop_viewer();
        forget_engine();
        if (opened_first) {
            use_viewer(Watch::status); // draws until the engine reaches it
        } else {
            start_viewer(Watch::status);
        }
        g_viewer->signal(SIGSTOP);
        state.ResumeTiming();
        for (int i = 0; i < rasters; ++i) {
            (void)DrawGrayImage(big.data(), side, side);
        }
        state.PauseTiming();
        g_viewer->signal(SIGCONT);
        // Drawing goes on until the viewer holds a picture drawn after it resumed.
        StatusPoller status;
        const auto give_up = Clock::now() + std::chrono::seconds(15);
        int64_t sessions = 0;
        const int64_t before = status.pictures(Seen::held);
        while (status.pictures(Seen::held) == before && Clock::now() < give_up) {
            const uint8_t pixels[4] = {};
            (void)DrawGrayImage(pixels, 4, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        (void)status.shapes(&sessions);
        state.counters["sessions_after_resume"] = static_cast<double>(sessions);
        if (status.pictures(Seen::held) == before) {
            state.SkipWithError("the engine never came back to the resumed viewer");
        }
        state.ResumeTiming();
    }
}

void BM_StoppedViewerAfterOpen(benchmark::State &state)
{
    stopped_viewer(state, true);
}

void BM_StoppedViewerBeforeOpen(benchmark::State &state)
{
    stopped_viewer(state, false);
}

// The host's cost per call; the stopped viewers last (they restart it).
BENCHMARK(BM_ShowFuncNullClient)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ShowFuncLive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DrawLinesNullClient)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DrawLinesLive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SustainedDrawLines, back_to_back_null, Rounds::back_to_back, false)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SustainedDrawLines, back_to_back_live, Rounds::back_to_back, true)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
// Paused rounds: a fixed count, each costing its pause in wall time.
BENCHMARK_CAPTURE(BM_SustainedDrawLines, paused_null, Rounds::paused, false)
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(paused_rounds);
BENCHMARK_CAPTURE(BM_SustainedDrawLines, paused_live, Rounds::paused, true)
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(paused_rounds);
BENCHMARK_CAPTURE(BM_SustainedShowFunc, back_to_back_null, Rounds::back_to_back, false)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SustainedShowFunc, back_to_back_live, Rounds::back_to_back, true)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SustainedShowFunc, paused_null, Rounds::paused, false)
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(paused_rounds);
BENCHMARK_CAPTURE(BM_SustainedShowFunc, paused_live, Rounds::paused, true)
    ->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(paused_rounds);
BENCHMARK(BM_GrayImageNullClient)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GrayImageNoViewer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ShowFuncNoViewer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoppedViewerAfterOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StoppedViewerBeforeOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    bench::begin_live_run(argv);
    g_real = {DrawLine, DrawRect, DrawMemImage};
    bench::start_plot_bridge();

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    print_goals(reporter,
                {
                    {"ShowFunc 32767 into pbview / into a do-nothing client", "BM_ShowFuncLive",
                     "BM_ShowFuncNullClient", "<= 10"},
                    {"10000 DrawLine into pbview / into a do-nothing client", "BM_DrawLinesLive",
                     "BM_DrawLinesNullClient", "<= 10"},
                    {"10000 DrawLine, rounds back to back, into pbview / do-nothing",
                     "BM_SustainedDrawLines/back_to_back_live",
                     "BM_SustainedDrawLines/back_to_back_null", "<= 10"},
                    {"ShowFunc 32767, rounds back to back, into pbview / do-nothing",
                     "BM_SustainedShowFunc/back_to_back_live",
                     "BM_SustainedShowFunc/back_to_back_null", "<= 10"},
                    {"10000 DrawLine, 50 ms between rounds, into pbview / do-nothing",
                     "BM_SustainedDrawLines/paused_live", "BM_SustainedDrawLines/paused_null",
                     "<= 5"},
                    {"ShowFunc 32767, 50 ms between rounds, into pbview / do-nothing",
                     "BM_SustainedShowFunc/paused_live", "BM_SustainedShowFunc/paused_null",
                     "<= 5"},
                    {"DrawGrayImage 100x20, no viewer / do-nothing client",
                     "BM_GrayImageNoViewer", "BM_GrayImageNullClient", "<= 3"},
                    {"ShowFunc 32767, no viewer / do-nothing client", "BM_ShowFuncNoViewer",
                     "BM_ShowFuncNullClient", "<= 10"},
                    {"100 rasters 512x512, viewer stopped after the engine opened (s)",
                     "BM_StoppedViewerAfterOpen", "", "<= 2.5"},
                    {"the same, viewer stopped before the first call (s)",
                     "BM_StoppedViewerBeforeOpen", "", "<= 2.5"},
                });
    return 0;
}
