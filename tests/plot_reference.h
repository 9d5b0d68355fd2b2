// What ShowFunc must send to the client, worked out independently of
// src/draw/plot.cpp: 64-bit arithmetic cut to 32 bits at the end, q taken
// straight from the quotient (0 when it is not finite).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "in_process.h"

namespace plot_reference {

using in_process::Call;
using Calls = std::vector<Call>;

// The two's complement value of v's low bits, bits 16 or 32.
inline int64_t low_bits(int64_t v, int bits)
{
    const int64_t modulus = int64_t{1} << bits;
    const int64_t low = v & (modulus - 1);
    return low >= modulus / 2 ? low - modulus : low;
}

inline std::string text(int64_t v)
{
    return std::to_string(low_bits(v, 32));
}

inline Call rect(int32_t engine, int64_t x1, int64_t y1, int64_t x2, int64_t y2)
{
    return {"DrawRect",
            {text(engine), text(x1), text(y1), text(x2), text(y2), "0", "16777215", "16777215"}};
}

inline Call line(int32_t engine, int64_t x1, int64_t y1, int64_t x2, int64_t y2)
{
    return {"DrawLine", {text(engine), text(x1), text(y1), text(x2), text(y2), "0", "255"}};
}

// The calls for ShowFunc(values, count, top, left, height) with the engine
// handle engine throughout.
inline Calls show_func(const int32_t *values, int32_t count, int32_t top, int32_t left,
                       int32_t height, int32_t engine)
{
    const int64_t n = low_bits(count, 16);
    int32_t max = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (values[i] > max) {
            max = values[i];
        }
    }
    const double scale = static_cast<double>(max) / static_cast<double>(low_bits(height, 16));
    const auto q = [scale](int32_t v) -> int64_t {
        const double quotient = static_cast<double>(v) / scale;
        return std::isfinite(quotient) ? static_cast<int64_t>(quotient) : 0;
    };
    const int64_t bottom = int64_t{top} + height;
    Calls calls{rect(engine, left, top, int64_t{left} + count, bottom),
                line(engine, left, bottom, int64_t{left} + count, bottom)};
    for (int64_t i = 1; i < n; ++i) {
        calls.push_back(
            line(engine, left + i - 1, bottom - q(values[i - 1]), left + i, bottom - q(values[i])));
    }
    return calls;
}

} // namespace plot_reference
