// queue.json as the agent reads it at start: never a crash, and a readable queue survives a write.
#include <cstdlib>

#include "reporter/reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = kestrova::reporter::read_queue(text);
  if (!first.ok()) return 0;
  auto again = kestrova::reporter::read_queue(kestrova::reporter::write_queue(*first));
  if (!again.ok() || *again != *first) std::abort();
  return 0;
}
