#include "server/ingest/acceptor.h"

#include "net/listen.h"

namespace server {

namespace net = wire::net;

Acceptor::~Acceptor()
{
    stop();
    close();
}

bool Acceptor::bind(uint16_t port, int backlog)
{
    return net::listen_loopback(port, backlog, listener_, port_);
}

void Acceptor::start(OnAccept on_accept)
{
    stopping_ = false;
    thread_ = std::thread([this, on_accept = std::move(on_accept)] { loop(on_accept); });
}

void Acceptor::stop()
{
    if (thread_.joinable()) {
        stopping_ = true;
        net::stop_accepting(listener_);
        thread_.join();
    }
}

void Acceptor::close()
{
    if (listener_ != net::no_socket) {
        net::close(listener_);
        listener_ = net::no_socket;
    }
}

void Acceptor::loop(const OnAccept &on_accept)
{
    while (!stopping_) {
        bool gone = false;
        try {
            std::string peer;
            const net::Socket socket = net::accept(listener_, peer, gone);
            if (socket != net::no_socket) {
                on_accept(socket, peer);
            }
        } catch (const std::exception &) { // no memory for the peer's name
        }
        if (gone) {
            return;
        }
    }
}

} // namespace server
