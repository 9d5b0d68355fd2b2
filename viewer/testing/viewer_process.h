// A pbview process for one test: started on ephemeral ports, always killed
// when the object goes, whatever the test's outcome.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class ViewerProcess {
  public:
    // Starts pbview with --port port --http-port 0 and the extra arguments, and
    // waits for its start line. With a wrapper (a program and its first
    // arguments, e.g. a shell that sets limits), pbview's arguments go to it.
    explicit ViewerProcess(std::vector<std::string> extra = {}, uint16_t port = 0,
                           std::vector<std::string> wrapper = {});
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
    // Polls /status until done(status) holds or the timeout passes; returns the last status.
    nlohmann::json wait_for(const std::function<bool(const nlohmann::json &)> &done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void signal(int number) const;
    // Sends the signal and reaps the process.
    int stop(int number);

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t http_port_ = 0;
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

// A TCP connection to 127.0.0.1:port; -1 on failure.
int connect_to(uint16_t port);
// A raw connection that has said hello (client name "raw") and read the
// welcome, for streams the client library would never send; -1 on failure.
int raw_session(uint16_t port);
// True when the peer closes the connection within timeout.
bool closed_by_peer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
