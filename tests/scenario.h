// Runs the scenario host in a fresh process against one staged client variant
// and returns what it printed. Every run is a new process because PlotBridge's
// globals never reset.
//
// Configured by the environment the test is started with:
//   PB_STAGE   folder holding one sub-folder per variant (host, PlotBridge, client)
//   PB_HOST    the host's file name in those folders
//   PB_RUNNER  optional command that runs the host (e.g. a Wine loader)
//   PB_TARGET  "posix" or "windows": which loader's rules to expect
#pragma once

#include <string>
#include <vector>

namespace scenario {

struct Variant {
    static constexpr const char *full = "full";             // every entry
    static constexpr const char *no_destroy = "no_destroy"; // lacks DestroyEngine
    static constexpr const char *no_draw = "no_draw";       // lacks DrawMemImage, DrawLine, DrawRect
    static constexpr const char *no_create = "no_create";   // lacks CreateDotGazerEngine
    static constexpr const char *absent = "absent";         // no client library at all
};

bool windows_target();

// Runs the host with the given commands; extra_env is "NAME=value" pairs.
std::string run(const char *variant, const std::vector<std::string> &commands,
                const std::vector<std::string> &extra_env = {});

// Runs another program staged beside the host, with the given arguments.
std::string run_program(const char *variant, const std::string &program,
                        const std::vector<std::string> &args,
                        const std::vector<std::string> &extra_env = {});

// A staged program's file name on the target: "trace_host" or "trace_host.exe".
std::string staged_program(const std::string &name);

// The lines of text that start with prefix.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix);

std::string read_file(const std::string &path);

} // namespace scenario
