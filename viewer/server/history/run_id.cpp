#include "server/history/run_id.h"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <random>
#include <unistd.h>

namespace server {

const std::string &run_id()
{
    static const std::string id = [] {
        // random_device alone would do; the clock and the pid keep two runs
        // apart even where it is a fixed sequence.
        std::random_device random;
        uint64_t bits = (uint64_t{random()} << 32) ^ random();
        bits ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        bits ^= static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u;
        char text[20];
        std::snprintf(text, sizeof text, "%016" PRIx64, bits);
        return std::string(text);
    }();
    return id;
}

} // namespace server
