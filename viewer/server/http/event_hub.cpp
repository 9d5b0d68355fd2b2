#include "server/http/event_hub.h"

#include <algorithm>
#include <cstdio>

#include "server/history/run_id.h"
#include "system/priority.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// How long the thread waits for a change before it looks at stopping again.
constexpr auto poll_stop = std::chrono::milliseconds(200);
constexpr auto keepalive = std::chrono::seconds(2);

// A piece of a chunked response: its size in hex, the bytes, a line end.
std::shared_ptr<const std::string> chunk(const std::string &bytes)
{
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::make_shared<const std::string>(size + bytes + "\r\n");
}

} // namespace

std::string event_text(const Latest &latest, bool with_picture)
{
    std::string event = "data: {\"run\":\"" + run_id() + "\",\"version\":" +
                        std::to_string(latest.version);
    if (with_picture && latest.picture != nullptr) {
        // The newest picture rides along: a page following live fetches its
        // pixels at once, beside the timeline.
        const Picture &p = *latest.picture;
        event += ",\"picture\":[" + std::to_string(p.id) + "," + std::to_string(p.session) + "," +
                 std::to_string(p.width) + "," + std::to_string(p.height) + "," +
                 std::to_string(p.format) + "," + std::to_string(p.x) + "," +
                 std::to_string(p.y) + "]";
    }
    return event + "}\n\n";
}

EventHub::EventHub(const Store &store) : store_(store)
{
}

EventHub::~EventHub()
{
    stop();
}

void EventHub::start()
{
    thread_ = std::thread([this] { run(); });
}

bool EventHub::reserve()
{
    const std::lock_guard<std::mutex> hold(lock_);
    if (stopping_ || open_ >= max_event_streams) {
        return false;
    }
    ++open_;
    return true;
}

void EventHub::release()
{
    const std::lock_guard<std::mutex> hold(lock_);
    --open_;
}

bool EventHub::open_stream(platform::Socket socket,
                           const std::function<bool(const std::string &event)> &write_first)
{
    // A page whose viewer went away asks again in half a second.
    std::string retry = "retry: 500\n";
    for (;;) {
        const Latest latest = store_.latest();
        if (!write_first(retry + event_text(latest, true))) {
            release();
            return false;
        }
        retry.clear();
        const std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) {
            --open_;
            return false;
        }
        // A round already past this version would not tell it again: the
        // newest state goes first, from here.
        if (latest.version >= told_) {
            incoming_.push_back({socket, latest.version, latest.seq, nullptr, 0, Clock::now()});
            return true;
        }
    }
}

void EventHub::stop()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        streams_.insert(streams_.end(), incoming_.begin(), incoming_.end());
        incoming_.clear();
    }
    // The chunk that ends the response, where no event is half sent.
    static const char last[] = "0\r\n\r\n";
    for (Stream &s : streams_) {
        if (s.pending == nullptr) {
            (void)platform::send_some(s.socket, last, sizeof last - 1, 0);
        }
        platform::close(s.socket);
    }
    streams_.clear();
    open_ = 0;
}

EventHub::Sent EventHub::flush(Stream &s)
{
    while (s.pending != nullptr) {
        const std::string &bytes = *s.pending;
        const long n =
            platform::send_some(s.socket, bytes.data() + s.sent, bytes.size() - s.sent, 0);
        if (n < 0) {
            // Full (a page that does not read), or gone.
            return platform::peer_closed(s.socket) ? Sent::gone : Sent::partly;
        }
        s.last_write = Clock::now();
        s.sent += static_cast<size_t>(n);
        if (s.sent == bytes.size()) {
            s.pending = nullptr;
            s.sent = 0;
        }
    }
    return Sent::all;
}

bool EventHub::update(Stream &s, const Latest &latest, const std::string &with_picture,
                      const std::string &without, bool keepalive_round)
{
    Sent sent = flush(s);
    if (sent != Sent::all) {
        return sent != Sent::gone; // told of the newest once the rest is through
    }
    if (s.told < latest.version) {
        const bool newer = latest.picture != nullptr && latest.picture->seq > s.seen;
        s.pending = chunk(newer ? with_picture : without);
        s.told = latest.version;
        s.seen = latest.seq;
        return flush(s) != Sent::gone;
    }
    if (keepalive_round) {
        if (platform::peer_closed(s.socket)) {
            return false; // a page that has gone: it sends nothing while it reads
        }
        if (Clock::now() - s.last_write >= keepalive) {
            s.pending = chunk(":\n");
            return flush(s) != Sent::gone;
        }
    }
    return true;
}

void EventHub::run()
{
    yield_to_receivers();
    uint64_t told = 0;
    auto last_keepalive = Clock::now();
    for (;;) {
        (void)store_.wait_for_change(told, poll_stop);
        const auto round = Clock::now();
        const Latest latest = store_.latest();
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) {
                return;
            }
            told = told_ = latest.version;
            streams_.insert(streams_.end(), incoming_.begin(), incoming_.end());
            incoming_.clear();
        }
        const bool keepalive_round = round - last_keepalive >= keepalive / 2;
        if (keepalive_round) {
            last_keepalive = round;
        }
        // Made once for every stream.
        const std::string with_picture = event_text(latest, true);
        const std::string without = event_text(latest, false);
        size_t gone = 0;
        for (auto it = streams_.begin(); it != streams_.end();) {
            if (update(*it, latest, with_picture, without, keepalive_round)) {
                ++it;
                continue;
            }
            platform::close(it->socket);
            it = streams_.erase(it);
            ++gone;
        }
        if (gone > 0) {
            const std::lock_guard<std::mutex> hold(lock_);
            open_ -= gone;
        }
        std::this_thread::sleep_until(round + std::max<Clock::duration>(
                                                  min_interval, per_stream * streams_.size()));
    }
}

} // namespace server
