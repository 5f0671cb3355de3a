// What each back end needs from the configuration before it can start, checked without
// starting anything. Pure functions of their argument; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace ndfs::drivers {

// The problems that would stop the configured back end: an unsupported
// storage.driver.type (the same exact, case-sensitive choice InitFileSystemDriver
// makes), or a setting the chosen driver needs that is empty. Each entry names the key.
// Empty when the back end has what it needs.
std::vector<std::string> CheckDriverSettings(const config::Configuration& c);

}  // namespace ndfs::drivers
