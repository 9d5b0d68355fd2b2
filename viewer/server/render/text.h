// Texts from clients (names, titles, DrawString texts, commands) are whatever
// bytes were sent. These make them safe where they go: the page, SVG and JSON
// take valid UTF-8 that XML allows; a log line takes printable characters only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

// text as UTF-8 that XML 1.0 allows: each invalid byte, and each character XML
// forbids (controls other than tab, line feed and carriage return; U+FFFE,
// U+FFFF), becomes U+FFFD. Cut to at most max_bytes, never inside a character.
std::string valid_text(std::string_view text, size_t max_bytes = std::string::npos);

// text for one log line: control characters (C0, DEL, C1), backslashes and
// bytes that are not UTF-8 are written as \xNN (C1 characters as \u00NN), so
// no text can start a line of its own or speak to a terminal.
std::string log_escaped(std::string_view text);

} // namespace server
