#include "server/render/text.h"

#include <cstdint>
#include <cstdio>

namespace server {
namespace {

constexpr char32_t invalid = 0xFFFFFFFF;

// The character at text[at], its length in bytes in length; invalid (length 1)
// for a byte that does not start a well-formed UTF-8 sequence.
char32_t next_char(std::string_view text, size_t at, size_t &length)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
    const uint8_t b0 = byte(0);
    length = 1;
    if (b0 < 0x80) {
        return b0;
    }
    size_t n = 0;
    char32_t c = 0, least = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, c = b0 & 0x1Fu, least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, c = b0 & 0x0Fu, least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, c = b0 & 0x07u, least = 0x10000;
    } else {
        return invalid;
    }
    if (text.size() - at < n) {
        return invalid;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return invalid;
        }
        c = c << 6 | (byte(i) & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        return invalid;
    }
    length = n;
    return c;
}

bool xml_allows(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace

std::string valid_text(std::string_view text, size_t max_bytes)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
    for (size_t at = 0, length = 0; at < text.size(); at += length) {
        const char32_t c = next_char(text, at, length);
        const std::string_view piece =
            c != invalid && xml_allows(c) ? text.substr(at, length) : replacement;
        if (piece.size() > max_bytes - out.size()) {
            break;
        }
        out += piece;
    }
    return out;
}

std::string log_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (size_t at = 0, length = 0; at < text.size(); at += length) {
        const char32_t c = next_char(text, at, length);
        if (c == invalid || c < 0x20 || c == 0x7F || c == '\\') {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<uint8_t>(text[at]));
            out += escape;
        } else if (c >= 0x80 && c <= 0x9F) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += text.substr(at, length);
        }
    }
    return out;
}

} // namespace server
