// notices.json as the agent reads it: never a crash, and a readable store survives a write.
#include <cstdlib>

#include "core/json.h"
#include "notices/notices.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace kestrova;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value.ok()) return 0;
  auto first = notices::NoticeStore::from_json(*value);
  if (!first.ok()) return 0;
  auto written = json::parse(json::compact(first->to_json()));
  if (!written.ok()) std::abort();
  auto again = notices::NoticeStore::from_json(*written);
  if (!again.ok() || !(*again == *first)) std::abort();
  return 0;
}
