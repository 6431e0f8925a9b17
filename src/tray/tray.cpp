/*
 * Builds the tray icon's six-item menu from a settings snapshot in one of fifteen languages,
 * installs it with menu and icon handlers, and rebuilds it when asked. Menu and icon events arrive
 * on the main thread: showing the window happens there directly, while pause and quit are posted
 * as runtime jobs because they take the settings lock and may reach the pairing service. While
 * paired, pausing and quitting only ask for approval and announce the pending request to the page
 * through an action-pending event; resuming, or either one while unpaired, acts at once.
 */
#include "tray/tray.h"

#include <array>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "core/json.h"
#include "core/log.h"
#include "pairing/pairing.h"

namespace kestrova::tray {
namespace {

// Log target for every message here; the tests match records against this same text.
constexpr std::string_view kLog = "kestrova_agent_lib::tray";

// Plain disabled items stand in for separators, so every backend shows the same six lines.
constexpr std::string_view kDivider = "───────────";

struct TrayLabels {
  std::string_view code;
  std::string_view paired, not_paired, show, pause, resume, quit;
};

// English must remain in this table, because labels_for dereferences its entry as the fallback.
constexpr std::array<TrayLabels, 15> kLabels = {{
    {"ar", "الحالة: متصل", "الحالة: غير مقترن", "إظهار النافذة", "إيقاف المراقبة مؤقتًا",
     "استئناف المراقبة", "إنهاء"},
    {"de", "Status: Verbunden", "Status: Nicht gekoppelt", "Fenster anzeigen",
     "Überwachung pausieren", "Überwachung fortsetzen", "Beenden"},
    {"en", "Status: Connected", "Status: Not paired", "Show Window", "Pause Monitoring",
     "Resume Monitoring", "Quit"},
    {"es", "Estado: Conectado", "Estado: Sin emparejar", "Mostrar ventana", "Pausar monitoreo",
     "Reanudar monitoreo", "Salir"},
    {"fr", "État : Connecté", "État : Non jumelé", "Afficher la fenêtre", "Mettre en pause",
     "Reprendre la surveillance", "Quitter"},
    {"hi", "स्थिति: जुड़ा हुआ", "स्थिति: पेयर नहीं", "विंडो दिखाएं", "निगरानी रोकें", "निगरानी जारी रखें",
     "बंद करें"},
    {"ja", "状態: 接続中", "状態: 未ペアリング", "ウィンドウを表示", "監視を一時停止", "監視を再開",
     "終了"},
    {"ko", "상태: 연결됨", "상태: 미연결", "창 표시", "모니터링 일시 중지", "모니터링 재개",
     "종료"},
    {"nl", "Status: Verbonden", "Status: Niet gekoppeld", "Venster tonen", "Monitoring pauzeren",
     "Monitoring hervatten", "Afsluiten"},
    {"no", "Status: Tilkoblet", "Status: Ikke paret", "Vis vindu", "Pause overvåking",
     "Gjenoppta overvåking", "Avslutt"},
    {"pt", "Estado: Conectado", "Estado: Não emparelhado", "Mostrar janela", "Pausar monitoramento",
     "Retomar monitoramento", "Sair"},
    {"ru", "Статус: Подключено", "Статус: Не сопряжено", "Показать окно",
     "Приостановить мониторинг", "Возобновить мониторинг", "Выход"},
    {"sv", "Status: Ansluten", "Status: Ej parkopplad", "Visa fönster", "Pausa övervakning",
     "Återuppta övervakning", "Avsluta"},
    {"tr", "Durum: Bağlı", "Durum: Eşleşmedi", "Pencereyi Göster", "İzlemeyi Duraklat",
     "İzlemeyi Sürdür", "Çıkış"},
    {"zh", "状态：已连接", "状态：未配对", "显示窗口", "暂停监控", "恢复监控", "退出"},
}};

// Makes one pass over the table and returns the first entry whose code equals `language` byte for
// byte, otherwise the English entry; "FR", "fr-FR" and "" all get English.
const TrayLabels& labels_for(std::string_view language) {
  const TrayLabels* english = nullptr;
  for (const auto& l : kLabels) {
    if (l.code == language) return l;
    if (l.code == "en") english = &l;
  }
  return *english;
}

// Does nothing without the main window; the results of show and set_focus are discarded, so a
// failed show is still followed by the focus call.
void show_and_focus(shell::App& app) {
  auto window = app.window(shell::kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

// The keys are set as actionId and then actionType, and the tests expect that order in the text
// that reaches the page.
void announce_pending(shell::App& app, const std::string& action_id, std::string_view type) {
  json::Value payload = json::Value::object();
  payload["actionId"] = action_id;
  payload["actionType"] = type;
  app.emit("action-pending", payload);
}

struct Flags {
  bool is_paired, is_paused;
};

// Reads both flags in one locked read, so the choice below works on a matching pair.
Flags read_flags(const config::SharedConfig& config) {
  auto c = config->lock();
  return {c->is_paired, c->is_paused};
}

void tray_toggle_pause_task(shell::App& app, const config::SharedConfig& config) {
  const Flags flags = read_flags(config);
  // Paired and running asks for approval; paired and paused resumes at once; unpaired with either
  // flag simply flips is_paused to the opposite of what was read.
  if (flags.is_paired && !flags.is_paused) {
    // Only requests approval; is_paused is not changed here.
    auto id = pairing::request_action(config, "pause");
    // When the request fails, nothing is announced and nothing changes besides the error log.
    if (!id) {
      log::error(kLog, "Failed to request pause approval: {}", id.error());
      return;
    }
    log::info(kLog, "Pause approval requested: {}", *id);
    announce_pending(app, *id, "pause");
    return;
  }
  // Resuming, and any switch while unpaired, needs no approval.
  commands::set_paused(app, config, !flags.is_paused);
  // A state that was paused means the switch resumed it, and the other way round.
  log::info(kLog, "Monitoring {}", flags.is_paused ? "resumed" : "paused");
}

void tray_quit_task(shell::App& app, const config::SharedConfig& config) {
  // While unpaired the disconnect signal goes out first, and the exit follows whatever that call
  // returned.
  if (!read_flags(config).is_paired) {
    pairing::send_disconnect(config);
    app.exit(0);
    return;
  }
  auto id = pairing::request_action(config, "quit");
  if (!id) {
    log::error(kLog, "Failed to request quit approval: {}", id.error());
    return;
  }
  log::info(kLog, "Quit approval requested: {}", *id);
  announce_pending(app, *id, "quit");
  // Brings the window forward so the pending quit can be seen; the process keeps running until
  // approval.
  show_and_focus(app);
}

// Runs on the main thread: anything that needs the settings lock or the network goes to a job.
void handle_tray_menu_event(shell::App& app, const config::SharedConfig& config,
                            const std::string& item_id) {
  // Any other id, including the status and divider items, falls through and does nothing.
  if (item_id == "toggle_pause") {
    // App is captured by reference and must outlive the posted job; config is copied as a shared
    // pointer.
    app.runtime().post([&app, config] { tray_toggle_pause_task(app, config); });
  } else if (item_id == "show") {
    show_and_focus(app);
  } else if (item_id == "quit") {
    app.runtime().post([&app, config] { tray_quit_task(app, config); });
  }
}

// A left click shows the window on press as well as release; double clicks, hover events and other
// buttons are ignored.
void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::click &&
      event.button == shell::TrayIconEvent::Button::left) {
    show_and_focus(app);
  }
}

}  // namespace

// Reads only language, is_paired, is_paused and child_name, and always returns the vector, never
// an error.
Result<std::vector<shell::MenuItem>> build_tray_menu(const config::AgentConfig& config) {
  const TrayLabels& l = labels_for(config.language);
  std::string status(config.is_paired ? l.paired : l.not_paired);
  // The name is added only while paired: "Ada" gives "Status: Connected (Ada)", a missing name
  // gives "(?)" and an empty one gives "()".
  if (config.is_paired) status += " (" + config.child_name.value_or("?") + ")";
  return std::vector<shell::MenuItem>{
      {"status", status, false},
      {"separator1", std::string(kDivider), false},
      {"show", std::string(l.show), true},
      {"toggle_pause", std::string(config.is_paused ? l.resume : l.pause), config.is_paired},
      {"separator2", std::string(kDivider), false},
      {"quit", std::string(l.quit), true},
  };
}

Status setup_tray(shell::App& app, const config::SharedConfig& config) {
  auto tray = app.tray(shell::kMainTray);
  if (!tray) {
    const std::string text = "No tray icon \"main\" is configured in the application context";
    log::error(kLog, "{}", text);
    app.exit(1);
    return error(text);
  }

  // try_lock keeps the main thread from blocking; if the lock is busy, the snapshot stays a
  // default AgentConfig and shows as unpaired English until the next refresh.
  config::AgentConfig snapshot;
  if (auto locked = config->try_lock()) snapshot = **locked;

  auto menu = build_tray_menu(snapshot);
  // A failed menu returns its error without exiting and before any handler is registered.
  if (!menu) return std::move(menu).take_error();
  if (auto set = tray->set_menu(std::move(*menu)); !set) return set;

  tray->on_menu_event(
      [&app, config](const std::string& item_id) { handle_tray_menu_event(app, config, item_id); });
  tray->on_icon_event(
      [&app](const shell::TrayIconEvent& event) { handle_tray_icon_event(app, event); });
  return ok();
}

// The caller already holds the settings lock, so no lock is taken here.
void refresh_tray_menu(shell::App& app, const config::AgentConfig& locked) {
  auto tray = app.tray(shell::kMainTray);
  if (!tray) return;
  auto menu = build_tray_menu(locked);
  // This shell makes the native menu inside set_menu, so a failure there is a failed rebuild too.
  Status done = menu ? tray->set_menu(std::move(*menu)) : Status(std::move(menu).take_error());
  if (!done) log::warn(kLog, "Failed to refresh tray menu: {}", done.error());
}

}  // namespace kestrova::tray
