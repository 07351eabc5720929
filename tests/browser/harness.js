'use strict';
// Starts the real client and the test server on loopback and drives the
// console page in Debian's Chromium.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CLIENT_BIN = process.env.KESTRUNE_CLIENT_BIN;
const TESTSERVER_BIN = process.env.KESTRUNE_TESTSERVER_BIN;
const CHROMIUM = process.env.KESTRUNE_CHROMIUM || '/usr/bin/chromium';
const SHOT_DIR = process.env.KESTRUNE_SCREENSHOT_DIR || os.tmpdir();

if (!CLIENT_BIN || !TESTSERVER_BIN) {
  throw new Error('set KESTRUNE_CLIENT_BIN and KESTRUNE_TESTSERVER_BIN to the built binaries');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; fails with `what` after `ms`.
async function until(fn, what, ms = 10000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) assert.fail('timed out waiting for ' + what);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A child process whose standard output is collected.
class Child {
  constructor(bin, args, env) {
    this.out = '';
    this.proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.setEncoding('utf8').on('data', (d) => { this.out += d; });
    this.proc.stderr.setEncoding('utf8').on('data', (d) => { this.out += d; });
    this.exited = new Promise((r) => this.proc.on('exit', r));
  }

  async waitOut(re, what, ms = 10000) {
    return until(() => this.out.match(re), what + ' (output so far: ' + this.out + ')', ms);
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
}

// kestrune-testserver on free ports, with its admin socket.
async function startServer(extra = []) {
  const args = ['--control-port', '0', '--data-port', '0', '--admin-port', '0', ...extra];
  const child = new Child(TESTSERVER_BIN, args, process.env);
  const m = await child.waitOut(/testserver ready control=(\d+) data=(\d+) admin=(\d+)\n/, 'test server');
  const admin = net.connect(Number(m[3]), '127.0.0.1');
  await new Promise((resolve, reject) => { admin.once('connect', resolve); admin.once('error', reject); });
  admin.setEncoding('utf8');
  let pending = '';
  const waiters = [];
  admin.on('data', (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      const w = waiters.shift();
      if (w) w(line);
    }
  });
  let chain = Promise.resolve();
  // One admin command at a time; its answer line.
  const command = (line) => {
    const run = chain.then(() => new Promise((resolve) => { waiters.push(resolve); admin.write(line + '\n'); }));
    chain = run.catch(() => {});
    return run;
  };
  return {
    child,
    controlPort: Number(m[1]),
    dataPort: Number(m[2]),
    command,
    async ok(line) {
      const a = await command(line);
      assert.match(a, /^ok/, line + ' -> ' + a);
      return a.slice(3);
    },
    async stop() { admin.destroy(); await child.stop(); },
  };
}

// A directory whose xdg-open does nothing, so that no browser opener ever
// reaches the desktop even when the settings are incomplete.
function quietOpenerDir() {
  const dir = tempDir('kestrune-opener-');
  fs.writeFileSync(path.join(dir, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return dir;
}

// kestrune-client with its console on a free port, in a fresh data directory.
// `cfg` overrides the settings aimed at `server` (or at a closed port); `bin`
// runs another build of the client.
async function startClient(server, cfg = {}, bin = CLIENT_BIN) {
  const dir = tempDir('kestrune-console-');
  const webPort = await freePort();
  const config = {
    serverAddr: '127.0.0.1',
    accessCode: 'test-code',
    controlPort: server ? server.controlPort : await freePort(),
    dataPort: server ? server.dataPort : await freePort(),
    token: '',
    clientName: 'test-client',
    localWebBind: '127.0.0.1',
    localWebPort: webPort,
    tunnels: [],
    ...cfg,
  };
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
  const opener = quietOpenerDir();
  const env = { ...process.env, KESTRUNE_QUIET: '1', PATH: opener + ':' + process.env.PATH };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = new Child(bin, ['-dir', dir], env);
  const m = await child.waitOut(/配置界面：(http:\/\/\S+\/)/, 'console address');
  const url = m[1];
  return {
    child,
    dir,
    url,
    // A request without browser headers, as a script would send it.
    request(method, p, body) { return request(url, method, p, body); },
    async stop() {
      await child.stop();
      for (const d of [dir, opener]) fs.rmSync(d, { recursive: true, force: true });
    },
  };
}

function request(base, method, p, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(new URL(p, base), { method, headers: data ? { 'Content-Type': 'application/json' } : {} }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text, json: () => JSON.parse(text) }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Opens the console in a fresh context. Every request the page makes is
// recorded; `finish` asserts that all of them went to the console itself and
// that the browser refused nothing under the page's security policy.
async function openConsole(browser, url, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  const requests = [];
  const problems = [];
  // `req` gives the browser's own start time (req.timing().startTime) once
  // the request has finished; `at` is when the test heard of it.
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), body: r.postData(), at: Date.now(), req: r }));
  page.on('console', (m) => { if (/Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  await until(() => page.evaluate(() => document.getElementById('stateText').textContent !== '读取中…'), 'first status');
  const origin = new URL(url).origin;
  return {
    page,
    requests,
    // Requests to the given path (query ignored) made since index `from`.
    sent(method, p, from = 0) {
      return requests.slice(from).filter((r) => r.method === method && new URL(r.url).pathname === p);
    },
    async finish() {
      for (const r of requests) {
        if (!r.url.startsWith('data:')) assert.equal(new URL(r.url).origin, origin, 'request left the console: ' + r.url);
      }
      assert.deepEqual(problems, []);
      await context.close();
    },
  };
}

// Texts of the cells of every table row.
function tableRows(page) {
  return page.$$eval('#tunnelBody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText.trim())));
}

// Holds a TCP listener that echoes, as a local service behind a tunnel.
async function echoServer() {
  const sockets = new Set();
  const srv = net.createServer((s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); s.pipe(s); });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    close() { for (const s of sockets) s.destroy(); return new Promise((r) => srv.close(r)); },
  };
}

module.exports = {
  SHOT_DIR, sleep, until, freePort, startServer, startClient, request, launchBrowser, openConsole, tableRows,
  echoServer,
};
