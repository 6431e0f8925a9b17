// A stand-in for the agent's program in update tests. Its last line, written after its own bytes
// (updater_testing.h's program_package), tells it how to answer the updater's version probe:
//   "#package: version V"  answers V, through the agent's own answer
//   "#package: hang"       never answers, nor does the child that it starts
//   "#package: fail"       complains on standard error and ends with status 3
//   "#package: abort"      ends by a signal
// Started otherwise, as the restart after an update starts it, it tells what it inherited:
// "descriptors:", then one line "N -> what" for each descriptor beyond standard input, output
// and error.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/version_probe.h"

namespace {

std::string behaviour() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  if (text.ends_with('\n')) text.pop_back();
  std::string last = text.substr(text.rfind('\n') + 1);
  constexpr std::string_view kMark = "#package: ";
  return last.starts_with(kMark) ? last.substr(kMark.size()) : "";
}

void answer_probe() {
  std::string what = behaviour();
  if (what.starts_with("version ")) kestrova::updater::answer_version_probe(what.substr(8));
  if (what == "hang") {
    if (::fork() == 0) ::pause();
    ::pause();
  }
  if (what == "abort") std::abort();
  std::fprintf(stderr, "the package's complaint\nand its second line\n");
  std::exit(3);
}

}  // namespace

int main() {
  if (std::getenv(kestrova::updater::kVersionProbeVariable)) answer_probe();
  DIR* listing = ::opendir("/proc/self/fd");
  if (!listing) return 1;
  std::printf("descriptors:\n");
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd <= STDERR_FILENO || fd == ::dirfd(listing)) continue;
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[256] = "";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) target[n] = '\0';
    std::printf("%d -> %s\n", fd, target);
  }
  ::closedir(listing);
  return 0;
}
