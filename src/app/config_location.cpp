/*
 * Tries the candidate paths in order and takes the first that applies, with the presence test
 * handed in as a function; only the last function reads the environment and the disk.
 */
#include "app/config_location.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace kestrune {

std::optional<std::string> user_config_path(const char* xdg_config_home, const char* home) {
  constexpr const char* kFile = "/kestrune/kestrune.toml";
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
    return std::string{xdg_config_home} + kFile;
  if (home != nullptr && home[0] != '\0') return std::string{home} + "/.config" + kFile;
  return std::nullopt;
}

ConfigLocation find_config(const Args& args, const std::optional<std::string>& user_path,
                           const std::function<bool(const std::string&)>& present) {
  if (args.config_given) return {args.config, true};
  if (present(args.config)) return {args.config, true};
  if (user_path && present(*user_path)) return {*user_path, true};
  return {args.config, false};
}

ConfigLocation locate_config(const Args& args) {
  const auto present = [](const std::string& path) {
    struct stat info {};
    // errno is read only once stat has failed. ENOENT and ENOTDIR (a parent that is a plain file)
    // mean missing; EACCES, say, counts as present.
    return ::stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
  };
  return find_config(args, user_config_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")),
                     present);
}

}  // namespace kestrune
