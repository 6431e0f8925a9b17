/*
 * Assembles the agent's build-time context and supplies the helpers it relies on: semantic-version
 * parsing and printing, Brotli decompression of embedded page files, lookups by path or window
 * label, and construction of the content security policy. The build step checks the deployment
 * settings, parses the package version, builds the access list and verifies both embedded images
 * before it fills the config. It then copies the embedded page files into an asset table and
 * requires "/index.html" and "/app.js". Any failing step returns its error at once, and no context
 * is produced.
 */
#include "context/context.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <charconv>

#include "context/deployment.h"
#include "context/deployment_check.h"

namespace kestrova::context {
namespace {

constexpr std::string_view kProductName = "Kestrova Agent";

// True only for a non-empty run of ASCII digits, so signs and spaces are rejected.
bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when `numeric`
// identifiers are restricted (pre-release), free for build metadata.
bool valid_identifiers(std::string_view s, bool restrict_numeric) {
  // Fails on an empty string, on an empty identifier from a leading, trailing or doubled dot, and
  // on any character outside [0-9A-Za-z-]. Example with restrict_numeric set: "rc.01" fails on
  // "01", while "rc.0" and "rc.x01" pass. With it unset, "01" is accepted.
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "abcdefghijklmnopqrstuvwxyz-") != id.npos)
      return false;
    if (restrict_numeric && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Parses one version component. It accepts digits only, with no leading zero except for "0"
// itself. A value beyond 64 bits makes from_chars report an error, which becomes nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Accepts the embedded pixels only if both sides are positive and the byte count is exactly width
// * height * 4, so a 16 by 16 icon must hold 1024 bytes. The returned Image views the embedded
// bytes rather than copying them.
Result<Image> image(const embedded::Image& img, std::string_view name) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
    return error(fmt::format("the {} was not embedded as RGBA pixels", name));
  return Image{img.width, img.height, img.rgba};
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&] { return error(fmt::format("invalid semantic version \"{}\"", text)); };
  SemVer v;
  std::string_view core = text;
  // Strips the text from the right: build metadata after the first '+', then pre-release after the
  // first '-' of what remains, then the three numbers. Example: "1.2.3-rc.1+b-7" gives build
  // "b-7", pre-release "rc.1" and core "1.2.3". A '-' inside build metadata is therefore never
  // mistaken for the start of a pre-release.
  if (auto plus = core.find('+'); plus != core.npos) {
    v.build = core.substr(plus + 1);
    if (!valid_identifiers(v.build, false)) return bad();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != core.npos) {
    v.pre_release = core.substr(dash + 1);
    if (!valid_identifiers(v.pre_release, true)) return bad();
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == core.npos)) return bad();
    auto n = number(core.substr(0, dot));
    if (!n) return bad();
    *parts[i] = *n;
    // After the last component the core becomes empty; the check above has already ensured that no
    // dot remained.
    core = dot == core.npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

// Rebuilds the text in the same layout parse reads, so a version that parsed prints back exactly
// as it was given.
std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

// A linear scan comparing whole paths, where the first entry with an equal path wins. A missing
// path gives nullopt rather than an empty stream.
std::optional<std::string_view> AssetTable::find(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e.path == path) return e.brotli;
  }
  return std::nullopt;
}

Result<std::string> decompress(std::string_view brotli) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return error("out of memory");
  std::string out;
  std::size_t avail_in = brotli.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(brotli.data());
  BrotliDecoderResult r;
  // Decodes in 64 KiB chunks, appending whatever each call produced, and loops only while the
  // decoder reports that its output buffer filled up. Any other result ends the loop, so a
  // truncated stream stops at NEEDS_MORE_INPUT and is reported as corrupt below.
  do {
    uint8_t buf[1 << 16];
    std::size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // The decoder is released before either return, so neither the success path nor the error path
  // leaks it.
  BrotliDecoderDestroyInstance(state);
  // Success with input left over also counts as corrupt, so trailing bytes after a complete stream
  // are not silently ignored.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return error("corrupt Brotli stream");
  return out;
}

// Returns a pointer into config.windows that stays valid while the context and its window list are
// unchanged. It returns nullptr when no window has that label.
const WindowSettings* AppContext::window(std::string_view label) const {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string content_security_policy(std::string_view service_origin,
                                    std::string_view font_style_origin,
                                    std::string_view font_file_origin) {
  // Only the three origins vary; the directive order and the 'self' sources are fixed.
  return fmt::format(
      "default-src 'self'; connect-src {}; style-src 'self' 'unsafe-inline' {}; font-src {}; "
      "img-src 'self' data:; script-src 'self'",
      service_origin, font_style_origin, font_file_origin);
}

std::string with_script_hash(std::string_view policy, std::string_view script_sha256) {
  constexpr std::string_view kDirective = "script-src";
  std::string out(policy);
  std::size_t at = 0;
  // The directive is the one that starts the text or follows "; ".
  while ((at = out.find(kDirective, at)) != std::string::npos) {
    bool starts = at == 0 || out.compare(at - 2, 2, "; ") == 0;
    std::size_t end = at + kDirective.size();
    // The name must also end at a space, a ';' or the end of the text, so a longer directive name
    // that merely begins with "script-src" is passed over. The hash is inserted just before the
    // directive's closing ';', after its existing sources.
    if (starts && (end == out.size() || out[end] == ' ' || out[end] == ';')) {
      std::size_t close = out.find(';', end);
      if (close == std::string::npos) close = out.size();
      out.insert(close, fmt::format(" 'sha256-{}'", script_sha256));
      return out;
    }
    at = end;
  }
  // When the policy has no script-src directive at all, a new one holding only the hash is
  // appended.
  return out + fmt::format("; script-src 'sha256-{}'", script_sha256);
}

Result<AppContext> build(const embedded::AssetSet& page_files) {
  using namespace deployment;
  // Configure has held the settings to the same rule; this holds for a build made without it.
  if (auto problems =
          deployment_problems({kServiceUrl, kFontStyleOrigin, kFontFileOrigin, kUpdateHost});
      !problems.empty()) {
    return error(fmt::format("{}", fmt::join(problems, "; ")));
  }
  // The update endpoint is the HTTPS origin of the update host followed by a fixed manifest path.
  std::string update_origin = fmt::format("https://{}", kUpdateHost);
  // A malformed package version fails the whole build instead of reaching the updater.
  auto version = SemVer::parse(kPackageVersion);
  if (!version) return std::move(version).take_error();
  auto access = AccessList::build();
  if (!access) return std::move(access).take_error();
  auto window_icon = image(embedded::kWindowIcon, "window icon");
  if (!window_icon) return std::move(window_icon).take_error();
  auto tray_image = image(embedded::kTrayImage, "tray image");
  if (!tray_image) return std::move(tray_image).take_error();

  Config config{
      .product_name = std::string(kProductName),
      .version = std::string(kPackageVersion),
      .identifier = kAppId,
      .windows = {WindowSettings{.label = "main",
                                 .page = "index.html",
                                 .title = std::string(kProductName),
                                 .width = 400,
                                 .height = 700,
                                 .centered = true,
                                 .resizable = false,
                                 .visible = false,
                                 .decorations = false}},
      .security = {content_security_policy(kServiceUrl, kFontStyleOrigin, kFontFileOrigin)},
      .tray_icon = {.id = "main",
                    .icon_path = "icons/icon.png",
                    .tooltip = std::string(kProductName),
                    .title = std::nullopt,
                    .icon_as_template = false,
                    .menu_on_left_click = true},
      .global_script_interface = true,
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                "icons/icon.ico"},
      .updater = {.endpoints = {update_origin + "/kestrova-downloads/latest.json"},
                  .pubkey = kUpdatePubkey},
  };

  // The table keeps views into page_files, so those bytes must outlive the returned context.
  std::vector<AssetTable::Entry> entries;
  const auto& assets = page_files;
  for (std::size_t i = 0; i < assets.count; ++i)
    entries.push_back({assets.entries[i].path, assets.entries[i].brotli});
  AssetTable table(std::move(entries), assets.script_sha256);
  // Table paths carry a leading slash, so the window's page "index.html" is stored under
  // "/index.html".
  for (std::string_view required : {"/index.html", "/app.js"}) {
    if (!table.find(required))
      return error(fmt::format("the page file {} was not embedded", required));
  }

  // The global scripts become views over the embedded array and keep its order.
  const auto& scripts = embedded::kGlobalScripts;
  return AppContext{
      .config = std::move(config),
      .assets = std::move(table),
      .window_icon = *window_icon,
      .tray_image = *tray_image,
      .package = {.name = std::string(kProductName),
                  .version = *version,
                  .authors = "Kestrova",
                  .description = "Kestrova Child Device Monitoring Agent",
                  .package_name = "kestrova-agent"},
      .security_mode = SecurityMode::plain,
      .access = std::move(*access),
      .global_scripts = {scripts.items, scripts.items + scripts.count},
  };
}

}  // namespace kestrova::context
