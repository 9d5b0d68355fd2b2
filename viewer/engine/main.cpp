// pbview: the viewer engine. Receives what hosts draw through the client
// library, keeps it, and shows it in a page; optionally writes every picture
// as a PNG file as it arrives.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>

#include "listener.h"
#include "png_writer.h"
#include "web.h"

namespace {

struct Options {
    uint16_t port = 8000;
    uint16_t http_port = 8001;
    std::string out_dir;
    std::string log_path;
    size_t history_mb = 256;
};

void usage()
{
    std::fprintf(stderr, "usage: pbview [--port N] [--http-port N] [--out DIR] [--history-mb N]"
                         " [--log FILE|-]\n"
                         "  --port N        engine port on 127.0.0.1 (default 8000, 0 = any)\n"
                         "  --http-port N   page port on 127.0.0.1 (default 8001, 0 = any)\n"
                         "  --out DIR       write every picture as DIR/<id>.png as it arrives\n"
                         "  --history-mb N  memory kept for pictures and figures (default 256)\n"
                         "  --log FILE      append one line per message received (- for stdout)\n");
}

bool number(const char *text, unsigned long max, unsigned long &out)
{
    char *end = nullptr;
    errno = 0;
    out = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && out <= max && text[0] != '-';
}

bool parse(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        if (value == nullptr) {
            return false;
        }
        if (flag == "--port" && number(value, 65535, n)) {
            o.port = static_cast<uint16_t>(n);
        } else if (flag == "--http-port" && number(value, 65535, n)) {
            o.http_port = static_cast<uint16_t>(n);
        } else if (flag == "--history-mb" && number(value, 1u << 20, n) && n > 0) {
            o.history_mb = n;
        } else if (flag == "--out") {
            o.out_dir = value;
        } else if (flag == "--log") {
            o.log_path = value;
        } else {
            return false;
        }
        ++i;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    // Only the main thread takes the ending signals, in sigwait below; a write
    // to a closed socket reports EPIPE instead of ending the viewer.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (!options.out_dir.empty() && ::mkdir(options.out_dir.c_str(), 0777) != 0 &&
        errno != EEXIST) {
        std::fprintf(stderr, "pbview: cannot create %s: %s\n", options.out_dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::FILE *log = nullptr;
    if (options.log_path == "-") {
        log = stdout;
    } else if (!options.log_path.empty() &&
               (log = std::fopen(options.log_path.c_str(), "a")) == nullptr) {
        std::fprintf(stderr, "pbview: cannot open %s\n", options.log_path.c_str());
        return 1;
    }

    const size_t history = options.history_mb << 20;
    pbview::Store store(history);
    // Pictures waiting for their file may hold as much again as the history.
    std::unique_ptr<pbview::PngWriter> writer;
    if (!options.out_dir.empty()) {
        writer = std::make_unique<pbview::PngWriter>(store, options.out_dir, history);
    }
    // Partly received frames together: one raster as large as the history
    // fits, and a frame of the client's usual size beside it.
    const size_t receive_budget = history + (size_t{64} << 20);
    pbview::Listener listener(store, {options.port, writer.get(), log, receive_budget});
    pbview::Web web(store);
    if (!listener.bind()) {
        std::fprintf(stderr, "pbview: cannot listen on 127.0.0.1:%u: %s\n", options.port,
                     std::strerror(errno));
        return 1;
    }
    if (!web.bind(options.http_port)) {
        std::fprintf(stderr, "pbview: cannot serve the page on 127.0.0.1:%u\n", options.http_port);
        return 1;
    }
    listener.start();
    web.start();
    std::printf("pbview: engine 127.0.0.1:%u page http://127.0.0.1:%u/\n", listener.port(),
                web.port());
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&ending, &signal_number);
    web.stop();
    listener.stop();
    if (writer != nullptr) {
        writer->stop(); // writes what is queued
    }
    if (log != nullptr && log != stdout) {
        std::fclose(log);
    }
    return 0;
}
