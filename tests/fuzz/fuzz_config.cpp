// config.json as the agent reads it: never a crash, and whatever reads writes back the same.
#include <cstdlib>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = kestrova::config::AgentConfig::from_file_text(text);
  if (!first.ok()) return 0;
  // The file never carries the token, so the copy read back has none; and until the keyring is
  // known to hold the token read, the file says that the keyring's token may be another.
  auto expected = *first;
  expected.agent_token_void = first->token_void();
  expected.agent_token.reset();
  auto again = kestrova::config::AgentConfig::from_file_text(first->file_text());
  if (!again.ok() || !(*again == expected)) std::abort();
  return 0;
}
