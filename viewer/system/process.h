// pbview's dealings with its process, its console and the desktop.
#pragma once

#include <string>
#include <vector>

namespace sys {

// The arguments as UTF-8 (on Windows read from the wide command line, so any
// path can be named), argv[0] first.
std::vector<std::string> arguments(int argc, char **argv);

// Makes the requests to end (SIGTERM and SIGINT; on Windows Ctrl-C,
// Ctrl-Break and closing the console) wake wait_for_end() instead of ending
// the process, so that it ends cleanly; a peer gone from a socket raises
// nothing; standard output writes bytes as they are (no "\r\n"). Call it
// first, before any thread starts.
void prepare_process();
// Returns once the process is asked to end.
void wait_for_end();
// Whether it was asked to end, without waiting: for work done before
// wait_for_end (a recording read back), which stops there when it was.
bool end_requested();
// Said when everything is written: a console being closed may end the
// process from then on. Returns code.
int finish(int code);

// Whether the page opens in the browser unless told: on Windows for a start
// with no arguments (a double click); never on Linux.
bool browser_by_default(int argc);
// Opens url in the user's default browser, without waiting for it; false
// with error set when no browser could be started.
bool open_browser(const std::string &url, std::string &error);

} // namespace sys
