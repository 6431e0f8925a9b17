// Desktop notifications, added to the page's global script interface.
(() => {
  const k = window.__KESTROVA__;
  if (!k || k.notification) return;
  k.notification = Object.freeze({
    isPermissionGranted: () => k.core.invoke('plugin:notification|is_permission_granted'),
    requestPermission: () => k.core.invoke('plugin:notification|request_permission'),
    sendNotification: (options) => {
      const o = typeof options === 'string' ? { title: options } : options;
      return k.core.invoke('plugin:notification|notify', { options: o });
    },
  });
})();
