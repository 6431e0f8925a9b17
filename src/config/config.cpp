#include "config/config.h"

#include <vector>

#include "context/deployment.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "os/env.h"

namespace kestrova::config {
namespace {

constexpr std::string_view kTarget = "kestrova_agent_lib::config";
constexpr std::string_view kDeviceIdPrefix = "mac_";
constexpr const char* kFileName = "config.json";
constexpr const char* kTempFileName = "config.json.tmp";
// An old file written as an array may lack the pending action, the language and quit_approved.
constexpr std::size_t kRequiredArrayValues = 10;

const std::vector<std::string_view>& keys() {
  static const std::vector<std::string_view> k = {
      "device_id",  "agent_token",    "is_paired",         "parent_user_id",
      "child_name", "parent_name",    "parent_email",      "pairing_code",
      "is_paused",  "last_report_at", "pending_action_id", "pending_action_type",
      "language",   "quit_approved"};
  return k;
}

json::Ordered optional_value(const std::optional<std::string>& v) {
  return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

// A text that cannot be decoded counts as a read failure, before the JSON reader sees it.
Result<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = os::env().read_file(path);
  if (!bytes) return bytes;
  if (text::to_valid_utf8(*bytes) != *bytes) return error("the file is not valid UTF-8");
  return bytes;
}

}  // namespace

std::string default_language() { return "en"; }

std::filesystem::path AgentConfig::config_dir() {
  if (auto dir = os::env().user_config_dir()) return *dir / deployment::kAppId;
  return std::filesystem::path(".") / deployment::kAppId;
}

AgentConfig AgentConfig::defaults() {
  AgentConfig c;
  c.device_id = std::string(kDeviceIdPrefix) + os::env().random_uuid_v4();
  return c;
}

std::string AgentConfig::file_text() const {
  json::Ordered o = json::Ordered::object();
  o["device_id"] = device_id;
  o["agent_token"] = nullptr;  // the credential store holds the token
  o["is_paired"] = is_paired;
  o["parent_user_id"] = optional_value(parent_user_id);
  o["child_name"] = optional_value(child_name);
  o["parent_name"] = optional_value(parent_name);
  o["parent_email"] = optional_value(parent_email);
  o["pairing_code"] = optional_value(pairing_code);
  o["is_paused"] = is_paused;
  o["last_report_at"] = optional_value(last_report_at);
  o["pending_action_id"] = optional_value(pending_action_id);
  o["pending_action_type"] = optional_value(pending_action_type);
  o["language"] = language;
  o["quit_approved"] = quit_approved;
  return json::indented(o);
}

Result<AgentConfig> AgentConfig::from_file_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::move(v).take_error();
  json::RecordReader r(*v, keys(), kRequiredArrayValues);
  AgentConfig c;
  c.device_id = r.text("device_id");
  c.agent_token = r.optional_text("agent_token");
  c.is_paired = r.flag("is_paired");
  c.parent_user_id = r.optional_text("parent_user_id");
  c.child_name = r.optional_text("child_name");
  c.parent_name = r.optional_text("parent_name");
  c.parent_email = r.optional_text("parent_email");
  c.pairing_code = r.optional_text("pairing_code");
  c.is_paused = r.flag("is_paused");
  c.last_report_at = r.optional_text("last_report_at");
  c.pending_action_id = r.optional_text("pending_action_id");
  c.pending_action_type = r.optional_text("pending_action_type");
  c.language = r.text_or("language", default_language());
  c.quit_approved = r.flag_or("quit_approved", false);
  if (!r.ok()) return r.status().take_error();
  return c;
}

AgentConfig AgentConfig::load() {
  os::Env& env = os::env();
  const std::filesystem::path path = config_dir() / kFileName;
  // A file whose metadata cannot be read is a first start: no record, just a fresh default.
  if (env.exists(path)) {
    if (auto text = read_text(path); !text) {
      log::warn(kTarget, "Failed to read config: {}, creating default", text.error());
    } else if (auto loaded = from_file_text(*text); !loaded) {
      log::warn(kTarget, "Failed to parse config: {}, creating default", loaded.error());
    } else {
      if (!loaded->agent_token) {
        auto token = env.credentials().read(deployment::kAppId);
        if (token) {
          loaded->agent_token = std::move(*token);
        } else {
          loaded->token_unread = true;
          log::error(kTarget, "Failed to read agent token from credential store: {}",
                     token.error());
        }
      }
      log::info(kTarget, "Config loaded from {}", log::quoted(path.string()));
      return std::move(*loaded);
    }
  }
  AgentConfig fresh = defaults();
  fresh.save();
  return fresh;
}

void AgentConfig::save() const {
  os::Env& env = os::env();
  const std::filesystem::path dir = config_dir();
  if (auto made = env.create_directories(dir); !made) {
    log::error(kTarget, "Failed to create config dir {}: {}", log::quoted(dir.string()),
               made.error());
    return;
  }

  if (agent_token) {
    if (auto stored = env.credentials().write(deployment::kAppId, *agent_token); !stored) {
      log::error(kTarget, "Failed to store agent token in credential store: {}", stored.error());
    }
  } else if (token_unread) {
    log::debug(kTarget, "Keeping the agent token item: it could not be read at load");
  } else if (auto removed = env.credentials().remove(deployment::kAppId); !removed) {
    log::error(kTarget, "Failed to remove agent token from credential store: {}", removed.error());
  }

  const std::string text = file_text();
  const std::filesystem::path tmp = dir / kTempFileName;
  const std::filesystem::path path = dir / kFileName;
  // Flushed before the rename, so that a power loss leaves the old file or the new one, whole.
  if (auto written = env.write_file(tmp, text, /*sync=*/true); !written) {
    log::error(kTarget, "Failed to write temp config to {}: {}", log::quoted(tmp.string()),
               written.error());
    return;
  }
  if (auto renamed = env.rename(tmp, path); !renamed) {
    log::error(kTarget, "Failed to rename temp config: {}", renamed.error());
    // The new content still reaches config.json, at the price of a write in place.
    (void)env.write_file(path, text, /*sync=*/true);
    (void)env.remove(tmp);
  }
}

Settings::Settings(AgentConfig record, Clock& clock)
    : Guarded(std::move(record)),
      clock_(clock),
      next_token_read_(clock.steady_now() + kTokenReadPeriod) {}

std::optional<std::string> Settings::call_token() {
  {
    auto c = lock();
    if (!c->token_unread || c->agent_token) return c->agent_token;
    const Clock::Steady now = clock_.steady_now();
    if (now < next_token_read_) return std::nullopt;
    next_token_read_ = now + kTokenReadPeriod;
  }
  auto token = os::env().credentials().read(deployment::kAppId);
  auto c = lock();
  if (!token) {
    log::debug(kTarget, "Agent token still unreadable in credential store: {}", token.error());
  } else if (c->token_unread && !c->agent_token) {
    // Nothing settled it meanwhile: no new token came, and no unpairing dropped the item.
    c->agent_token = std::move(*token);
    c->token_unread = false;
    if (c->agent_token) {
      log::info(kTarget, "Agent token read from credential store");
    } else {
      log::info(kTarget, "No agent token in credential store");
    }
  }
  return c->agent_token;
}

}  // namespace kestrova::config
