// The part of the window reporter that both forms of the extension share; the agent puts it in
// place of the marker line of each form. It needs Gio, Meta and Shell in scope.
const INTERFACE = `
<node>
  <interface name="app.kestrova.FrontWindow">
    <method name="Get">
      <arg type="s" direction="out" name="app"/>
      <arg type="s" direction="out" name="wm_class"/>
      <arg type="s" direction="out" name="wm_instance"/>
      <arg type="s" direction="out" name="title"/>
      <arg type="i" direction="out" name="pid"/>
      <arg type="b" direction="out" name="wayland"/>
    </method>
  </interface>
</node>`;

// The focused window: the desktop-entry id the shell matched it to (empty when it matched none),
// its class (a Wayland window's app id), title, process and kind.
function describe(window) {
  if (!window) return ['', '', '', '', 0, false];
  const app = Shell.WindowTracker.get_default().get_window_app(window);
  const id = app && !app.is_window_backed() ? app.get_id() || '' : '';
  return [
    id,
    window.get_wm_class() || '',
    window.get_wm_class_instance() || '',
    window.get_title() || '',
    Math.max(window.get_pid(), 0),
    window.get_client_type() === Meta.WindowClientType.WAYLAND,
  ];
}

// Answers the agent's questions until the returned object is unexported.
function exportReporter() {
  const object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, {
    Get: () => describe(global.display.focus_window),
  });
  object.export(Gio.DBus.session, '/app/kestrova/FrontWindow');
  return object;
}
