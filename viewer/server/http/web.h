// The page and its data, served on loopback: cpp-httplib's routing, with
// connections accepted and read here, so that each is held to limits.
//
// - Each request must arrive whole (request line and headers) within
//   request_deadline of the connection being ready to read it; a client that
//   trickles bytes is cut off (http_timeouts).
// - Up to max_http_clients connections are served at once, each by a thread
//   of its own: many slow clients do not keep the page from others. One more
//   is closed at once (refused_http_clients). An /events stream is handed
//   over to the event hub (event_hub.h) once its first event is out, and
//   holds none of those threads.
// - The Host header must name this page on loopback (127.0.0.1:PORT,
//   localhost:PORT or [::1]:PORT), else 403 (refused_http_hosts): a page of
//   another site, whose name a DNS server points at 127.0.0.1, reads nothing.
// - Every answer says X-Content-Type-Options: nosniff.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/socket.h"
#include "server/history/store.h"
#include "server/http/event_hub.h"
#include "server/ingest/acceptor.h"

namespace server {

constexpr size_t max_http_clients = 256;
constexpr auto request_deadline = std::chrono::seconds(5);

class PageServer;

class Web {
  public:
    explicit Web(Store &store);
    ~Web();

    // Binds 127.0.0.1:port (0 picks a free one); false on failure
    // (platform::last_error_text()).
    bool bind(uint16_t port);
    uint16_t port() const { return acceptor_.port(); }
    void start();
    void stop();

  private:
    using Client = Accepted;

    void accept(platform::Socket socket);
    void serve(Client &client);

    Store &store_;
    std::unique_ptr<PageServer> server_;
    Acceptor acceptor_;
    std::mutex lock_;
    std::list<Client> clients_;
    EventHub hub_;
};

// The page's files (viewer/page), embedded at build time: served at their
// paths, "/" being index.html.
struct PageFile {
    const char *path;
    const char *type;
    const unsigned char *data;
    size_t size;
};
extern const PageFile page_files[];
extern const size_t page_file_count;

} // namespace server
