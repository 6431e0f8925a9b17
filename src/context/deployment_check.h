#pragma once

#include <string>
#include <string_view>
#include <vector>

// The rule that every start holds the deployment settings to. It needs nothing but the standard
// library: configure builds and runs it too (deployment.cmake), so that no build is made that its
// own start would refuse.
namespace kestrova::context {

// The deployment settings that name an origin, under the names the build gives them. Each must be
// "https://host" or "https://host:port", nothing more: a host name in lower-case letters, digits,
// dots and hyphens and a port of up to five digits. The service's origin also stands in the
// page's security policy, so nothing else may pass.
struct DeploymentOrigins {
  std::string_view service_url;        // KESTROVA_SERVICE_URL
  std::string_view font_style_origin;  // KESTROVA_FONT_STYLE_ORIGIN
  std::string_view font_file_origin;   // KESTROVA_FONT_FILE_ORIGIN
  std::string_view update_host;        // KESTROVA_UPDATE_HOST: the origin after "https://"
};

// One text for each setting that breaks the rule, naming the setting, its value and the rule.
std::vector<std::string> deployment_problems(const DeploymentOrigins& settings);

}  // namespace kestrova::context
