#include "config/config.h"

#include <exception>
#include <utility>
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
  if (token_void()) o["agent_token_void"] = true;
  return json::indented(o);
}

bool AgentConfig::token_void() const {
  if (agent_token_void) return true;
  // Until the store has told, a record without a token of its own takes the store's.
  if (!token_copies.stored) return agent_token.has_value();
  return *token_copies.stored != agent_token;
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
  // Not one of the record's values when written as an array, an old form that never holds it.
  c.agent_token_void = r.flag_or("agent_token_void", false);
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
      log::info(kTarget, "Config loaded from {}", log::quoted(path.string()));
      loaded->token_copies.marked_void = loaded->agent_token_void;
      return std::move(*loaded);
    }
  }
  AgentConfig fresh = defaults();
  // A token left in the credential store belongs to the record that was lost, not to this one.
  fresh.agent_token_void = true;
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
  token_copies.marked_void = token_void();
}

Settings::Lock::Lock(Settings& owner, Guard guard)
    : owner_(&owner),
      guard_(std::move(guard)),
      token_before_((*guard_)->agent_token),
      void_before_((*guard_)->agent_token_void) {}

Settings::Lock::Lock(Lock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      guard_(std::move(other.guard_)),
      token_before_(std::move(other.token_before_)),
      void_before_(other.void_before_) {}

Settings::Lock::~Lock() {
  if (!owner_) return;
  const AgentConfig& c = **guard_;
  const bool changed = c.agent_token != token_before_ || c.agent_token_void != void_before_;
  if (changed) {
    // A new token is written at once, even when the store refused a moment ago.
    owner_->next_try_ = owner_->clock_.steady_now();
    ++owner_->token_changes_;
  }
  guard_.reset();
  if (changed) owner_->keep_token();
}

Settings::Settings(AgentConfig record, Clock& clock)
    : Guarded(std::move(record)), clock_(clock), next_try_(clock.steady_now()) {}

Settings::Lock Settings::lock() { return Lock(*this, Guarded::lock()); }

std::optional<Settings::Lock> Settings::try_lock() {
  auto guard = Guarded::try_lock();
  if (!guard) return std::nullopt;
  return Lock(*this, std::move(*guard));
}

std::optional<std::string> Settings::call_token() {
  keep_token();
  std::shared_ptr<std::atomic<bool>> read;
  {
    auto c = Guarded::lock();
    // Another caller reads the token that memory lacks (a keyring still starting at login): a call
    // sent without it now would be refused by the service.
    if (!read_under_way_ || next_op(*c) != Op::read) return c->agent_token;
    read = read_under_way_;
  }
  clock_.sleep_until(clock_.steady_now() + os::CredentialStore::kCallLimit, *read);
  return Guarded::lock()->agent_token;
}

Settings::Op Settings::next_op(const AgentConfig& c) const {
  const auto& stored = c.token_copies.stored;
  if (c.agent_token) return stored == c.agent_token ? Op::none : Op::write;
  // Without a token of its own, the record keeps the store empty once it is void; otherwise the
  // store's token is the record's, to be read first.
  if (!stored) return c.agent_token_void ? Op::remove : Op::read;
  return *stored ? Op::remove : Op::none;
}

bool Settings::due(const AgentConfig& c) const {
  return next_op(c) != Op::none && clock_.steady_now() >= next_try_;
}

void Settings::keep_token() {
  // A change made while a call was under way found the store taken, and left its work to the
  // caller at it, which looks again after every call.
  while (keep_token_step()) {
  }
}

// The store is another program's, reached through libraries that may throw (no thread for a
// call's deadline, say): any such failure is one more refusal.
Result<std::optional<std::string>> Settings::ask_store(Op op,
                                                       const std::optional<std::string>& token) {
  os::CredentialStore& store = os::env().credentials();
  try {
    if (op == Op::read) return store.read(deployment::kAppId);
    Status done = op == Op::write ? store.write(deployment::kAppId, *token)
                                  : store.remove(deployment::kAppId);
    if (!done) return std::move(done).take_error();
    return op == Op::write ? token : std::nullopt;
  } catch (const std::exception& e) {
    return error(e.what());
  } catch (...) {
    return error("unknown failure");
  }
}

bool Settings::keep_token_step() {
  Op op;
  std::optional<std::string> token;
  std::uint64_t changes_before;
  std::shared_ptr<std::atomic<bool>> read;
  {
    auto c = Guarded::lock();
    if (keeping_ || !due(*c)) return false;
    op = next_op(*c);
    token = c->agent_token;
    changes_before = token_changes_;
    if (op == Op::read) read = read_under_way_ = std::make_shared<std::atomic<bool>>(false);
    keeping_ = true;
  }
  // Whatever happens from here on, a failure to take the answer in included, the store is free
  // for the next caller and those waiting for this read are woken.
  struct Release {
    Settings& settings;
    const std::shared_ptr<std::atomic<bool>>& read;
    ~Release() {
      {
        auto c = settings.Guarded::lock();
        settings.keeping_ = false;
        settings.read_under_way_.reset();
      }
      if (read) {
        *read = true;
        settings.clock_.interrupt();
      }
    }
  } release{*this, read};
  const Result<std::optional<std::string>> answer = ask_store(op, token);
  settle(*Guarded::lock(), op, answer, changes_before);
  return true;
}

void Settings::settle(AgentConfig& c, Op op, const Result<std::optional<std::string>>& answer,
                      std::uint64_t changes_before) {
  if (!answer) {
    // A change that came meanwhile is tried at once: the refusal was about what came before it.
    if (token_changes_ == changes_before) next_try_ = clock_.steady_now() + kTokenRetryPeriod;
    if (!refused_) {
      static constexpr std::string_view kWhat[] = {"", "read", "write", "remove"};
      log::warn(kTarget,
                "Credential store refused to {} the agent token, trying again later (the token "
                "stays in memory): {}",
                kWhat[static_cast<int>(op)], answer.error());
    } else {
      log::debug(kTarget, "Credential store still refuses: {}", answer.error());
    }
    refused_ = true;
    return;
  }
  if (refused_) log::info(kTarget, "Credential store in step with the agent token again");
  refused_ = false;
  c.token_copies.stored = *answer;
  // A read settles the token only while nothing else did meanwhile: no new token came, and no
  // unpairing made the store's token void.
  if (op == Op::read && !c.agent_token && !c.agent_token_void) {
    c.agent_token = *answer;
    if (*answer) {
      log::info(kTarget, "Agent token read from credential store");
    } else {
      log::info(kTarget, "No agent token in credential store");
    }
  }
  if (*answer == c.agent_token) c.agent_token_void = false;
  // config.json tells whether the store holds the record's token.
  if (c.token_void() != c.token_copies.marked_void) c.save();
}

}  // namespace kestrova::config
