// The id of this pbview run: picture ids restart with every run, so the URLs
// of a run's pictures carry it, and a browser's cache can never hand one run's
// pixels to another run's page.
#pragma once

#include <string>

namespace server {

// 16 lower-case hex digits, drawn once per process.
const std::string &run_id();

} // namespace server
