// ShowFunc at its largest sample count against a client whose DrawLine does
// nothing, beside a bare loop making the same DrawLine calls with arguments
// worked out beforehand: the ratio of the two is what ShowFunc adds per
// segment on top of the calls themselves.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "plot_bridge.h"

namespace {

constexpr int32_t samples = 32767; // the largest count whose low 16 bits are positive
constexpr int32_t top = 10, left = 10, height = 200;

struct Line {
    int32_t x1, y1, x2, y2;
};
std::vector<Line> recorded;

// The client entries. They are reached only through PlotBridge's entry
// variables, read afresh for each call, so no call can be inlined away.
int32_t PB_CALL ignore_line(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t)
{
    return 0;
}
int32_t PB_CALL ignore_rect(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t,
                            uint32_t)
{
    return 0;
}
int32_t PB_CALL record_line(int32_t, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t,
                            uint32_t)
{
    recorded.push_back({x1, y1, x2, y2});
    return 0;
}

// A curve with rises, falls and negative stretches.
std::vector<int32_t> curve()
{
    std::vector<int32_t> values(samples);
    for (int32_t i = 0; i < samples; ++i) {
        values[static_cast<size_t>(i)] = i * 7919 % 1000 - 100;
    }
    return values;
}

// An open engine, so no call tries to start one.
void use_client(PFN_DrawLine line)
{
    g_hPlotBridge = 1;
    DrawRect = ignore_rect;
    DrawLine = line;
}

void BM_ShowFunc(benchmark::State &state)
{
    const auto values = curve();
    use_client(ignore_line);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ShowFunc(values.data(), samples, top, left, height));
    }
    state.SetItemsProcessed(state.iterations() * samples);
}

void BM_BareDrawLineLoop(benchmark::State &state)
{
    // ShowFunc's own DrawLine calls, recorded once.
    const auto values = curve();
    use_client(record_line);
    recorded.clear();
    ShowFunc(values.data(), samples, top, left, height);
    const std::vector<Line> lines = recorded;
    use_client(ignore_line);
    const volatile PFN_DrawLine &entry = DrawLine;
    for (auto _ : state) {
        for (const Line &l : lines) {
            (void)entry(g_hPlotBridge, l.x1, l.y1, l.x2, l.y2, 0, 0xFF);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}

} // namespace

BENCHMARK(BM_ShowFunc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareDrawLineLoop)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
