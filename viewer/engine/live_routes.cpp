#include "live_routes.h"

#include <httplib.h>
#include <string>

#include "run_id.h"

namespace pbview {
namespace {

// How long a stream waits for a change before it looks at stopping again.
constexpr std::chrono::milliseconds poll_stop{200};
constexpr int keepalive_polls = 10; // 2 s: a closed page frees its thread soon

} // namespace

void add_live_routes(httplib::Server &server, const Store &store,
                     const std::atomic<bool> &stopping)
{
    server.Get("/events", [&store, &stopping](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        // Each stream keeps the version it last told its page; none yet, so
        // the first call sends at once.
        auto told = std::make_shared<uint64_t>(UINT64_MAX);
        auto quiet = std::make_shared<int>(0);
        res.set_chunked_content_provider(
            "text/event-stream",
            [&store, &stopping, told, quiet](size_t, httplib::DataSink &sink) {
                while (!stopping.load()) {
                    const uint64_t version = store.wait_for_change(*told, poll_stop);
                    if (version != *told) {
                        // A page whose viewer went away asks again in half a second.
                        const char *retry = *told == UINT64_MAX ? "retry: 500\n" : "";
                        *told = version;
                        *quiet = 0;
                        const std::string event = retry + std::string("data: {\"run\":\"") + run_id() +
                                                  "\",\"version\":" + std::to_string(version) +
                                                  "}\n\n";
                        return sink.write(event.data(), event.size());
                    }
                    if (++*quiet >= keepalive_polls) {
                        *quiet = 0;
                        return sink.write(":\n\n", 3);
                    }
                    if (!sink.is_writable()) {
                        return false;
                    }
                }
                sink.done();
                return true;
            });
    });
    server.Get("/timeline", [&store](const httplib::Request &req, httplib::Response &res) {
        uint64_t after = 0;
        const std::string text = req.get_param_value("after");
        if (!text.empty() && text.size() < 20 &&
            text.find_first_not_of("0123456789") == std::string::npos) {
            after = std::stoull(text);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(store.timeline_json(after), "application/json");
    });
}

} // namespace pbview
