// --out DIR: every picture as DIR/<id>.png, written by a thread of its own so
// that receiving never waits for an encoder or a disk.
//
// The queue is bounded by the bytes of the pictures it holds (it shares them
// with the history, so what it adds is at most those the history dropped
// before they were written). Live, a picture that would pass the bound pushes
// out the oldest waiting ones, which are then never written and are counted
// (unwritten_pictures): the receiving side never blocks. A recording exported
// (--open --out) has no one to hold up: there the caller waits for room, and
// every picture is written. The newest picture is always queued, however
// large. Failed writes are counted (failed_writes) and said on stderr with
// their reason. Every picture's outcome, its file or why it has none, is kept
// for the run's index.json.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/history/store.h"
#include "server/output/out_dir.h"

namespace server {

class PngWriter {
  public:
    // When the queue is full: push_out the oldest waiting (receiving live),
    // or wait for room (a recording exported).
    enum class WhenFull { push_out, wait };

    PngWriter(Store &store, std::string dir, size_t max_queued_bytes,
              WhenFull when_full = WhenFull::push_out);
    ~PngWriter();
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;

    // Queues the picture; waits only when made with WhenFull::wait.
    void add(std::shared_ptr<const Picture> picture);
    // Writes what is queued, then ends the thread.
    void stop();
    // Every picture given so far whose outcome is known, in that order: its
    // file, or why it has none.
    std::vector<PictureFile> files();

  private:
    void run();
    // Under lock_: a picture that gets no file, and why.
    void unwritten(const Picture &picture, const std::string &why);

    Store &store_;
    std::string dir_;
    size_t max_bytes_;
    WhenFull when_full_;
    std::mutex lock_;
    std::condition_variable wake_; // the writer: something queued, or stopping
    std::condition_variable room_; // a waiting add: bytes were written
    std::deque<std::shared_ptr<const Picture>> queue_;
    std::vector<PictureFile> files_; // for the run's index
    size_t queued_bytes_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace server
