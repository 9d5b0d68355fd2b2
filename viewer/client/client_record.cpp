#include "client/client_record.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex> // std::lock_guard; the mutex is the platform's
#include <new>
#include <set>
#include <string>
#include <vector>

#include "client/dg_client.h"
#include "client/engine_table.h"
#include "platform/mutex.h"
#include "platform/record_file.h"
#include "platform/thread.h"
#include "recording/record_format.h"

namespace client {
using platform::RecordFile;

class ClientRecording {
  public:
    // A new file, or an empty one, taken by this process alone: a recording is
    // never overwritten (it may be the only copy of an earlier run) nor shared
    // with another writer, whose sessions would be numbered as these are.
    explicit ClientRecording(const char *path) : path_(path)
    {
        if (file_.open(path) == RecordFile::Taken::ok) {
            uint8_t header[recording::record_file_header];
            recording::encode_file_header(header);
            const platform::Chunk chunk{header, sizeof header};
            recording_ = true;
            if (file_.append(&chunk, 1)) {
                size_ = sizeof header;
            } else {
                stop();
            }
            return;
        }
        std::fprintf(stderr,
                     "dg_client: DG_CLIENT_RECORD %s: cannot record there: %s; nothing is "
                     "recorded and every CreateDotGazerEngine fails\n",
                     path_.c_str(), file_.reason());
    }

    // Writes one record whole: a host that dies leaves every call before it
    // readable. A write that fails cuts the file back to its last whole record
    // and stops the recording, said once; false then and from then on.
    bool write(recording::RecordType type, uint64_t session, const uint8_t *a, size_t a_size,
               const uint8_t *b, size_t b_size)
    {
        if (!recording_) {
            return false;
        }
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        uint8_t head[recording::record_head];
        recording::encode_record_head(head, type, session, now, a_size + b_size);
        const platform::Chunk record[] = {{head, sizeof head}, {a, a_size}, {b, b_size}};
        if (!file_.append(record, 3)) {
            stop();
            return false;
        }
        size_ += sizeof head + a_size + b_size;
        return true;
    }

    bool recording() const { return recording_; }

    platform::Mutex lock;
    std::set<int32_t> open; // engines not yet destroyed
    int32_t next = 1;

  private:
    void stop()
    {
        recording_ = false;
        std::fprintf(stderr,
                     "dg_client: DG_CLIENT_RECORD %s: cannot write at offset %llu: %s; "
                     "recording stopped there, later calls are dropped and counted\n",
                     path_.c_str(), static_cast<unsigned long long>(size_), file_.reason());
        if (!file_.cut(size_)) {
            std::fprintf(stderr,
                         "dg_client: DG_CLIENT_RECORD %s: cannot cut it back to %llu bytes: %s; "
                         "its last record is cut off\n",
                         path_.c_str(), static_cast<unsigned long long>(size_), file_.reason());
        }
    }

    std::string path_;
    RecordFile file_;
    uint64_t size_ = 0; // up to the end of the last whole record
    bool recording_ = false;
};

ClientRecording *open_client_recording()
{
    const std::string path = platform::environment("DG_CLIENT_RECORD");
    // Kept to the end of the process: entries may come from exit handlers.
    return !path.empty() ? new ClientRecording(path.c_str()) : nullptr;
}

int32_t record_create(ClientRecording &r, const char *client_name, int32_t *engine)
{
    if (engine == nullptr) {
        return DG_CLIENT_BAD_ARGUMENTS;
    }
    const std::lock_guard<platform::Mutex> hold(r.lock);
    const int32_t handle = r.next;
    std::string payload;
    try {
        payload = recording::open_payload(client_name != nullptr ? client_name : "",
                                          "DG_CLIENT_RECORD", 0, 0);
        r.open.insert(handle); // before the record: taking it back cannot fail
    } catch (const std::bad_alloc &) {
        return count_dropped(1, DG_CLIENT_NO_MEMORY);
    }
    if (handle == INT32_MAX ||
        !r.write(recording::RecordType::open, static_cast<uint64_t>(handle),
                 reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), nullptr, 0)) {
        r.open.erase(handle);
        return DG_CLIENT_UNREACHABLE;
    }
    ++r.next;
    *engine = handle;
    return 0;
}

int32_t record_destroy(ClientRecording &r, int32_t engine)
{
    const std::lock_guard<platform::Mutex> hold(r.lock);
    if (engine == 0) {
        return 0;
    }
    if (r.open.erase(engine) == 0) {
        return DG_CLIENT_NO_ENGINE;
    }
    // A recording stopped on a failed write has no session left to close.
    (void)r.write(recording::RecordType::close, static_cast<uint64_t>(engine), nullptr, 0, nullptr,
                  0);
    return 0;
}

int32_t record_call(ClientRecording &r, int32_t engine, const std::vector<uint8_t> &head,
                    const void *array, size_t array_bytes)
{
    const std::lock_guard<platform::Mutex> hold(r.lock);
    if (r.open.count(engine) == 0) {
        return DG_CLIENT_NO_ENGINE;
    }
    // A record holds the body: the message without its length.
    return r.write(recording::RecordType::message, static_cast<uint64_t>(engine),
                   head.data() + wire::length_size, head.size() - wire::length_size,
                   static_cast<const uint8_t *>(array), array_bytes)
               ? 0
               : count_dropped(1, DG_CLIENT_DROPPED);
}

} // namespace client
