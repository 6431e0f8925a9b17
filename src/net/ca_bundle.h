#pragma once

#include <string_view>

namespace kestrova::net {

// The only root certificates the client trusts, as PEM compiled in at build time: Debian's copy of
// the Mozilla list, followed in a development build by the test CA of the build tree.
std::string_view embedded_ca_bundle();

}  // namespace kestrova::net
