#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "os/linux/gnome_desktop.h"

namespace kestrova::os {
namespace {

// The shell loads an extension only in the form its version knows and only when the metadata
// names its version; the agent writes the form for the shell it finds.
TEST(GnomeExtensionTest, TheFormAndTheVersionsFollowTheShell) {
  struct Case {
    int shell;
    std::vector<std::string> versions;
    bool module;
  } cases[] = {
      {43, {"43", "44"}, false},
      {44, {"43", "44"}, false},
      {42, {"43", "44", "42"}, false},
      {45, {"45", "46", "47", "48", "49"}, true},
      {48, {"45", "46", "47", "48", "49"}, true},
      {51, {"45", "46", "47", "48", "49", "51"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    auto files = GnomeDesktop::extension_files(c.shell);
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(files[0].name, "metadata.json");
    auto metadata = nlohmann::json::parse(files[0].content);
    EXPECT_EQ(metadata["uuid"], GnomeDesktop::kExtensionUuid);
    EXPECT_EQ(metadata["shell-version"].get<std::vector<std::string>>(), c.versions);
    ASSERT_EQ(files[1].name, "extension.js");
    const std::string& script = files[1].content;
    EXPECT_EQ(script.find("export default class") != std::string::npos, c.module);
    EXPECT_EQ(script.find("function init()") != std::string::npos, !c.module);
    EXPECT_NE(script.find("function startReporter()"), std::string::npos) << "the shared part";
    EXPECT_EQ(script.find("@REPORTER@"), std::string::npos);
  }
}

// The module form runs only in GNOME Shell 45 and later, which cannot run here: at least its
// syntax is checked (by node, when it is at hand).
TEST(GnomeExtensionTest, BothFormsAreValidJavaScript) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  auto dir =
      std::filesystem::temp_directory_path() / ("kestrova-extension-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto [shell, name] : {std::pair{43, "legacy.js"}, std::pair{46, "module.mjs"}}) {
    auto path = dir / name;
    std::ofstream(path) << GnomeDesktop::extension_files(shell)[1].content;
    EXPECT_EQ(std::system(("node --check " + path.string()).c_str()), 0) << name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrova::os
