/*
 * Tests the agent's built context and the rules it rests on. Covered are the access list of
 * granted page commands, window-name patterns, the content security policy and how a script hash
 * joins it, and the deployment-setting check driven by the same case table that configure uses.
 * Semantic version parsing is tested as well, along with the fully built AppContext: identity,
 * window, tray, updater key and embedded page files. Most tests call a builder or factory and
 * check its Result's ok flag or exact error text. The Built fixture initialises libsodium and runs
 * build() once per test before the body reads the context.
 */
#include "context/context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "context/deployment.h"
#include "context/deployment_check.h"
#include "core/json.h"

namespace kestrova::context {
namespace {

TEST(AccessList, HoldsExactlyTheGrantedCommandsByGroup) {
  auto list = AccessList::build();
  ASSERT_TRUE(list.ok()) << list.error();
  std::map<std::string, int> per_group;
  for (const auto& key : list->keys()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // Seven is the length of "plugin:", so the group is the text between that prefix and the bar:
    // "plugin:window|hide" has its bar at 13, giving substr(7, 6) == "window".
    ++per_group[key.substr(7, bar - 7)];
  }
  std::map<std::string, int> expected = {{"app", 8},     {"autostart", 3}, {"event", 4},
                                         {"image", 5},   {"menu", 22},     {"notification", 16},
                                         {"path", 8},    {"resources", 1}, {"tray", 12},
                                         {"webview", 4}, {"window", 34}};
  EXPECT_EQ(per_group, expected);
  // The group counts above add up to 117, so the total and the per-group tally must agree.
  EXPECT_EQ(list->keys().size(), 117u);
}

TEST(AccessList, ChecksWindowContentAndCommand) {
  auto list = AccessList::build();
  ASSERT_TRUE(list.ok());
  struct Case {
    std::string key, window;
    bool local;
    std::string refusal;  // empty: allowed
  } cases[] = {
      // What the page itself uses.
      {"plugin:event|listen", "main", true, ""},
      {"plugin:app|version", "main", true, ""},
      {"plugin:window|minimize", "main", true, ""},
      {"plugin:window|hide", "main", true, ""},
      {"plugin:window|start_dragging", "main", true, ""},
      {"plugin:window|internal_toggle_maximize", "main", true, ""},
      // Self-update is driven natively only.
      {"plugin:updater|check", "main", true, "plugin:updater|check not allowed on window \"main\""},
      {"plugin:updater|download_and_install", "main", true,
       "plugin:updater|download_and_install not allowed on window \"main\""},
      // Window operations the default sets leave out.
      {"plugin:window|set_size", "main", true,
       "plugin:window|set_size not allowed on window \"main\""},
      {"plugin:window|destroy", "main", true,
       "plugin:window|destroy not allowed on window \"main\""},
      // Names compare exactly.
      {"plugin:window|Hide", "main", true, "plugin:window|Hide not allowed on window \"main\""},
      {"plugin:window|hide", "Main", true, "plugin:window|hide not allowed on window \"Main\""},
      {"plugin:window|hide", "main2", true, "plugin:window|hide not allowed on window \"main2\""},
      {"plugin:window|hide", "main", false, "plugin:window|hide not allowed from remote content"},
  };
  for (const auto& c : cases) {
    // The refusal text is compared in full, so the wording of check()'s errors is part of what
    // callers can rely on.
    auto s = list->check(c.key, c.window, c.local);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.ok()) << c.key << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.key << " on " << c.window;
      EXPECT_EQ(s.error(), c.refusal);
    }
  }
}

TEST(WindowPattern, MatchesGlobsAndRejectsBadPatterns) {
  auto main = WindowPattern::compile("main");
  ASSERT_TRUE(main.ok());
  EXPECT_TRUE(main->matches("main"));
  EXPECT_FALSE(main->matches("mainx"));
  EXPECT_FALSE(main->matches(""));
  auto any = WindowPattern::compile("settings-*");
  ASSERT_TRUE(any.ok());
  EXPECT_TRUE(any->matches("settings-"));
  EXPECT_TRUE(any->matches("settings-a-b"));
  EXPECT_FALSE(any->matches("setting"));
  // Compiling an empty pattern, one holding a space or one holding a quote must fail.
  EXPECT_FALSE(WindowPattern::compile("").ok());
  EXPECT_FALSE(WindowPattern::compile("ma in").ok());
  EXPECT_FALSE(WindowPattern::compile("main\"").ok());
}

TEST(SecurityPolicy, SixDirectivesInOrder) {
  // The three origins land in connect-src, style-src and font-src in that order, and script-src
  // comes last with only 'self'.
  EXPECT_EQ(content_security_policy("https://api.example", "https://fonts.example",
                                    "https://files.example:8443"),
            "default-src 'self'; connect-src https://api.example; style-src 'self' "
            "'unsafe-inline' https://fonts.example; font-src https://files.example:8443; img-src "
            "'self' data:; script-src 'self'");
}

TEST(SecurityPolicy, ScriptHashJoinsOnlyScriptSrc) {
  std::string policy =
      content_security_policy("https://a.example", "https://b.example", "https://c.example");
  // substr(0, size()) is the whole policy; because script-src is its last directive, the hash
  // lands at the very end.
  EXPECT_EQ(with_script_hash(policy, "q+A/Z="),
            policy.substr(0, policy.size()) + " 'sha256-q+A/Z='");
  // Wherever the directive stands, and not in a directive whose name merely contains it.
  EXPECT_EQ(with_script_hash("script-src 'self'; img-src 'self'", "h"),
            "script-src 'self' 'sha256-h'; img-src 'self'");
  // "x-script-src" contains "script-src", yet only the directive named exactly that takes the
  // hash.
  EXPECT_EQ(with_script_hash("x-script-src a; script-src 'self'", "h"),
            "x-script-src a; script-src 'self' 'sha256-h'");
  // With no script-src at all, a new directive is appended holding only the hash, without 'self'.
  EXPECT_EQ(with_script_hash("default-src 'self'", "h"),
            "default-src 'self'; script-src 'sha256-h'");
}

// The table that deployment_test.cmake configures a release with, asked of the rule that the
// start applies: what one takes, the other takes.
TEST(DeploymentSettings, TheStartTakesWhatConfigureTakes) {
  // The path comes from the build as KESTROVA_DEPLOYMENT_CASES; the file is read whole.
  std::ifstream in(KESTROVA_DEPLOYMENT_CASES, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::parse(text.str());
  ASSERT_TRUE(table.ok()) << table.error();
  // The map is taken by value, so operator[] may be used on it. The string_views in
  // DeploymentOrigins point into this copy, which outlives the call. The four settings are passed
  // in the struct's field order.
  auto problems = [](std::map<std::string, std::string> s) {
    return deployment_problems({s["KESTROVA_SERVICE_URL"], s["KESTROVA_FONT_STYLE_ORIGIN"],
                                s["KESTROVA_FONT_FILE_ORIGIN"], s["KESTROVA_UPDATE_HOST"]});
  };
  const auto valid = (*table)["valid_release"].get<std::map<std::string, std::string>>();
  // The valid row must hold the four settings and nothing else, since each case replaces exactly
  // one of them.
  ASSERT_EQ(valid.size(), 4u);
  EXPECT_EQ(problems(valid), std::vector<std::string>{});
  for (const auto& c : (*table)["cases"]) {
    std::string setting = c["setting"], value = c["value"];
    SCOPED_TRACE(setting + "=" + value);
    auto settings = valid;
    // Only the named setting changes, so a refusal must mention that setting alone, which is why
    // exactly one problem is expected below.
    ASSERT_TRUE(settings.contains(setting));
    settings[setting] = value;
    auto found = problems(settings);
    if (c["ok"].get<bool>()) {
      EXPECT_EQ(found, std::vector<std::string>{});
    } else {
      ASSERT_EQ(found.size(), 1u);
      // This prefix fits both message forms, the origin one and the update-host one.
      EXPECT_TRUE(found[0].starts_with(setting + " is \"" + value + "\", not ")) << found[0];
    }
  }
}

TEST(DeploymentSettings, EveryBrokenSettingIsNamed) {
  // The host "API.example" has capitals, the font-file origin uses http, and the update host has a
  // capital. The font-style origin is valid, so three problems are expected, reported in field
  // order.
  auto found = deployment_problems(
      {"https://API.example", "https://fonts.example", "http://files.example", "Updates.example"});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0],
            "KESTROVA_SERVICE_URL is \"https://API.example\", not an HTTPS origin: \"https://\", "
            "a host name in lower-case letters, digits, dots and hyphens, then optionally \":\" "
            "and a port of up to five digits, and no path (not even \"/\")");
  EXPECT_TRUE(found[1].starts_with("KESTROVA_FONT_FILE_ORIGIN is \"http://files.example\""));
  EXPECT_TRUE(found[2].starts_with(
      "KESTROVA_UPDATE_HOST is \"Updates.example\", not the host of an HTTPS origin: a host name"));
}

TEST(SemVer, ParsesAndRejects) {
  struct Case {
    std::string text;
    bool valid;
    // Fields as the cases fill them: three numbers, then the pre-release text, then the build
    // text.
    SemVer v;
  } cases[] = {
      {"1.2.16", true, {1, 2, 16, "", ""}},
      {"0.0.0", true, {0, 0, 0, "", ""}},
      {"1.0.0-rc.1+build.5", true, {1, 0, 0, "rc.1", "build.5"}},
      {"1.0.0+001", true, {1, 0, 0, "", "001"}},
      {"1.0.0-alpha-1", true, {1, 0, 0, "alpha-1", ""}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1.2.3-01", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3+", false, {}},
      {"1..3", false, {}},
      {"v1.2.3", false, {}},
      {"1.2.3-a..b", false, {}},
      {"99999999999999999999.0.0", false, {}},
  };
  for (const auto& c : cases) {
    auto v = SemVer::parse(c.text);
    EXPECT_EQ(v.ok(), c.valid) << c.text;
    if (v.ok() && c.valid) {
      EXPECT_EQ(*v, c.v) << c.text;
      // The text must come back unchanged from to_string, so a build part such as "001" keeps its
      // leading zeros.
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
}

class Built : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    auto built = build();
    ASSERT_TRUE(built.ok()) << built.error();
    // ctx_ is optional so the fixture exists before build() runs. A fatal assertion in SetUp
    // leaves it empty and gtest skips the test body.
    ctx_.emplace(std::move(*built));
  }
  std::optional<AppContext> ctx_;
};

TEST_F(Built, IdentityWindowAndTray) {
  const auto& c = *ctx_;
  EXPECT_EQ(c.config.product_name, "Kestrova Agent");
  EXPECT_EQ(c.package.name, "Kestrova Agent");
  EXPECT_EQ(c.package.version, (SemVer{1, 2, 16, "", ""}));
  EXPECT_EQ(c.config.identifier, deployment::kAppId);
  ASSERT_EQ(c.config.windows.size(), 1u);
  const auto* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->title, "Kestrova Agent");
  EXPECT_EQ(w->width, 400);
  EXPECT_EQ(w->height, 700);
  EXPECT_TRUE(w->centered);
  EXPECT_FALSE(w->resizable);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->decorations);
  EXPECT_EQ(c.config.tray_icon.id, "main");
  EXPECT_EQ(c.config.tray_icon.tooltip, "Kestrova Agent");
  EXPECT_FALSE(c.config.tray_icon.title.has_value());
  EXPECT_FALSE(c.config.tray_icon.icon_as_template);
  EXPECT_EQ(c.window_icon.width, 32);
  // A 32-by-32 icon at four bytes per pixel is 32 * 32 * 4 = 4096 bytes.
  EXPECT_EQ(c.window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.tray_image.width, 512);
  // At four bytes per pixel, 512 * 512 * 4 = 1048576 bytes.
  EXPECT_EQ(c.tray_image.rgba.size(), 1048576u);
  EXPECT_EQ(c.global_scripts.size(), 4u);
  // The configured policy must equal the plain policy built from the deployment constants, with no
  // script hash in it.
  EXPECT_EQ(c.config.security.content_security_policy,
            content_security_policy(deployment::kServiceUrl, deployment::kFontStyleOrigin,
                                    deployment::kFontFileOrigin));
}

TEST_F(Built, UpdaterSettings) {
  const auto& u = ctx_->config.updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_EQ(u.endpoints[0],
            std::string("https://") + deployment::kUpdateHost + "/kestrova-downloads/latest.json");
  // The decoded file is the 55-character comment line, a newline and the 57-byte key line, so 113
  // bytes. Base64 of 113 bytes takes ceil(113 / 3) * 4 = 152 characters.
  ASSERT_EQ(u.pubkey.size(), 152u);
  // A buffer as long as the Base64 text is enough, because decoding always shrinks the data.
  std::string file(u.pubkey.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), u.pubkey.data(),
                        u.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  // len is the decoded byte count that sodium reports.
  file.resize(len);
  // A comment naming the 16-hex-digit key id, then the key line (Base64 of 42 bytes).
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string comment = file.substr(0, nl), key = file.substr(nl + 1);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
  EXPECT_EQ(comment.size(), std::string("untrusted comment: minisign public key ").size() + 16);
  // Base64 of 42 bytes is 56 characters, plus the newline that ends the line.
  EXPECT_EQ(key.size(), 57u);
  EXPECT_EQ(key.back(), '\n');
}

TEST_F(Built, PageFilesDecodeAndScriptHashMatches) {
  const auto& assets = ctx_->assets;
  std::set<std::string> paths;
  for (const auto& e : assets.entries()) {
    paths.insert(std::string(e.path));
    // Each embedded entry must be a Brotli stream that decodes to non-empty bytes.
    auto bytes = decompress(e.brotli);
    ASSERT_TRUE(bytes.ok()) << e.path << ": " << bytes.error();
    EXPECT_FALSE(bytes->empty()) << e.path;
  }
  EXPECT_TRUE(paths.count("/index.html"));
  auto script = decompress(*assets.find("/app.js"));
  ASSERT_TRUE(script.ok());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script->data()),
                     script->size());
  // The size from sodium_base64_ENCODED_LEN includes the terminating NUL, so b64 compares as a C
  // string.
  char b64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(assets.script_sha256(), b64);
  EXPECT_FALSE(assets.find("/missing.html").has_value());
  // Lookup is by exact path, and paths start with "/".
  EXPECT_FALSE(assets.find("index.html").has_value());
}

// The page asks for its fonts at the hosts the security policy names, whichever the deployment
// sets: a page with hosts of its own would lose its fonts to the policy.
TEST_F(Built, PageLinksTheFontHostsOfTheDeployment) {
  auto page = decompress(*ctx_->assets.find("/index.html"));
  ASSERT_TRUE(page.ok()) << page.error();
  std::string style = deployment::kFontStyleOrigin, files = deployment::kFontFileOrigin;
  // Each link must appear verbatim with the deployment's hosts; "&amp;" is the HTML form of the
  // ampersand in the font query.
  for (const std::string& link : {
           "<link rel=\"preconnect\" href=\"" + style + "\">",
           "<link rel=\"preconnect\" href=\"" + files + "\" crossorigin>",
           "href=\"" + style + "/css2?family=Inter:wght@400;500;600;700&amp;display=swap\">",
       }) {
    EXPECT_NE(page->find(link), std::string::npos) << link;
  }
  EXPECT_EQ(page->find("@KESTROVA_"), std::string::npos) << "a setting left unfilled";
}

TEST(Decompress, CorruptStreamsAreErrors) {
  // Four 0xff bytes, a lone "x" and empty input must each give an error, not empty output.
  for (std::string_view bad :
       {std::string_view("\xff\xff\xff\xff", 4), std::string_view("x"), std::string_view()}) {
    EXPECT_FALSE(decompress(bad).ok());
  }
}

}  // namespace
}  // namespace kestrova::context
