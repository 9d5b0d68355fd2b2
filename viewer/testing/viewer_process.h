// Test support for the viewer's tests and benchmarks: a pbview process that
// is always killed when its object goes, its page as HTTP/JSON (cpp-httplib,
// nlohmann-json), raw wire sessions and plain loopback connections.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/socket.h"

namespace httplib {
class Client;
}

struct ViewerLaunch {
    std::string program;            // empty: $PBVIEW
    std::vector<std::string> extra; // after --port and --http-port 0
    uint16_t port = 0;
    // A program and its first arguments (e.g. a shell that sets limits) that
    // pbview's arguments go to; empty to run pbview itself.
    std::vector<std::string> wrapper;
    bool keep_output = false; // for wait_log_line (with --log -)
};

class ViewerProcess {
  public:
    // Starts pbview with --port port --http-port 0 and the extra arguments, and
    // waits for its start line.
    explicit ViewerProcess(std::vector<std::string> extra = {}, uint16_t port = 0,
                           std::vector<std::string> wrapper = {});
    explicit ViewerProcess(ViewerLaunch launch);
    ~ViewerProcess();
    ViewerProcess(const ViewerProcess &) = delete;
    ViewerProcess &operator=(const ViewerProcess &) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    uint16_t http_port() const { return http_port_; }

    // The body of an HTTP GET on the page's port; empty on failure.
    std::string get(const std::string &path, std::string *content_type = nullptr) const;
    nlohmann::json status() const;
    // Polls /status until done(status) holds or the timeout passes; returns the
    // last status.
    nlohmann::json wait_for(const std::function<bool(const nlohmann::json &)> &done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Waits until pbview's output shows a line that contains needle (it was
    // started with keep_output); false after the timeout.
    bool wait_log_line(const std::string &needle, std::chrono::milliseconds timeout);

    void signal(int number) const;
    // Sends the signal and reaps the process.
    int stop(int number);

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t http_port_ = 0;
    int output_ = -1;     // pbview's stdout past its start line, when kept
    std::string pending_; // output read but not yet matched
};

// The page's /status over one keep-alive connection, for polling it often.
class PageClient {
  public:
    explicit PageClient(uint16_t http_port);
    ~PageClient();
    PageClient(const PageClient &) = delete;
    PageClient &operator=(const PageClient &) = delete;

    // GET path as JSON; a null value on failure.
    nlohmann::json get_json(const std::string &path);
    int64_t requests = 0;

  private:
    std::unique_ptr<httplib::Client> client_;
};

// Two connected loopback sockets in this process, for plain baselines.
struct LoopbackPair {
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair &) = delete;
    LoopbackPair &operator=(const LoopbackPair &) = delete;
    platform::Socket near = platform::no_socket;
    platform::Socket far = platform::no_socket;
};

// FNV-1a, 64 bits, as lower-case hex: the checksum /status gives.
std::string checksum_hex(const std::vector<uint8_t> &bytes);

// A port on 127.0.0.1 with nothing listening on it (it was free a moment ago).
uint16_t unused_port();

// A fresh directory under /tmp.
std::string temp_dir();
std::string read_file(const std::string &path);
// The file's bytes once it exists (pbview writes files from a thread of its
// own, a moment after it lists their picture); empty after the timeout.
std::string wait_for_file(const std::string &path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A TCP connection to 127.0.0.1:port (a descriptor: the tests run on POSIX
// systems); -1 on failure.
int connect_to(uint16_t port);
// A raw connection that has said hello (client name "raw") and read the
// welcome, for streams the client library would never send; -1 on failure.
int raw_session(uint16_t port);

// The folder a pbview started with --out DIR writes its run into (DIR/run-...);
// empty when there is not exactly one.
std::string run_folder(const std::string &out);
// True when the peer closes the connection within timeout.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The folder a pbview started with --out DIR writes its run into (DIR/run-...);
// empty when there is not exactly one.
std::string run_folder(const std::string &out);
