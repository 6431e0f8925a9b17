// Shared by the page tests and the screenshot script: a loopback server for the page's files, a
// Debian Chromium driven by playwright-core, and a scripted stand-in for the shell's global script
// interface (window.__KESTROVA__) injected before any page script runs.

import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const WEB_DIR = fileURLToPath(new URL('../../web/', import.meta.url));

// The build's page folder: index.html with the deployment's settings filled in, and the QR image
// the build generates. ctest names it; a run by hand takes the default build folder.
const BUILD_WEB_DIR = process.env.KESTROVA_WEB_BUILD_DIR ?? fileURLToPath(new URL('../../build/web/', import.meta.url));
export const BUILT_QR_SVG = path.join(BUILD_WEB_DIR, 'qr-download.svg');

function readBuiltPage() {
  const file = path.join(BUILD_WEB_DIR, 'index.html');
  if (!existsSync(file)) throw new Error(`${file} is missing: configure the build first, it is made from web/index.html`);
  const html = readFileSync(file, 'utf8');
  const sheet = html.match(/<link id="webFonts" [^>]*href="([^"]+)"/);
  const files = html.match(/<link rel="preconnect" href="([^"]+)" crossorigin>/);
  if (!sheet || !files) throw new Error(`${file} names no web-font hosts`);
  return { html, fontSheet: sheet[1].replaceAll('&amp;', '&'), fontFileOrigin: files[1] };
}

// The page as the agent embeds it, and the deployment's web-font hosts it names: the style sheet
// and the origin of the font files (the preconnect in anonymous cross-origin mode).
const BUILT_PAGE = readBuiltPage();
export const FONT_SHEET = BUILT_PAGE.fontSheet;
export const FONT_CSS_ORIGIN = new URL(FONT_SHEET).origin;
export const FONT_FILE_ORIGIN = BUILT_PAGE.fontFileOrigin;

// The same directives the shell sends with index.html, so that an inline script or handler that
// would be dead in the agent is dead here too.
const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  'connect-src https://service.kestrova.example',
  `style-src 'self' 'unsafe-inline' ${FONT_CSS_ORIGIN}`,
  `font-src ${FONT_FILE_ORIGIN}`,
  "img-src 'self' data:",
  "script-src 'self'",
].join('; ');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// Stands in for the generated QR code when the build has not made one.
const PLACEHOLDER_QR =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 35 35"><rect width="35" height="35" fill="#FFFFFF"/>' +
  '<path fill="#121417" d="M1 1h7v7H1zM27 1h7v7h-7zM1 27h7v7H1z"/></svg>';

function pageFiles() {
  const files = new Map();
  files.set('/index.html', Buffer.from(BUILT_PAGE.html));
  for (const name of ['style.css', 'app.js', 'kv-wordmark.png', 'KVicon.png', 'KV_logo.png']) {
    files.set(`/${name}`, readFileSync(path.join(WEB_DIR, name)));
  }
  files.set('/qr-download.svg', existsSync(BUILT_QR_SVG) ? readFileSync(BUILT_QR_SVG) : Buffer.from(PLACEHOLDER_QR));
  return files;
}

export async function startServer() {
  const files = pageFiles();
  const server = createServer((req, res) => {
    const urlPath = new URL(req.url, 'http://localhost').pathname;
    const body = files.get(urlPath === '/' ? '/index.html' : urlPath);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'content-type': CONTENT_TYPES[path.extname(urlPath)] ?? 'application/octet-stream' };
    if (urlPath.endsWith('.html') || urlPath === '/') headers['content-security-policy'] = CONTENT_SECURITY_POLICY;
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((resolve) => server.close(resolve)) };
}

export function launchBrowser(extraArgs = []) {
  // launch() gives every run a fresh temporary profile directory of its own.
  return chromium.launch({
    executablePath: process.env.KESTROVA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

// Runs inside the page before its scripts. Every command answer is scripted per command as a list
// that is used up in order, its last entry repeating: { ok: value } resolves, { err: text }
// rejects, 'hold' keeps the call open until the test releases it.
function installBridgeStub(scenario) {
  const answers = scenario.answers;
  const held = new Map();
  const listeners = new Map();
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const stub = {
    log: [],
    calls: [],
    windowCalls: [],
    violations: [],
    script(cmd, ...responses) {
      answers[cmd] = responses;
    },
    emit(name, payload) {
      for (const handler of listeners.get(name) ?? []) handler({ event: name, id: 1, payload: clone(payload) });
    },
    release(cmd, response) {
      const queue = held.get(cmd) ?? [];
      if (queue.length === 0) throw new Error(`no held call of ${cmd}`);
      queue.shift()(response);
    },
    heldCount(cmd) {
      return held.get(cmd)?.length ?? 0;
    },
  };
  window.__bridgeStub = stub;
  document.addEventListener('securitypolicyviolation', (e) => {
    stub.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  if (scenario.noBridge) return;

  const nextAnswer = (cmd) => {
    const list = answers[cmd];
    if (!list || list.length === 0) return { err: `no answer scripted for ${cmd}` };
    return list.length > 1 ? list.shift() : list[0];
  };
  const settle = (response, resolve, reject) => {
    if ('ok' in response) resolve(clone(response.ok));
    else reject(response.err);
  };
  const windowOp = (name) => () => {
    stub.windowCalls.push(name);
    return Promise.resolve();
  };

  window.__KESTROVA__ = {
    core: {
      invoke(cmd, args = {}) {
        stub.log.push(`invoke ${cmd}`);
        stub.calls.push({ cmd, args: clone(args) });
        const response = nextAnswer(cmd);
        return new Promise((resolve, reject) => {
          if (response === 'hold') {
            if (!held.has(cmd)) held.set(cmd, []);
            held.get(cmd).push((later) => settle(later, resolve, reject));
          } else {
            settle(response, resolve, reject);
          }
        });
      },
    },
    event: {
      listen(name, handler) {
        stub.log.push(`listen ${name}`);
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(handler);
        return Promise.resolve(() => {});
      },
    },
    app: {
      getVersion() {
        return scenario.version.ok !== undefined ? Promise.resolve(scenario.version.ok) : Promise.reject(scenario.version.err);
      },
    },
    window: {
      getCurrentWindow() {
        return { label: 'main', minimize: windowOp('minimize'), hide: windowOp('hide') };
      },
    },
  };
}

// A status record as "get_status" answers it, every key present.
export function status(fields = {}) {
  return {
    childName: null,
    deviceId: 'mac_6f1c2a9e-3b7d-4e8a-9c51-2d0f7b3e8a64',
    isPaired: false,
    isPaused: false,
    language: 'en',
    lastReportAt: null,
    parentEmail: null,
    parentName: null,
    pairingCode: null,
    pendingActionId: null,
    pendingActionType: null,
    ...fields,
  };
}

export function notice(fields = {}) {
  return {
    id: 'n-1',
    kind: 'limit',
    title: 'Time for a break',
    body: 'You have played for two hours today.',
    why: 'Your daily limit for games is two hours.',
    todo: 'Save your game\nTake a short walk',
    createdAt: '2025-03-01T08:00:00Z',
    receivedAt: '2025-03-01T08:00:01+00:00',
    sent: false,
    ...fields,
  };
}

// Opens the page with the given command answers. Unless a test says otherwise, the agent is
// unpaired with nothing stored and registration hands out a fresh code, the web-font hosts fail as
// offline (fontService: a route handler for their requests instead) and the page is open once it
// has loaded (waitUntil: an earlier point of the navigation).
export async function openPage(browser, server, options = {}) {
  const scenario = {
    answers: {
      get_status: [{ ok: status() }],
      register_agent: [{ ok: '482913' }],
      get_notices: [{ ok: [] }],
      open_link: [{ ok: null }],
      ...Object.fromEntries(Object.entries(options.answers ?? {}).map(([cmd, list]) => [cmd, [].concat(list)])),
    },
    version: options.version ?? { ok: '1.2.16' },
    noBridge: options.noBridge ?? false,
  };
  const context = await browser.newContext({
    viewport: { width: 400, height: 700 },
    locale: 'en-US',
    timezoneId: options.timezoneId ?? 'UTC',
    // Reduced motion ends the sheet's slide at once, so clicks never wait for an animation.
    reducedMotion: options.reducedMotion ?? 'reduce',
  });
  const requests = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    requests.push(url);
    // Nothing outside the loopback server is reachable; unless a test stands in for it, the font
    // service fails fast, as offline.
    if (url.startsWith(server.origin)) route.continue();
    else if (options.fontService && [FONT_CSS_ORIGIN, FONT_FILE_ORIGIN].some((o) => url.startsWith(`${o}/`))) options.fontService(route);
    else route.abort('internetdisconnected');
  });
  const page = await context.newPage();
  const consoleMessages = [];
  const pageErrors = [];
  page.on('console', (msg) => consoleMessages.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (error) => pageErrors.push(error.message));
  // Time stands still until a test moves it. The installed clock runs until it is paused, so the
  // pause lies well ahead of the install on a busy machine too.
  const start = new Date('2025-03-01T09:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 60_000));
  await page.addInitScript(installBridgeStub, scenario);
  await page.goto(`${server.origin}/index.html`, { waitUntil: options.waitUntil ?? 'load' });
  return { page, context, requests, consoleMessages, pageErrors };
}

// Everything a person sees of the page's state, read in one go.
export function view(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const text = (id) => el(id).textContent;
    const shown = (id) => el(id).checkVisibility();
    return {
      title: document.title,
      appTitle: text('appTitle'),
      status: text('statusText'),
      dot: el('statusDot').className,
      sections: ['noticeSection', 'pendingSection', 'pairingSection', 'parentHelp', 'connectedSection', 'confirmOverlay']
        .filter(shown)
        .map((id) => id.replace(/Section$/, '')),
      code: text('pairingCode'),
      childName: text('childName'),
      deviceId: text('deviceId'),
      monitoring: text('monitoringStatus'),
      monitoringColor: getComputedStyle(el('monitoringStatus')).color,
      lastReport: text('lastReport'),
      toggleLabel: text('btnTogglePause'),
      labels: [...document.querySelectorAll('.label')].map((l) => l.textContent),
      pendingTitle: text('pendingTitle'),
      pendingMessage: text('pendingMessage'),
      pendingParent: shown('pendingParent')
        ? [text('pendingParentLabel'), text('pendingParentName'), text('pendingParentEmail')]
        : null,
      confirm: [text('confirmTitle'), text('confirmMessage'), text('btnConfirmCancel'), text('btnConfirmOk')],
      noticeTitle: text('noticeTitle'),
      noticeBody: shown('noticeBody') ? text('noticeBody') : null,
      noticeWhy: shown('noticeWhyBlock') ? [text('noticeWhyLabel'), text('noticeWhy')] : null,
      noticeSteps: shown('noticeTodoBlock') ? [...el('noticeTodo').children].map((li) => li.textContent) : null,
      noticeButton: { text: text('btnNoticeMessage'), disabled: el('btnNoticeMessage').disabled },
      noticeResult: shown('noticeResult') ? [text('noticeResult'), el('noticeResult').className] : null,
      dismissLabel: el('btnNoticeDismiss').getAttribute('aria-label'),
      footer: text('footerVersion'),
    };
  });
}

export function stub(page) {
  return page.evaluate(() => {
    const s = window.__bridgeStub;
    return { log: s.log, calls: s.calls, windowCalls: s.windowCalls, violations: s.violations };
  });
}

export async function commandCalls(page, cmd) {
  const { calls } = await stub(page);
  return calls.filter((c) => c.cmd === cmd);
}

export function script(page, cmd, ...responses) {
  return page.evaluate(([c, r]) => window.__bridgeStub.script(c, ...r), [cmd, responses]);
}

export function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__bridgeStub.emit(n, p), [name, payload]);
}

export function release(page, cmd, response) {
  return page.evaluate(([c, r]) => window.__bridgeStub.release(c, r), [cmd, response]);
}
