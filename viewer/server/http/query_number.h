// The numbers a page puts in a query (?newest=N, ?after=SEQ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace server {

// text as a plain decimal number of at most most_digits digits (19 at most, so
// it cannot overflow); anything else, empty included, reads as no number.
inline std::optional<uint64_t> query_number(const std::string &text, size_t most_digits)
{
    if (text.empty() || text.size() > most_digits || most_digits > 19) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

} // namespace server
