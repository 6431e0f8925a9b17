// Kestrova Agent's window reporter (GNOME Shell 45 and later, where extensions are ES modules):
// tells the agent, over the session bus, which window has the focus. Nothing else is read, kept
// or sent.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

// @REPORTER@

export default class FrontWindowReporter extends Extension {
  enable() {
    this._stop = startReporter();
  }

  disable() {
    this._stop();
    this._stop = null;
  }
}
