'use strict';
// Times the console page with 1000 tunnels in Chromium: how long one status
// answer takes to render (measured in the page with performance.now()), and
// the page's size. Writes bench/console_page/results.md and the matching
// section of bench/RESULTS.md.
// Usage: node bench/console_page/bench.js <build dir>   (after tests/browser/ensure-deps.sh)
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

async function main() {
  const server = await h.startServer();
  const client = await h.startClient(server, { tunnels: tunnels() });
  const browser = await h.launchBrowser();
  try {
    await h.until(async () => (await client.request('GET', '/api/status')).json().tunnels.filter((t) => t.registered).length === TUNNELS,
      'registration', 60000);
    const page = (await client.request('GET', '/')).text;
    const pageBytes = Buffer.byteLength(page);
    const statusBytes = Buffer.byteLength((await client.request('GET', '/api/status')).text);

    const con = await h.openConsole(browser, client.url);
    await h.until(async () => (await h.tableRows(con.page)).length === TUNNELS, 'rows', 20000);
    // Render alone, from one parsed answer: unchanged (an idle poll), with the
    // counters of 50 rows moved, and with every row moved (the table rebuilt).
    await installMeter(con.page);
    await con.page.evaluate(async () => { window.benchStatus = await api('GET', '/api/status'); });
    const render = await con.page.evaluate((n) => benchMeasure(n, () => benchStatus, (s) => renderStatus(s)), POLLS);
    const moved50 = await con.page.evaluate((n) => benchMeasure(n, () => benchMoved(20), (s) => renderStatus(s)), POLLS);
    const movedAll = await con.page.evaluate((n) => benchMeasure(n, () => benchMoved(1), (s) => renderStatus(s)), POLLS);
    // A whole poll: request, JSON, render.
    const poll = await con.page.evaluate((n) => benchMeasure(n, () => null, () => loadStatus()), POLLS);
    await con.finish();

    const f = (v) => v.toFixed(1);
    const md = [
      '## Console page',
      '',
      `${new Date().toISOString().slice(0, 10)}, Chromium (headless), ${TUNNELS} tunnels, ${POLLS} polls; times measured in the page with performance.now(), style and layout included; load average ${require('node:os').loadavg()[0].toFixed(1)} on ${require('node:os').cpus().length} cores`,
      '',
      '| figure | value |',
      '|---|---:|',
      `| render one status answer p50 (ms) | ${f(percentile(render, 50))} |`,
      `| render one status answer p99 (ms) | ${f(percentile(render, 99))} |`,
      `| render, counters of 50 rows moved, p50 (ms) | ${f(percentile(moved50, 50))} |`,
      `| render, counters of 50 rows moved, p99 (ms) | ${f(percentile(moved50, 99))} |`,
      `| render, every row moved, p50 (ms) | ${f(percentile(movedAll, 50))} |`,
      `| render, every row moved, p99 (ms) | ${f(percentile(movedAll, 99))} |`,
      `| whole poll (request, JSON, render) p50 (ms) | ${f(percentile(poll, 50))} |`,
      `| whole poll (request, JSON, render) p99 (ms) | ${f(percentile(poll, 99))} |`,
      `| page size (bytes) | ${pageBytes} |`,
      `| status answer size (bytes) | ${statusBytes} |`,
      '',
      'Written by `node bench/console_page/bench.js <build dir>`; not part of `make test`.',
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
    await client.stop();
    await server.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
