/*
 * Pins down how the path of the configuration file is chosen. user_config_path builds a per-user
 * candidate from two folder settings, or gives nothing, and find_config weighs that candidate
 * against a file named in Args and the default name in the working directory. Presence on disk is
 * answered by a callback, so the cases need no real files.
 */
#include "app/config_location.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kestrune {
namespace {

TEST(UserConfigPath, XdgFolderFirstThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  // A relative xdg value is passed over like an unset one: "relative/conf" with home "/home/u"
  // gives the path under /home/u/.config.
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/kestrune/kestrune.toml"},
      {nullptr, "/home/u", "/home/u/.config/kestrune/kestrune.toml"},
      {"", "/home/u", "/home/u/.config/kestrune/kestrune.toml"},
      {"relative/conf", "/home/u", "/home/u/.config/kestrune/kestrune.toml"},
      {"/x/conf", nullptr, "/x/conf/kestrune/kestrune.toml"},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_config_path(c.xdg, c.home), c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

TEST(FindConfig, WorkingDirectoryThenUserFolderThenTheDefaultName) {
  const std::string user = "/home/u/.config/kestrune/kestrune.toml";
  struct Case {
    std::set<std::string> on_disk;
    std::optional<std::string> user_path;
    std::string path;
    bool found;
  };
  // When nothing is present the path is still "kestrune.toml", so only found tells a located file
  // from the fallback name.
  const Case cases[] = {
      {{"kestrune.toml", user}, user, "kestrune.toml", true},
      {{user}, user, user, true},
      {{}, user, "kestrune.toml", false},
      {{user}, std::nullopt, "kestrune.toml", false},
  };
  Args args;
  for (const Case& c : cases) {
    const auto present = [&](const std::string& path) { return c.on_disk.contains(path); };
    const ConfigLocation where = find_config(args, c.user_path, present);
    EXPECT_EQ(where.path, c.path);
    EXPECT_EQ(where.found, c.found);
  }
}

TEST(FindConfig, ANamedFileIsTakenAsNamedWithoutLooking) {
  Args args;
  args.config = "elsewhere.toml";
  args.config_given = true;
  // The callback would answer true, so found alone could not show that it was skipped; the flag
  // does.
  bool looked = false;
  const ConfigLocation where = find_config(args, "/home/u/.config/kestrune/kestrune.toml",
                                           [&](const std::string&) { return looked = true; });
  EXPECT_EQ(where.path, "elsewhere.toml");
  EXPECT_TRUE(where.found);
  EXPECT_FALSE(looked);
}

}  // namespace
}  // namespace kestrune
