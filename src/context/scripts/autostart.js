// Launch at login, added to the page's global script interface.
(() => {
  const k = window.__KESTROVA__;
  if (!k || k.autostart) return;
  const call = (command) => () => k.core.invoke('plugin:autostart|' + command);
  k.autostart = Object.freeze({
    isEnabled: call('is_enabled'),
    enable: call('enable'),
    disable: call('disable'),
  });
})();
