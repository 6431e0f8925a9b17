#include "context/deployment_check.h"

namespace kestrova::context {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kHostRule =
    "a host name in lower-case letters, digits, dots and hyphens, then optionally \":\" and a "
    "port of up to five digits, and no path (not even \"/\")";

bool is_host_and_port(std::string_view text) {
  // The host is everything before the first colon, or the whole text when there is none.
  std::string_view host = text.substr(0, text.find(':'));
  if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != host.npos)
    return false;
  if (host.size() == text.size()) return true;
  std::string_view port = text.substr(host.size() + 1);
  // "a.example:8443" passes. "a.example:" and "a.example:123456" fail, as does a second colon or a
  // "/" path, since neither is a digit.
  return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == port.npos;
}

bool is_https_origin(std::string_view text) {
  return text.starts_with(kScheme) && is_host_and_port(text.substr(kScheme.size()));
}

}  // namespace

std::vector<std::string> deployment_problems(const DeploymentOrigins& settings) {
  std::vector<std::string> problems;
  auto origin = [&](std::string_view name, std::string_view value) {
    if (is_https_origin(value)) return;
    problems.push_back(std::string(name) + " is \"" + std::string(value) +
                       "\", not an HTTPS origin: \"https://\", " + std::string(kHostRule));
  };
  origin("KESTROVA_SERVICE_URL", settings.service_url);
  origin("KESTROVA_FONT_STYLE_ORIGIN", settings.font_style_origin);
  origin("KESTROVA_FONT_FILE_ORIGIN", settings.font_file_origin);
  if (!is_host_and_port(settings.update_host)) {
    problems.push_back("KESTROVA_UPDATE_HOST is \"" + std::string(settings.update_host) +
                       "\", not the host of an HTTPS origin: " + std::string(kHostRule));
  }
  return problems;
}

}  // namespace kestrova::context
