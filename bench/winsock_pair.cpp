// The baseline pbview.exe's speed is set against: two plain connected
// loopback Winsock sockets in one process, a 16 MiB send drained by a thread
// into one buffer, each transfer answered by one byte. Run under the same Wine
// as pbview.exe (transfer_bench starts it), Wine's own cost of moving bytes
// between sockets cancels out of the ratio.
//
// Usage: winsock_pair [REPEATS]
// prints "winsock_pair best S median S mean S", seconds per transfer.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t transfer_bytes = size_t{16} << 20;

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "winsock_pair: %s failed (Winsock error %d)\n", what,
                 ::WSAGetLastError());
    std::exit(1);
}

// Blocking calls throughout: the plainest use of the sockets.
void send_all(SOCKET s, const char *data, size_t size)
{
    while (size > 0) {
        const int sent = ::send(s, data, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
        if (sent <= 0) {
            die("send");
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
}

// False at the end of the stream.
bool receive_all(SOCKET s, char *data, size_t size)
{
    while (size > 0) {
        const int got = ::recv(s, data, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            die("recv");
        }
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The far end: drains each transfer and answers it, until the stream ends.
DWORD WINAPI drain(void *socket)
{
    const SOCKET far_end = *static_cast<SOCKET *>(socket);
    std::vector<char> received(transfer_bytes);
    const char done = 1;
    while (receive_all(far_end, received.data(), received.size())) {
        send_all(far_end, &done, 1);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        die("WSAStartup");
    }
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET ||
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        die("listening on 127.0.0.1");
    }
    const SOCKET near_end = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (near_end == INVALID_SOCKET ||
        ::connect(near_end, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        die("connect");
    }
    SOCKET far_end = ::accept(listener, nullptr, nullptr);
    if (far_end == INVALID_SOCKET) {
        die("accept");
    }
    // A Win32 thread: the i686 build's thread model has no std::thread.
    const HANDLE receiver = ::CreateThread(nullptr, 0, drain, &far_end, 0, nullptr);
    if (receiver == nullptr) {
        die("CreateThread");
    }
    const std::vector<char> sent(transfer_bytes, 0x5A);
    std::vector<double> seconds;
    // The first transfer warms the buffers and is not counted.
    for (int i = 0; i <= repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        char done = 0;
        send_all(near_end, sent.data(), sent.size());
        if (!receive_all(near_end, &done, 1)) {
            die("the answer");
        }
        if (i > 0) {
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    ::shutdown(near_end, SD_SEND);
    ::WaitForSingleObject(receiver, INFINITE);
    double sum = 0;
    for (const double s : seconds) {
        sum += s;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("winsock_pair best %.6f median %.6f mean %.6f\n", seconds.front(),
                seconds[seconds.size() / 2], sum / static_cast<double>(seconds.size()));
    return 0;
}
