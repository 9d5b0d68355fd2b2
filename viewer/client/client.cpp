// The viewer client library: each engine handle is one connection to a pbview
// viewer, opened with a hello and fed one message per drawing call.
//
// A viewer that goes away must never take the host with it: sends have a
// deadline, a failed send closes the connection and counts the call as
// dropped, and a later call reconnects (at most once a second) because the
// host keeps its handle for the life of the process.
//
// The state is never destroyed: PlotBridge calls DestroyEngine from its own
// unload notification, possibly after this library's static destructors ran.
#include "dg_client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex> // std::lock_guard; the mutex itself is the platform's
#include <string>
#include <vector>

#include "protocol.h"
#include "socket.h"

namespace dgc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int connect_timeout_ms = 1000;
constexpr int welcome_timeout_ms = 1000;
constexpr int send_timeout_ms = 2000;
constexpr auto reconnect_interval = std::chrono::seconds(1);

struct Engine {
    net::Mutex lock;
    std::string address;
    uint16_t port = 0;
    std::string client_name;
    net::Socket socket = net::no_socket;
    Clock::time_point last_attempt;
    std::vector<uint8_t> head; // reused for every message
};

struct State {
    net::Mutex lock;
    std::map<int32_t, std::shared_ptr<Engine>> engines;
    int32_t next_handle = 1;
    std::atomic<uint64_t> dropped{0};
};

State &state()
{
    static State *const s = new State;
    return *s;
}

std::shared_ptr<Engine> find(int32_t handle)
{
    State &s = state();
    const std::lock_guard<net::Mutex> hold(s.lock);
    const auto it = s.engines.find(handle);
    return it != s.engines.end() ? it->second : nullptr;
}

// Connects and says hello; on success the engine holds the open socket.
int32_t open_link(Engine &e)
{
    e.last_attempt = Clock::now();
    net::Socket socket = net::no_socket;
    switch (net::open(e.address.c_str(), e.port, connect_timeout_ms, socket)) {
    case net::Connect::unresolved:
        return DG_CLIENT_UNRESOLVED;
    case net::Connect::failed:
        return DG_CLIENT_UNREACHABLE;
    case net::Connect::ok:
        break;
    }
    const uint32_t hello[] = {pbv::protocol_version};
    std::vector<uint8_t> head;
    uint8_t answer[pbv::length_size + 12];
    uint32_t body_size = 0;
    pbv::Message welcome;
    bool ok =
        pbv::encode(pbv::Kind::CreateDotGazerEngine, hello, 1, e.client_name.c_str(), 0, head);
    if (ok) {
        const net::Chunk hello_chunk{head.data(), head.size()};
        ok = net::send_all(socket, &hello_chunk, 1, send_timeout_ms) &&
             net::receive_all(socket, answer, sizeof answer, welcome_timeout_ms) &&
             pbv::read_length(answer, body_size) && body_size == 12 &&
             pbv::decode(answer + pbv::length_size, body_size, welcome) == nullptr &&
             welcome.kind == pbv::Kind::welcome && welcome.scalars[0] == pbv::protocol_version;
    }
    if (!ok) {
        net::close(socket);
        return DG_CLIENT_REFUSED;
    }
    e.socket = socket;
    return 0;
}

void close_link(Engine &e, bool unloading = false)
{
    if (e.socket != net::no_socket) {
        net::close(e.socket, unloading);
        e.socket = net::no_socket;
    }
}

uint16_t effective_port(int32_t port)
{
    if (const char *text = std::getenv("DG_CLIENT_PORT")) {
        char *end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value <= 65535) {
            return static_cast<uint16_t>(value);
        }
    }
    return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

int32_t create(const char *address, int32_t port, const char *client_name, int32_t *engine)
{
    if (engine == nullptr) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    const uint16_t target = effective_port(port);
    if (address == nullptr || target == 0) {
        return DG_CLIENT_UNRESOLVED;
    }
    auto fresh = std::make_shared<Engine>();
    fresh->address = address;
    fresh->port = target;
    fresh->client_name = client_name != nullptr ? client_name : "";
    if (const int32_t code = open_link(*fresh); code != 0) {
        return code;
    }
    State &s = state();
    const std::lock_guard<net::Mutex> hold(s.lock);
    if (s.next_handle == INT32_MAX) {
        close_link(*fresh);
        return DG_CLIENT_REFUSED;
    }
    const int32_t handle = s.next_handle++;
    s.engines.emplace(handle, std::move(fresh));
    *engine = handle;
    return 0;
}

int32_t destroy(int32_t handle)
{
    std::shared_ptr<Engine> e;
    {
        State &s = state();
        const std::lock_guard<net::Mutex> hold(s.lock);
        const auto it = s.engines.find(handle);
        if (it == s.engines.end()) {
            return handle == 0 ? 0 : DG_CLIENT_NO_ENGINE;
        }
        e = std::move(it->second);
        s.engines.erase(it);
    }
    const std::lock_guard<net::Mutex> hold(e->lock);
    if (e->socket != net::no_socket && !net::peer_closed(e->socket)) {
        // A goodbye lets the viewer tell an ended session from a lost one.
        if (pbv::encode(pbv::Kind::DestroyEngine, nullptr, 0, nullptr, 0, e->head)) {
            const net::Chunk chunk{e->head.data(), e->head.size()};
            (void)net::send_all(e->socket, &chunk, 1, send_timeout_ms);
        }
    }
    // PlotBridge ends its engine from its unload notification.
    close_link(*e, true);
    return 0;
}

// The arguments of a drawing call, gathered in parameter order.
struct Call {
    uint32_t scalars[pbv::max_scalars] = {};
    size_t count = 0;
    const char *text = nullptr;
    const void *array = nullptr;
    size_t array_sized_by = 0; // index of the scalar after the array
    bool has_array = false;

    void add(int32_t v) { scalars[count++] = static_cast<uint32_t>(v); }
    void add(uint32_t v) { scalars[count++] = v; }
    void add(float v)
    {
        static_assert(sizeof v == sizeof(uint32_t));
        std::memcpy(&scalars[count++], &v, sizeof v);
    }
    void add(const char *v) { text = v; }
    void add_array(const void *v)
    {
        array = v;
        array_sized_by = count;
        has_array = true;
    }
    void add(const void *v) { add_array(v); }
    void add(const int32_t *v) { add_array(v); }
};

// Bytes of the call's array, or -1 when its count or size cannot be sent.
int64_t array_bytes(pbv::Kind kind, const Call &call)
{
    if (!call.has_array) {
        return 0;
    }
    const auto length = static_cast<int32_t>(call.scalars[call.array_sized_by]);
    if (length < 0) {
        return -1;
    }
    const uint32_t per_item = pbv::ints_per_item(kind);
    const int64_t bytes = per_item != 0 ? int64_t{length} * per_item * 4 : int64_t{length};
    return bytes > 0 && call.array == nullptr ? -1 : bytes;
}

int32_t send_call(pbv::Kind kind, int32_t handle, const Call &call)
{
    const std::shared_ptr<Engine> e = find(handle);
    if (e == nullptr) {
        return DG_CLIENT_NO_ENGINE;
    }
    const int64_t bytes = array_bytes(kind, call);
    const std::lock_guard<net::Mutex> hold(e->lock);
    if (bytes < 0 || !pbv::encode(kind, call.scalars, call.count, call.text,
                                  static_cast<size_t>(bytes), e->head)) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    State &s = state();
    if (e->socket != net::no_socket && net::peer_closed(e->socket)) {
        close_link(*e);
    }
    if (e->socket == net::no_socket &&
        (Clock::now() - e->last_attempt < reconnect_interval || open_link(*e) != 0)) {
        s.dropped.fetch_add(1, std::memory_order_relaxed);
        return DG_CLIENT_DROPPED;
    }
    const net::Chunk chunks[] = {{e->head.data(), e->head.size()},
                                 {call.array, static_cast<size_t>(bytes)}};
    if (!net::send_all(e->socket, chunks, 2, send_timeout_ms)) {
        // Part of a frame may have gone out: the stream cannot be resumed.
        close_link(*e);
        s.dropped.fetch_add(1, std::memory_order_relaxed);
        return DG_CLIENT_DROPPED;
    }
    return 0;
}

// One overload per shape of entry: the hello, the goodbye, and the drawing calls.
int32_t entry(pbv::Kind, const char *address, int32_t port, const char *client_name,
              int32_t *engine)
{
    return create(address, port, client_name, engine);
}

int32_t entry(pbv::Kind, int32_t engine)
{
    return destroy(engine);
}

template <typename... Args> int32_t entry(pbv::Kind kind, int32_t engine, Args... args)
{
    Call call;
    (call.add(args), ...);
    return send_call(kind, engine, call);
}

} // namespace
} // namespace dgc

extern "C" {

#define DGC_DEFINE_ENTRY(name, params, args)                                                       \
    DG_CLIENT_API int32_t PB_CALL name params                                                      \
    {                                                                                              \
        return dgc::entry(pbv::Kind::name, PB_UNPAREN args);                                       \
    }
PB_CLIENT_ENTRIES(DGC_DEFINE_ENTRY)
#undef DGC_DEFINE_ENTRY

DG_CLIENT_API uint64_t PB_CALL dg_client_dropped_calls(void)
{
    return dgc::state().dropped.load(std::memory_order_relaxed);
}

} // extern "C"
