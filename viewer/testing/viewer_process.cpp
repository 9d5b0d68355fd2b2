#include "viewer_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "launch.h"
#include "protocol.h"
#include "socket.h"

ViewerProcess::ViewerProcess(std::vector<std::string> extra, uint16_t port,
                             std::vector<std::string> wrapper)
{
    const char *program = std::getenv("PBVIEW");
    if (program == nullptr) {
        std::fprintf(stderr, "PBVIEW is not set\n");
        return;
    }
    std::vector<std::string> args = {"--port", std::to_string(port), "--http-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!wrapper.empty()) {
        args.insert(args.begin(), wrapper.begin() + 1, wrapper.end());
    }
    const LaunchedViewer viewer = launch_pbview(wrapper.empty() ? program : wrapper[0], args);
    if (viewer.output >= 0) {
        ::close(viewer.output); // pbview prints one line only; later writes would just fail
    }
    pid_ = viewer.pid;
    port_ = viewer.engine_port;
    http_port_ = viewer.page_port;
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
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, number);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

std::string ViewerProcess::get(const std::string &path, std::string *content_type) const
{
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
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body, nullptr, false);
}

nlohmann::json ViewerProcess::wait_for(const std::function<bool(const nlohmann::json &)> &done,
                                       std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    nlohmann::json last;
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
    char text[24];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(pbv::fnv1a(bytes.data(), bytes.size())));
    return text;
}

uint16_t unused_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string temp_dir()
{
    char name[] = "/tmp/pbview_test_XXXXXX";
    return ::mkdtemp(name) != nullptr ? name : "";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string wait_for_file(const std::string &path, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(path);
}

int connect_to(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int raw_session(uint16_t port)
{
    const int fd = connect_to(port);
    if (fd < 0) {
        return -1;
    }
    std::vector<uint8_t> hello;
    // Version, then no calls and no bytes lost (each 64 bits, low half first).
    const uint32_t scalars[] = {pbv::protocol_version, 0, 0, 0, 0};
    pbv::encode(pbv::Kind::CreateDotGazerEngine, scalars, 5, "raw", 0, hello);
    uint8_t welcome[16];
    if (!pbv::net::send_all(fd, hello.data(), hello.size(), 5000) ||
        !pbv::net::receive_all(fd, welcome, sizeof welcome, 5000)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool closed_by_peer(int fd, std::chrono::milliseconds timeout)
{
    uint8_t byte = 0;
    const long got = pbv::net::receive_some(fd, &byte, 1, static_cast<int>(timeout.count()));
    return got == 0 || got == pbv::net::receive_failed; // a reset when our bytes went unread
}
