// Every answer the service sends, through the reader that takes it: never a crash.
#include "pairing/pairing.h"
#include "reporter/reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace kestrova;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)pairing::RegisterResponse::parse(body);
  (void)pairing::PairingStatusResponse::parse(body);
  (void)pairing::RequestActionResponse::parse(body);
  (void)pairing::ActionStatusResponse::parse(body);
  (void)reporter::read_response(body);
  return 0;
}
