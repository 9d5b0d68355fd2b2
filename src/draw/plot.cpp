// ShowFunc: an integer series as a framed curve.
//
// Coordinates wrap around in 32 bits, as the host's own int arithmetic would;
// they are computed in unsigned arithmetic, where wrapping is defined.
#include <cfloat>
#include <cstdint>

#include "../binding/binding.h"

namespace plotbridge {
namespace {

constexpr std::int32_t line_width = 0;           // one pixel
constexpr std::int32_t frame_filled = 0;         // border only
constexpr std::uint32_t frame_color = 0xFFFFFF;  // white
constexpr std::uint32_t curve_color = 0xFF;      // red

// The low 16 bits taken as a signed 16-bit number.
std::int32_t low16(std::int32_t v)
{
    const auto bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) & 0xFFFFu);
    return bits >= 0x8000 ? bits - 0x10000 : bits;
}

// The 32-bit two's complement value of the low 32 bits of v.
std::int32_t wrap(std::uint64_t v)
{
    const auto bits = static_cast<std::uint32_t>(v);
    return bits <= 0x7FFFFFFFu ? static_cast<std::int32_t>(bits)
                               : static_cast<std::int32_t>(bits - 0x80000000u) - 0x7FFFFFFF - 1;
}

std::int32_t add(std::int32_t a, std::int64_t b)
{
    return wrap(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Quotients rounded once, to double. Where doubles are computed in x87
// registers, a quotient is rounded to their 64-bit mantissa first (or not at
// all, unless stored), and truncating it can give another pixel: 10 / 0.2 is
// 49.99999999999999722 there but 50 in double, and a quotient rounded to 64
// bits and then again to double can cross a whole number the correctly rounded
// one stays below. The host may also have set the x87 to any precision. So
// each division runs with the x87 set to double precision by DoublePrecision,
// and the host's setting is back before anything else runs.
#if FLT_EVAL_METHOD == 0
template <typename T> using Held = T;
struct DoublePrecision {}; // doubles are computed as doubles already
#elif defined(__i386__)
// On x87, operands are read and results stored through volatile memory while
// DoublePrecision is alive: its asm clobbers memory, so those accesses stay
// between the two control word loads.
template <typename T> using Held = volatile T;
class DoublePrecision {
public:
    DoublePrecision()
    {
        asm volatile("fnstcw %0" : "=m"(saved_));
        const auto to_double = static_cast<std::uint16_t>((saved_ & ~0x0300u) | 0x0200u);
        asm volatile("fldcw %0" : : "m"(to_double) : "memory");
    }
    ~DoublePrecision() { asm volatile("fldcw %0" : : "m"(saved_) : "memory"); }
    DoublePrecision(const DoublePrecision &) = delete;
    DoublePrecision &operator=(const DoublePrecision &) = delete;

private:
    std::uint16_t saved_ = 0;
};
#else
#error "doubles computed wider than double on a CPU other than x86: round quotients here"
#endif

// Height above the baseline of sample v: v / scale truncated toward zero. A
// degenerate scale (no positive sample, or h16 of 0) puts every sample on the
// baseline; otherwise |v / scale| <= 2^31 * 32768, well inside int64_t.
struct Scale {
    bool degenerate;
    Held<double> value = 0.0;

    Scale(std::int32_t max, std::int32_t h16) : degenerate(max == 0 || h16 == 0)
    {
        if (!degenerate) {
            [[maybe_unused]] const DoublePrecision x87;
            const Held<std::int32_t> num = max;
            const Held<std::int32_t> den = h16;
            value = static_cast<double>(num) / static_cast<double>(den);
        }
    }

    std::int64_t height_of(std::int32_t v) const
    {
        if (degenerate) {
            return 0;
        }
        [[maybe_unused]] const DoublePrecision x87;
        const Held<std::int32_t> sample = v;
        const Held<double> quotient = static_cast<double>(sample) / value;
        return static_cast<std::int64_t>(quotient);
    }
};

} // namespace
} // namespace plotbridge

extern "C" PB_API int32_t PB_CALL ShowFunc(const int32_t *values, int32_t count, int32_t top,
                                           int32_t left, int32_t height)
{
    using namespace plotbridge;
    lazy_start();
    // The entries are bound once and never cleared, so the ones checked here
    // are the ones called; held locally, they are not reloaded per segment.
    const PFN_DrawRect draw_rect = DrawRect;
    const PFN_DrawLine draw_line = DrawLine;
    if (draw_rect == nullptr || draw_line == nullptr) {
        return -1;
    }
    const std::int32_t n = low16(count);
    if (n > 0 && values == nullptr) {
        return -1;
    }
    std::int32_t max = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        max = values[i] > max ? values[i] : max;
    }
    const std::int32_t h16 = low16(height);
    // Divided once here and once per sample, in that order: folding the two
    // into v * h16 / max would move pixels.
    const Scale scale(max, h16);

    const std::int32_t bottom = add(top, height);
    const std::int32_t right = add(left, count);
    // Each call tests the handle again rather than once per curve: a start
    // that failed is retried before every segment, so a viewer that comes up
    // in the middle of a long curve gets the rest of it.
    lazy_start();
    (void)draw_rect(engine_handle(), left, top, right, bottom, frame_filled, frame_color,
                    frame_color);
    lazy_start();
    (void)draw_line(engine_handle(), left, bottom, right, bottom, line_width, curve_color);

    std::int32_t x = left;
    std::int32_t y = n > 0 ? add(bottom, -scale.height_of(values[0])) : bottom;
    for (std::int32_t i = 1; i < n; ++i) {
        const std::int32_t next_x = add(x, 1);
        const std::int32_t next_y = add(bottom, -scale.height_of(values[i]));
        lazy_start();
        (void)draw_line(engine_handle(), x, y, next_x, next_y, line_width, curve_color);
        x = next_x;
        y = next_y;
    }
    return 0;
}
