// DG_CLIENT_RECORD=FILE: the client writes what a host draws to FILE, in the
// format of pbview --record (recording/record.h), and sends nothing: a run with no
// viewer (a decoder's CI job) leaves a recording that `pbview --open FILE`
// shows later. Each engine is a session, "peer" DG_CLIENT_RECORD; every call is
// one record, written before the call returns. The file is this process's
// alone (record_file.h). A write that fails (a full disk) cuts the file back
// to its last whole record and stops the recording, said once on standard
// error: the host goes on, its calls dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/protocol.h"

namespace client {

// The file named by DG_CLIENT_RECORD, or null when it is not set (calls then
// go to the network). Opened at the first call; a file that is not empty, or
// that another process records to, is never written to (creations then fail,
// as they do once the recording stopped).
class ClientRecording;
ClientRecording *open_client_recording();
// Looked at by every entry, so inline: past the first call, one load.
inline ClientRecording *client_recording()
{
    static ClientRecording *const recording = open_client_recording();
    return recording;
}

// The entries in recording mode; each returns what the entry returns.
int32_t record_create(ClientRecording &r, const char *client_name, int32_t *engine);
int32_t record_destroy(ClientRecording &r, int32_t engine);
// A call: its message's head (wire::encode) and its array.
int32_t record_call(ClientRecording &r, int32_t engine, const std::vector<uint8_t> &head,
                    const void *array, size_t array_bytes);

} // namespace client
