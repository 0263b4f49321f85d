// Reading the files a run of the program leaves behind (its log, a record).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kestrune_test {

/// The whole file, or "" when it cannot be read.
inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The file's size, 0 when it does not exist: where a run's own lines of a shared log begin.
inline std::uintmax_t file_size_or_zero(const std::string& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

}  // namespace kestrune_test
