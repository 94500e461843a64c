// How the dashboard looks on a realistic queue: the colours of both schemes, the layout of the
// strips at wide and narrow widths, and screenshots for the documentation.

import assert from 'node:assert/strict';
import { copyFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  artifactsDir,
  connectDb,
  launchBrowser,
  openPage,
  repoRoot,
  startDatabase,
  startMonitor,
  waitForPoll,
} from './harness.js';
import { realisticQueue } from './queue_fixture.js';

const schemes = {
  dark: { bg: '#0b0d10', panel: '#15181c', border: '#262a30', text: '#e8ecef', muted: '#8891a0' },
  light: { bg: '#f6f7f9', panel: '#ffffff', border: '#e3e6ea', text: '#0b0d10', muted: '#5a6472' },
};
const statusColours = { pending: '#8891a0', in_progress: '#d4a01a', done: '#2fa868', failed: '#e14b4b' };
const accent = '#5aa9ff';

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
}

describe('appearance', { timeout: 120000 }, () => {
  let db, monitor, browser;

  before(async () => {
    db = await startDatabase();
    const store = await connectDb(db.uri);
    await store.reset({ faculty: realisticQueue(40), student: realisticQueue(25, Date.now(), 1000) });
    await store.close();
    monitor = await startMonitor(db.uri);
    browser = await launchBrowser();
    await mkdir(artifactsDir, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await monitor?.stop();
    await db?.destroy();
  });

  for (const [scheme, c] of Object.entries(schemes)) {
    it(`uses the ${scheme} colours and is captured`, async () => {
      const { page, log } = await openPage(browser, monitor.url, { colorScheme: scheme });
      await waitForPoll(page, 40);
      await page.waitForFunction(() => document.getElementById('o-s-total').textContent === '25');

      const style = (sel, prop) => page.$eval(sel, (e, p) => getComputedStyle(e)[p], prop);
      const cases = [
        ['body', 'backgroundColor', c.bg],
        ['body', 'color', c.text],
        ['.cards .card', 'backgroundColor', c.panel],
        ['.cards .card', 'borderTopColor', c.border],
        ['table', 'backgroundColor', c.panel],
        ['#nodes .chip', 'backgroundColor', c.panel],
        ['[data-f="pending"]', 'backgroundColor', c.panel],
        ['[data-f="pending"]', 'color', c.muted],
        ['[data-f="all"]', 'color', c.text],
        ['[data-f="all"]', 'borderTopColor', accent],
        ['#coll-sel', 'backgroundColor', c.panel],
        ['#last-updated', 'color', c.muted],
        ['.bar', 'backgroundColor', c.border],
        ['#s-pending', 'color', statusColours.pending],
        ['#s-prog', 'color', statusColours.in_progress],
        ['#s-done', 'color', statusColours.done],
        ['#s-fail', 'color', statusColours.failed],
        ['#s-total', 'color', c.text],
        ['#bdone', 'backgroundColor', statusColours.done],
        ['#bprog', 'backgroundColor', statusColours.in_progress],
        ['#bfail', 'backgroundColor', statusColours.failed],
        ['#bpend', 'backgroundColor', statusColours.pending],
        ['#nodes .chip b', 'color', statusColours.in_progress],
        ['#tbody .err', 'color', statusColours.failed],
      ];
      for (const [sel, prop, hex] of cases) assert.equal(await style(sel, prop), rgb(hex), `${sel} ${prop}`);
      for (const [status, hex] of Object.entries(statusColours)) {
        const pill = `#tbody .pill.${status}`;
        assert.equal(await style(pill, 'color'), rgb(hex), pill);
        const bg = (await style(pill, 'backgroundColor')).replace(/\s/g, '');
        assert.equal(bg, rgb(hex).replace('rgb', 'rgba').replace(/\s/g, '').replace(')', ',0.15)'), `${pill} background`);
      }

      // Hovering an action button turns its border and text to the accent colour.
      await page.hover('text=Retry all failed');
      await page.waitForFunction((a) => {
        const b = [...document.querySelectorAll('.cards .btn')].find((e) => e.textContent === 'Retry all failed');
        return getComputedStyle(b).color === a;
      }, rgb(accent));
      assert.equal(await style('.cards .card:last-child .btn', 'borderTopColor'), rgb(accent));
      await page.mouse.move(0, 0);

      const file = `dashboard-${scheme}.png`;
      await page.screenshot({ path: join(artifactsDir, file), fullPage: true });
      // The README's pictures are refreshed on request only, so a test run leaves the tree clean.
      if (process.env.UPDATE_DOCS_SCREENSHOTS) {
        await mkdir(join(repoRoot, 'docs'), { recursive: true });
        await copyFile(join(artifactsDir, file), join(repoRoot, 'docs', file));
      }
      assert.deepEqual(log.consoleErrors, []);
      await page.close();
    });
  }

  const widths = [
    // width, overview cards side by side, status cards in one row
    [1280, true, true],
    [700, true, false],
    [560, false, false],
  ];
  for (const [width, sideBySide, oneRow] of widths) {
    it(`lays out the strips at ${width} px`, async () => {
      const { page } = await openPage(browser, null);
      await page.setViewportSize({ width, height: 900 });
      await page.goto(monitor.url);
      await waitForPoll(page, 40);
      const boxes = (sel) => page.$$eval(sel, (es) => es.map((e) => e.getBoundingClientRect().toJSON()));
      const [f, s] = await boxes('.overview .card');
      assert.equal(f.top === s.top, sideBySide, 'overview cards on one row');
      if (sideBySide) assert.ok(Math.abs(f.width - s.width) < 1, 'overview cards share the row equally');
      else assert.ok(Math.abs(f.width - s.width) < 1 && s.top >= f.bottom + 12 - 0.5, 'overview cards stacked, 12 apart');
      const cards = await boxes('.cards .card');
      assert.equal(cards.length, 5);
      assert.equal(cards.every((b) => b.top === cards[0].top), oneRow, 'status cards on one row');
      for (const b of cards) assert.ok(b.width >= 160 - 0.5, `status card ${b.width} px wide`);
      // Nothing sticks out sideways except the table, which may scroll the page.
      const main = (await boxes('main'))[0];
      for (const b of [...cards, f, s]) assert.ok(b.right <= main.right + 0.5, 'card inside the content area');
      await page.close();
    });
  }
});
