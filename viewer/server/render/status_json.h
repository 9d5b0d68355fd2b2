// /status: the history's state as JSON, made from a snapshot outside its lock.
#pragma once

#include <string>

#include "server/history/store.h"

namespace server {

std::string status_json(const StatusSnapshot &status);

} // namespace server
