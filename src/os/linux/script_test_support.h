#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestrova::os::testing {

// Runs `harness` in node with the path of a file that holds `script` as its one argument: the
// scripts the agent hands to a compositor run there against stand-ins of the compositor. Returns
// what node wrote, standard error included.
inline std::string run_in_node(const std::string& harness, std::string_view script) {
  auto dir =
      std::filesystem::temp_directory_path() / ("kestrova-script-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "harness.js") << harness;
  std::ofstream(dir / "script.js") << script;
  std::string out;
  if (FILE* p = popen(
          ("node " + (dir / "harness.js").string() + " " + (dir / "script.js").string() + " 2>&1")
              .c_str(),
          "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace kestrova::os::testing
