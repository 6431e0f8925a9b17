// The agent's page in headless Chromium against a scripted native side. Time moves only when a
// test moves Playwright's clock, so the 3-second status poll and the 5-second approval poll tick
// exactly when a test says.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { availableParallelism } from 'node:os';
import {
  BUILT_QR_SVG,
  FONT_CSS_ORIGIN,
  FONT_FILE_ORIGIN,
  FONT_SHEET,
  commandCalls,
  emit,
  launchBrowser,
  notice,
  openPage,
  release,
  script,
  startServer,
  status,
  stub,
  view,
} from './harness.mjs';

const GREEN = 'rgb(76, 175, 80)';
const ORANGE = 'rgb(255, 152, 0)';

// Every case has a browser context of its own and a clock that only it moves, so the cases of a
// group run side by side.
const parallel = { concurrency: Math.min(4, Math.max(2, availableParallelism() - 1)) };

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(t, options = {}) {
  const session = await openPage(browser, server, options);
  t.after(() => session.context.close());
  return session;
}

function expectView(actual, expected) {
  const picked = Object.fromEntries(Object.keys(expected).map((key) => [key, actual[key]]));
  assert.deepEqual(picked, expected);
}

// Console errors of the page's own making; the unreachable font service adds one of the browser's.
function consoleErrors(session) {
  return session.consoleMessages
    .filter((m) => m.type === 'error' && !m.text.startsWith('Failed to load resource'))
    .map((m) => m.text);
}

async function callCount(page, cmd) {
  return (await commandCalls(page, cmd)).length;
}

const paired = (fields = {}) => status({ isPaired: true, childName: 'Emma', ...fields });

describe('start sequence', parallel, () => {
  const cases = [
    {
      name: 'paired and running',
      status: paired(),
      registers: false,
      expect: {
        status: 'Connected and monitoring',
        dot: 'status-dot connected',
        sections: ['connected'],
        childName: 'Emma',
        monitoring: 'Active',
        monitoringColor: GREEN,
        toggleLabel: 'Pause monitoring',
      },
    },
    {
      name: 'paired and paused, without a child name',
      status: paired({ isPaused: true, childName: null }),
      registers: false,
      expect: {
        status: 'Monitoring paused',
        dot: 'status-dot paused',
        sections: ['connected'],
        childName: 'Unknown',
        monitoring: 'Paused',
        monitoringColor: ORANGE,
        toggleLabel: 'Resume monitoring',
      },
    },
    {
      name: 'unpaired without a stored code',
      status: status(),
      register: { ok: '482913' },
      registers: true,
      expect: { status: 'Waiting for pairing…', dot: 'status-dot', sections: ['pairing', 'parentHelp'], code: '482913' },
    },
    {
      name: 'unpaired with a stored code that registration replaces',
      status: status({ pairingCode: '111111' }),
      register: { ok: '222222' },
      // Registration stores the new code, so the settings hold it from then on.
      polled: status({ pairingCode: '222222' }),
      registers: true,
      expect: { status: 'Waiting for pairing…', sections: ['pairing', 'parentHelp'], code: '222222' },
    },
    {
      name: 'unpaired with a stored code, registration fails',
      status: status({ pairingCode: '111111' }),
      register: { err: 'HTTP error: operation timed out' },
      registers: true,
      expect: { status: 'Waiting for pairing…', dot: 'status-dot', sections: ['pairing', 'parentHelp'], code: '111111' },
    },
    {
      name: 'unpaired without a code, registration fails',
      status: status(),
      register: { err: 'Register failed (503 Service Unavailable): busy' },
      registers: true,
      expect: {
        status: 'Registration failed: Register failed (503 Service Unavailable): busy',
        dot: 'status-dot disconnected',
        sections: [],
        code: '------',
      },
    },
    {
      name: 'paired with a pending request of no type',
      status: paired({ pendingActionId: 'a-7' }),
      registers: false,
      expect: {
        status: 'Waiting for parent approval…',
        dot: 'status-dot paused',
        sections: ['pending'],
        pendingTitle: 'Waiting for parent approval',
        pendingMessage: 'Request to action has been sent to the parent.',
        pendingParent: null,
      },
    },
  ];

  for (const c of cases) {
    it(c.name, async (t) => {
      const session = await open(t, { answers: { get_status: { ok: c.status }, register_agent: c.register ?? { err: 'unused' } } });
      expectView(await view(session.page), c.expect);
      assert.equal(await callCount(session.page, 'register_agent'), c.registers ? 1 : 0);
      assert.deepEqual(consoleErrors(session), []);

      // The settings as the start sequence left them: the poll keeps the view as it was drawn.
      if (c.polled) await script(session.page, 'get_status', { ok: c.polled });
      await session.page.clock.runFor(3000);
      assert.equal(await callCount(session.page, 'get_status'), 2);
      expectView(await view(session.page), c.expect);
    });
  }

  it('subscribes to the four events, in order, before asking for the status', async (t) => {
    const { page } = await open(t);
    const { log } = await stub(page);
    assert.deepEqual(log.slice(0, 5), [
      'listen pairing-code',
      'listen status-update',
      'listen child-notice',
      'listen action-pending',
      'invoke get_status',
    ]);
  });

  it('shows a stored code while the registration is under way', async (t) => {
    const { page } = await open(t, {
      answers: { get_status: { ok: status({ pairingCode: '111111' }) }, register_agent: 'hold' },
    });
    expectView(await view(page), { status: 'Registering device…', sections: ['pairing', 'parentHelp'], code: '111111' });

    await release(page, 'register_agent', { ok: '333444' });
    expectView(await view(page), { status: 'Waiting for pairing…', code: '333444' });
  });

  it('starts the status poll only once registration and notices are done', async (t) => {
    const { page } = await open(t, { answers: { register_agent: 'hold', get_notices: 'hold' } });
    await page.clock.runFor(10000);
    assert.equal(await callCount(page, 'get_status'), 1);
    assert.equal(await callCount(page, 'get_notices'), 0);

    await release(page, 'register_agent', { ok: '482913' });
    await page.clock.runFor(10000);
    assert.equal(await callCount(page, 'get_status'), 1);

    await release(page, 'get_notices', { ok: [] });
    await page.clock.runFor(3000);
    assert.equal(await callCount(page, 'get_status'), 2);
  });

  it('reports a failed status read, never polls, and still follows events', async (t) => {
    const session = await open(t, { answers: { get_status: { err: 'settings unavailable' } } });
    const { page } = session;
    expectView(await view(page), { status: 'Failed to initialize', dot: 'status-dot disconnected', sections: [] });
    assert.deepEqual(consoleErrors(session), ['Init failed: settings unavailable']);

    await page.clock.runFor(10000);
    assert.equal(await callCount(page, 'get_status'), 1);

    await script(page, 'get_status', { ok: paired() });
    await emit(page, 'status-update', 'paired');
    expectView(await view(page), { status: 'Connected and monitoring', sections: ['connected'] });
  });

  it('stays as the mark-up shows it when the shell interface is missing', async (t) => {
    const session = await open(t, { noBridge: true });
    expectView(await view(session.page), { status: 'Initializing…', dot: 'status-dot', sections: [], footer: 'Kestrova Agent v1.2.16' });
    assert.equal(session.pageErrors.length, 1);
    assert.match(session.pageErrors[0], /__KESTROVA__/);
  });
});

describe('status poll and events', parallel, () => {
  it('polls every 3 seconds and draws what the poll brings', async (t) => {
    const session = await open(t, { answers: { get_status: { ok: status({ pairingCode: '482913' }) } } });
    const { page } = session;
    await script(page, 'get_status', { ok: paired() });

    await page.clock.runFor(2999);
    expectView(await view(page), { sections: ['pairing', 'parentHelp'] });
    await page.clock.runFor(1);
    expectView(await view(page), { status: 'Connected and monitoring', sections: ['connected'] });

    await script(page, 'get_status', { err: 'lock poisoned' });
    await page.clock.runFor(3000);
    expectView(await view(page), { status: 'Connected and monitoring', sections: ['connected'] });
    assert.deepEqual(consoleErrors(session), ['Status refresh failed: lock poisoned']);
  });

  const eventCases = [
    {
      name: 'pairing-code shows the code it carries',
      start: paired(),
      event: ['pairing-code', '739201'],
      expect: { status: 'Waiting for pairing…', sections: ['pairing', 'parentHelp'], code: '739201' },
    },
    {
      name: 'status-update renders a fresh status',
      start: status({ pairingCode: '482913' }),
      answers: { get_status: { ok: paired({ isPaused: true }) } },
      event: ['status-update', 'paired'],
      expect: { status: 'Monitoring paused', sections: ['connected'], toggleLabel: 'Resume monitoring' },
    },
    {
      name: 'child-notice reloads the notices',
      start: paired(),
      answers: { get_notices: { ok: [notice()] } },
      event: ['child-notice', notice()],
      expect: { sections: ['notice', 'connected'], noticeTitle: 'Time for a break' },
    },
    {
      name: 'action-pending shows the request and starts the approval poll',
      start: paired(),
      answers: { check_pending_action: { ok: { actionType: 'quit', status: 'pending' } } },
      event: ['action-pending', { actionId: 'a-9', actionType: 'quit' }],
      expect: {
        status: 'Waiting for parent approval…',
        sections: ['pending'],
        pendingMessage: 'Request to close the agent has been sent to the parent.',
      },
      approvalChecks: 1,
    },
  ];

  for (const c of eventCases) {
    it(c.name, async (t) => {
      const { page } = await open(t, { answers: { get_status: { ok: c.start } } });
      for (const [cmd, response] of Object.entries(c.answers ?? {})) await script(page, cmd, response);
      await emit(page, ...c.event);
      expectView(await view(page), c.expect);
      if (c.approvalChecks !== undefined) {
        await page.clock.runFor(5000);
        assert.equal(await callCount(page, 'check_pending_action'), c.approvalChecks);
      }
    });
  }

  it('fills in the parent of a pending request once the status names them', async (t) => {
    const pending = { pendingActionId: 'a-1', pendingActionType: 'pause' };
    const { page } = await open(t, { answers: { get_status: { ok: paired(pending) } } });
    expectView(await view(page), { sections: ['pending'], pendingParent: null });

    await script(page, 'get_status', { ok: paired({ ...pending, parentName: 'Anna', parentEmail: 'anna@example.com' }) });
    await page.clock.runFor(3000);
    expectView(await view(page), {
      status: 'Waiting for parent approval…',
      sections: ['pending'],
      pendingParent: ['Approval requested from', 'Anna', 'anna@example.com'],
    });
  });
});

describe('approval poll', parallel, () => {
  const pendingPause = paired({ pendingActionId: 'a-1', pendingActionType: 'pause' });
  const cases = [
    {
      name: 'approved pause',
      answer: { ok: { actionType: 'pause', isPaused: true, status: 'approved' } },
      statusAfter: { ok: paired({ isPaused: true }) },
      refreshes: true,
      stops: true,
      expect: { status: 'Monitoring paused', sections: ['connected'], toggleLabel: 'Resume monitoring' },
    },
    {
      name: 'approved unpair',
      answer: { ok: { actionType: 'unpair', pairingCode: '550123', status: 'approved' } },
      statusAfter: { ok: status({ pairingCode: '550123' }) },
      refreshes: false,
      stops: true,
      expect: { status: 'Waiting for pairing…', sections: ['pairing', 'parentHelp'], code: '550123' },
    },
    {
      name: 'approved unpair without a new code',
      answer: { ok: { actionType: 'unpair', pairingCode: null, status: 'approved' } },
      statusAfter: { ok: status() },
      refreshes: false,
      stops: true,
      expect: { status: 'Waiting for pairing…', sections: ['pairing', 'parentHelp'], code: '------' },
    },
    {
      name: 'approved quit',
      answer: { ok: { actionType: 'quit', status: 'approved' } },
      statusAfter: { err: 'agent gone' },
      refreshes: false,
      stops: true,
      expect: { status: 'Shutting down…', dot: 'status-dot disconnected', sections: [] },
    },
    {
      name: 'denied',
      answer: { ok: { actionType: 'pause', status: 'denied' } },
      statusAfter: { ok: paired() },
      refreshes: true,
      stops: true,
      expect: { status: 'Connected and monitoring', sections: ['connected'] },
    },
    {
      name: 'already decided in the background',
      answer: { ok: { status: 'no_pending' } },
      statusAfter: { ok: paired({ isPaused: true }) },
      refreshes: true,
      stops: true,
      expect: { status: 'Monitoring paused', sections: ['connected'] },
    },
    {
      name: 'not decided yet',
      answer: { ok: { actionType: 'pause', status: 'pending' } },
      statusAfter: { ok: pendingPause },
      refreshes: false,
      stops: false,
      expect: { status: 'Waiting for parent approval…', sections: ['pending'] },
    },
    {
      name: 'the check fails',
      answer: { err: 'HTTP error: connection refused' },
      statusAfter: { ok: pendingPause },
      refreshes: false,
      stops: false,
      expect: { status: 'Waiting for parent approval…', sections: ['pending'] },
      console: 'Approval polling error: HTTP error: connection refused',
    },
  ];

  for (const c of cases) {
    it(c.name, async (t) => {
      const session = await open(t, { answers: { get_status: { ok: paired() } } });
      const { page } = session;
      await script(page, 'toggle_pause', { ok: { actionId: 'a-1', status: 'pending_approval' } });
      await script(page, 'get_status', { ok: pendingPause });
      await page.click('#btnTogglePause');
      expectView(await view(page), {
        status: 'Waiting for parent approval…',
        dot: 'status-dot paused',
        sections: ['pending'],
        pendingMessage: 'Request to pause monitoring has been sent to the parent.',
      });

      // The status poll at 3 s still sees the request pending; the decision comes at 5 s.
      await page.clock.runFor(4999);
      assert.equal(await callCount(page, 'check_pending_action'), 0);
      await script(page, 'check_pending_action', c.answer);
      await script(page, 'get_status', c.statusAfter);
      const statusReads = await callCount(page, 'get_status');
      await page.clock.runFor(1);
      assert.equal(await callCount(page, 'check_pending_action'), 1);
      assert.equal(await callCount(page, 'get_status'), statusReads + (c.refreshes ? 1 : 0));
      expectView(await view(page), c.expect);

      await page.clock.runFor(10000);
      assert.equal(await callCount(page, 'check_pending_action'), c.stops ? 1 : 3);
      expectView(await view(page), c.expect);
      if (c.console) assert.ok(consoleErrors(session).includes(c.console));
    });
  }

  it('runs one approval timer however often a request is announced', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired() }, check_pending_action: { ok: { status: 'pending' } } } });
    await emit(page, 'action-pending', { actionId: 'a-1', actionType: 'pause' });
    await page.clock.runFor(2000);
    await emit(page, 'action-pending', { actionId: 'a-2', actionType: 'pause' });
    await page.clock.runFor(4999);
    assert.equal(await callCount(page, 'check_pending_action'), 0);
    await page.clock.runFor(1);
    assert.equal(await callCount(page, 'check_pending_action'), 1);
  });

  const cancelCases = [
    { name: 'cancelling withdraws the request', answer: { ok: { status: 'cancelled' } }, expect: { sections: ['connected'] } },
    {
      name: 'a failed cancel keeps the card, without a poll',
      answer: { err: 'bridge closed' },
      expect: { sections: ['pending'] },
      console: 'Cancel action failed: bridge closed',
    },
  ];

  for (const c of cancelCases) {
    it(c.name, async (t) => {
      const session = await open(t, {
        answers: {
          get_status: { ok: paired() },
          toggle_pause: { ok: { actionId: 'a-1', status: 'pending_approval' } },
          check_pending_action: { ok: { status: 'pending' } },
          cancel_pending_action: c.answer,
        },
      });
      const { page } = session;
      await page.click('#btnTogglePause');
      const statusReads = await callCount(page, 'get_status');
      await page.click('#btnCancelAction');
      assert.equal(await callCount(page, 'cancel_pending_action'), 1);
      assert.equal(await callCount(page, 'get_status'), statusReads + (c.console ? 0 : 1));
      expectView(await view(page), c.expect);

      await page.clock.runFor(10000);
      assert.equal(await callCount(page, 'check_pending_action'), 0);
      assert.deepEqual(consoleErrors(session), c.console ? [c.console] : []);
    });
  }
});

describe('pause and resume', parallel, () => {
  it('resumes at once and shows the fresh status', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired({ isPaused: true }) } } });
    await script(page, 'toggle_pause', { ok: { isPaused: false, status: 'toggled' } });
    await script(page, 'get_status', { ok: paired() });
    await page.click('#btnTogglePause');
    expectView(await view(page), { status: 'Connected and monitoring', sections: ['connected'], toggleLabel: 'Pause monitoring' });
  });

  it('shows nothing when the command fails', async (t) => {
    const session = await open(t, { answers: { get_status: { ok: paired() }, toggle_pause: { err: 'Request action failed (500 Internal Server Error): ' } } });
    const before = await view(session.page);
    await session.page.click('#btnTogglePause');
    assert.deepEqual(await view(session.page), before);
    assert.deepEqual(consoleErrors(session), ['Toggle pause failed: Request action failed (500 Internal Server Error): ']);
  });
});

describe('unpairing', parallel, () => {
  it('asks for confirmation in the sheet', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired() } } });
    await page.click('#btnReset');
    expectView(await view(page), {
      sections: ['connected', 'confirmOverlay'],
      confirm: [
        'Unpair this device?',
        'This will disconnect the device from the parent account. You will need to pair again.',
        'Cancel',
        'Confirm',
      ],
    });
  });

  const refusals = [
    ['the cancel button', (page) => page.click('#btnConfirmCancel')],
    ['the dimmed area', (page) => page.mouse.click(200, 120)],
  ];

  for (const [name, refuse] of refusals) {
    it(`a click on ${name} leaves the device paired and calls nothing`, async (t) => {
      const { page } = await open(t, { answers: { get_status: { ok: paired() } } });
      await page.click('#btnReset');
      await page.click('#confirmMessage');
      expectView(await view(page), { sections: ['connected', 'confirmOverlay'] });

      await refuse(page);
      expectView(await view(page), { status: 'Connected and monitoring', sections: ['connected'] });
      assert.equal(await callCount(page, 'reset_pairing'), 0);
    });
  }

  // Where keyboard focus is, and which of the controls behind the sheet are out of reach.
  const reach = (page) =>
    page.evaluate(() => ({
      focus: document.activeElement?.id || null,
      inert: ['btnMinimize', 'btnTogglePause', 'btnReset', 'linkTerms'].filter((id) => document.getElementById(id).closest('[inert]')),
    }));

  it('holds keyboard focus in the open sheet and gives it back when the sheet closes', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired() } } });
    await page.click('#btnReset');
    const focused = [(await reach(page)).focus];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      focused.push((await reach(page)).focus);
    }
    const [cancel, ok] = ['btnConfirmCancel', 'btnConfirmOk'];
    assert.deepEqual(focused, [cancel, ok, cancel, ok, cancel, ok, cancel]);
    assert.deepEqual((await reach(page)).inert, ['btnMinimize', 'btnTogglePause', 'btnReset', 'linkTerms']);

    await page.click('#btnConfirmCancel');
    assert.deepEqual(await reach(page), { focus: 'btnReset', inert: [] });
  });

  // However the button behind the sheet is activated again, one "Confirm" sends one request.
  const repeats = [
    [
      'Enter and Space after a click',
      async (page) => {
        await page.click('#btnReset');
        await page.keyboard.press('Enter');
        await page.keyboard.press('Space');
      },
    ],
    [
      'Enter twice from the keyboard',
      async (page) => {
        await page.focus('#btnReset');
        await page.keyboard.press('Enter');
        await page.keyboard.press('Enter');
      },
    ],
    [
      'two activations in one go',
      (page) =>
        page.evaluate(() => {
          const button = document.getElementById('btnReset');
          button.click();
          button.click();
        }),
    ],
  ];

  for (const [name, activate] of repeats) {
    it(`unpair activated again behind the sheet (${name}) sends at most one request`, async (t) => {
      const { page } = await open(t, {
        answers: { get_status: { ok: paired() }, reset_pairing: { ok: { actionId: 'a-5', status: 'pending_approval' } } },
      });
      await activate(page);
      if (await page.locator('#confirmOverlay').isVisible()) await page.click('#btnConfirmOk');
      const requests = await callCount(page, 'reset_pairing');
      assert.ok(requests <= 1, `${requests} unpair requests`);
    });
  }

  const answers = [
    {
      name: 'paired: the request waits for the parent',
      answer: { ok: { actionId: 'a-5', status: 'pending_approval' } },
      expect: {
        status: 'Waiting for parent approval…',
        sections: ['pending'],
        pendingMessage: 'Request to unpair this device has been sent to the parent.',
      },
      polls: true,
    },
    {
      name: 'no longer paired: a new code at once',
      answer: { ok: { pairingCode: '908172', status: 'reset' } },
      expect: { status: 'Waiting for pairing…', sections: ['pairing', 'parentHelp'], code: '908172' },
      polls: false,
    },
    {
      name: 'failure',
      answer: { err: 'Device is still paired. Ask a parent to approve unpairing first.' },
      expect: {
        status: 'Reset failed: Device is still paired. Ask a parent to approve unpairing first.',
        dot: 'status-dot disconnected',
        sections: ['connected'],
      },
      polls: false,
      console: 'Reset failed: Device is still paired. Ask a parent to approve unpairing first.',
    },
  ];

  for (const c of answers) {
    it(`confirmed, ${c.name}`, async (t) => {
      const session = await open(t, {
        answers: { get_status: { ok: paired() }, reset_pairing: c.answer, check_pending_action: { ok: { status: 'pending' } } },
      });
      const { page } = session;
      await page.click('#btnReset');
      await page.click('#btnConfirmOk');
      expectView(await view(page), c.expect);
      assert.equal(await callCount(page, 'reset_pairing'), 1);

      await page.clock.runFor(5000);
      assert.equal(await callCount(page, 'check_pending_action'), c.polls ? 1 : 0);
      assert.deepEqual(consoleErrors(session), c.console ? [c.console] : []);
    });
  }
});

describe('notice card', parallel, () => {
  const stepCases = [
    { name: 'three lines, one of them blank', todo: 'Save your game\n\n  Take a short walk  ', steps: ['Save your game', 'Take a short walk'] },
    { name: 'only blank lines', todo: '  \n\n \t ', steps: null },
    { name: 'no steps', todo: '', steps: null },
    { name: 'carriage returns', todo: 'One\r\nTwo', steps: ['One', 'Two'] },
  ];

  for (const c of stepCases) {
    it(`steps: ${c.name}`, async (t) => {
      const { page } = await open(t, { answers: { get_status: { ok: paired() }, get_notices: { ok: [notice({ todo: c.todo })] } } });
      expectView(await view(page), { sections: ['notice', 'connected'], noticeSteps: c.steps });
    });
  }

  it('shows each part of a notice only when it has text', async (t) => {
    const full = notice();
    const { page } = await open(t, { answers: { get_status: { ok: paired() }, get_notices: { ok: [full] } } });
    expectView(await view(page), {
      noticeTitle: full.title,
      noticeBody: full.body,
      noticeWhy: ['Why', full.why],
      noticeSteps: ['Save your game', 'Take a short walk'],
      noticeButton: { text: 'Let my parent know', disabled: false },
      noticeResult: null,
      dismissLabel: 'Close',
    });

    await script(page, 'get_notices', { ok: [notice({ body: '', why: '' })] });
    await emit(page, 'child-notice', notice());
    expectView(await view(page), { noticeTitle: full.title, noticeBody: null, noticeWhy: null });
  });

  it('stays hidden while unpaired, however many notices are listed', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: status({ pairingCode: '482913' }) }, get_notices: { ok: [notice()] } } });
    expectView(await view(page), { sections: ['pairing', 'parentHelp'] });
  });

  const messageCases = [
    {
      name: 'sent',
      answer: { ok: { status: 'sent' } },
      result: ['Your message was sent to your parent.', 'notice-result ok'],
      disabled: true,
    },
    {
      name: 'rate limited',
      answer: { ok: { retryAfterSec: 600, status: 'rate_limited' } },
      result: ['You can try again in a little while.', 'notice-result'],
      disabled: false,
    },
    {
      name: 'failed',
      answer: { err: 'Server returned 500 Internal Server Error: ' },
      result: ['You can try again in a little while.', 'notice-result'],
      disabled: false,
      console: 'Child message failed: Server returned 500 Internal Server Error: ',
    },
  ];

  for (const c of messageCases) {
    it(`message to the parent: ${c.name}`, async (t) => {
      const session = await open(t, {
        answers: { get_status: { ok: paired() }, get_notices: { ok: [notice()] }, send_child_message: c.answer },
      });
      const { page } = session;
      await page.click('#btnNoticeMessage');
      expectView(await view(page), {
        noticeResult: c.result,
        noticeButton: { text: 'Let my parent know', disabled: c.disabled },
      });
      assert.deepEqual(await commandCalls(page, 'send_child_message'), [{ cmd: 'send_child_message', args: { noticeId: 'n-1' } }]);
      assert.deepEqual(consoleErrors(session), c.console ? [c.console] : []);

      // The outcome belongs to the notice, so a later poll draws it again.
      await page.clock.runFor(3000);
      expectView(await view(page), { noticeResult: c.result });
      if (!c.disabled) {
        await page.click('#btnNoticeMessage');
        assert.equal(await callCount(page, 'send_child_message'), 2);
      }
    });
  }

  it('keeps the button disabled while the message is on its way', async (t) => {
    const { page } = await open(t, {
      answers: { get_status: { ok: paired() }, get_notices: { ok: [notice()] }, send_child_message: 'hold' },
    });
    await page.click('#btnNoticeMessage');
    await page.clock.runFor(3000);
    expectView(await view(page), { noticeButton: { text: 'Let my parent know', disabled: true }, noticeResult: null });

    await release(page, 'send_child_message', { ok: { status: 'sent' } });
    expectView(await view(page), { noticeResult: ['Your message was sent to your parent.', 'notice-result ok'] });
  });

  it('shows a notice already sent from an earlier run as sent', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired() }, get_notices: { ok: [notice({ sent: true })] } } });
    expectView(await view(page), {
      noticeButton: { text: 'Let my parent know', disabled: true },
      noticeResult: ['Your message was sent to your parent.', 'notice-result ok'],
    });
  });

  it('moves on to the next notice even when dismissing fails', async (t) => {
    const first = notice();
    const second = notice({ id: 'n-2', title: 'Bedtime soon' });
    const session = await open(t, {
      answers: { get_status: { ok: paired() }, get_notices: { ok: [first, second] }, dismiss_notice: { err: 'store locked' } },
    });
    const { page } = session;
    await page.click('#btnNoticeDismiss');
    expectView(await view(page), { sections: ['notice', 'connected'], noticeTitle: 'Bedtime soon' });
    assert.deepEqual(await commandCalls(page, 'dismiss_notice'), [{ cmd: 'dismiss_notice', args: { id: 'n-1' } }]);
    assert.deepEqual(consoleErrors(session), ['Dismiss failed: store locked']);

    // Not dismissed in the store, so the next load brings it back.
    await emit(page, 'child-notice', second);
    expectView(await view(page), { noticeTitle: first.title });
  });

  it('hides the card once the last notice is dismissed', async (t) => {
    const { page } = await open(t, {
      answers: { get_status: { ok: paired() }, get_notices: { ok: [notice()] }, dismiss_notice: { ok: null } },
    });
    await page.click('#btnNoticeDismiss');
    expectView(await view(page), { sections: ['connected'] });
  });

  it('hides the card when the notices cannot be read', async (t) => {
    const session = await open(t, { answers: { get_status: { ok: paired() }, get_notices: { ok: [notice()] } } });
    await script(session.page, 'get_notices', { err: 'no store' });
    await emit(session.page, 'child-notice', notice());
    expectView(await view(session.page), { sections: ['connected'] });
    assert.deepEqual(consoleErrors(session), ['Notices load failed: no store']);
  });
});

describe('language', parallel, () => {
  const table = (page, lang) => page.evaluate((l) => i18n[l], lang);

  it('applies a language named at load to the fixed texts and the status line', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired({ language: 'de' }) }, get_notices: { ok: [notice()] } } });
    const de = await table(page, 'de');
    expectView(await view(page), {
      title: 'Kindermodus - Kestrova',
      appTitle: 'Kindermodus',
      status: de.connectedAndMonitoring,
      labels: [de.connectedTo, de.deviceId, de.monitoring, de.lastReport],
      monitoring: de.active,
      toggleLabel: de.pauseMonitoring,
      noticeWhy: [de.noticeWhy, notice().why],
      noticeButton: { text: de.noticeMessageParent, disabled: false },
      dismissLabel: de.noticeDismiss,
    });
    const fixed = await page.evaluate(() =>
      ['parentHelpTitle', 'parentHelpText', 'parentHelpQr', 'legalNote', 'linkPrivacy', 'linkTerms', 'btnRegister', 'btnHowto', 'btnReset', 'btnCancelAction'].map(
        (id) => document.getElementById(id).textContent,
      ),
    );
    assert.deepEqual(fixed, [
      de.parentHelpTitle,
      de.parentHelpText,
      de.parentHelpQr,
      de.legalNote,
      de.linkPrivacy,
      de.linkTerms,
      de.createAccount,
      de.howItWorks,
      de.unpairDevice,
      de.cancelRequest,
    ]);
    const pairing = await page.evaluate(() => {
      const s = document.getElementById('pairingSection');
      return [s.querySelector('h2').textContent, s.querySelector('.subtitle').textContent, s.querySelector('.pairing-hint span').textContent];
    });
    assert.deepEqual(pairing, [de.pairingCode, 'Geben Sie diesen Code in der Kestrova-App ein, um dieses Gerät zu koppeln', de.pairingHint]);
  });

  it('switches the fixed texts at once; the pending card follows when next shown', async (t) => {
    const pending = { pendingActionId: 'a-1', pendingActionType: 'pause' };
    const { page } = await open(t, { answers: { get_status: { ok: paired(pending) } } });
    await script(page, 'get_status', { ok: paired({ ...pending, language: 'de' }) });
    await page.clock.runFor(3000);
    const de = await table(page, 'de');
    expectView(await view(page), {
      appTitle: 'Kindermodus',
      labels: [de.connectedTo, de.deviceId, de.monitoring, de.lastReport],
      pendingMessage: 'Request to pause monitoring has been sent to the parent.',
      status: 'Waiting for parent approval…',
    });

    await emit(page, 'action-pending', { actionId: 'a-2', actionType: 'pause' });
    expectView(await view(page), {
      pendingMessage: 'Anfrage zum Überwachung pausieren wurde an die Eltern gesendet.',
      status: de.waitingForApproval,
    });
  });

  it('fills the pending message in the language of the page', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired({ language: 'ru', pendingActionId: 'a-1', pendingActionType: 'pause' }) } } });
    expectView(await view(page), { pendingMessage: 'Запрос на приостановку мониторинга отправлен родителю.' });
  });

  it('shows English throughout for a language it does not know', async (t) => {
    const english = await view((await open(t, { answers: { get_status: { ok: paired() }, get_notices: { ok: [notice()] } } })).page);
    const unknown = await view((await open(t, { answers: { get_status: { ok: paired({ language: 'xx' }) }, get_notices: { ok: [notice()] } } })).page);
    assert.deepEqual(unknown, english);
  });

  it('appends a failed registration directly after the Chinese prefix', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: status({ language: 'zh' }) }, register_agent: { err: 'HTTP error: dns' } } });
    expectView(await view(page), { status: '注册失败：HTTP error: dns' });
  });

  it('lays Arabic out left to right', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired({ language: 'ar' }) } } });
    expectView(await view(page), { appTitle: 'وضع الطفل', title: 'وضع الطفل - Kestrova' });
    const layout = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
      direction: getComputedStyle(document.getElementById('connectedSection')).direction,
    }));
    assert.deepEqual(layout, { lang: 'en', dir: '', direction: 'ltr' });
  });

  it('opens web-site pages in the language of the page', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired() } } });
    await script(page, 'get_status', { ok: paired({ language: 'sv' }) });
    await page.clock.runFor(3000);
    await page.click('#linkPrivacy');
    assert.deepEqual(await commandCalls(page, 'open_link'), [{ cmd: 'open_link', args: { which: 'privacy', lang: 'sv' } }]);
  });
});

describe('links and window controls', parallel, () => {
  const links = [
    ['#btnRegister', 'register'],
    ['#btnHowto', 'howto'],
    ['.qr-row img', 'download'],
    ['#parentHelpQr', 'download'],
    ['#linkPrivacy', 'privacy'],
    ['#linkTerms', 'terms'],
  ];

  it('each link opens its page', async (t) => {
    const { page } = await open(t);
    for (const [selector] of links) await page.click(selector);
    const opened = (await commandCalls(page, 'open_link')).map((c) => [c.args.which, c.args.lang]);
    assert.deepEqual(opened, links.map(([, which]) => [which, 'en']));
  });

  it('writes a failed link to the console as the error alone', async (t) => {
    const session = await open(t, { answers: { open_link: { err: 'unknown link' } } });
    await session.page.click('#linkTerms');
    assert.deepEqual(consoleErrors(session), ['unknown link']);
  });

  it('minimises and hides the window; the page carries on behind it', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired() } } });
    await page.click('#btnMinimize');
    await page.click('#btnClose');
    assert.deepEqual((await stub(page)).windowCalls, ['minimize', 'hide']);

    await script(page, 'get_status', { ok: paired({ isPaused: true }) });
    await page.clock.runFor(3000);
    expectView(await view(page), { status: 'Monitoring paused' });
  });
});

describe('connected values', parallel, () => {
  const deviceIds = [
    ['40 characters', 'mac_0123456789abcdef0123456789abcdef0123', 'mac_0123456789abcdef…'],
    ['exactly 20 characters', 'mac_0123456789abcdef', 'mac_0123456789abcdef…'],
    ['shorter', 'mac_1', 'mac_1…'],
    ['characters outside the basic plane', '😀'.repeat(25), `${'😀'.repeat(20)}…`],
    ['none', null, '-'],
    ['empty', '', '-'],
  ];

  for (const [name, deviceId, shown] of deviceIds) {
    it(`device id: ${name}`, async (t) => {
      const { page } = await open(t, { answers: { get_status: { ok: paired({ deviceId }) } } });
      expectView(await view(page), { deviceId: shown });
    });
  }

  it('cuts a device id wider than its column with an ellipsis', async (t) => {
    const { page } = await open(t, { answers: { get_status: { ok: paired({ deviceId: 'Ｗ'.repeat(30) }) } } });
    const box = await page.evaluate(() => {
      const el = document.getElementById('deviceId');
      return { width: el.clientWidth, overflows: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow };
    });
    assert.ok(box.width <= 190, `device id is ${box.width}px wide`);
    assert.deepEqual([box.overflows, box.overflow], [true, 'ellipsis']);
  });

  const reports = [
    ['UTC, nine fraction digits', 'UTC', '2025-03-01T08:59:58.123456789+00:00', '8:59:58 AM'],
    ['Berlin, whole seconds', 'Europe/Berlin', '2025-03-01T08:59:58+00:00', '9:59:58 AM'],
    ['not set', 'UTC', null, '-'],
    ['not a time', 'UTC', 'yesterday', '-'],
  ];

  for (const [name, timezoneId, lastReportAt, shown] of reports) {
    it(`last report: ${name}`, async (t) => {
      const { page } = await open(t, { timezoneId, answers: { get_status: { ok: paired({ lastReportAt }) } } });
      expectView(await view(page), { lastReport: shown });
    });
  }
});

describe('text is never read as mark-up', parallel, () => {
  const markup = '<img src=x onerror="window.__injected=1"><b>bold</b>';
  const cases = [
    {
      name: 'status, pending parent and notice',
      answers: {
        get_status: { ok: paired({ childName: markup, parentName: markup, parentEmail: markup, pendingActionId: 'a-1', pendingActionType: markup }) },
        get_notices: { ok: [notice({ title: markup, body: markup, why: markup, todo: `${markup}\n${markup}` })] },
      },
      expect: {
        childName: markup,
        pendingParent: ['Approval requested from', markup, markup],
        pendingMessage: `Request to ${markup} has been sent to the parent.`,
        noticeTitle: markup,
        noticeBody: markup,
        noticeWhy: ['Why', markup],
        noticeSteps: [markup, markup],
      },
    },
    {
      name: 'registration error',
      answers: { register_agent: { err: markup } },
      expect: { status: `Registration failed: ${markup}` },
    },
    {
      name: 'pairing code from the service',
      answers: { register_agent: { ok: markup } },
      expect: { code: markup },
    },
    {
      name: 'replacement patterns in an action type',
      answers: { get_status: { ok: paired({ pendingActionId: 'a-1', pendingActionType: "$& $' $`" }) } },
      expect: { pendingMessage: "Request to $& $' $` has been sent to the parent." },
    },
  ];

  for (const c of cases) {
    it(c.name, async (t) => {
      const { page } = await open(t, { answers: c.answers });
      expectView(await view(page), c.expect);
      const dom = await page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        bold: document.querySelectorAll('b').length,
        injected: window.__injected ?? null,
      }));
      assert.deepEqual(dom, { images: 2, bold: 0, injected: null });
    });
  }
});

describe('page frame', parallel, () => {
  it('loads only its own files and the web-font style sheet, within its policy', async (t) => {
    const session = await open(t, { answers: { get_status: { ok: paired() }, get_notices: { ok: [notice()] } } });
    const { page, requests } = session;
    await page.click('#btnReset');
    await page.click('#btnConfirmCancel');
    const own = requests.filter((url) => url.startsWith(server.origin)).map((url) => new URL(url).pathname);
    const foreign = requests.filter((url) => !url.startsWith(server.origin));
    assert.deepEqual(own.sort(), ['/app.js', '/index.html', '/kv-wordmark.png', '/qr-download.svg', '/style.css']);
    assert.deepEqual(foreign, [FONT_SHEET]);
    assert.match(FONT_SHEET, /\/css2\?family=Inter:wght@400;500;600;700&display=swap$/);
    assert.deepEqual((await stub(page)).violations, []);
    assert.deepEqual(session.pageErrors, []);
  });

  it('lets only the pairing code be selected', async (t) => {
    const { page } = await open(t);
    const select = await page.evaluate(() =>
      ['pairingCode', 'statusText', 'parentHelpText'].map((id) => getComputedStyle(document.getElementById(id)).userSelect),
    );
    assert.deepEqual(select, ['text', 'none', 'none']);
  });

  it('scrolls tall content inside the page while the drag strip stays put', async (t) => {
    const long = 'A longer explanation from the parent. '.repeat(12);
    const { page } = await open(t, {
      answers: { get_status: { ok: paired() }, get_notices: { ok: [notice({ body: long, why: long })] } },
    });
    const frame = await page.evaluate(() => {
      const app = document.getElementById('app');
      app.scrollTop = app.scrollHeight;
      const strip = document.querySelector('.window-drag');
      return {
        scrolls: app.scrollHeight > app.clientHeight && app.scrollTop > 0,
        documentScroll: document.scrollingElement.scrollTop,
        stripTop: strip.getBoundingClientRect().top,
        stripMarker: strip.getAttribute('data-kestrova-drag-region'),
      };
    });
    assert.deepEqual(frame, { scrolls: true, documentScroll: 0, stripTop: 0, stripMarker: '' });
  });

  const qrBuilt = existsSync(BUILT_QR_SVG);
  const FINDER = ['#######', '#.....#', '#.###.#', '#.###.#', '#.###.#', '#.....#', '#######'];

  it('shows the generated QR code: 33 modules in a one-module margin', { skip: !qrBuilt && 'the build has generated no QR image' }, async (t) => {
    const svg = readFileSync(BUILT_QR_SVG, 'utf8');
    assert.match(svg, /^<svg [^>]*viewBox="0 0 35 35"[^>]*shape-rendering="crispEdges"/);
    assert.match(svg, /<rect width="35" height="35" fill="#FFFFFF"\/><path fill="#121417" d="[^"]+"\/><\/svg>\s*$/);

    // One screen pixel per module: read back what the page's image draws.
    const { page } = await open(t);
    const rows = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 35;
      canvas.height = 35;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(document.querySelector('.qr-row img'), 0, 0, 35, 35);
      const { data } = ctx.getImageData(0, 0, 35, 35);
      return Array.from({ length: 35 }, (_, y) =>
        Array.from({ length: 35 }, (_, x) => (data[(y * 35 + x) * 4] < 128 ? '#' : '.')).join(''),
      );
    });
    const block = (x, y) => rows.slice(y, y + 7).map((row) => row.slice(x, x + 7));
    assert.deepEqual([rows[0], rows[34]], ['.'.repeat(35), '.'.repeat(35)]);
    assert.deepEqual(rows.map((row) => row[0] + row[34]), Array(35).fill('..'));
    assert.deepEqual([block(1, 1), block(27, 1), block(1, 27)], [FINDER, FINDER, FINDER]);
    assert.notDeepEqual(block(27, 27), FINDER);
  });

  const versions = [
    ['the shell names its version', { ok: '1.2.17' }, 'Kestrova Agent v1.2.17', []],
    ['the version cannot be read', { err: 'not allowed' }, 'Kestrova Agent v1.2.16', ['Could not read app version: not allowed']],
  ];

  for (const [name, version, footer, warnings] of versions) {
    it(`footer: ${name}`, async (t) => {
      const session = await open(t, { version });
      expectView(await view(session.page), { footer });
      assert.deepEqual(session.consoleMessages.filter((m) => m.type === 'warning').map((m) => m.text), warnings);
    });
  }
});

describe('web fonts', parallel, () => {
  // Stands in for the font service's sheet; the rule shows whether the sheet applies to the screen.
  const PROBE_SHEET = '#appTitle { word-spacing: 3px; }';
  const titleSpacing = (page) => page.evaluate(() => getComputedStyle(document.getElementById('appTitle')).wordSpacing);
  // The engine takes a sheet whose media changed in a moment after its load event, and tells
  // nothing when it does: ask again until the rule shows, for up to a minute (which only a lost
  // sheet waits out) before calling it lost.
  async function settledTitleSpacing(page) {
    const end = Date.now() + 60000;
    while ((await titleSpacing(page)) !== '3px' && Date.now() < end) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return titleSpacing(page);
  }

  // A font host behind a dropping firewall or a captive portal: the connection is taken, and then
  // nothing ever comes back.
  async function silentHost() {
    const sockets = new Set();
    let reached;
    const connected = new Promise((resolve) => (reached = resolve));
    const host = createServer((socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      reached();
    });
    await new Promise((resolve) => host.listen(0, '127.0.0.1', resolve));
    return {
      port: host.address().port,
      connected,
      open: () => sockets.size,
      close: () => {
        for (const socket of sockets) socket.destroy();
        return new Promise((resolve) => host.close(resolve));
      },
    };
  }

  it('starts, registers and shows the code while the font host never answers', async (t) => {
    const host = await silentHost();
    t.after(() => host.close());
    const rules = [FONT_CSS_ORIGIN, FONT_FILE_ORIGIN].map((o) => `MAP ${new URL(o).hostname} 127.0.0.1:${host.port}`);
    const stalled = await launchBrowser([`--host-resolver-rules=${rules.join(', ')}`, '--no-proxy-server']);
    t.after(() => stalled.close());

    const session = await openPage(stalled, server, { fontService: (route) => route.continue(), waitUntil: 'domcontentloaded' });
    expectView(await view(session.page), { status: 'Waiting for pairing…', sections: ['pairing', 'parentHelp'], code: '482913' });
    // The font host holds the style sheet's request all this time.
    await host.connected;
    assert.ok(host.open() > 0);
    assert.equal(await session.page.evaluate(() => document.getElementById('webFonts').sheet), null);
  });

  // The sheet may arrive before the page script runs or long after; it applies either way.
  const arrivals = [
    ['at once', false],
    ['once the page shows its code', true],
  ];

  for (const [name, held] of arrivals) {
    it(`applies the font sheet that arrives ${name}`, async (t) => {
      let start;
      const started = held ? new Promise((resolve) => (start = resolve)) : null;
      const session = await open(t, {
        fontService: async (route) => {
          await started;
          route.fulfill({ contentType: 'text/css', body: PROBE_SHEET });
        },
        waitUntil: 'domcontentloaded',
      });
      const { page } = session;
      if (held) {
        expectView(await view(page), { code: '482913' });
        start();
      }
      assert.equal(await settledTitleSpacing(page), '3px');
      assert.deepEqual(session.requests.filter((url) => !url.startsWith(server.origin)), [FONT_SHEET]);
    });
  }
});
