// Writing recordings from pbview (--record): see record_format.h for the
// format, its encoders and its reader.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/record_file.h"
#include "recording/record_format.h"

namespace recording {

// Appends records to a file, from a thread of its own so that the receiver
// never waits for the disk: a record is queued (its bytes copied, or held by
// their owner) and written whole, in the order queued. Calls may come from
// several threads. The queue holds at most max_queued bytes; past that a call
// waits, since a recording must not lose what the viewer accepted.
// Contract: open() is 0 on success, EEXIST for a file that is not empty, -1
// for any other failure (error() says why: the system's words, or that
// another writer holds the file); after a failed write the writer stops and
// failed() tells so (the viewer goes on without it); close() (and the
// destructor) writes what is queued and lets the file go.
class RecordWriter {
  public:
    RecordWriter() = default;
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;
    ~RecordWriter();

    // Creates path, which must not exist or be empty, and holds it alone
    // (platform::RecordFile): a recording is never overwritten or mixed with
    // another run's, nor written by two writers at once.
    int open(const std::string &path);
    void session_open(uint64_t session, int64_t time_us, std::string_view client,
                      std::string_view peer, uint64_t dropped_calls, uint64_t dropped_bytes);
    void message(uint64_t session, int64_t time_us, const uint8_t *body, size_t size);
    // The same, the body held by owner until written instead of copied.
    void message(uint64_t session, int64_t time_us, std::shared_ptr<const void> owner,
                 const uint8_t *body, size_t size);
    void session_close(uint64_t session, int64_t time_us);
    bool failed() const;
    // Why open() failed, or why the writing stopped.
    std::string error() const;
    void close();

    static constexpr size_t max_queued = size_t{256} << 20;

  private:
    struct Queued {
        uint8_t head[record_head] = {};
        std::vector<uint8_t> copy;
        std::shared_ptr<const void> owner;
        const uint8_t *body = nullptr;
        size_t size = 0;
    };
    void queue(RecordType type, uint64_t session, int64_t time_us, Queued q);
    void run();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    size_t queued_bytes_ = 0;
    bool stopping_ = false;
    std::thread thread_;
    platform::RecordFile file_;
    bool open_ = false;
    bool failed_ = false;
    std::string error_;    // guarded by lock_ once the thread runs
    std::string path_;     // for the message when a write fails
    uint64_t written_ = 0; // bytes in the file: where the next record starts
};

} // namespace recording
