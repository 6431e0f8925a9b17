// Kestrova Agent's window reporter for KWin: tells the agent, over the session bus, which window
// is active whenever that changes. Nothing else is read, kept or sent. The agent fills in its own
// bus name before it loads the script.
const agent = '@AGENT@';

// KWin 6 names the active window activeWindow (signal windowActivated), KWin 5 activeClient
// (clientActivated). Every value goes as text, so that the call's signature is the same in both.
function report(window) {
  const text = (value) => (value === undefined || value === null ? '' : String(value));
  callDBus(agent, '/app/kestrova/FrontWindow', 'app.kestrova.FrontWindowReports', 'Activated',
           window ? text(window.desktopFileName) : '', window ? text(window.resourceClass) : '',
           window ? text(window.resourceName) : '', window ? text(window.caption) : '',
           window ? text(window.pid) : '');
}

(workspace.windowActivated || workspace.clientActivated).connect(report);
report(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);
