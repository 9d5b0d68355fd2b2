// A host process for the client library's tests: it links the client, draws
// numbered lines, and ends in the way its command line says.
//
//   client_host PORT exit N      N lines and a string, a 500 ms pause, then
//                                "drawn" on stdout and a normal exit (no
//                                DestroyEngine)
//   client_host PORT destroy N   the same, then DestroyEngine and an exit that
//                                skips the exit handlers (_Exit)
//   client_host PORT record N    a 300 ms pause, N lines and a string, a 300 ms
//                                pause, then DestroyEngine and "made M refused R dropped D"
//                                on stdout: the calls made, those that did
//                                not return 0, dg_client_dropped_calls()
//                                (with DG_CLIENT_RECORD set: no viewer)
//   client_host PORT late MS     for MS milliseconds, about once a millisecond:
//                                open the engine if it is not open (as
//                                PlotBridge's lazy start does), then draw line
//                                i, its y the milliseconds since the start
//
// Line i is DrawLine(i, y, i, y, 0, 255). Exit status 0, or 2 on bad usage and
// 3 when the engine cannot be opened in the exit, destroy and record modes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client/dg_client.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        return 2;
    }
    const int32_t port = std::atoi(argv[1]);
    const char *mode = argv[2];
    const int count = std::atoi(argv[3]);
    int32_t engine = 0;
    if (std::strcmp(mode, "late") == 0) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(count);
        for (int32_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
            const auto y = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - start)
                                                    .count());
            if (engine == 0) {
                (void)CreateDotGazerEngine("127.0.0.1", port, "late", &engine);
            }
            (void)DrawLine(engine, i, y, i, y, 0, 255u);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return DestroyEngine(engine) == 0 ? 0 : 3;
    }
    if (CreateDotGazerEngine("127.0.0.1", port, mode, &engine) != 0) {
        return 3;
    }
    if (std::strcmp(mode, "record") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int refused = 0;
        for (int32_t i = 0; i < count; ++i) {
            refused += DrawLine(engine, i, i, i, i, 0, 255u) != 0 ? 1 : 0;
        }
        refused += DrawString(engine, 0, 0, "last", 255u) != 0 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)DestroyEngine(engine);
        std::printf("made %d refused %d dropped %llu\n", count + 1, refused,
                    static_cast<unsigned long long>(dg_client_dropped_calls()));
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        (void)DrawLine(engine, i, i, i, i, 0, 255u);
    }
    (void)DrawString(engine, 0, 0, "last", 255u);
    if (std::strcmp(mode, "destroy") == 0) {
        (void)DestroyEngine(engine);
        std::_Exit(0);
    }
    // First the background writer fills the socket and waits on it: the exit
    // is to find it waiting, not inside a send call, where Windows may stop it
    // with its bytes half taken (that batch is then lost, viewer/README.md).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Lets a test stall the viewer while the exit writes what is buffered.
    std::puts("drawn");
    std::fflush(stdout);
    return std::strcmp(mode, "exit") == 0 ? 0 : 2;
}
