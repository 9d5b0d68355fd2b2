// GET /events for every open page: one thread tells all of them of each change.
//
// A page's stream starts on the HTTP worker that answered its request, which
// writes its first event and hands the connection over here: the worker, and
// its place among the page's connections, are free again, so any number of
// open pages (up to max_event_streams) leave /status and the rest answered.
// This thread alone waits for the store's changes (one wake-up per change, not
// one per page), makes each event once, and writes it to every stream without
// ever waiting: a page that does not read keeps one event pending and is given
// the newest state once it reads again. Changes that come within an interval
// of the last round are told together in the next, so a host that draws fast
// costs the pages one round per interval, not one per call.
//
// Each event is one chunk of a chunked response: "data: {"run","version"}",
// with "picture": [id, session, width, height, format, x, y] when a picture
// newer than the stream's last event is kept; a comment every 2 s keeps it
// open, and shows a page that has gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "server/history/store.h"

namespace server {

constexpr size_t max_event_streams = 512;
// Rounds are at least min_interval apart, and per_stream more for each open
// stream: the writes of all rounds together stay about as many a second
// (10,000) however many pages are open, while one page hears of a change
// within 10 ms.
constexpr auto min_interval = std::chrono::milliseconds(10);
constexpr auto per_stream = std::chrono::microseconds(100);

class EventHub {
  public:
    explicit EventHub(const Store &store);
    ~EventHub();
    EventHub(const EventHub &) = delete;
    EventHub &operator=(const EventHub &) = delete;

    void start();
    // Ends every stream (with the chunk that ends a response) and the thread.
    void stop();
    // A place for one more stream, taken as its request is answered: false
    // when max_event_streams are open or promised.
    bool reserve();
    // Gives back a place reserved and not used (the answer never got a body).
    void release();

    // Takes over socket, whose response headers were sent, into a place
    // reserved: write_first (the worker's own writer, with its deadline)
    // sends the first event, then the stream is this thread's. False when the
    // first event could not be written or the hub is stopping: the socket is
    // then still the caller's, and the place given back.
    bool open_stream(platform::Socket socket,
                     const std::function<bool(const std::string &event)> &write_first);

  private:
    struct Stream {
        platform::Socket socket;
        uint64_t told; // the version it was last told of
        uint64_t seen; // the newest item seq when it was told
        std::shared_ptr<const std::string> pending; // a chunk not yet all sent
        size_t sent = 0;
        std::chrono::steady_clock::time_point last_write;
    };
    enum class Sent { all, partly, gone };

    void run();
    // One round: each stream gets what it has not been told; false for one gone.
    bool update(Stream &stream, const Latest &latest, const std::string &with_picture,
                const std::string &without, bool keepalive);
    Sent flush(Stream &stream);

    const Store &store_;
    mutable std::mutex lock_;
    std::vector<Stream> incoming_; // handed over since the last round
    size_t open_ = 0;              // places reserved: streams held, incoming or to come
    uint64_t told_ = 0;            // the version of the last round
    bool stopping_ = false;
    std::vector<Stream> streams_; // the thread's own
    std::thread thread_;
};

// The text of one event (no chunk framing): data: {"run","version"[,"picture"]}.
std::string event_text(const Latest &latest, bool with_picture);

} // namespace server
