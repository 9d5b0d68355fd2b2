// pbview --compare A B: the pictures of two recordings side by side, by their
// order and label, listing those whose checksums differ.
#pragma once

#include <cstdio>
#include <string>

namespace server {

// Writes one line per picture that differs (or is in one recording only) and
// a summary to out; problems reading either file go to err. Returns 0 when
// every picture matches, 1 when some differ, 2 when a file cannot be read.
int compare_recordings(const std::string &a, const std::string &b, std::FILE *out,
                       std::FILE *err);

} // namespace server
