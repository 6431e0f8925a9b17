// Kestrova Agent's window reporter (GNOME Shell 43 and 44): tells the agent, over the session
// bus, which window has the focus. Nothing else is read, kept or sent.
'use strict';

const {Gio, GLib, Meta} = imports.gi;

// @REPORTER@

class FrontWindowReporter {
  enable() {
    this._stop = startReporter();
  }

  disable() {
    this._stop();
    this._stop = null;
  }
}

function init() {
  return new FrontWindowReporter();
}
