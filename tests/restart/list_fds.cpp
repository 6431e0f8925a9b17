// An update package that tells what it was started with: "descriptors:", then one line
// "N -> what" for each descriptor beyond standard input, output and error.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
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
