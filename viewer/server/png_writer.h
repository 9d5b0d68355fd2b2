// --out DIR: every picture as DIR/<id>.png, written by a thread of its own so
// that receiving never waits for an encoder or a disk.
//
// The queue is bounded by the bytes of the pictures it holds (it shares them
// with the history, so what it adds is at most those the history dropped
// before they were written). A picture that would pass the bound pushes out
// the oldest waiting ones, which are then never written and are counted
// (unwritten_pictures): the receiving side never blocks. The newest picture
// is always queued, however large. Failed writes are counted (failed_writes).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "out_dir.h"
#include "store.h"

namespace server {

class PngWriter {
  public:
    PngWriter(Store &store, std::string dir, size_t max_queued_bytes);
    ~PngWriter();
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;

    // Queues the picture; never waits.
    void add(std::shared_ptr<const Picture> picture);
    // Writes what is queued, then ends the thread.
    void stop();
    // The pictures written so far, in order.
    std::vector<WrittenPicture> written();

  private:
    void run();

    Store &store_;
    std::string dir_;
    size_t max_bytes_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<const Picture>> queue_;
    std::vector<WrittenPicture> written_; // for the run's index
    size_t queued_bytes_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace server
