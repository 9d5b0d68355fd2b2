// Winsock: started with each socket and ended with it (WSAStartup counts), so
// the client needs no set-up from its host; only a socket closed by
// DestroyEngine, which PlotBridge calls from DllMain, leaves its share to the
// end of the process. Non-blocking sockets under select
// give every call its timeout; Winsock raises no signal for a gone peer.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/deadline.h"
#include "platform/mutex.h"
#include "platform/socket.h"

namespace platform {
namespace {

SOCKET handle_of(Socket socket)
{
    return static_cast<SOCKET>(socket);
}

// Sockets shut down here, until closed. A shutdown does not wake a thread
// already in select (Wine's does not, and Windows does not promise it): such a
// thread would wait on an idle peer for ever, and a viewer that ends its
// connections would never end. A waiting thread looks here between slices.
Mutex shut_lock;
std::vector<SOCKET> shut;

bool is_shut(SOCKET s)
{
    const std::lock_guard<Mutex> hold(shut_lock);
    return std::find(shut.begin(), shut.end(), s) != shut.end();
}

// At most a slice of 100 ms: a longer wait goes round again.
timeval remaining(Clock::time_point deadline)
{
    const long long left = left_until<std::chrono::microseconds>(deadline, 100000);
    timeval t{};
    t.tv_sec = static_cast<long>(left / 1000000);
    t.tv_usec = static_cast<long>(left % 1000000);
    return t;
}

// Waits until s can be written (or read); false on timeout or error.
bool wait_for(SOCKET s, bool write, Clock::time_point deadline)
{
    fd_set ready;
    fd_set failed;
    for (;;) {
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(s, &ready);
        FD_SET(s, &failed);
        timeval t = remaining(deadline);
        const int n = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &t);
        if (n != 0 || Clock::now() >= deadline || is_shut(s)) {
            return n > 0 && !FD_ISSET(s, &failed);
        }
    }
}

bool connect_one(const addrinfo *a, Clock::time_point deadline, SOCKET &out)
{
    const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
        return false;
    }
    // Windows answers a refused connection by trying again for about two
    // seconds; without SYN retransmissions a refusal (no viewer) comes back at
    // once, as on Linux. Older systems ignore this and the timeout bounds it.
    TCP_INITIAL_RTO_PARAMETERS rto{};
    rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
    rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
    DWORD returned = 0;
    (void)::WSAIoctl(s, SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr,
                     nullptr);
    u_long non_blocking = 1;
    if (::ioctlsocket(s, static_cast<long>(FIONBIO), &non_blocking) == 0) {
        bool connected = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
        if (!connected && ::WSAGetLastError() == WSAEWOULDBLOCK && wait_for(s, true, deadline)) {
            int error = 0;
            int length = sizeof error;
            connected = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                                     &length) == 0 &&
                        error == 0;
        }
        if (connected) {
            // The client batches its small calls itself: Nagle would only delay them.
            const BOOL one = TRUE;
            (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                               sizeof one);
            out = s;
            return true;
        }
    }
    ::closesocket(s);
    return false;
}

} // namespace

Connect open(const char *address, uint16_t port, int timeout_ms, Socket &out)
{
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return Connect::failed;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo *found = nullptr;
    const int resolved = ::getaddrinfo(address, service.c_str(), &hints, &found);
    if (resolved != 0 || found == nullptr) {
        ::WSACleanup();
        return resolved == EAI_MEMORY ? Connect::no_memory : Connect::unresolved;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo *a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
        (void)connect_one(a, deadline, s);
    }
    ::freeaddrinfo(found);
    if (s == INVALID_SOCKET) {
        ::WSACleanup();
        return Connect::failed;
    }
    out = static_cast<Socket>(s);
    return Connect::ok;
}

bool send_all(Socket socket, const Chunk *chunks, size_t count, int timeout_ms, Progress *progress)
{
    const SOCKET s = handle_of(socket);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (size_t i = 0; i < count; ++i) {
        const char *at = static_cast<const char *>(chunks[i].data);
        size_t left = chunks[i].size;
        while (left > 0) {
            const int step = left > 0x40000000u ? 0x40000000 : static_cast<int>(left);
            if (progress != nullptr) {
                progress->in_call.store(true);
            }
            const int sent = ::send(s, at, step, 0);
            if (progress != nullptr) {
                if (sent > 0) {
                    progress->sent.fetch_add(static_cast<size_t>(sent));
                }
                progress->in_call.store(false);
            }
            if (sent > 0) {
                at += sent;
                left -= static_cast<size_t>(sent);
                deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
            } else if (::WSAGetLastError() != WSAEWOULDBLOCK || !wait_for(s, true, deadline)) {
                return false;
            }
        }
    }
    return true;
}

long receive_some(Socket socket, void *data, size_t size, int timeout_ms)
{
    const SOCKET s = handle_of(socket);
    const auto deadline = deadline_after(timeout_ms);
    const int step = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
    for (;;) {
        const int got = ::recv(s, static_cast<char *>(data), step, 0);
        if (got >= 0) {
            return got;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            return receive_failed;
        }
        if (!wait_for(s, false, deadline)) {
            return Clock::now() >= deadline ? receive_timed_out : receive_failed;
        }
    }
}

long send_some(Socket socket, const void *data, size_t size, int timeout_ms)
{
    const SOCKET s = handle_of(socket);
    const auto deadline = deadline_after(timeout_ms);
    const int step = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
    for (;;) {
        const int sent = ::send(s, static_cast<const char *>(data), step, 0);
        if (sent >= 0) {
            return sent;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK || !wait_for(s, true, deadline)) {
            return -1;
        }
    }
}

bool wait_readable(Socket socket, int timeout_ms)
{
    return wait_for(handle_of(socket), false, deadline_after(timeout_ms));
}

bool wait_writable(Socket socket, int timeout_ms)
{
    return wait_for(handle_of(socket), true, deadline_after(timeout_ms));
}

void shutdown(Socket socket)
{
    const SOCKET s = handle_of(socket);
    {
        const std::lock_guard<Mutex> hold(shut_lock);
        if (std::find(shut.begin(), shut.end(), s) == shut.end()) {
            shut.push_back(s);
        }
    }
    ::shutdown(s, SD_BOTH);
}

bool peer_closed(Socket socket)
{
    return wait_for(handle_of(socket), false, Clock::now());
}

void close(Socket socket, bool unloading)
{
    const SOCKET s = handle_of(socket);
    // The handle may name another socket once closed. (The client, unloading,
    // shut none down, and the list may be gone by then.)
    if (!unloading) {
        const std::lock_guard<Mutex> hold(shut_lock);
        shut.erase(std::remove(shut.begin(), shut.end(), s), shut.end());
    }
    ::closesocket(s);
    if (!unloading) {
        ::WSACleanup();
    }
}

} // namespace platform
