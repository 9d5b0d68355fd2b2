// The raster helpers against the copies they cannot beat, side by side, with a
// client entry that does nothing. Pairs to compare:
//   Gray/4096/4096        vs RowsReversed/4096/4096  (goal: at most 1.10x)
//   Gray/4096/4096        vs Whole/4096/4096         (the physical limit)
//   Gray/100/20           vs Whole/100/20            (goal: at most 2x)
//   BW/32768/4096         vs Gray/4096/4096          (same bytes; goal: at most 1.15x)
// Run with --benchmark_enable_random_interleaving=true and repetitions so that
// no member of a pair always runs first (see README).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plot_bridge.h"

namespace {

int32_t PB_CALL ignore_image(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, float, float,
                             const void *pixels, int32_t)
{
    benchmark::DoNotOptimize(pixels);
    return 0;
}

// The host's raster: big enough for every case, every byte different from
// its neighbours.
const uint8_t *source()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> fresh(size_t{4096} * 4096);
        for (size_t i = 0; i < fresh.size(); ++i) {
            fresh[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        return fresh;
    }();
    return bytes.data();
}

void use_null_client()
{
    DrawMemImage = ignore_image;
    g_hPlotBridge = 1;
}

// Sizes come from the benchmark's arguments, so no copy has a size the
// compiler could see.
size_t gray_stride(const benchmark::State &state)
{
    return (static_cast<size_t>(state.range(0)) + 3) / 4 * 4;
}

void Gray(benchmark::State &state)
{
    use_null_client();
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(DrawGrayImage(source(), width, height));
    }
    state.SetBytesProcessed(state.iterations() * state.range(1) *
                            static_cast<int64_t>(gray_stride(state)));
}

void BW(benchmark::State &state)
{
    use_null_client();
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    const auto stride = (static_cast<int64_t>(width) + 31) / 32 * 4;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DrawBWImage(source(), width, height));
    }
    state.SetBytesProcessed(state.iterations() * state.range(1) * stride);
}

// What any flipping copy must do: one allocation, one copy per row, last row
// first, one free.
void RowsReversed(benchmark::State &state)
{
    const size_t stride = gray_stride(state);
    const auto height = static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        auto *buffer = static_cast<uint8_t *>(std::malloc(stride * height));
        for (size_t row = height; row-- > 0;) {
            std::memcpy(buffer + (height - 1 - row) * stride, source() + row * stride, stride);
        }
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
        std::free(buffer);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stride * height));
}

// The physical limit: the same bytes in one block copy.
void Whole(benchmark::State &state)
{
    const size_t size = gray_stride(state) * static_cast<size_t>(state.range(1));
    for (auto _ : state) {
        auto *buffer = static_cast<uint8_t *>(std::malloc(size));
        std::memcpy(buffer, source(), size);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
        std::free(buffer);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

} // namespace

BENCHMARK(Gray)->Args({4096, 4096})->Args({100, 20})->Args({0, 20});
BENCHMARK(RowsReversed)->Args({4096, 4096})->Args({100, 20});
BENCHMARK(Whole)->Args({4096, 4096})->Args({100, 20});
BENCHMARK(BW)->Args({32768, 4096});

BENCHMARK_MAIN();
