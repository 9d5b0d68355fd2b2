// A figure's calls as the page reads them (GET /figure/<id>.json), made from a
// snapshot outside the history's lock.
#pragma once

#include <cstdint>
#include <string>

#include "server/history/store.h"

namespace server {

// {"id","picture","shapes":[{"call","values","text"}]}: each call's values in
// its parameter order (the engine handle and any text left out), its array
// last, preceded by the array's count of items as the entry takes it.
std::string figure_json(uint64_t id, const FigureSnapshot &figure);

} // namespace server
