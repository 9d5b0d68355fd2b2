// The client's exit as Windows runs it, made deterministic: a Windows process
// ends by stopping every other thread wherever it is, then tells the library
// (process_end.h), then runs the exit handler and PlotBridge's DestroyEngine.
// Each case parks a thread where it wants it (holding a lock, inside a send),
// stops every other thread with a signal that never returns, says the process
// is ending, and runs that exit; a real pbview logs what arrives. The exit
// must not hang, and what arrives must be every call in order, or a whole
// prefix of them with the rest counted as dropped.
//
// Each case runs in a child process of its own: the ending cannot be undone,
// and stopped threads never resume.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>
#include <sstream>
#include <string>
#include <thread>

#include "client/dg_client.h"
#include "client/engine_table.h"
#include "client/exit.h"
#include "client/process_end.h"
#include "client/transport.h"
#include "testing/viewer_process.h"
#include "tests/client_child.h"
#include "tests/parking_transport.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ---- Stopping threads as Windows does ------------------------------------

std::atomic<int> g_stopped{0};

void stop_here(int)
{
    g_stopped.fetch_add(1);
    sigset_t all;
    sigfillset(&all);
    for (;;) {
        sigsuspend(&all); // nothing but SIGKILL ends this
    }
}

// Stops every thread of this process but the caller where it stands, for good.
void stop_other_threads()
{
    struct sigaction action {};
    action.sa_handler = stop_here;
    sigfillset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    int signalled = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (dirent *entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid > 0 && tid != self && syscall(SYS_tgkill, getpid(), tid, SIGUSR2) == 0) {
            ++signalled;
        }
    }
    closedir(tasks);
    // A sanitizer's own thread may never run the handler: it is not ours to
    // stop, and is not waited for long.
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (g_stopped.load() < signalled && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
}

// ---- The cases -------------------------------------------------------------

enum class Held {
    send_lock,
    table_lock,
    buffer_to_look,
    buffer_to_change,
    // A writer stopped while its batches changed places (flush()), before and
    // after the one store that swaps them.
    swap_begun,
    swap_stored,
    // A writer stopped while its batch was made into runs of lines, the chunk
    // that says what goes out half changed.
    compacting,
    nothing
};

bool holds_buffer(Held held)
{
    return held == Held::buffer_to_look || held == Held::buffer_to_change ||
           held == Held::swap_begun || held == Held::swap_stored;
}

using parking::Park;

struct ExitCase {
    const char *name;
    Held held;
    Park park;
};

constexpr int32_t lines_before = 300; // drawn before the thread is parked
constexpr int32_t lines_after = 200;  // drawn after, while it is (not for buffer locks)
constexpr int32_t lines_held = 100;   // drawn by the holder of the send lock

bool wait_until(const std::atomic<bool> &flag, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return flag.load();
}

// True once the viewer acknowledged calls calls of e: their batch is written,
// and the writer out of its send.
bool acknowledged(client::Engine &e, uint64_t calls)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            const std::lock_guard<platform::Mutex> hold(e.send_lock);
            if (e.acked_calls >= calls) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// In the child: draws, parks, stops the others, ends as Windows does. Writes
// "made dropped exit_ms" to result.
int run_case(const ExitCase &c, uint16_t port, const std::string &result)
{
    client::g_transport = &parking::transport;
    parking::arm(c.park);
    int32_t engine = 0;
    if (CreateDotGazerEngine("127.0.0.1", port, "exit", &engine) != 0) {
        return 10;
    }
    int32_t made = 0;
    const auto draw = [&](int32_t count) {
        for (int32_t i = 0; i < count; ++i, ++made) {
            if (DrawLine(engine, made, 1, made, 2, 0, 255u) != 0) {
                std::exit(11);
            }
        }
    };
    draw(lines_before);
    client::Engine &e = *client::find(engine);
    // A lock held from outside the writer, with the calls before it written:
    // a writer stopped inside its send (a loaded machine's timing) would be
    // the parked inside_send case, not this one. The swaps wait for the
    // writer by taking its lock.
    if (c.held == Held::table_lock || c.held == Held::buffer_to_look ||
        c.held == Held::buffer_to_change) {
        if (!acknowledged(e, lines_before)) {
            return 14;
        }
    }
    std::atomic<bool> holding{false};
    std::thread holder;
    if (c.park != Park::none) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!parking::parked() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        if (!parking::parked()) {
            return 12;
        }
    } else if (c.held != Held::nothing) {
        holder = std::thread([&] {
            switch (c.held) {
            case Held::send_lock:
                e.send_lock.lock();
                break;
            case Held::table_lock:
                client::table().lock.lock();
                break;
            case Held::buffer_to_look:
                e.buffer_lock.lock_to_look();
                break;
            case Held::swap_begun:
            case Held::swap_stored: {
                // What flush() has done by then, as its stopped thread leaves it.
                e.send_lock.lock();
                e.buffer_lock.lock();
                e.stream.store(client::Stream::swapping);
                const uint8_t from = e.filling.load();
                e.swap_from = from;
                e.swap_calls = e.pending_calls;
                e.swap_extra = false;
                e.batches[1 - from].clear();
                if (c.held == Held::swap_stored) {
                    e.filling.store(static_cast<uint8_t>(1 - from));
                    e.pending_calls = 0;
                }
                break;
            }
            case Held::compacting: {
                // Lines that only this batch holds, then what flush() has done
                // by then.
                e.send_lock.lock();
                for (int32_t i = 0; i < lines_held; ++i, ++made) {
                    (void)DrawLine(engine, made, 1, made, 2, 0, 255u);
                }
                const std::lock_guard<client::SpinLock> buffer(e.buffer_lock);
                const uint8_t from = e.filling.load();
                e.batches[1 - from].clear();
                e.filling.store(static_cast<uint8_t>(1 - from));
                e.out[0] = {e.sending().data(), e.sending().size()};
                e.out_count = 1;
                e.out_calls = e.pending_calls;
                e.pending_calls = 0;
                e.progress.sent.store(0);
                e.stream.store(client::Stream::compacting);
                e.issued_calls += e.out_calls;
                e.issued_bytes += e.out[0].size;
                static const uint8_t elsewhere[8] = {};
                e.out[0].data = elsewhere;
                break;
            }
            default:
                e.buffer_lock.lock();
            }
            holding.store(true);
            for (;;) {
                std::this_thread::sleep_for(1s);
            }
        });
        holder.detach();
        if (!wait_until(holding, 5s)) {
            return 13;
        }
    }
    if (!holds_buffer(c.held)) {
        draw(lines_after);
    }
    stop_other_threads();
    const auto start = std::chrono::steady_clock::now();
    client::process_is_ending();
    client::flush_all_at_exit();
    const int32_t destroyed = DestroyEngine(engine);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    FILE *out = std::fopen(result.c_str(), "w");
    std::fprintf(out, "%d %llu %lld %d\n", made,
                 static_cast<unsigned long long>(dg_client_dropped_calls()),
                 static_cast<long long>(took.count()), destroyed);
    std::fclose(out);
    return 0;
}

// The lines pbview logged, as their numbers in the order they came, and
// whether the last session ended with its goodbye.
std::vector<int32_t> logged_lines(const std::string &log, bool &goodbye)
{
    std::istringstream lines(log);
    std::string line;
    std::vector<int32_t> numbers;
    goodbye = false;
    while (std::getline(lines, line)) {
        int session = 0;
        int32_t n = 0;
        if (std::sscanf(line.c_str(), "%d DrawLine(%d,", &session, &n) == 2) {
            numbers.push_back(n);
        }
        goodbye = line.find(" DestroyEngine()") != std::string::npos;
    }
    return numbers;
}

bool all_closed(const json &status)
{
    for (const json &session : status["sessions"]) {
        if (session["open"]) {
            return false;
        }
    }
    return !status["sessions"].empty();
}

TEST(ClientExit, ParkedThreadsNeitherHangTheExitNorReorderNorLoseCalls)
{
    const ExitCase cases[] = {
        {"the send lock held between frames", Held::send_lock, Park::none},
        {"the table's lock held", Held::table_lock, Park::none},
        {"the buffer lock held to look", Held::buffer_to_look, Park::none},
        {"the buffer lock held to change", Held::buffer_to_change, Park::none},
        {"the batches about to change places", Held::swap_begun, Park::none},
        {"the batches changed places, the rest not done", Held::swap_stored, Park::none},
        {"the batch half made into runs", Held::compacting, Park::none},
        {"the writer stopped between two sends of a batch", Held::nothing, Park::between_sends},
        {"the writer stopped inside a send", Held::nothing, Park::inside_send},
    };
    for (const ExitCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        ViewerProcess viewer({"--log", dir + "/calls.log"});
        ASSERT_TRUE(viewer.running());
        const std::string result = dir + "/result";
        ASSERT_EQ(run_in_child([&] { return run_case(c, viewer.port(), result); }, 20s), 0);
        int made = 0;
        unsigned long long dropped = 0;
        long long exit_ms = 0;
        int destroyed = -1;
        FILE *in = std::fopen(result.c_str(), "r");
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(std::fscanf(in, "%d %llu %lld %d", &made, &dropped, &exit_ms, &destroyed), 4);
        std::fclose(in);
        EXPECT_EQ(destroyed, 0);
        // The 100 ms the ending gives a round of the writer's work, and no more.
        EXPECT_LT(exit_ms, 1000);
        const json status = viewer.wait_for(all_closed);
        bool goodbye = false;
        const std::vector<int32_t> got = logged_lines(read_file(dir + "/calls.log"), goodbye);
        for (size_t i = 1; i < got.size(); ++i) {
            ASSERT_LT(got[i - 1], got[i]) << "call " << i << " out of order, or twice";
        }
        EXPECT_TRUE(goodbye);
        if (c.park != Park::inside_send) {
            EXPECT_EQ(got.size(), static_cast<size_t>(made));
            EXPECT_EQ(dropped, 0u);
            EXPECT_EQ(status["sessions"].size(), 1u);
            EXPECT_EQ(status["rejected_streams"], 0);
        } else {
            // The whole messages of the half that went, then the cut message,
            // refused; the rest of that batch counted, and reported in the
            // hello of a second session, which takes the calls after it.
            ASSERT_EQ(status["sessions"].size(), 2u) << status["sessions"];
            EXPECT_EQ(status["rejected_streams"], 1);
            EXPECT_GT(dropped, 0u);
            EXPECT_EQ(status["sessions"][1]["dropped_calls"], dropped);
            EXPECT_EQ(got.size() + dropped, static_cast<size_t>(made));
            EXPECT_EQ(got.back(), made - 1);
        }
        std::system(("rm -rf " + dir).c_str());
    }
}

} // namespace
