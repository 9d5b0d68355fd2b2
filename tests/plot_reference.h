// What ShowFunc must send to the client, worked out independently of
// src/draw/plot.cpp: 64-bit arithmetic cut to 32 bits at the end, and each
// height the correctly rounded double quotient truncated toward zero, found
// by long division in integers. No floating point at all, so the oracle
// computes the same on every build, whatever the compiler does with doubles
// (x87 registers keep them wider than double).
#pragma once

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

// A positive double as mantissa * 2^(exponent - 52), the mantissa below 2^53
// (2^53 itself once rounding carries out). Every double this model handles is
// normal, so this is exact.
struct Binary64 {
    uint64_t mantissa;
    int exponent;
};

// num / den rounded to the nearest double, ties to even; num > 0, den > 0, both
// below 2^61 so that the doubled remainders below stay in range.
inline Binary64 nearest_double(uint64_t num, uint64_t den)
{
    int exponent = 0;
    while (num >= 2 * den) { // bring num / den into [1, 2)
        den *= 2;
        ++exponent;
    }
    while (num < den) {
        num *= 2;
        --exponent;
    }
    uint64_t mantissa = 0;
    for (int bit = 0; bit < 53; ++bit) { // one quotient bit per step; num < 2 * den
        mantissa *= 2;
        if (num >= den) {
            mantissa |= 1;
            num -= den;
        }
        num *= 2;
    }
    // num is now twice the remainder: against den it tells below, at or above half.
    if (num > den || (num == den && (mantissa & 1) != 0)) {
        ++mantissa;
    }
    return {mantissa, exponent};
}

// trunc(|v| / (max / |h16|)), each division rounded to double as the library's
// are: the scale first, then each sample over it. max > 0, h16 != 0.
inline int64_t height_magnitude(int64_t v, int32_t max, int32_t h16)
{
    if (v == 0) {
        return 0;
    }
    const uint64_t magnitude = static_cast<uint64_t>(v < 0 ? -v : v);
    const uint64_t h = static_cast<uint64_t>(h16 < 0 ? -int64_t{h16} : int64_t{h16});
    const Binary64 scale = nearest_double(static_cast<uint64_t>(max), h);
    // |v| / (m * 2^(e - 52)) = (|v| / m) * 2^(52 - e), and scaling by a power of
    // two commutes with rounding: the quotient is q.mantissa * 2^(shift - 52).
    const Binary64 q = nearest_double(magnitude, scale.mantissa);
    const int shift = q.exponent - scale.exponent + 52;
    if (shift >= 52) {
        return static_cast<int64_t>(q.mantissa << (shift - 52)); // below 2^47 here
    }
    return shift <= -12 ? 0 : static_cast<int64_t>(q.mantissa >> (52 - shift));
}

// The height above the baseline of sample v. No positive sample or an h16 of 0
// makes the quotient infinite, NaN or 0, and puts every sample on the baseline.
inline int64_t height_of(int32_t v, int32_t max, int32_t h16)
{
    if (max <= 0 || h16 == 0) {
        return 0;
    }
    const int64_t magnitude = height_magnitude(v, max, h16);
    return (v < 0) != (h16 < 0) ? -magnitude : magnitude;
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
    const auto h16 = static_cast<int32_t>(low_bits(height, 16));
    const auto q = [max, h16](int32_t v) { return height_of(v, max, h16); };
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
