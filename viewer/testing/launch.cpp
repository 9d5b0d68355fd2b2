/*
 * Forks and execs a program with its stdout on a pipe, reads the program's first output line, and
 * takes the engine and page ports from it. On success the pipe's read end stays open in the
 * result, just past that line. On any failure the result keeps pid -1 and no descriptor is left
 * open.
 */
#include "testing/launch.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

LaunchedViewer launch_pbview(const std::string &program, std::vector<std::string> args)
{
    LaunchedViewer viewer;
    int out[2];
    if (::pipe(out) != 0) {
        return viewer;
    }
    // The path also becomes argv[0]; the argv pointers point into args, which lives until execv.
    args.insert(args.begin(), program);
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The write end is already closed above, so a failed fork only has the read end left to close.
    if (child < 0) {
        ::close(out[0]);
        return viewer;
    }
    std::string line;
    char c = 0;
    // One byte at a time, so nothing past the newline is taken and later output stays in the pipe
    // for the caller.
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    unsigned engine = 0;
    unsigned page = 0;
    // Anything but both ports matched fails, including an empty line when the child exited before
    // writing.
    if (std::sscanf(line.c_str(), "pbview: engine 127.0.0.1:%u page http://127.0.0.1:%u/", &engine,
                    &page) != 2) {
        std::fprintf(stderr, "pbview did not start (%s): %s\n", program.c_str(), line.c_str());
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(out[0]);
        return viewer;
    }
    viewer.pid = child;
    viewer.output = out[0];
    viewer.engine_port = static_cast<uint16_t>(engine);
    viewer.page_port = static_cast<uint16_t>(page);
    return viewer;
}
