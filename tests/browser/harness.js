// Starts and stops what a browser test needs: the local test database, the monitor and
// Debian's Chromium. Every child process is tracked and killed when the test process exits, so a
// failing test leaves nothing running.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { MongoClient } from 'mongodb';
import { chromium } from 'playwright-core';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const artifactsDir = join(repoRoot, 'tests', 'browser', 'artifacts');
const testdbBin = join(repoRoot, 'build', 'bin', 'testdb');
const javadbBin = join(repoRoot, 'build', 'bin', 'javadb');
// The server the browser tests and the benchmarks start: FerretDB (the default), or the Java
// server (MONITOR_TEST_DB=java), which keeps its data in memory only, so a restart empties it.
const testDb = process.env.MONITOR_TEST_DB || 'ferretdb';
if (testDb !== 'ferretdb' && testDb !== 'java') throw new Error(`MONITOR_TEST_DB must be ferretdb or java, not ${testDb}`);
export const monitorBin = join(repoRoot, 'build', 'bin', 'monitor');
const chromiumBin = '/usr/bin/chromium';

const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});
for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143]]) {
  process.once(signal, () => process.exit(code));
}

function requireFile(path, hint) {
  if (!existsSync(path)) throw new Error(`${path} is missing: ${hint}`);
}

/** A port that was free a moment ago on the loopback interface. */
export function freePort() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

/** Resolves when `stream` has produced a line matching `re`, with the match. */
function waitForLine(child, stream, re, what, timeoutMs) {
  return new Promise((ok, fail) => {
    let buf = '';
    let seen = '';
    const timer = setTimeout(() => done(new Error(`${what}: not ready after ${timeoutMs} ms; output:\n${seen}`)), timeoutMs);
    const onData = (chunk) => {
      buf += chunk;
      seen += chunk;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        const m = re.exec(line);
        if (m) return done(null, m);
      }
    };
    const onExit = (code, signal) => done(new Error(`${what}: exited (${code ?? signal}) before ready; output:\n${seen}`));
    function done(err, m) {
      clearTimeout(timer);
      stream.off('data', onData);
      child.off('exit', onExit);
      if (err) fail(err);
      else ok(m);
    }
    stream.setEncoding('utf8');
    stream.on('data', onData);
    child.on('exit', onExit);
  });
}

function startChild(bin, args, env) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

/** Sends SIGTERM, then SIGKILL if the process has not ended within `graceMs`. */
async function stopChild(child, graceMs = 10000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((ok) => child.once('exit', ok));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
}

/**
 * The local test database on a free loopback port with its data in a fresh directory.
 * stop() ends it; start() brings it back on the same port and directory with the same data.
 */
export async function startDatabase() {
  const bin = testDb === 'java' ? javadbBin : testdbBin;
  requireFile(bin, 'build the project first (cmake --build build)');
  const dir = await mkdtemp(join(tmpdir(), 'monitor-browser-db-'));
  // The first start binds a port the system chooses (0) and reports it; a restart takes it again.
  const db = {
    port: 0,
    dir,
    uri: '',
    child: null,
    async start() {
      const args = ['-addr', `127.0.0.1:${this.port}`];
      // The Node.js driver of the tests speaks to servers of wire version 9 and later.
      if (testDb === 'java') args.push('-wire-version', '13');
      if (testDb !== 'java') args.push('-dir', join(dir, 'data'));
      const child = startChild(bin, args);
      child.stderr.resume();
      this.child = child;
      const [line] = await waitForLine(child, child.stdout, /^mongodb:\/\/\S+$/, 'testdb', 60000).catch((e) => {
        child.kill('SIGKILL');
        throw e;
      });
      child.stdout.resume();
      this.uri = line;
      if (this.port === 0) this.port = Number(new URL(line).port);
    },
    async stop() {
      if (this.child) await stopChild(this.child);
      this.child = null;
    },
    async destroy() {
      await this.stop();
      await rm(dir, { recursive: true, force: true });
    },
  };
  await db.start();
  return db;
}

/** The monitor on a free loopback port against `uri`; `coll` is its -coll option when given,
 * `extraArgs` more options (a users file, say). */
export async function startMonitor(uri, coll, extraArgs = []) {
  requireFile(monitorBin, 'build the project first (cmake --build build)');
  // Port 0: the monitor binds a free port and names it in its start-up line.
  const args = ['-addr', '127.0.0.1:0', '-open=false'];
  if (coll !== undefined) args.push('-coll', coll);
  args.push(...extraArgs);
  const child = startChild(monitorBin, args, { MONGODB_URI: uri });
  child.stdout.resume();
  const [, port] = await waitForLine(child, child.stderr, /monitor serving http:\/\/127\.0\.0\.1:(\d+)\//, 'monitor', 30000).catch((e) => {
    child.kill('SIGKILL');
    throw e;
  });
  child.stderr.resume();
  return {
    url: `http://127.0.0.1:${port}/`,
    child,
    async stop() {
      await stopChild(child, 5000);
    },
  };
}

/** Debian's Chromium, headless, with a fresh profile that close() removes; `args` adds flags,
 * `httpCredentials` ({ username, password }) answers HTTP sign-in. */
export async function launchBrowser({ args = [], httpCredentials } = {}) {
  requireFile(chromiumBin, 'install Debian\'s chromium package (apt-get install -y chromium)');
  const profile = await mkdtemp(join(tmpdir(), 'monitor-browser-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumBin,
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
      ...args,
    ],
    viewport: { width: 1280, height: 900 },
    ...(httpCredentials ? { httpCredentials } : {}),
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A new page that records console errors, uncaught script errors and dialogs. Dialogs are
 * answered by `onDialog` (default: dismissed), after being recorded. With `polling`, the page
 * cannot open the live feed, as in a browser that has none: it polls (see withoutLiveFeed).
 */
export async function openPage(browser, url, { colorScheme = 'dark', onDialog, polling = false } = {}) {
  const page = await browser.context.newPage();
  if (polling) await withoutLiveFeed(page);
  const log = { consoleErrors: [], pageErrors: [], dialogs: [] };
  page.on('console', (msg) => {
    if (msg.type() === 'error') log.consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => log.pageErrors.push(String(err)));
  page.on('dialog', async (d) => {
    log.dialogs.push({ type: d.type(), message: d.message() });
    if (onDialog) await onDialog(d);
    else await d.dismiss();
  });
  await page.emulateMedia({ colorScheme });
  if (url) await page.goto(url);
  return { page, log };
}

/** Makes the page's browser one without Web Locks, before its script runs: the page then cannot
 * share the live feed among tabs and keeps to its timed polls, as such browsers do. */
export function withoutLiveFeed(page) {
  return page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'locks', { get: () => undefined }));
}

/** The time a never-set date-time field holds (year 1, as the queue's writers store it). */
export const NEVER = new Date('0001-01-01T00:00:00Z');

/** A queue row with every field set; `fields` overrides, and a field set to undefined is left out. */
export function row(srNo, fields = {}) {
  const doc = {
    _id: srNo,
    srNo,
    firstName: `First${srNo}`,
    lastName: `Last${srNo}`,
    email: `person${srNo}@example.edu`,
    status: 'pending',
    claimedBy: '',
    claimedAt: NEVER,
    doneAt: NEVER,
    attempts: 0,
    error: '',
    updatedAt: new Date(),
    ...fields,
  };
  for (const k of Object.keys(doc)) if (doc[k] === undefined) delete doc[k];
  return doc;
}

/** A driver client for seeding and checking database "vorn". */
export async function connectDb(uri) {
  const client = new MongoClient(uri, { serverSelectionTimeoutMS: 10000 });
  await client.connect();
  const vorn = client.db('vorn');
  return {
    client,
    coll: (name) => vorn.collection(name),
    /** Replaces every row of each named collection with the given rows. */
    async reset(byColl) {
      for (const [name, rows] of Object.entries(byColl)) {
        await vorn.collection(name).deleteMany({});
        if (rows.length) await vorn.collection(name).insertMany(rows);
      }
    },
    close: () => client.close(true),
  };
}

/** Polls `fn` until it returns a truthy value, which is returned; fails after `timeoutMs`. */
export async function eventually(fn, { timeoutMs = 15000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not met within ${timeoutMs} ms (last: ${last})`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/** Switches the monitor's active collection through its API. */
export async function switchTo(monitor, coll) {
  const r = await fetch(`${monitor.url}api/switch?coll=${encodeURIComponent(coll)}`, { method: 'POST' });
  if (r.status !== 200) throw new Error(`switch to ${coll}: status ${r.status}`);
}

/** The table body as lists of cell texts, one list per line. */
export function tableText(page) {
  return page.$$eval('#tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
}

/** Resolves once the page has applied a poll whose stats say `total` rows. */
export function waitForPoll(page, total, timeout = 15000) {
  return page.waitForFunction((t) => document.getElementById('s-total').textContent === String(t), total, {
    timeout,
  });
}

/**
 * Calls `fn` in the page with `this` bound to the variable `name` of the page's script, and the
 * plain values `args`; resolves with what it returns (awaited), as a plain value. The page's
 * script keeps its names to itself (one bundle, no globals): the variable is found through the
 * browser's debugger, in the scope of the popstate listener the page's start adds to the window,
 * so that the page ships nothing for its tests.
 */
export async function callInPage(page, name, fn, ...args) {
  const cdp = await page.context().newCDPSession(page);
  try {
    // The page's own world (not one the test driver made beside it) names the page's window.
    const contexts = [];
    cdp.on('Runtime.executionContextCreated', (e) => contexts.push(e.context));
    await cdp.send('Runtime.enable');
    // Listeners come with their functions only while the debugger is on.
    await cdp.send('Debugger.enable');
    const main = contexts.find((c) => c.auxData?.isDefault);
    if (!main) throw new Error("no execution context of the page's own");
    const group = 'call-in-page';
    const { result: win } = await cdp.send('Runtime.evaluate', { expression: 'window', contextId: main.id, objectGroup: group });
    const { listeners } = await cdp.send('DOMDebugger.getEventListeners', { objectId: win.objectId, objectGroup: group });
    const handler = listeners.find((l) => l.type === 'popstate')?.handler;
    if (!handler) throw new Error('the page added no popstate listener');
    const { internalProperties } = await cdp.send('Runtime.getProperties', { objectId: handler.objectId });
    const scopes = internalProperties.find((p) => p.name === '[[Scopes]]');
    const { result: chain } = await cdp.send('Runtime.getProperties', { objectId: scopes.value.objectId, ownProperties: true });
    for (const scope of chain) {
      if (!scope.value?.objectId) continue;
      const { result: vars } = await cdp.send('Runtime.getProperties', { objectId: scope.value.objectId, ownProperties: true });
      const found = vars.find((v) => v.name === name);
      if (!found?.value?.objectId) continue;
      const { result, exceptionDetails } = await cdp.send('Runtime.callFunctionOn', {
        objectId: found.value.objectId,
        functionDeclaration: String(fn),
        arguments: args.map((value) => ({ value })),
        awaitPromise: true,
        returnByValue: true,
      });
      if (exceptionDetails) throw new Error(`${name}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
      return result.value;
    }
    throw new Error(`no ${name} in the scope of the page's script`);
  } finally {
    await cdp.send('Debugger.disable').catch(() => {});
    await cdp.detach();
  }
}

/**
 * The rows the page holds (its rows store), as a list of objects with the keys they were received
 * with and their date-times as ISO texts (the time never set as the monitor writes it).
 */
export function pageRows(page) {
  return callInPage(page, 'rowStore', function rows() {
    const zero = Date.parse('0001-01-01T00:00:00Z');
    const keys = Object.keys(this.cols);
    return Array.from({ length: this.length }, (_, i) => {
      const r = {};
      for (const k of keys) {
        const col = this.cols[k];
        let v = col[i];
        if (col instanceof Float64Array) v = v !== v ? undefined : v === zero ? '0001-01-01T00:00:00Z' : new Date(v).toISOString();
        if (v !== undefined) r[k] = v;
      }
      return r;
    });
  });
}
