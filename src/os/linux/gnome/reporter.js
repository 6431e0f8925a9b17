// The part of the window reporter that both forms of the extension share; the agent puts it in
// place of the marker line of each form. It needs Gio, GLib and Meta in scope.
//
// Nothing is served on the bus: the reporter tells the program that holds the agent's bus name,
// and only it, which window has the focus whenever that changes. The window's title stays in the
// shell; only whether it has one is told.
const AGENT_NAME = 'app.kestrova.Agent';
const AGENT_PATH = '/app/kestrova/FrontWindow';
const AGENT_INTERFACE = 'app.kestrova.FrontWindowReports';

// The focused window, as facts the agent names it by with its own rules (the shell's own choice
// of application would name every program in a sandbox after the sandbox): its app id (a Wayland
// window's, whose class it is, or an X11 window's GTK application id), its X11 class and
// instance, the id of the sandbox it runs in, whether it has a title, and its process. All empty
// when no window has the focus.
function describe(window) {
  if (!window) return ['', '', '', '', false, 0];
  const wayland = window.get_client_type() === Meta.WindowClientType.WAYLAND;
  const wmClass = window.get_wm_class() || '';
  return [
    wayland ? wmClass : window.get_gtk_application_id() || '',
    wayland ? '' : wmClass,
    wayland ? '' : window.get_wm_class_instance() || '',
    window.get_sandboxed_app_id() || '',
    Boolean(window.get_title()),
    Math.max(window.get_pid(), 0),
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
    Gio.DBus.session.call(to, AGENT_PATH, AGENT_INTERFACE, 'Focused',
        new GLib.Variant('(ssssbi)', facts), null, Gio.DBusCallFlags.NO_AUTO_START, -1, null,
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
    windowSignals = window ? ['notify::title', 'notify::wm-class', 'notify::gtk-application-id'].map(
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
