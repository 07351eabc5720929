'use strict';
// Times the console page with 1000 tunnels in Chromium: how long one status
// answer takes to render (measured in the page with performance.now()), and
// the page's size. Writes bench/console_page/results.md and the matching
// section of bench/RESULTS.md.
// Usage: node bench/console_page/bench.js <build dir>   (after tests/browser/ensure-deps.sh)
//        BEFORE=<kestrune-client of an earlier build> adds that build as a column.
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(process.argv[2] || path.join(ROOT, 'build'));
process.env.KESTRUNE_CLIENT_BIN = path.join(BUILD, 'kestrune-client');
process.env.KESTRUNE_TESTSERVER_BIN = path.join(BUILD, 'tools', 'testserver', 'kestrune-testserver');
const h = require('../../tests/browser/harness');

const TUNNELS = Number(process.env.KESTRUNE_BENCH_TUNNELS) || 1000;
const POLLS = 50;

function tunnels() {
  const out = [];
  for (let i = 0; i < TUNNELS; i++) {
    const kind = i % 10;
    const type = kind < 7 ? 'tcp' : kind < 9 ? 'udp' : 'http';
    out.push({ name: `svc-${i}`, type, localAddr: `192.168.${(i >> 8) & 255}.${i & 255}:${8000 + (i % 1000)}`, remark: i % 3 ? '' : `机房 ${i}` });
  }
  return out;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// In the page: runs `run` n times and returns the times in milliseconds,
// sorted; `make` (not timed) builds the value each run is given.
function installMeter(page) {
  return page.evaluate(() => {
    window.benchMeasure = async (n, make, run) => {
      const out = [];
      for (let i = 0; i < n; i++) {
        const arg = make();
        const t0 = performance.now();
        await run(arg);
        void document.body.offsetHeight;  // include style and layout
        out.push(performance.now() - t0);
      }
      return out.sort((x, y) => x - y);
    };
    // The kept answer with the inBytes of every `every`-th row moved.
    window.benchMoved = (every) => {
      const s = structuredClone(window.benchStatus);
      window.benchRound = (window.benchRound || 0) + 1;
      s.tunnels.forEach((t, i) => { if (i % every === 0) t.inBytes += 4096 * window.benchRound; });
      return s;
    };
  });
}

// One client with TUNNELS registered tunnels, from the given binary.
async function startBuild(bin) {
  const server = await h.startServer();
  const client = await h.startClient(server, { tunnels: tunnels() }, bin);
  await h.until(async () => (await client.request('GET', '/api/status')).json().tunnels.filter((t) => t.registered).length === TUNNELS,
    'registration', 60000);
  return { server, client };
}

// Figure name -> render times (ms) of POLLS answers, on a fresh console page.
async function measure(browser, client) {
  const con = await h.openConsole(browser, client.url);
  await h.until(async () => (await h.tableRows(con.page)).length === TUNNELS, 'rows', 20000);
  // Render alone, from a copy of one parsed answer: unchanged (an idle poll), with the
  // counters of 50 rows moved, and with every row moved.
  await installMeter(con.page);
  await con.page.evaluate(async () => { window.benchStatus = await api('GET', '/api/status'); });
  const times = {
    render: await con.page.evaluate((n) => benchMeasure(n, () => structuredClone(benchStatus), (s) => renderStatus(s)), POLLS),
    moved50: await con.page.evaluate((n) => benchMeasure(n, () => benchMoved(20), (s) => renderStatus(s)), POLLS),
    movedAll: await con.page.evaluate((n) => benchMeasure(n, () => benchMoved(1), (s) => renderStatus(s)), POLLS),
    // A whole poll: request, JSON, render.
    poll: await con.page.evaluate((n) => benchMeasure(n, () => null, () => loadStatus()), POLLS),
  };
  await con.finish();
  return times;
}

const FIGURES = [
  ['render', 'render one status answer'],
  ['moved50', 'render, counters of 50 rows moved,'],
  ['movedAll', 'render, every row moved,'],
  ['poll', 'whole poll (request, JSON, render)'],
];

async function main() {
  // BEFORE=<kestrune-client of an earlier build> adds it as a column; the
  // builds then take turns over the repetitions, so that a change in the
  // machine's load falls on both.
  const builds = [{ name: 'this build', bin: process.env.KESTRUNE_CLIENT_BIN }];
  if (process.env.BEFORE) builds.push({ name: 'earlier build', bin: path.resolve(process.env.BEFORE) });
  const reps = Number(process.env.BENCH_REPS) || (builds.length > 1 ? 3 : 1);
  const browser = await h.launchBrowser();
  try {
    for (const b of builds) {
      Object.assign(b, await startBuild(b.bin));
      b.pageBytes = Buffer.byteLength((await b.client.request('GET', '/')).text);
      b.statusBytes = Buffer.byteLength((await b.client.request('GET', '/api/status')).text);
      b.times = Object.fromEntries(FIGURES.map(([key]) => [key, []]));
    }
    for (let rep = 0; rep < reps; rep++) {
      for (const b of rep % 2 ? [...builds].reverse() : builds) {
        const times = await measure(browser, b.client);
        for (const [key] of FIGURES) b.times[key].push(...times[key]);
      }
    }

    const f = (v) => v.toFixed(1);
    const sorted = (v) => [...v].sort((x, y) => x - y);
    const cells = (fn) => builds.map(fn).join(' | ');
    const lines = [];
    for (const [key, label] of FIGURES) {
      for (const p of [50, 99]) lines.push(`| ${label} p${p} (ms) | ${cells((b) => f(percentile(sorted(b.times[key]), p)))} |`);
    }
    const os = require('node:os');
    const md = [
      '## Console page',
      '',
      `${new Date().toISOString().slice(0, 10)}, Chromium (headless), ${TUNNELS} tunnels, ${reps} repetition(s) of ${POLLS} polls per build` +
        `${builds.length > 1 ? ' in turning order' : ''}; times measured in the page with performance.now(), style and layout included; ` +
        `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`,
      '',
      `| figure | ${builds.length > 1 ? cells((b) => b.name) : 'value'} |`,
      `|---|${builds.map(() => '---:').join('|')}|`,
      ...lines,
      `| page size (bytes) | ${cells((b) => b.pageBytes)} |`,
      `| status answer size (bytes) | ${cells((b) => b.statusBytes)} |`,
      '',
      'Written by `node bench/console_page/bench.js <build dir>` (`BEFORE=<earlier kestrune-client>` adds that build); not part of `make test`.',
      '',
    ].join('\n');
    fs.writeFileSync(path.join(__dirname, 'results.md'), md);
    const resultsPath = path.join(ROOT, 'bench', 'RESULTS.md');
    const old = fs.readFileSync(resultsPath, 'utf8');
    const start = old.indexOf('## Console page\n');
    const kept = start < 0 ? old : old.slice(0, start) + (old.slice(start).match(/\n## (?!Console page)[\s\S]*$/) || [''])[0].replace(/^\n/, '');
    fs.writeFileSync(resultsPath, kept.replace(/\n*$/, '\n\n') + md);
    process.stdout.write(md);
  } finally {
    await browser.close();
    for (const b of builds) {
      if (b.client) await b.client.stop();
      if (b.server) await b.server.stop();
    }
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
