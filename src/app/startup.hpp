// The start-up lines printed before the header.
#pragma once

#include <string>

#include "app/config.hpp"

namespace kestrune {

/// "Starting Kestrune", "Config: {path}", the connection line and an empty line, each ending in
/// a line feed. A replay shows "Connection: Replay ({file})". The WebSocket URL is cut before its
/// query when an API key is present; a broker password is masked.
std::string startup_lines(const std::string& config_path, const Config& config,
                          const AlertSource& source);

}  // namespace kestrune
