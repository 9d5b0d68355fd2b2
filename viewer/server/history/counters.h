// The counters of everything pbview refused or dropped, whichever part did:
// receiving, the history, --out and the page's server. The history keeps them
// (Store::count); /status and the page list every one by its name.
#pragma once

#include <cstddef>

namespace server {

// Everything refused or dropped, each counted apart and listed in /status.
#define PBVIEW_COUNTERS(X)                                                                         \
    X(dropped_pictures)     /* left the history to stay within its limit */                        \
    X(dropped_figures)      /* the same, figures */                                                \
    X(dropped_shapes)       /* past the shapes one figure keeps */                                 \
    X(unknown_commands)     /* ExecuteCommand texts that name no command */                        \
    X(rejected_streams)     /* connections ended for a malformed message */                        \
    X(rejected_messages)    /* well-formed messages whose arguments make no sense */               \
    X(refused_connections)  /* clients past the connections served at once */                      \
    X(hello_timeouts)       /* connections without a hello in time, or pushed out by newer ones */ \
    X(stalled_streams)      /* connections that stopped in the middle of a message */              \
    X(receive_memory_full)  /* connections ended: partly received messages held too much */        \
    X(out_of_memory)        /* messages dropped for want of memory */                              \
    X(unencodable_rasters)  /* rasters wider or taller than PNG holds */                           \
    X(unwritten_pictures)   /* --out files skipped: the writer's queue was full */                 \
    X(failed_writes)        /* --out files that could not be written */                            \
    X(refused_http_hosts)   /* page requests naming another host (403) */                          \
    X(http_timeouts)        /* page requests not read whole within their deadline */               \
    X(refused_http_clients) /* page connections past those served at once */                      \
    X(refused_event_streams) /* /events streams past those open at once */

enum class Counter : size_t {
#define PBVIEW_COUNTER_ENUM(name) name,
    PBVIEW_COUNTERS(PBVIEW_COUNTER_ENUM)
#undef PBVIEW_COUNTER_ENUM
        count
};
const char *counter_name(Counter counter);

} // namespace server
