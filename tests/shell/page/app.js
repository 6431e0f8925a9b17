// Exercises the page bridge and reports each outcome to the test shell's "report" command, which
// prints it for the test to read.
const k = window.__KESTROVA__;
const report = (name, ok, value) => k.core.invoke('report', { name, ok, value });

async function check(name, promise) {
  try {
    await report(name, true, await promise);
  } catch (e) {
    await report(name, false, e);
  }
}

document.addEventListener('DOMContentLoaded', async () => {
  const current = k.window.getCurrentWindow();
  document.getElementById('minimize').addEventListener('click', () => current.minimize());
  document.getElementById('hide').addEventListener('click', () => current.hide());
  // A second notification, sent while the first may still wait for its answer: its report says
  // whether the first one still did when this one was answered.
  let firstNotifyPending = true;
  document.getElementById('notify').addEventListener('click', () => check('notify-again',
      k.notification.sendNotification({ title: 'Again', body: 'second' })
          .then(() => ({ firstPending: firstNotifyPending }))));
  // After the shell's own handler of the press (it listens first): once the test reads this, the
  // shell has handled whatever that press asked of it.
  window.addEventListener('mousedown', (e) => report('press', true, e.target.id));

  await check('echo', k.core.invoke('echo', { text: 'grüße \u2028 "quoted" </script>', n: [1, 2] }));
  await check('fail', k.core.invoke('fail'));
  await check('unknown', k.core.invoke('no_such_command'));
  // Messages that bypass the page interface are answered too, never left pending.
  const raw = window.webkit.messageHandlers.kestrova;
  await check('raw-number', raw.postMessage(42).then((answer) => JSON.parse(answer)));
  await check('raw-no-command', raw.postMessage('{"args":{}}').then((answer) => JSON.parse(answer)));
  // Arguments nested far deeper than any command takes are refused before anything copies them.
  const deep = '{"cmd":"echo","args":{"a":' + '['.repeat(100000) + ']'.repeat(100000) + '}}';
  await check('raw-deep', raw.postMessage(deep).then((answer) => JSON.parse(answer)));
  await check('version', k.app.getVersion());
  await check('label', Promise.resolve(current.label));
  await check('inline', Promise.resolve(window.inlineScriptRan === true));
  await check('refused', k.core.invoke('plugin:updater|check'));
  await check('refused-facility', k.updater.check());
  await check('not-available', k.core.invoke('plugin:menu|new'));
  const notified = k.notification.sendNotification({ title: 'Bridge <i>test</i>',
                                                     body: '<b>bold</b> & more' });
  const settled = () => { firstNotifyPending = false; };
  notified.then(settled, settled);
  await check('notify', notified);
  await check('autostart', k.autostart.isEnabled());
  // The policy lets the page connect only to the service.
  const violation = new Promise((resolve) => document.addEventListener(
      'securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true }));
  await check('csp-connect', fetch('https://elsewhere.kestrova.example/x')
      .then(() => 'fetched', () => violation));
  await check('decorated', k.core.invoke('plugin:window|is_decorated', { label: 'main' }));

  let received;
  const event = new Promise((resolve) => { received = resolve; });
  const unlisten = await k.event.listen('ping', (e) => received(e.payload));
  // The test shell emits from a worker thread.
  await check('emit', k.core.invoke('emit', { event: 'ping', payload: { n: 42, s: 'ü' } }));
  await check('event', event);
  await unlisten();

  // Events from the page: to every window, and to the window a target names, as a label or as an
  // object; a target naming no window reaches none.
  const pongs = [];
  let lastPong;
  const allPongs = new Promise((resolve) => { lastPong = resolve; });
  await k.event.listen('pong', (e) => {
    pongs.push(e.payload);
    if (e.payload === 'last') lastPong(pongs);
  });
  const emitTo = (target, payload) =>
    k.core.invoke('plugin:event|emit_to', { target, event: 'pong', payload });
  await check('emit-page', k.event.emit('pong', 'all'));
  await check('emit-to-label', emitTo('main', 'label'));
  await check('emit-to-object', emitTo({ label: 'main' }, 'object'));
  await check('emit-to-other', emitTo({ label: 'elsewhere' }, 'other'));
  await check('emit-to-unnamed', emitTo({ kind: 'Any' }, 'unnamed'));
  await check('emit-to-number', emitTo(7, 'number'));
  await emitTo('main', 'last');
  await check('pongs', allPongs);
  // A command whose handling throws is answered with the error, and the shell goes on.
  await check('throws', k.core.invoke('throw'));

  await check('tray', k.core.invoke('set_tray_menu', { items: [
    { id: 'status', text: 'Status: Not paired', enabled: false },
    { id: 'show', text: 'Show_Window & <b>', enabled: true },
    { id: 'quit', text: 'Quit', enabled: true },
  ] }));

  await check('args', k.core.invoke('args'));
  document.getElementById('state').textContent = 'ready';
  await report('ready', true, null);
  // Only in the restart test: the program starts again, with the same arguments, and runs this
  // page once more.
  await k.core.invoke('restart_once');
});
