// Starting pbview as a child process and reading its start line, for the
// viewer's tests and the throughput benchmark: the one place that knows the
// line "pbview: engine 127.0.0.1:<port> page http://127.0.0.1:<port>/".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct LaunchedViewer {
    pid_t pid = -1;       // -1 when it did not start
    int output = -1;      // the read end of its stdout, past the start line
    uint16_t engine_port = 0;
    uint16_t page_port = 0;
};

// Runs program with args (after argv[0]). The child ends with the thread that
// started it, so a crashed test or benchmark leaves no viewer behind. When
// pbview does not announce itself, it is killed and reaped and pid is -1.
LaunchedViewer launch_pbview(const std::string &program, std::vector<std::string> args);
