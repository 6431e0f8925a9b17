/*
 * Routes the page's named commands. get_notices, dismiss_notice and open_link run on the calling
 * thread in run_sync. The eight names in is_async are posted as jobs to the app's runtime, where
 * run_async reads the shared settings from the AppState in the state registry. On a paired agent,
 * pause, unpair and quit do not act at once: they file a request through pairing::request_action
 * and answer pending_approval. resolve_pending_action later asks the service about the stored
 * request and applies the outcome under the settings lock, and only while that request is still
 * the stored one. set_paused is the one path that switches monitoring, saving the value,
 * rebuilding the tray and emitting a status event.
 */
#include "commands/commands.h"

#include <optional>
#include <utility>

#include "context/deployment.h"
#include "notices/notices.h"
#include "os/env.h"
#include "pairing/pairing.h"
#include "tray/tray.h"

namespace kestrova::commands {
namespace {

using shell::App;
using shell::Responder;

// An absent value becomes JSON null, so each key is still present in the answer. For example, with
// no child name the answer holds "childName": null.
json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// Builds an object from the given pairs, and a repeated key keeps its last value. The serialized
// text lists keys alphabetically, not in this order: the status answer in the tests has
// pairingCode before parentEmail.
json::Value answer_of(std::initializer_list<std::pair<const char*, json::Value>> fields) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : fields) out[key] = value;
  return out;
}

// An error passes through with its text unchanged. A value is serialized to the JSON text the page
// receives.
shell::CommandResult to_answer(Result<json::Value> r) {
  if (!r) return std::move(r).take_error();
  return json::Serialized(*r);
}

// Same wording as the shell's own argument reader, so the page sees one kind of rejection.
Error missing_text(const std::string& command, const char* key) {
  return error("invalid args for command " + command + ": missing text `" + key + "`");
}

// Only a string passes. A missing key, null or a number all give the same error; for example
// {"id":5} yields "invalid args for command dismiss_notice: missing text `id`".
Result<std::string> required_text(const std::string& command, const json::Value& args,
                                  const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return missing_text(command, key);
  return it->get<std::string>();
}

// Missing and null both mean "none"; any other type is a malformed call.
Result<std::optional<std::string>> optional_text_arg(const std::string& command,
                                                     const json::Value& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return missing_text(command, key);
  return std::optional<std::string>(it->get<std::string>());
}

// The status reaches the page as a JSON string, so "paused" arrives quoted.
void emit_status(App& app, const char* status) { app.emit("status-update", json::Value(status)); }

// Both flags are read under one lock, so a decision never mixes values from two moments. Once the
// lock is released they may already be out of date.
struct Snapshot {
  bool is_paired;
  bool is_paused;
};

Snapshot snapshot(const config::SharedConfig& config) {
  auto c = config->lock();
  return {c->is_paired, c->is_paused};
}

json::Value pending_approval(const std::string& action_id) {
  return answer_of({{"actionId", action_id}, {"status", "pending_approval"}});
}

// --- asynchronous commands ---------------------------------------------------------------

json::Value get_status(const config::SharedConfig& config) {
  auto c = config->lock();
  return answer_of({
      {"childName", optional_text(c->child_name)},
      {"deviceId", c->device_id},
      {"isPaired", c->is_paired},
      {"isPaused", c->is_paused},
      {"language", c->language},
      {"lastReportAt", optional_text(c->last_report_at)},
      {"parentEmail", optional_text(c->parent_email)},
      {"parentName", optional_text(c->parent_name)},
      {"pairingCode", optional_text(c->pairing_code)},
      {"pendingActionId", optional_text(c->pending_action_id)},
      {"pendingActionType", optional_text(c->pending_action_type)},
  });
}

// The pairing code comes back as a bare JSON string, not inside an object.
Result<json::Value> register_agent(const config::SharedConfig& config) {
  auto code = pairing::register_agent(config);
  if (!code) return std::move(code).take_error();
  return json::Value(*code);
}

// Only a paired agent that is running needs approval. A paused agent, paired or not, resumes at
// once, and an unpaired running agent pauses at once.
Result<json::Value> toggle_pause(App& app, const config::SharedConfig& config) {
  const Snapshot s = snapshot(config);
  if (s.is_paired && !s.is_paused) {
    auto id = pairing::request_action(config, "pause");
    if (!id) return std::move(id).take_error();
    return pending_approval(*id);
  }
  // Resuming, and anything an unpaired agent does, needs nobody's approval.
  set_paused(app, config, !s.is_paused);
  // Built from the snapshot rather than re-read: a paused snapshot answers isPaused false.
  return answer_of({{"isPaused", !s.is_paused}, {"status", "toggled"}});
}

// A paired agent files an "unpair" request and changes nothing yet. An unpaired one registers
// again and answers the new code.
Result<json::Value> reset_pairing(const config::SharedConfig& config) {
  if (snapshot(config).is_paired) {
    auto id = pairing::request_action(config, "unpair");
    if (!id) return std::move(id).take_error();
    return pending_approval(*id);
  }
  auto code = pairing::register_agent(config);
  if (!code) return std::move(code).take_error();
  return answer_of({{"pairingCode", *code}, {"status", "reset"}});
}

// Absent when the process was ended: an unpaired agent quits without asking anyone.
std::optional<Result<json::Value>> request_quit(App& app, const config::SharedConfig& config) {
  if (!snapshot(config).is_paired) {
    // Ends the process without a disconnect signal and without an answer to the page.
    app.exit(0);
    return std::nullopt;
  }
  auto id = pairing::request_action(config, "quit");
  if (!id) return Result<json::Value>(std::move(id).take_error());
  return Result<json::Value>(pending_approval(*id));
}

// The answer is always "cancelled". The tests show a 500 from the service still gives this answer
// and clears the stored request.
json::Value cancel_pending_action(const config::SharedConfig& config) {
  pairing::cancel_action(config);
  return answer_of({{"status", "cancelled"}});
}

void run_async(App& app, const std::string& command, const json::Value& args,
               const Responder& respond) {
  // Empty when no AppState was registered before the job ran.
  auto state = app.state().get<AppState>();
  if (!state) {
    respond(error("command " + command + " came before the agent's settings were loaded"));
    return;
  }
  const config::SharedConfig& config = state->config;
  if (command == "get_status") {
    respond(json::Serialized(get_status(config)));
  } else if (command == "register_agent") {
    respond(to_answer(register_agent(config)));
  } else if (command == "toggle_pause") {
    respond(to_answer(toggle_pause(app, config)));
  } else if (command == "reset_pairing") {
    respond(to_answer(reset_pairing(config)));
  } else if (command == "request_quit") {
    // No response is sent when the process has already been told to exit.
    if (auto answer = request_quit(app, config)) respond(to_answer(std::move(*answer)));
  } else if (command == "check_pending_action") {
    respond(to_answer(resolve_pending_action(app, config)));
  } else if (command == "cancel_pending_action") {
    respond(json::Serialized(cancel_pending_action(config)));
  } else if (command == "send_child_message") {
    // A missing or null noticeId sends the message without one. Any other type is rejected before
    // the service is asked.
    auto notice_id = optional_text_arg(command, args, "noticeId");
    if (!notice_id) return respond(std::move(notice_id).take_error());
    respond(to_answer(notices::send_child_message(config, *notice_id)));
  }
}

// An exact, case-sensitive match against the eight names that run_async handles.
bool is_async(const std::string& command) {
  for (const char* name :
       {"get_status", "register_agent", "toggle_pause", "reset_pairing", "request_quit",
        "check_pending_action", "cancel_pending_action", "send_child_message"}) {
    if (command == name) return true;
  }
  return false;
}

// --- synchronous commands ----------------------------------------------------------------

// Every target is a fixed page of the product site; only a known language code reaches the URL,
// so nothing the page sends can change where the browser goes.
Status open_link(const std::string& which, const std::string& lang) {
  // A language that fails validation becomes "en". For example, "DE" or "pt-BR" opens ?lang=en.
  const std::string code = pairing::is_valid_language(lang) ? lang : "en";
  std::string path, query = "lang=" + code, fragment;
  if (which == "terms") {
    path = "/terms.html";
  } else if (which == "privacy") {
    path = "/privacy.html";
  } else if (which == "howto") {
    path = deployment::kParentsPage;
  } else if (which == "download") {
    path = "/download.html";
    // For which "download" and lang "fr", the query becomes ref=agent&lang=fr.
    query = "ref=agent&" + query;
  } else if (which == "register") {
    path = "/";
    fragment = "#basla";
  } else {
    // Matching is exact, so "Terms" or a full URL is rejected and nothing is opened.
    return error("unknown link");
  }
  return os::env().open_url(std::string("https://") + deployment::kWebsiteHost + path + "?" +
                            query + fragment);
}

// Anything other than the two notice commands is treated as open_link, since dispatch_command
// sends no other name here. "which" is checked before "lang", so a call missing both reports
// `which`.
shell::CommandResult run_sync(const std::string& command, const json::Value& args) {
  if (command == "get_notices") {
    // Each notice keeps its own key order on the way to the page.
    json::Ordered list = json::Ordered::array();
    for (const auto& n : notices::get_notices()) list.push_back(n.to_json());
    return json::Serialized(list);
  }
  if (command == "dismiss_notice") {
    auto id = required_text(command, args, "id");
    if (!id) return std::move(id).take_error();
    notices::dismiss_notice(*id);
    return json::Serialized(json::Value(nullptr));
  }
  auto which = required_text(command, args, "which");
  if (!which) return std::move(which).take_error();
  auto lang = required_text(command, args, "lang");
  if (!lang) return std::move(lang).take_error();
  if (auto opened = open_link(*which, *lang); !opened) return std::move(opened).take_error();
  return json::Serialized(json::Value(nullptr));
}

}  // namespace

// Works in three steps: copy the request under the lock, ask the service with the lock released,
// then lock again to apply the outcome. Other commands and tray choices go on while the check
// waits for the service.
Result<json::Value> resolve_pending_action(App& app, const config::SharedConfig& config) {
  std::string action_id, type, device_id;
  {
    auto c = config->lock();
    // With nothing pending, the service is never asked.
    if (!c->pending_action_id) return answer_of({{"status", "no_pending"}});
    action_id = *c->pending_action_id;
    // A request without a type gives "", and its approval only clears the request.
    type = c->pending_action_type.value_or("");
    device_id = c->device_id;
  }
  auto decision = pairing::check_action_status(action_id, device_id, config->call_token());
  if (!decision) return std::move(decision).take_error();

  // On a denial the request is cleared only if it is still the stored one, but the "denied" event
  // is emitted either way.
  if (decision->status == "denied") {
    {
      auto c = config->lock();
      if (c->pending_action_id == action_id) {
        c->update([](config::AgentConfig& s) {
          s.pending_action_id.reset();
          s.pending_action_type.reset();
        });
      }
    }
    emit_status(app, "denied");
    return answer_of({{"actionType", type}, {"status", "denied"}});
  }
  // Any other text, including "Approved" with a capital letter, counts as still pending and keeps
  // the request.
  if (decision->status != "approved") {
    return answer_of({{"actionType", type}, {"status", "pending"}});
  }

  {
    auto c = config->lock();
    // The page and the status sync may both ask; only the one that still finds the request
    // carries it out, and a request cancelled or replaced meanwhile changes nothing.
    if (c->pending_action_id != action_id) {
      // The caller sees the current state, with isPaused and the code, instead of acting a second
      // time.
      return answer_of({{"actionType", type},
                        {"isPaused", c->is_paused},
                        {"pairingCode", optional_text(c->pairing_code)},
                        {"status", "approved"}});
    }
    c->update([&](config::AgentConfig& s) {
      s.pending_action_id.reset();
      s.pending_action_type.reset();
      // In the same save, so a crash cannot leave the request gone but its outcome undone, and a
      // second checker that finds the request gone already reads the outcome.
      if (type == "quit") s.quit_approved = true;
      if (type == "pause") s.is_paused = true;
      if (type == "unpair") {
        s.is_paired = false;
        s.parent_user_id.reset();
        s.child_name.reset();
        s.parent_name.reset();
        s.parent_email.reset();
        s.agent_token.reset();
        // Also the copy in the keyring, which may be locked now: until it is removed, it is never
        // read back, not even after a restart.
        s.agent_token_void = true;
        s.pairing_code.reset();
      }
    });
  }
  // The steps with side effects run after the lock is released. If the registration after an
  // approved unpair fails, the device stays unpaired without a code.
  if (type == "quit") {
    pairing::send_disconnect(config);
    app.exit(0);
  } else if (type == "pause") {
    // is_paused is already saved as true. This call is what rebuilds the tray and emits "paused".
    set_paused(app, config, true);
    return answer_of({{"actionType", type}, {"isPaused", true}, {"status", "approved"}});
  } else if (type == "unpair") {
    auto code = pairing::register_agent(config);
    if (!code) return std::move(code).take_error();
    return answer_of({{"actionType", type}, {"pairingCode", *code}, {"status", "approved"}});
  }
  // Reached for an empty or unknown type, and after a quit if exit returns.
  return answer_of({{"actionType", type}, {"status", "approved"}});
}

void set_paused(App& app, const config::SharedConfig& config, bool paused) {
  {
    auto c = config->lock();
    c->update([&](config::AgentConfig& s) { s.is_paused = paused; });
    // The tray is rebuilt from the locked settings, so it shows the value that was just saved.
    tray::refresh_tray_menu(app, *c);
  }
  // Emitted after the lock is released.
  emit_status(app, paused ? "paused" : "resumed");
}

void dispatch_command(App& app, const std::string& command, const json::Value& args,
                      Responder respond) {
  if (command == "get_notices" || command == "dismiss_notice" || command == "open_link") {
    respond(run_sync(command, args));
  } else if (is_async(command)) {
    // app is captured by reference, so it must outlive the job. Command, args and the responder
    // are moved or copied into it.
    app.runtime().post([&app, command, args, respond = std::move(respond)] {
      run_async(app, command, args, respond);
    });
  } else {
    // Names are compared exactly. "GET_STATUS" gives "command GET_STATUS not found".
    respond(error("command " + command + " not found"));
  }
}

}  // namespace kestrova::commands
