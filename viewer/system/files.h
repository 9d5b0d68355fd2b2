// Files as pbview and its recordings use them, through the platform's own
// calls: every name is UTF-8 (Windows takes it through the wide calls, so any
// name works), and every failure is worded by the system itself.
//
// Contract: a bool is true on success; on failure, error_text(last_error())
// (or the error given back) says why, in the system's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace sys {

// The calling thread's last error: errno on POSIX, GetLastError() on Windows.
int last_error();
// The system's own words for an error code of last_error(), or of the socket
// layer (on Windows a Winsock code, which msvcrt's strerror does not know).
std::string error_text(int code);

// std::fopen with a UTF-8 name; mode as fopen's (binary on every system).
std::FILE *open_stdio(const std::string &path, const char *mode);

// Creates the folder path; false with existed set when it was already there.
bool make_directory(const std::string &path, bool &existed);

// Renames from to to, replacing to if it exists.
bool replace_file(const std::string &from, const std::string &to);
bool remove_file(const std::string &path);

// t as UTC.
std::tm utc_time(std::time_t t);

} // namespace sys
