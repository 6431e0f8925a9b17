// Kestrova Agent's window reporter for KWin: tells the agent, over the session bus, which window
// is active whenever that changes. Of the title only whether there is one leaves KWin; nothing
// else is read, kept or sent. The agent fills in its own bus name before it loads the script.
const agent = '@AGENT@';

// KWin 6 names the active window activeWindow (signal windowActivated), KWin 5 activeClient
// (clientActivated). Texts and truth values only, so that the call's signature is the same in both
// (a number would be an int in one and a double in the other). Only X11 windows have an X window
// id; KWin 5.27 tells a window's kind by nothing else. A Wayland window's resource name is its
// program's file name, not an X11 instance, so the agent must know which kind it has.
function report(window) {
  const text = (value) => (value === undefined || value === null ? '' : String(value));
  const facts = window ? [text(window.desktopFileName), text(window.resourceClass),
                          text(window.resourceName), text(window.pid), Boolean(window.caption),
                          !window.windowId]
                       : ['', '', '', '', false, false];
  callDBus(agent, '/app/kestrova/FrontWindow', 'app.kestrova.FrontWindowReports', 'Activated',
           ...facts);
}

(workspace.windowActivated || workspace.clientActivated).connect(report);
report(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);
