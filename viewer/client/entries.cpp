// The entries: the 14 of the client's list and dg_client_dropped_calls().
//
// Drawing must never hold the host back:
// - Small messages are appended to the engine's buffer and written together,
//   one send for many calls, by the background thread (writer.h). The caller
//   writes the buffer itself before a raster (sent straight from its memory,
//   in the same send), at DestroyEngine, at normal exit (exit.h), and when a
//   viewer slower than the host lets it grow to backlog_limit.
// - A send whose deadline passes marks the connection dead (sending.h). From
//   then on the engine's calls are dropped and counted at once, and the
//   background thread reconnects; its hello tells the viewer what was
//   dropped (handshake.h).
// - A failed CreateDotGazerEngine to an address and port answers the same for
//   a back-off window without a system call (refusals.h).
#include "client/dg_client.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex> // std::lock_guard; the mutexes are the platform's or our own
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "client/client_record.h"
#include "client/encode.h"
#include "client/engine_table.h"
#include "client/exit.h"
#include "client/handshake.h"
#include "client/process_end.h"
#include "client/refusals.h"
#include "client/sending.h"
#include "client/writer.h"
#include "wire/calls.h"
#include "wire/protocol.h"

namespace client {
namespace {

// A call that memory ran out for, with no engine to count it in.
int32_t no_memory()
{
    return count_dropped(1, DG_CLIENT_NO_MEMORY);
}

uint16_t effective_port(int32_t port)
{
    // Read once: the environment is the host's, and looking it up costs more
    // than a refused attempt.
    static const long forced = [] {
        const char *text = std::getenv("DG_CLIENT_PORT");
        char *end = nullptr;
        const long value = text != nullptr ? std::strtol(text, &end, 10) : 0;
        return end != text && end != nullptr && *end == '\0' && value > 0 && value <= 65535 ? value
                                                                                             : 0;
    }();
    if (forced != 0) {
        return static_cast<uint16_t>(forced);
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
    // With no viewer, every call of a host tries a start: answered here, inline.
    if (const int32_t code = newest_refusal(address, target); code != 0) {
        return code;
    }
    const char *name = client_name != nullptr ? client_name : "";
    Connection socket = no_connection;
    RingLink ring;
    if (const int32_t code = open_link(address, target, name, socket, ring); code != 0) {
        return code == DG_CLIENT_NO_MEMORY ? no_memory() : code;
    }
    // What the engine keeps, copied before anything is changed.
    std::string address_copy;
    std::string name_copy;
    try {
        address_copy = address;
        name_copy = name;
    } catch (const std::bad_alloc &) {
        transport().close(socket, false);
        return no_memory();
    }
    const std::lock_guard<platform::Mutex> hold(table().lock);
    const int32_t handle = free_handle();
    if (handle == 0) {
        transport().close(socket, false);
        return DG_CLIENT_REFUSED;
    }
    Engine *e = fresh_engine();
    if (e == nullptr) {
        transport().close(socket, false);
        return no_memory();
    }
    {
        const std::lock_guard<platform::Mutex> sending(e->send_lock);
        e->socket = socket;
        e->ring = std::move(ring);
        start_counting(*e);
        e->backoff_ms = first_backoff_ms;
        e->address.swap(address_copy);
        e->port = target;
        e->client_name.swap(name_copy);
        const std::lock_guard<SpinLock> buffer(e->buffer_lock);
        e->handle = handle;
        e->link = Link::up;
        (void)e->pending().reserve(batch_limit + 4096); // or grown by the first calls
        e->lost_calls = 0;
        e->lost_bytes = 0;
    }
    slot_of(handle).store(e, std::memory_order_release);
    if (!g_writer->started) {
        g_writer->started = platform::start_thread(run_writer);
        std::atexit(flush_all_at_exit);
    }
    // Atomic: PlotBridge reads its handle without a lock while it is open.
    __atomic_store_n(engine, handle, __ATOMIC_RELEASE);
    return 0;
}

int32_t destroy(int32_t handle)
{
    EngineTable &t = table();
    Engine *e = nullptr;
    {
        ExitHold hold;
        lock_at_exit(t.lock, hold);
        e = find(handle);
        if (e == nullptr) {
            return handle == 0 ? 0 : DG_CLIENT_NO_ENGINE;
        }
        take_buffer_lock(*e);
        {
            const std::lock_guard<SpinLock> buffer(e->buffer_lock, std::adopt_lock);
            if (e->handle != handle) {
                return DG_CLIENT_NO_ENGINE;
            }
            e->handle = 0; // later calls with this handle find no engine
        }
        slot_of(handle).store(nullptr, std::memory_order_release);
    }
    // PlotBridge ends its engine from its unload notification: this may write,
    // but must wait for no thread, and the one holding the lock may be gone.
    {
        ExitHold sending;
        if (!take_send_lock(*e, send_timeout_ms, sending)) {
            return 0; // that engine is left as it is, never reused
        }
        // The buffer, then a goodbye that lets the viewer tell an ended session
        // from a lost one.
        const auto goodbye = wire::scalar_message(wire::Kind::DestroyEngine);
        {
            const std::lock_guard<SpinLock> buffer(e->buffer_lock);
            if (!e->pending().append(goodbye.words, sizeof goodbye.words)) {
                count_lost(*e, 1, sizeof goodbye.words);
            }
        }
        if (flush(*e)) {
            settle(*e, send_timeout_ms);
        }
        if (e->socket != no_connection) {
            close_connection(*e, true);
        }
        const std::lock_guard<SpinLock> buffer(e->buffer_lock);
        e->link = Link::down;
        e->pending().clear();
        e->pending_calls = 0;
    }
    ExitHold hold;
    lock_at_exit(t.lock, hold);
    retire(e);
    return 0;
}

// The arguments of a drawing call, gathered in parameter order.
struct Call {
    uint32_t scalars[wire::max_scalars] = {};
    size_t count = 0;
    const char *text = nullptr;
    const void *array = nullptr;
    // The wire's rule (protocol.h): an array is followed by the scalar that
    // counts it, in parameter order too, so its count is the next scalar added.
    size_t array_count_at = 0;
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
        array_count_at = count;
        has_array = true;
    }
    void add(const void *v) { add_array(v); }
    void add(const int32_t *v) { add_array(v); }
};

// Bytes of the call's array, or -1 when its count or size cannot be sent.
int64_t array_bytes(wire::Kind kind, const Call &call)
{
    if (!call.has_array) {
        return 0;
    }
    const auto length = static_cast<int32_t>(call.scalars[call.array_count_at]);
    if (length < 0) {
        return -1;
    }
    const uint32_t per_item = wire::ints_per_item(kind);
    const int64_t bytes = per_item != 0 ? int64_t{length} * per_item * 4 : int64_t{length};
    return bytes > 0 && call.array == nullptr ? -1 : bytes;
}

// A large call: the buffer, then its message straight from the caller's memory.
int32_t send_direct(wire::Kind kind, Engine &e, int32_t handle, const Call &call, size_t bytes)
{
    const std::lock_guard<platform::Mutex> hold(e.send_lock);
    {
        const std::lock_guard<SpinLock> buffer(e.buffer_lock);
        if (e.handle != handle) {
            return DG_CLIENT_NO_ENGINE;
        }
    }
    switch (encode_frame(kind, call.scalars, call.count, call.text, bytes, e.raster_head)) {
    case Encoded::ok:
        break;
    case Encoded::bad_arguments:
        return DG_CLIENT_BAD_ARGUMENTS;
    case Encoded::no_memory: {
        const std::lock_guard<SpinLock> buffer(e.buffer_lock);
        count_lost(e, 1, bytes);
        return DG_CLIENT_NO_MEMORY;
    }
    }
    const platform::Chunk message[] = {{e.raster_head.data(), e.raster_head.size()},
                                       {call.array, bytes}};
    return flush(e, message, 2) ? 0 : DG_CLIENT_DROPPED;
}

// Appends a small call to its engine's buffer. encode(e, message) gives the
// call's message (its array, if any, follows from array) under the buffer lock.
template <typename Encode>
int32_t buffer_call(Engine &e, int32_t handle, Encode encode, const void *array = nullptr,
                    size_t array_size = 0)
{
    bool full = false;
    bool wake = false;
    {
        const std::lock_guard<SpinLock> hold(e.buffer_lock);
        if (e.handle != handle) {
            return DG_CLIENT_NO_ENGINE;
        }
        platform::Chunk message{nullptr, 0};
        switch (encode(e, message)) {
        case Encoded::ok:
            break;
        case Encoded::bad_arguments:
            return DG_CLIENT_BAD_ARGUMENTS;
        case Encoded::no_memory:
            count_lost(e, 1, array_size);
            return DG_CLIENT_NO_MEMORY;
        }
        if (e.link != Link::up) {
            count_lost(e, 1, message.size + array_size);
            return DG_CLIENT_DROPPED;
        }
        const size_t before = e.pending().size();
        if (before == 0) {
            e.pending_since_ms = platform::now_ms();
        }
        if (!e.pending().reserve(before + message.size + array_size)) {
            count_lost(e, 1, message.size + array_size);
            return DG_CLIENT_NO_MEMORY;
        }
        (void)e.pending().append(message.data, message.size);
        if (array_size != 0) {
            (void)e.pending().append(array, array_size);
        }
        ++e.pending_calls;
        // Once per batch: when it starts, and when it is due at once.
        wake = before == 0 || (before < batch_limit && e.pending().size() >= batch_limit);
        full = e.pending().size() >= backlog_limit;
    }
    if (wake) {
        wake_writer();
    }
    if (full) { // the viewer takes less than the host draws: wait for it
        const std::lock_guard<platform::Mutex> hold(e.send_lock);
        (void)flush(e);
    }
    return 0;
}

int32_t send_call(wire::Kind kind, int32_t handle, const Call &call)
{
    Engine *const e = find(handle);
    if (e == nullptr) {
        return DG_CLIENT_NO_ENGINE;
    }
    const int64_t bytes = array_bytes(kind, call);
    if (bytes < 0) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    const auto size = static_cast<size_t>(bytes);
    // A raster goes out at once, whatever its size: it shows in the viewer
    // without waiting, and takes what was buffered before it along.
    if (kind == wire::Kind::DrawMemImage || size >= direct_from) {
        return send_direct(kind, *e, handle, call, size);
    }
    const auto encode_call = [&](Engine &engine, platform::Chunk &message) {
        const Encoded made = encode_frame(kind, call.scalars, call.count, call.text, size, engine.head);
        message = {engine.head.data(), engine.head.size()};
        return made;
    };
    return buffer_call(*e, handle, encode_call, call.array, size);
}

// A call of scalars only (a line, a rectangle, a circle, a point): its message
// is built on the stack, no general encoding.
template <typename... Args> int32_t send_scalars(wire::Kind kind, int32_t handle, Args... args)
{
    Engine *const e = find(handle);
    if (e == nullptr) {
        return DG_CLIENT_NO_ENGINE;
    }
    const auto message = wire::scalar_message(kind, args...);
    return buffer_call(*e, handle, [&message](Engine &, platform::Chunk &chunk) {
        chunk = {message.words, sizeof message.words};
        return Encoded::ok;
    });
}

// One overload per shape of entry: the hello, the goodbye, and the drawing calls.
// With DG_CLIENT_RECORD set, every entry goes to the recording instead.
int32_t entry(wire::Kind, const char *address, int32_t port, const char *client_name,
              int32_t *engine)
{
    if (ClientRecording *r = client_recording()) {
        return record_create(*r, client_name, engine);
    }
    return create(address, port, client_name, engine);
}

int32_t entry(wire::Kind, int32_t engine)
{
    if (ClientRecording *r = client_recording()) {
        return record_destroy(*r, engine);
    }
    return destroy(engine);
}

int32_t record(wire::Kind kind, ClientRecording &r, int32_t engine, const Call &call)
{
    const int64_t bytes = array_bytes(kind, call);
    if (bytes < 0) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    std::vector<uint8_t> head;
    switch (encode_frame(kind, call.scalars, call.count, call.text, static_cast<size_t>(bytes), head)) {
    case Encoded::ok:
        return record_call(r, engine, head, call.array, static_cast<size_t>(bytes));
    case Encoded::bad_arguments:
        return DG_CLIENT_BAD_ARGUMENTS;
    case Encoded::no_memory:
        break;
    }
    return no_memory();
}

template <typename... Args> int32_t entry(wire::Kind kind, int32_t engine, Args... args)
{
    ClientRecording *const recording = client_recording();
    if constexpr ((wire::is_scalar_v<Args> && ...)) {
        if (recording == nullptr) {
            return send_scalars(kind, engine, args...);
        }
    }
    Call call;
    (call.add(args), ...);
    if (recording != nullptr) {
        return record(kind, *recording, engine, call);
    }
    return send_call(kind, engine, call);
}

} // namespace
} // namespace client

extern "C" {

#define DGC_DEFINE_ENTRY(name, params, args)                                                       \
    DG_CLIENT_API int32_t PB_CALL name params                                                      \
    {                                                                                              \
        try {                                                                                      \
            return client::entry(wire::Kind::name, PB_UNPAREN args);                               \
        } catch (...) { /* only an allocation throws here; none reaches the host */                \
            return client::no_memory();                                                            \
        }                                                                                          \
    }
PB_CLIENT_ENTRIES(DGC_DEFINE_ENTRY)
#undef DGC_DEFINE_ENTRY

DG_CLIENT_API uint64_t PB_CALL dg_client_dropped_calls(void)
{
    return client::table().dropped.load(std::memory_order_relaxed);
}

} // extern "C"
