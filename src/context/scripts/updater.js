// Self-update, added to the page's global script interface. The access list grants the page none
// of these commands: updates run from the native side only, so a call here is refused.
(() => {
  const k = window.__KESTROVA__;
  if (!k || k.updater) return;
  k.updater = Object.freeze({
    check: () => k.core.invoke('plugin:updater|check'),
  });
})();
