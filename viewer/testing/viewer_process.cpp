/*
 * Runs pbview for tests and talks to it. ViewerProcess builds the command line, starts it through
 * launch_pbview and keeps its pid, ports and, when asked, its stdout; its destructor kills the
 * process with SIGKILL and reaps it. get and status open a fresh HTTP client per call, while
 * PageClient reuses one keep-alive connection. The free functions give loopback sockets, raw wire
 * sessions, temporary directories and files, reporting failure as -1 or an empty value.
 */
#include "testing/viewer_process.h"

#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "platform/listen.h"
#include "platform/socket.h"
#include "testing/launch.h"
#include "wire/protocol.h"

ViewerProcess::ViewerProcess(std::vector<std::string> extra, uint16_t port,
                             std::vector<std::string> wrapper)
    : ViewerProcess(ViewerLaunch{"", std::move(extra), port, std::move(wrapper), false})
{
}

ViewerProcess::ViewerProcess(ViewerLaunch launch)
{
    // Without a program or $PBVIEW, pid_ stays -1, so running() is false.
    if (launch.program.empty()) {
        const char *program = std::getenv("PBVIEW");
        if (program == nullptr) {
            std::fprintf(stderr, "PBVIEW is not set\n");
            return;
        }
        launch.program = program;
    }
    // The page port is taken back from the start line, not from these arguments.
    std::vector<std::string> args = {"--port", std::to_string(launch.port), "--http-port", "0"};
    args.insert(args.end(), launch.extra.begin(), launch.extra.end());
    const auto &wrapper = launch.wrapper;
    if (!wrapper.empty()) {
        // wrapper[0] becomes the program run, and its other entries go first: wrapper {W, A} with
        // extra {X} launches W with A, --port, P, --http-port, 0, X; launch.program is not passed
        // then.
        args.insert(args.begin(), wrapper.begin() + 1, wrapper.end());
    }
    const LaunchedViewer viewer =
        launch_pbview(wrapper.empty() ? launch.program : wrapper[0], args);
    if (viewer.output >= 0 && !launch.keep_output) {
        ::close(viewer.output); // pbview prints one line only; later writes would
                                // just fail
    } else {
        // output_ takes the read end, or -1 when launching failed.
        output_ = viewer.output;
    }
    pid_ = viewer.pid;
    port_ = viewer.engine_port;
    http_port_ = viewer.page_port;
}

bool ViewerProcess::wait_log_line(const std::string &needle, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A needle whose line has no newline yet is not a match; more output is read first.
        const size_t found = pending_.find(needle);
        if (found != std::string::npos) {
            const size_t line_end = pending_.find('\n', found);
            if (line_end != std::string::npos) {
                // Drops everything through the matched line, so a later call only sees later
                // output.
                pending_.erase(0, line_end + 1);
                return true;
            }
        }
        // Rounded up, so 0.4 ms left still polls for 1 ms instead of giving up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{output_, POLLIN, 0};
        char chunk[4096];
        ssize_t got = 0;
        // No kept output, the deadline passed, a poll timeout or error, end of file or a read
        // error all give false; what was read stays in pending_.
        if (output_ < 0 || left.count() <= 0 ||
            ::poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
            (got = ::read(output_, chunk, sizeof chunk)) <= 0) {
            return false;
        }
        pending_.append(chunk, static_cast<size_t>(got));
    }
}

ViewerProcess::~ViewerProcess()
{
    stop(SIGKILL);
}

void ViewerProcess::signal(int number) const
{
    if (pid_ > 0) {
        ::kill(pid_, number);
    }
}

int ViewerProcess::stop(int number)
{
    // Output is closed even when there is no process to stop.
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
    // Returns -1 without a process, including on a second call, since pid_ is reset below.
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, number);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

PageClient::PageClient(uint16_t http_port)
    : client_(std::make_unique<httplib::Client>("127.0.0.1", http_port))
{
    // Timeouts are in seconds: 2 to connect, 10 to read.
    client_->set_keep_alive(true);
    client_->set_connection_timeout(2);
    client_->set_read_timeout(10);
}

PageClient::~PageClient() = default;

nlohmann::json PageClient::get_json(const std::string &path)
{
    // Counts every attempt, failed ones too.
    ++requests;
    const auto result = client_->Get(path);
    if (!result || result->status != 200) {
        return nlohmann::json();
    }
    // A body that is not JSON gives a discarded value instead of throwing.
    return nlohmann::json::parse(result->body, nullptr, false);
}

LoopbackPair::LoopbackPair()
{
    platform::Socket listener = platform::no_socket;
    uint16_t port = 0;
    bool gone = false;
    std::string peer;
    // Backlog 1 on a port the system picks; far is accepted only once near connected, and the
    // listener is closed either way.
    if (platform::listen_loopback(0, 1, listener, port) &&
        platform::open("127.0.0.1", port, 2000, near) == platform::Connect::ok) {
        far = platform::accept(listener, peer, gone);
    }
    if (listener != platform::no_socket) {
        platform::close(listener);
    }
}

LoopbackPair::~LoopbackPair()
{
    for (const platform::Socket s : {near, far}) {
        if (s != platform::no_socket) {
            platform::close(s);
        }
    }
}

std::string ViewerProcess::get(const std::string &path, std::string *content_type) const
{
    // A non-200 answer returns empty like a failure, so an empty 200 body can't be told from one.
    httplib::Client client("127.0.0.1", http_port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    const auto result = client.Get(path);
    if (!result || result->status != 200) {
        return {};
    }
    if (content_type != nullptr) {
        *content_type = result->get_header_value("Content-Type");
    }
    return result->body;
}

nlohmann::json ViewerProcess::status() const
{
    const std::string body = get("/status");
    // An empty body gives null and bad JSON a discarded value; neither is an object.
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body, nullptr, false);
}

nlohmann::json ViewerProcess::wait_for(const std::function<bool(const nlohmann::json &)> &done,
                                       std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    nlohmann::json last;
    // Fetches at least once even with a zero timeout, then every 20 ms; the last status is
    // returned even when done never held.
    do {
        last = status();
        if (last.is_object() && done(last)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return last;
}

std::string checksum_hex(const std::vector<uint8_t> &bytes)
{
    // 16 zero-padded hex digits and the terminator fit in 24.
    char text[24];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(wire::fnv1a(bytes.data(), bytes.size())));
    return text;
}

uint16_t unused_port()
{
    platform::Socket listener = platform::no_socket;
    uint16_t port = 0;
    // The port is free only until something else takes it; 0 when listening failed.
    if (platform::listen_loopback(0, 1, listener, port)) {
        platform::close(listener);
    }
    return port;
}

std::string temp_dir()
{
    char name[] = "/tmp/pbview_test_XXXXXX";
    // mkdtemp fills in the X's in place; empty on failure.
    return ::mkdtemp(name) != nullptr ? name : "";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A missing file yields an empty string, like an empty one.
    text << in.rdbuf();
    return text.str();
}

std::string wait_for_file(const std::string &path, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads at the deadline regardless, so a file still absent reads as empty.
    while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(path);
}

int connect_to(uint16_t port)
{
    platform::Socket socket = platform::no_socket;
    // Gives the connect 2000 ms.
    if (platform::open("127.0.0.1", port, 2000, socket) != platform::Connect::ok) {
        return -1;
    }
    // The tests write with plain blocking sends, and may fill the socket.
    const int fd = static_cast<int>(socket);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int raw_session(uint16_t port)
{
    const int fd = connect_to(port);
    if (fd < 0) {
        return -1;
    }
    std::vector<uint8_t> hello;
    // The first version, which hears nothing after the welcome; then no calls
    // and no bytes lost (each 64 bits, low half first).
    const uint32_t scalars[] = {wire::first_protocol_version, 0, 0, 0, 0};
    wire::encode(wire::Kind::CreateDotGazerEngine, scalars, 5, "raw", 0, hello);
    uint8_t welcome[16];
    // Send and receive each get 5 s, and the welcome must be exactly 16 bytes; on failure the
    // descriptor is closed.
    if (!platform::send_all(fd, hello.data(), hello.size(), 5000) ||
        !platform::receive_all(fd, welcome, sizeof welcome, 5000)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool closed_by_peer(int fd, std::chrono::milliseconds timeout)
{
    uint8_t byte = 0;
    // Any other result, a byte or the wait running out, counts as still open.
    const long got = platform::receive_some(fd, &byte, 1, static_cast<int>(timeout.count()));
    return got == 0 || got == platform::receive_failed; // a reset when our bytes went unread
}

std::string run_folder(const std::string &out)
{
    std::string found;
    int count = 0;
    if (DIR *dir = ::opendir(out.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            // A prefix test; found keeps the last match, and two run- entries give an empty
            // result.
            if (std::string(entry->d_name).rfind("run-", 0) == 0) {
                found = out + "/" + entry->d_name;
                ++count;
            }
        }
        ::closedir(dir);
    }
    return count == 1 ? found : std::string();
}
