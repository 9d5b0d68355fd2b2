#include "client_record.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex> // std::lock_guard; the mutex is the platform's
#include <set>
#include <string>
#include <vector>

#include "dg_client.h"
#include "mutex.h"
#include "record_format.h"

namespace client {
namespace net = wire::net;

class ClientRecording {
  public:
    // A new file, or an empty one: a recording is never overwritten (it may be
    // the only copy of an earlier run), as pbview --record never does either.
    explicit ClientRecording(const char *path) : file_(std::fopen(path, "ab"))
    {
        const bool empty = file_ != nullptr && std::fseek(file_, 0, SEEK_END) == 0 &&
                           std::ftell(file_) == 0;
        uint8_t header[wire::record_file_header];
        wire::encode_file_header(header);
        ok_ = empty && std::fwrite(header, 1, sizeof header, file_) == sizeof header &&
              std::fflush(file_) == 0;
        if (file_ != nullptr && !empty) {
            std::fprintf(stderr, "dg_client: %s is not empty; it is left as it is\n", path);
        } else if (!ok_) {
            std::fprintf(stderr, "dg_client: cannot record to %s\n", path);
        }
    }

    // Writes one record whole and flushes it: a host that dies leaves every
    // call before it readable.
    bool write(wire::RecordType type, uint64_t session, const uint8_t *a, size_t a_size,
               const uint8_t *b, size_t b_size)
    {
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        uint8_t head[wire::record_head];
        wire::encode_record_head(head, type, session, now, a_size + b_size);
        const auto put = [this](const uint8_t *at, size_t size) {
            return size == 0 || std::fwrite(at, 1, size, file_) == size;
        };
        return ok_ && put(head, sizeof head) && put(a, a_size) && put(b, b_size) &&
               std::fflush(file_) == 0;
    }

    net::Mutex lock;
    std::set<int32_t> open; // engines not yet destroyed
    int32_t next = 1;

  private:
    std::FILE *file_;
    bool ok_ = false;
};

ClientRecording *open_client_recording()
{
    const char *path = std::getenv("DG_CLIENT_RECORD");
    // Kept to the end of the process: entries may come from exit handlers.
    return path != nullptr && *path != '\0' ? new ClientRecording(path) : nullptr;
}

int32_t record_create(ClientRecording &r, const char *client_name, int32_t *engine)
{
    if (engine == nullptr) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    const std::string payload =
        wire::open_payload(client_name != nullptr ? client_name : "", "DG_CLIENT_RECORD", 0, 0);
    const std::lock_guard<net::Mutex> hold(r.lock);
    const int32_t handle = r.next;
    if (handle == INT32_MAX ||
        !r.write(wire::RecordType::open, static_cast<uint64_t>(handle),
                 reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), nullptr, 0)) {
        return DG_CLIENT_UNREACHABLE;
    }
    ++r.next;
    r.open.insert(handle);
    *engine = handle;
    return 0;
}

int32_t record_destroy(ClientRecording &r, int32_t engine)
{
    const std::lock_guard<net::Mutex> hold(r.lock);
    if (engine == 0) {
        return 0;
    }
    if (r.open.erase(engine) == 0) {
        return DG_CLIENT_NO_ENGINE;
    }
    return r.write(wire::RecordType::close, static_cast<uint64_t>(engine), nullptr, 0, nullptr, 0)
               ? 0
               : DG_CLIENT_DROPPED;
}

int32_t record_call(ClientRecording &r, int32_t engine, const std::vector<uint8_t> &head,
                    const void *array, size_t array_bytes)
{
    const std::lock_guard<net::Mutex> hold(r.lock);
    if (r.open.count(engine) == 0) {
        return DG_CLIENT_NO_ENGINE;
    }
    // A record holds the body: the frame without its length.
    return r.write(wire::RecordType::message, static_cast<uint64_t>(engine),
                   head.data() + wire::length_size, head.size() - wire::length_size,
                   static_cast<const uint8_t *>(array), array_bytes)
               ? 0
               : DG_CLIENT_DROPPED;
}

} // namespace client
