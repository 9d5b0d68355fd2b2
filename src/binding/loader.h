// The platform's dynamic loader: one implementation per platform, chosen by the
// build (loader_posix.cpp, loader_windows.cpp). Each also turns the platform's
// load and unload notifications into plotbridge::process_attach / plotbridge::process_detach.
#pragma once

namespace plotbridge::loader {

using Module = void *;
using Entry = void (*)(void); // any entry; callers cast it to its own type

// The client library's file name, searched by the platform's usual rules.
extern const char *const client_library_name;

// Loads a library by file name; null when it cannot be loaded.
Module open_library(const char *name);

// An entry exported by name; null when the library lacks it.
Entry find_entry(Module module, const char *name);

// Gives up the processor for a moment: what a thread waiting for the shared
// engine's start does between looks.
void pause_briefly();

} // namespace plotbridge::loader
