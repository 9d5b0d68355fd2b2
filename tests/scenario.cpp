/*
 * Builds one shell line that enters the variant's staged folder, sets the library path and any
 * extra variables, puts the optional runner before the program, and quotes the program and every
 * argument. It returns all the host printed, adds a status line when the host exits non-zero, and
 * drops carriage returns. Small helpers pick lines by prefix and read whole files.
 */
#include "scenario.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace scenario {
namespace {

std::string env(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// Each embedded single quote becomes '\'' (close, escaped quote, reopen), so it's becomes
// 'it'\''s'.
std::string quoted(const std::string &word)
{
    std::string out = "'";
    for (char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

} // namespace

bool windows_target()
{
    // Any value other than exactly "windows", unset included, counts as posix.
    return env("PB_TARGET", "posix") == "windows";
}

std::string run(const char *variant, const std::vector<std::string> &commands,
                const std::vector<std::string> &extra_env)
{
    return run_program(variant, env("PB_HOST", "pb_scenario"), commands, extra_env);
}

std::string staged_program(const std::string &name)
{
    return windows_target() ? name + ".exe" : name;
}

std::string run_program(const char *variant, const std::string &program,
                        const std::vector<std::string> &commands,
                        const std::vector<std::string> &extra_env)
{
    const std::string dir = env("PB_STAGE", "stage") + "/" + variant;
    // A host that hangs (under Wine, an exit that never ends) fails its test
    // instead of holding the whole run.
    std::string line = "cd " + quoted(dir) + " && timeout -k 10 300 env LD_LIBRARY_PATH=.";
    for (const auto &assignment : extra_env) {
        line += " " + quoted(assignment);
    }
    // PB_RUNNER goes in unquoted so it can carry its own arguments; left empty, it adds only a
    // space.
    line += " " + env("PB_RUNNER", "") + " ./" + quoted(program);
    for (const auto &command : commands) {
        line += " " + quoted(command);
    }
    FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot start: " + line);
    }
    std::string out;
    std::array<char, 4096> chunk{};
    size_t got = 0;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        out.append(chunk.data(), got);
    }
    const int status = pclose(pipe);
    // A non-zero wait status is reported inside the output rather than thrown, so a test's
    // comparison shows it.
    if (status != 0) {
        out += "host exited with status " + std::to_string(status) + "\n";
    }
    // Windows programs end their lines with CR LF.
    std::string clean;
    for (char c : out) {
        if (c != '\r') {
            clean += c;
        }
    }
    return clean;
}

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Matching only at position 0 makes this a prefix test; an empty prefix keeps every line.
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace scenario
