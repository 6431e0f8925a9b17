// The part of the window reporter that both forms of the extension share; the agent puts it in
// place of the marker line of each form. It needs Gio, GLib, Meta and Shell in scope.
//
// Nothing is served on the bus: the reporter tells the program that holds the agent's bus name,
// and only it, which window has the focus whenever that changes. The window's title stays in the
// shell; only whether it has one is told.
const AGENT_NAME = 'app.kestrova.Agent';
const AGENT_PATH = '/app/kestrova/FrontWindow';
const AGENT_INTERFACE = 'app.kestrova.FrontWindowReports';

// The focused window: the desktop-entry id the shell matched it to (empty when it matched none),
// its class (a Wayland window's app id) and instance, whether it has a title, its process and
// kind. All empty when no window has the focus.
function describe(window) {
  if (!window) return ['', '', '', false, 0, false];
  const app = Shell.WindowTracker.get_default().get_window_app(window);
  const id = app && !app.is_window_backed() ? app.get_id() || '' : '';
  return [
    id,
    window.get_wm_class() || '',
    window.get_wm_class_instance() || '',
    Boolean(window.get_title()),
    Math.max(window.get_pid(), 0),
    window.get_client_type() === Meta.WindowClientType.WAYLAND,
  ];
}

// Reports until the returned function is called. A report goes to the unique name that holds
// the agent's name at that moment; a new holder is told the current window at once.
function startReporter() {
  let agent = null;
  let sent = null;
  let window = null;
  let windowSignals = [];

  const report = () => {
    if (!agent) return;
    const facts = describe(window);
    const key = JSON.stringify(facts);
    if (key === sent) return;
    sent = key;
    const to = agent;
    Gio.DBus.session.call(to, AGENT_PATH, AGENT_INTERFACE, 'Report',
        new GLib.Variant('(sssbib)', facts), null, Gio.DBusCallFlags.NO_AUTO_START, -1, null,
        (connection, result) => {
          try {
            connection.call_finish(result);
          } catch (e) {
            // Not taken: the next change tells everything again.
            if (agent === to && sent === key) sent = null;
          }
        });
  };

  const follow = () => {
    windowSignals.forEach((id) => window.disconnect(id));
    window = global.display.focus_window;
    windowSignals = window ? ['notify::title', 'notify::wm-class'].map(
        (signal) => window.connect(signal, report)) : [];
    report();
  };

  const focusSignal = global.display.connect('notify::focus-window', follow);
  const watch = Gio.bus_watch_name(Gio.BusType.SESSION, AGENT_NAME, Gio.BusNameWatcherFlags.NONE,
      (connection, name, owner) => {
        agent = owner;
        sent = null;
        report();
      },
      () => {
        agent = null;
      });
  follow();

  return () => {
    Gio.bus_unwatch_name(watch);
    global.display.disconnect(focusSignal);
    windowSignals.forEach((id) => window.disconnect(id));
    windowSignals = [];
    window = null;
    agent = null;
  };
}
