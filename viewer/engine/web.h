// The page and its data, served on loopback with cpp-httplib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "store.h"

namespace httplib {
class Server;
}

namespace pbview {

class Web {
  public:
    explicit Web(Store &store);
    ~Web();

    // Binds 127.0.0.1:port (0 picks a free one); false on failure.
    bool bind(uint16_t port);
    uint16_t port() const { return port_; }
    void start();
    void stop();

  private:
    Store &store_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    uint16_t port_ = 0;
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

} // namespace pbview
