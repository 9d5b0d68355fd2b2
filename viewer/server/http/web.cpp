#include "server/http/web.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <httplib.h>

#include "platform/deadline.h"
#include "platform/listen.h"
#include "server/http/figure_routes.h"
#include "server/http/live_routes.h"
#include "server/http/picture_routes.h"
#include "server/http/query_number.h"
#include "server/render/status_json.h"
#include "system/priority.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto write_deadline = std::chrono::seconds(5);
constexpr auto keep_alive = std::chrono::seconds(5);
constexpr int max_requests_per_connection = 100;


// The connection the calling thread serves, for /events, which takes it over.
thread_local Accepted *serving = nullptr;
thread_local bool handed_over = false;

bool wait_readable(platform::Socket socket, Clock::time_point deadline)
{
    const int left = platform::wait_ms(deadline);
    return left != 0 && platform::wait_readable(socket, left);
}

// A connection as cpp-httplib reads and writes it, reads held to the deadline
// of the request under way. What one read brings is kept here, so a
// request's head is taken in a few reads rather than a byte at a time.
class DeadlineStream final : public httplib::Stream {
  public:
    explicit DeadlineStream(platform::Socket socket) : socket_(socket) {}

    void start_request(Clock::time_point deadline)
    {
        started_ = Clock::now();
        deadline_ = deadline;
        timed_out_ = false;
        read_ = 0;
    }
    // Whether a request was begun and not read whole in time (a connection
    // opened ahead of need and left idle is no fault).
    bool timed_out() const { return timed_out_ && (read_ > 0 || begin_ < end_); }

    // Whether bytes are at hand without waiting.
    bool is_readable() const override { return begin_ < end_; }
    bool wait_readable() const override
    {
        timed_out_ = timed_out_ || (!is_readable() && !server::wait_readable(socket_, deadline_));
        return !timed_out_;
    }
    bool wait_writable() const override
    {
        return platform::wait_writable(socket_, platform::wait_ms(Clock::now() + write_deadline));
    }
    ssize_t read(char *at, size_t size) override
    {
        if (!is_readable()) {
            if (!wait_readable()) {
                return -1;
            }
            if (size >= sizeof staged_) {
                return received(platform::receive_some(socket_, at, size, 0));
            }
            const long got = received(platform::receive_some(socket_, staged_, sizeof staged_, 0));
            if (got <= 0) {
                return got;
            }
            begin_ = 0;
            end_ = static_cast<size_t>(got);
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(at, staged_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }
    const char *buffered_data(size_t &size) const override
    {
        size = end_ - begin_;
        return size > 0 ? staged_ + begin_ : nullptr;
    }
    void consume_buffered(size_t size) override { begin_ += std::min(size, end_ - begin_); }
    ssize_t write(const char *at, size_t size) override
    {
        return platform::send_some(socket_, at, size,
                                   platform::wait_ms(Clock::now() + write_deadline));
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        platform::address_of(socket_, true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        platform::address_of(socket_, false, ip, port);
    }
    socket_t socket() const override { return static_cast<socket_t>(socket_); }
    time_t duration() const override
    {
        return static_cast<time_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
    }

  private:
    long received(long got)
    {
        read_ += got > 0 ? static_cast<size_t>(got) : 0;
        return got >= 0 ? got : -1;
    }

    platform::Socket socket_;
    Clock::time_point started_;
    Clock::time_point deadline_;
    mutable bool timed_out_ = false;
    size_t read_ = 0;
    char staged_[4096];
    size_t begin_ = 0; // the staged bytes not yet read
    size_t end_ = 0;
};

} // namespace

// cpp-httplib's routing and responses over connections accepted here.
class PageServer : public httplib::Server {
  public:
    bool serve(httplib::Stream &stream, bool last, bool &closed)
    {
        std::string remote_ip, local_ip;
        int remote_port = 0, local_port = 0;
        stream.get_remote_ip_and_port(remote_ip, remote_port);
        stream.get_local_ip_and_port(local_ip, local_port);
        return process_request(stream, remote_ip, remote_port, local_ip, local_port, last, closed,
                               nullptr);
    }
    // cpp-httplib stops content providers once its listening socket is gone;
    // it has none of its own here, so it is told of the one that serves.
    void listening_on(socket_t socket) { svr_sock_ = socket; }
};

Web::Web(Store &store) : store_(store), server_(std::make_unique<PageServer>()), hub_(store)
{
    httplib::Server &s = *server_;
    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        const std::string host = req.get_header_value("Host");
        const std::string port = ":" + std::to_string(acceptor_.port());
        if (host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        store_.count(Counter::refused_http_hosts);
        res.status = 403;
        res.set_content("this page answers only to 127.0.0.1" + port + "\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    s.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        res.set_header("X-Content-Type-Options", "nosniff");
    });
    for (size_t i = 0; i < page_file_count; ++i) {
        const PageFile &file = page_files[i];
        s.Get(file.path, [&file](const httplib::Request &, httplib::Response &res) {
            // Revalidated: another pbview on this port may bring another page.
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char *>(file.data), file.size, file.type);
        });
    }
    add_picture_routes(s, store_);
    add_figure_routes(s, store_);
    add_live_routes(s, store_);
    s.Get("/events", [this](const httplib::Request &, httplib::Response &res) {
        if (!hub_.reserve()) {
            store_.count(Counter::refused_event_streams);
            res.status = 503;
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        // The place reserved is used (or given back) by the provider, called
        // once the headers are out; an answer without a body gives it back.
        auto reserved = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, reserved](size_t, httplib::DataSink &sink) {
                // The first event goes from this thread, the rest from the
                // hub, and this thread is done with the connection.
                const auto write = [&sink](const std::string &event) {
                    return sink.write(event.data(), event.size());
                };
                *reserved = false;
                if (serving == nullptr) {
                    hub_.release();
                } else {
                    handed_over = hub_.open_stream(serving->socket, write);
                }
                return false;
            },
            [this, reserved](bool) {
                if (*reserved) {
                    hub_.release();
                }
            });
    });
    s.Get("/status", [this](const httplib::Request &req, httplib::Response &res) {
        // ?newest=N lists only the newest N items: what a page shows.
        size_t newest = SIZE_MAX;
        if (const auto n = query_number(req.get_param_value("newest"), 9)) {
            newest = static_cast<size_t>(*n);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(status_json(store_.status(newest)), "application/json");
    });
}

Web::~Web()
{
    stop();
}

bool Web::bind(uint16_t port)
{
    if (!acceptor_.bind(port, 128)) {
        return false;
    }
    server_->listening_on(static_cast<socket_t>(acceptor_.socket()));
    return true;
}

void Web::start()
{
    hub_.start();
    acceptor_.start([this](platform::Socket socket, const std::string &) { accept(socket); });
}

void Web::stop()
{
    acceptor_.stop();
    end_connections(lock_, clients_);
    hub_.stop(); // no worker is left to hand it a stream
    server_->listening_on(INVALID_SOCKET); // it is closed here, and here only
    acceptor_.close();
}

void Web::accept(platform::Socket socket)
{
    try {
        const std::lock_guard<std::mutex> hold(lock_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->done) {
                it->thread.join();
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
        if (clients_.size() >= max_http_clients) {
            platform::close_accepted(socket);
            store_.count(Counter::refused_http_clients);
            return;
        }
        Client &c = clients_.emplace_back();
        c.socket = socket;
        c.thread = std::thread([this, &c] { serve(c); });
    } catch (const std::exception &) { // no memory or no thread for it
        platform::close_accepted(socket);
        store_.count(Counter::out_of_memory);
    }
}

void Web::serve(Client &c)
{
    yield_to_receivers();
    DeadlineStream stream(c.socket);
    serving = &c;
    try {
        for (int n = 0; n < max_requests_per_connection; ++n) {
            // Between requests a connection may idle a while; a request, once
            // begun, has its deadline.
            if (n > 0 && !stream.is_readable() &&
                !wait_readable(c.socket, Clock::now() + keep_alive)) {
                break;
            }
            stream.start_request(Clock::now() + request_deadline);
            bool closed = false;
            const bool served =
                server_->serve(stream, n + 1 == max_requests_per_connection, closed);
            if (handed_over) { // an event stream, the hub's from now on
                handed_over = false;
                c.socket = platform::no_socket;
                break;
            }
            if (stream.timed_out()) {
                store_.count(Counter::http_timeouts);
                break;
            }
            if (!served || closed) {
                break;
            }
        }
    } catch (const std::exception &) {
        store_.count(Counter::out_of_memory);
    }
    serving = nullptr;
    finish_connection(lock_, c);
}

} // namespace server
