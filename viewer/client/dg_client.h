/*
 * dg_client.h - what the viewer client library adds to the 14 entries of
 * plot_bridge_client.h.
 *
 * Each engine is one TCP connection to a pbview viewer. Results of every entry:
 *   0  success (a drawing call: taken, in order, by the engine's buffer, or
 *      written with what was buffered before it)
 *   1  DG_CLIENT_UNRESOLVED   the address (or port) cannot be resolved
 *   2  DG_CLIENT_UNREACHABLE  cannot connect: refused, unreachable, timed out
 *   3  DG_CLIENT_REFUSED      connected, but no valid welcome from the viewer
 *   4  DG_CLIENT_NO_ENGINE    the handle names no open engine (0, destroyed)
 *   5  DG_CLIENT_DROPPED      not delivered: the engine's connection is down
 *                             (viewer gone, or took nothing for 2 s); it is
 *                             restored in the background, and the next hello
 *                             tells the viewer what was dropped; or, with
 *                             DG_CLIENT_RECORD, the recording stopped on a
 *                             failed write
 *   6  DG_CLIENT_BAD_ARGUMENTS a null array with a count, a negative size or
 *                             count, or a message over 2 GiB
 *   7  DG_CLIENT_NO_MEMORY    not delivered: memory ran out on the way (the
 *                             call's message, its buffer, a new engine)
 *
 * No exception leaves an entry. Every call that returns 5 or 7 is counted by
 * dg_client_dropped_calls(), and a drawing call's also by the engine's next
 * hello.
 *
 * CreateDotGazerEngine leaves *engine untouched on failure, and answers a
 * failed address and port with the same code, at once, for a back-off window
 * (250 ms doubling to 4 s). The environment variable DG_CLIENT_PORT, when set
 * to a port number, replaces the port the caller passes (a viewer started
 * with --port elsewhere than 8000). Small calls are written by a background
 * thread within a few milliseconds; see viewer/README.md for what a crashing
 * host can lose.
 */
#ifndef DG_CLIENT_H
#define DG_CLIENT_H

#include <stdint.h>

#include "plot_bridge_client.h"

#if defined(_WIN32)
#define DG_CLIENT_API __declspec(dllexport)
#else
#define DG_CLIENT_API __attribute__((visibility("default")))
#endif

enum {
    DG_CLIENT_UNRESOLVED = 1,
    DG_CLIENT_UNREACHABLE = 2,
    DG_CLIENT_REFUSED = 3,
    DG_CLIENT_NO_ENGINE = 4,
    DG_CLIENT_DROPPED = 5,
    DG_CLIENT_BAD_ARGUMENTS = 6,
    DG_CLIENT_NO_MEMORY = 7
};

#ifdef __cplusplus
extern "C" {
#endif

/* The 14 entries, for hosts that link the client directly. */
#define DG_CLIENT_DECLARE(name, params, args) DG_CLIENT_API int32_t PB_CALL name params;
PB_CLIENT_ENTRIES(DG_CLIENT_DECLARE)
#undef DG_CLIENT_DECLARE

/* Calls that reached no viewer since the process started, over all engines:
   those that returned 5 or 7, and those written that no viewer acknowledged
   taking before its connection died. */
DG_CLIENT_API uint64_t PB_CALL dg_client_dropped_calls(void);

#ifdef __cplusplus
}
#endif

#endif /* DG_CLIENT_H */
