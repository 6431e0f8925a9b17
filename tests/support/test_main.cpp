#include <gmock/gmock.h>

#include <cstdlib>

// Every unit test binary starts here. Service calls in tests go straight to the loopback fake
// service: a desktop proxy configured on the developer's machine must not take them elsewhere,
// and GIO's proxy threads must stay out of the sanitizer runs.
int main(int argc, char** argv) {
  setenv("GIO_USE_PROXY_RESOLVER", "dummy", 0);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
