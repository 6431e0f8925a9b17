// Run by configure (deployment.cmake) in a folder that holds one file per setting, named after
// it, with the setting's value: prints each problem on a line of its own and exits with status 1
// when there is one. Built at every configure, so it keeps to the lightest headers.
#include <cstdio>
#include <cstdlib>

#include "context/deployment_check.h"

namespace {

std::string read(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (!f) {
    std::fprintf(stderr, "cannot read the setting %s\n", name);
    std::exit(2);
  }
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  std::fclose(f);
  return text;
}

}  // namespace

int main() {
  std::string service = read("KESTROVA_SERVICE_URL");
  std::string font_style = read("KESTROVA_FONT_STYLE_ORIGIN");
  std::string font_file = read("KESTROVA_FONT_FILE_ORIGIN");
  std::string update_host = read("KESTROVA_UPDATE_HOST");
  auto problems =
      kestrova::context::deployment_problems({service, font_style, font_file, update_host});
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}
