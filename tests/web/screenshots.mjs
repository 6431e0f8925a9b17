// node screenshots.mjs OUT_DIR
//
// Draws the page at the window's 400 x 700 in its main states and four languages, as
// OUT_DIR/<state>-<lang>.png, for a person to compare with the design. The page is the one the
// build fills in (KESTROVA_WEB_BUILD_DIR, see run); without a generated QR image a stand-in is drawn.

import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, notice, openPage, startServer, status } from './harness.mjs';

const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node screenshots.mjs OUT_DIR');
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });

const LANGUAGES = ['en', 'de', 'ar', 'zh'];

const child = {
  isPaired: true,
  childName: 'Emma',
  deviceId: 'mac_6f1c2a9e-3b7d-4e8a-9c51-2d0f7b3e8a64',
  lastReportAt: '2025-03-01T08:58:41.512000+00:00',
  parentName: 'Anna Berg',
  parentEmail: 'anna.berg@example.com',
};

const STATES = {
  pairing: { record: {}, answers: { register_agent: { ok: '482913' } } },
  connected: { record: child },
  paused: { record: { ...child, isPaused: true } },
  pending: { record: { ...child, pendingActionId: 'a-1', pendingActionType: 'pause' } },
  notice: {
    record: child,
    answers: {
      get_notices: {
        ok: [
          notice({
            title: 'Time for a break',
            body: 'You have played Block Builder for two hours today.',
            why: 'Your daily limit for games is two hours.',
            todo: 'Save your game\nTake a short walk or read a book\nAsk me if you need more time for a project',
          }),
        ],
      },
    },
  },
  confirmation: { record: child, click: '#btnReset' },
};

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const lang of LANGUAGES) {
    for (const [name, state] of Object.entries(STATES)) {
      const { page, context } = await openPage(browser, server, {
        answers: { get_status: { ok: status({ ...state.record, language: lang }) }, ...state.answers },
      });
      if (state.click) await page.click(state.click);
      const file = path.join(outDir, `${name}-${lang}.png`);
      await page.screenshot({ path: file });
      await context.close();
      console.log(file);
    }
  }
} finally {
  await browser.close();
  await server.close();
}
