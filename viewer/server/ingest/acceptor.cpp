/*
 * Listens on loopback and runs one thread that accepts connections, handing each new socket and
 * its peer to the callback until told to stop. bind opens the socket, start launches the loop,
 * stop sets the flag, stops the listener and joins the thread, and close releases the socket. stop
 * must come before close; the destructor calls them in that order.
 */
#include "server/ingest/acceptor.h"

#include "platform/listen.h"

namespace server {


Acceptor::~Acceptor()
{
    stop();
    close();
}

bool Acceptor::bind(uint16_t port, int backlog)
{
    return platform::listen_loopback(port, backlog, listener_, port_);
}

void Acceptor::start(OnAccept on_accept)
{
    stopping_ = false;
    thread_ = std::thread([this, on_accept = std::move(on_accept)] { loop(on_accept); });
}

void Acceptor::stop()
{
    if (thread_.joinable()) {
        // The flag is set before the listener is stopped, so the loop sees it as soon as its
        // accept returns and does not accept again.
        stopping_ = true;
        platform::stop_accepting(listener_);
        thread_.join();
    }
}

void Acceptor::close()
{
    if (listener_ != platform::no_socket) {
        platform::close(listener_);
        listener_ = platform::no_socket;
    }
}

void Acceptor::loop(const OnAccept &on_accept)
{
    while (!stopping_) {
        bool gone = false;
        try {
            std::string peer;
            const platform::Socket socket = platform::accept(listener_, peer, gone);
            if (socket != platform::no_socket) {
                on_accept(socket, peer);
            }
        } catch (const std::exception &) { // no memory for the peer's name
        }
        // A listener that is gone ends the loop even when stopping_ was never set.
        if (gone) {
            return;
        }
    }
}

} // namespace server
