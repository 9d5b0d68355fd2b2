// The scenario host's view of the platform loader: one file per platform.
#pragma once

namespace host {

extern const char *const bridge_library_name;
extern const char *const client_library_name;

void *open_library(const char *name);
// An already loaded library, without loading it; null when it is not loaded.
void *loaded_library(const char *name);
void *find_symbol(void *library, const char *name);
bool close_library(void *library);
// Starts a thread that does nothing and waits for its end, so the libraries
// loaded see a thread come and go; false when no thread could be started.
bool run_idle_thread();
// Runs body on count threads at once and waits for them all; false when a
// thread could not be started.
bool run_threads(int count, void (*body)());

} // namespace host
