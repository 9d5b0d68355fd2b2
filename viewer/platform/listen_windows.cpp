// Listening on loopback with Winsock.
//
// SO_EXCLUSIVEADDRUSE keeps the port ours: without it another program could
// bind the same address with SO_REUSEADDR and take connections meant for the
// viewer. Its cost is that the port stays taken while any connection it
// accepted lingers, TIME_WAIT included (four minutes by default), so a
// restarted viewer would find it busy. The viewer therefore never leaves a
// connection in TIME_WAIT: close_accepted closes plainly after a peer that
// closes first, and resets one that does not within a moment.
//
// Accepted sockets are non-blocking, as the client's are, so that every call
// of the socket layer keeps its timeout. Each holds a share of Winsock, given
// back by its close, as the rest of the layer does.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/listen.h"
#include "system/files.h"

namespace platform {
namespace {

SOCKET handle_of(Socket socket)
{
    return static_cast<SOCKET>(socket);
}

// Listeners told to stop, until their accepting thread has seen it.
std::mutex stopped_lock;
std::vector<SOCKET> stopped;

bool take_stopped(SOCKET listener)
{
    const std::lock_guard<std::mutex> hold(stopped_lock);
    const auto it = std::find(stopped.begin(), stopped.end(), listener);
    if (it == stopped.end()) {
        return false;
    }
    stopped.erase(it);
    return true;
}

// Waits up to timeout_ms for s to be readable (for a listener: a connection).
bool readable_within(SOCKET s, long timeout_ms)
{
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return ::select(0, &ready, nullptr, nullptr, &t) > 0;
}

std::string text_of(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

} // namespace

bool listen_loopback(uint16_t port, int backlog, Socket &out, uint16_t &bound)
{
    WSADATA data;
    if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data)) {
        ::WSASetLastError(error);
        return false;
    }
    // Not inherited by programs the viewer starts (the browser).
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        const int error = ::WSAGetLastError();
        ::WSACleanup();
        ::WSASetLastError(error);
        return false;
    }
    const BOOL yes = TRUE;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long non_blocking = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&yes),
                     sizeof yes) != 0 ||
        ::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(s, backlog) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::ioctlsocket(s, static_cast<long>(FIONBIO), &non_blocking) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(s);
        ::WSACleanup();
        ::WSASetLastError(error);
        return false;
    }
    out = static_cast<Socket>(s);
    bound = ntohs(address.sin_port);
    return true;
}

// shutdown() does not wake a thread in accept on Windows: the listener is
// non-blocking and looked at every 50 ms, and the stop is noticed there.
void stop_accepting(Socket listener)
{
    const std::lock_guard<std::mutex> hold(stopped_lock);
    stopped.push_back(handle_of(listener));
}

Socket accept(Socket listener, std::string &peer, bool &gone)
{
    const SOCKET l = handle_of(listener);
    gone = false;
    SOCKET s = INVALID_SOCKET;
    sockaddr_in address{};
    for (;;) {
        if (take_stopped(l)) {
            gone = true;
            return no_socket;
        }
        if (!readable_within(l, 50)) {
            continue;
        }
        int length = sizeof address;
        s = ::accept(l, reinterpret_cast<sockaddr *>(&address), &length);
        if (s != INVALID_SOCKET) {
            break;
        }
        const int error = ::WSAGetLastError();
        // Another connection may come; a listener that is no more will not.
        gone = error == WSAENOTSOCK || error == WSAEINVAL;
        if (error != WSAEWOULDBLOCK) {
            return no_socket;
        }
    }
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data); // the share its close gives back
    (void)::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // The page's answers go out in pieces (head, then body): under Nagle the
    // body waits for the head's ACK, which a keep-alive client delays ~40 ms.
    const BOOL one = TRUE;
    u_long non_blocking = 1;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                       sizeof one);
    (void)::ioctlsocket(s, static_cast<long>(FIONBIO), &non_blocking);
    try {
        peer = text_of(address) + ":" + std::to_string(ntohs(address.sin_port));
    } catch (...) {
        close(static_cast<Socket>(s));
        throw;
    }
    return static_cast<Socket>(s);
}

void close_accepted(Socket socket)
{
    const SOCKET s = handle_of(socket);
    // TIME_WAIT falls to the side whose FIN goes first, so the viewer sends
    // none: a peer that has closed already, or closes within a moment (an HTTP
    // client at the end of a "Connection: close" answer, a host after its
    // goodbye), leaves a plain close nothing to wait for; one that stays
    // (idle, or a stream the viewer refuses) is reset, its answers long taken,
    // as are connections the viewer shut down as it stops.
    char scrap[512];
    int got;
    while ((got = ::recv(s, scrap, sizeof scrap, 0)) > 0) {
    }
    bool alive = got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (alive && std::chrono::steady_clock::now() < deadline) {
        if (readable_within(s, 20)) {
            while ((got = ::recv(s, scrap, sizeof scrap, 0)) > 0) {
            }
            alive = got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK;
        }
    }
    if (got != 0) {
        const linger reset{1, 0};
        (void)::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset),
                           sizeof reset);
    }
    close(socket);
}

void address_of(Socket socket, bool peer, std::string &ip, int &port)
{
    sockaddr_in address{};
    int length = sizeof address;
    const SOCKET s = handle_of(socket);
    const int got = peer ? ::getpeername(s, reinterpret_cast<sockaddr *>(&address), &length)
                         : ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    ip = got == 0 ? text_of(address) : std::string();
    port = got == 0 ? ntohs(address.sin_port) : 0;
}

std::string last_error_text()
{
    return sys::error_text(::WSAGetLastError());
}

} // namespace platform
