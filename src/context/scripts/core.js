// The page's global script interface, window.__KESTROVA__. The shell injects this function
// expression at document start in every frame-top document and calls it with the label of the
// page's window. Page to native: one message handler, "kestrova", receiving {cmd, args} as JSON
// text and answering each message with the JSON text [ok, value]. Native to page: the shell calls
// _emit(name, payload).
(function (windowLabel) {
  'use strict';
  if (window.__KESTROVA__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kestrova;
  const listeners = new Map();  // event name -> Map(listener id -> handler)

  // Rejections carry the error text, whether the shell or the engine fails the call.
  async function invoke(cmd, args = {}) {
    if (!channel) throw 'the native side is not reachable';
    let answer;
    try {
      answer = await channel.postMessage(JSON.stringify({ cmd, args }));
    } catch (e) {
      throw String(e && e.message !== undefined ? e.message : e);
    }
    const [ok, value] = JSON.parse(answer);
    if (!ok) throw value;
    return value;
  }

  function emitEvent(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event: name, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  async function listen(name, handler) {
    const id = await invoke('plugin:event|listen', { event: name });
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return () => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(id);
      return invoke('plugin:event|unlisten', { event: name, eventId: id });
    };
  }

  function windowHandle(label) {
    const call = (command) => () => invoke('plugin:window|' + command, { label });
    return Object.freeze({
      label,
      minimize: call('minimize'),
      hide: call('hide'),
      show: call('show'),
      setFocus: call('set_focus'),
      startDragging: call('start_dragging'),
      toggleMaximize: call('internal_toggle_maximize'),
    });
  }
  const currentWindow = windowHandle(windowLabel);

  // A primary press directly on a drag strip moves the window; a double press toggles maximise.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) ||
        !e.target.hasAttribute('data-kestrova-drag-region')) {
      return;
    }
    e.preventDefault();
    const action = e.detail === 2 ? currentWindow.toggleMaximize : currentWindow.startDragging;
    action().catch((err) => console.error(err));
  }, true);

  const api = {
    core: Object.freeze({ invoke }),
    event: Object.freeze({
      listen,
      emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    }),
    app: Object.freeze({
      getVersion: () => invoke('plugin:app|version'),
      getName: () => invoke('plugin:app|name'),
    }),
    window: Object.freeze({ getCurrentWindow: () => currentWindow }),
  };
  Object.defineProperty(api, '_emit', { value: emitEvent, enumerable: false });
  Object.defineProperty(window, '__KESTROVA__', { value: api, enumerable: false });
})
