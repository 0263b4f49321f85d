// Where the configuration file is found.
//
// A file named by --config or QUORVEL_CONFIG is used as named. Otherwise the working directory's
// "kestrune.toml" is taken when it is there, then "kestrune/kestrune.toml" in the user's
// configuration folder: $XDG_CONFIG_HOME, or ~/.config when that is unset, empty or not an
// absolute path. When neither is there the default name stands, so loading it reports the
// missing file in the working directory. `find_config` is pure; `locate_config` asks the
// environment and the file system.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/args.hpp"

namespace kestrune {

struct ConfigLocation {
  std::string path;    // what to load and what the start-up line shows
  bool found = false;  // named on the command line or in the environment, or present on disk
};

/// "{XDG_CONFIG_HOME}/kestrune/kestrune.toml", or "{HOME}/.config/kestrune/kestrune.toml" when
/// XDG_CONFIG_HOME is unset (null), empty or relative; nothing without either folder.
std::optional<std::string> user_config_path(const char* xdg_config_home, const char* home);

/// Picks the file as described above; `present` tells whether something is at a path.
ConfigLocation find_config(const Args& args, const std::optional<std::string>& user_path,
                           const std::function<bool(const std::string&)>& present);

/// `find_config` with the process's environment and file system. Anything at a path but a
/// missing entry counts as present, so a file that cannot be read is reported, not passed over.
ConfigLocation locate_config(const Args& args);

}  // namespace kestrune
