'use strict';
// The log view: new entries only, out-of-order and repeated entries,
// clearing, the 600-line cap.
const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');
const h = require('./harness');

describe('log view', () => {
  let server, client, browser, con, page;

  before(async () => {
    server = await h.startServer();
    client = await h.startClient(server, { tunnels: [{ name: 'web', type: 'tcp', localAddr: '127.0.0.1:8080' }] });
    await h.until(async () => (await client.request('GET', '/api/status')).json().state === 'online', 'online');
    browser = await h.launchBrowser();
    con = await h.openConsole(browser, client.url);
    page = con.page;
  });

  after(async () => {
    if (con) await con.finish();
    if (browser) await browser.close();
    if (client) await client.stop();
    if (server) await server.stop();
  });

  const shownLines = () => page.$$eval('#logBox > div', (ds) => ds.map((d) => [...d.childNodes].map((n) => n.textContent)));
  const logAfter = async (after) => (await client.request('GET', '/api/logs?after=' + after)).json();

  // Saves "web" n times; each save logs two entries (saved, registered).
  async function logEntries(n) {
    const { last } = await logAfter(0);
    for (let i = 0; i < n; i++) {
      const r = await client.request('POST', '/api/tunnels/save', { name: 'web', type: 'tcp', localAddr: '127.0.0.1:' + (8000 + i) });
      assert.equal(r.status, 200);
    }
    await h.until(async () => (await logAfter(0)).last >= last + 2 * n, 'log entries');
    return last;
  }

  test('lines show time, level and message; levels coloured', async () => {
    const log = await logAfter(0);
    await h.until(async () => (await shownLines()).length === log.items.length, 'initial lines');
    assert.deepEqual(await shownLines(), log.items.map((e) => [e.time, e.level, e.msg]));
    const timeColour = await page.$eval('#logBox > div > span', (e) => getComputedStyle(e).color);
    assert.equal(timeColour, 'rgb(139, 148, 158)');

    // INFO, OK, WARN and ERROR from a save, a failed registration and a removal.
    // The server's own control port is taken, so registering on it fails.
    await client.request('POST', '/api/tunnels/save', { name: 'bad', type: 'tcp', localAddr: '127.0.0.1:1', remotePort: server.controlPort });
    await h.until(async () => (await logAfter(0)).items.some((e) => e.level === 'ERROR'), 'failed registration');
    await client.request('POST', '/api/tunnels/delete?name=bad');
    const colours = { INFO: 'rgb(47, 129, 247)', OK: 'rgb(63, 185, 80)', WARN: 'rgb(210, 153, 34)', ERROR: 'rgb(248, 81, 73)' };
    const styles = await h.until(async () => {
      const lv = await page.$$eval('#logBox .lv', (els) => Object.fromEntries(els.map((e) => {
        const st = getComputedStyle(e);
        return [e.textContent, [st.color, st.width, st.fontWeight]];
      })));
      return Object.keys(colours).every((l) => lv[l]) && lv;
    }, 'lines of all four levels');
    for (const [level, colour] of Object.entries(colours)) assert.deepEqual(styles[level], [colour, '46px', '700'], level);
  });

  test('only new entries are appended; 清屏 keeps the sequence number', async () => {
    const before = (await shownLines()).length;
    const polls = con.sent('GET', '/api/logs').length;
    await h.until(() => con.sent('GET', '/api/logs').length >= polls + 2, 'two polls', 6000);
    assert.equal((await shownLines()).length, before);
    const last = con.sent('GET', '/api/logs').pop();
    assert.equal(new URL(last.url).searchParams.get('after'), String((await logAfter(0)).last));

    await page.click('#btnClearLog');
    assert.deepEqual(await shownLines(), []);
    const p2 = con.sent('GET', '/api/logs').length;
    await h.until(() => con.sent('GET', '/api/logs').length >= p2 + 2, 'two polls after clearing', 6000);
    assert.deepEqual(await shownLines(), []);

    const from = await logEntries(1);
    const fresh = (await logAfter(from)).items.map((e) => [e.time, e.level, e.msg]);
    await h.until(async () => (await shownLines()).length === fresh.length, 'new lines');
    assert.deepEqual(await shownLines(), fresh);
  });

  test('every entry of an answer in the order received; overlapping polls show an entry once', async () => {
    // A page of its own, so that the numbers made up here stay out of the shared one.
    const own = await h.openConsole(browser, client.url);
    const p = own.page;
    const lines = () => p.$$eval('#logBox > div', (ds) => ds.map((d) => d.lastChild.textContent));
    await h.until(async () => (await lines()).length > 0, 'initial lines');
    await p.click('#btnClearLog');
    // Every poll is held until the test answers it.
    const held = [];
    await p.route('**/api/logs?*', (route) => { held.push(route); });
    const afterOf = (route) => Number(new URL(route.request().url()).searchParams.get('after'));
    await p.evaluate(() => { loadLogs(); loadLogs(); });
    await h.until(() => held.length >= 2, 'two polls in flight');
    const base = afterOf(held[0]);
    assert.equal(afterOf(held[1]), base);
    const answer = (route, seqs) => route.fulfill({ json: {
      items: seqs.map((n) => ({ seq: base + n, time: '2026-01-02 03:04:05', level: 'INFO', msg: 'entry ' + n })),
      last: base + Math.max(0, ...seqs),
    } });

    await answer(held[0], [3, 1, 2]);
    await h.until(async () => (await lines()).length === 3, 'first answer');
    assert.deepEqual(await lines(), ['entry 3', 'entry 1', 'entry 2']);
    // The second poll asked from the same number and brings those again, with one more.
    await answer(held[1], [2, 4, 1, 3]);
    await h.until(async () => (await lines()).length === 4, 'second answer');
    assert.deepEqual(await lines(), ['entry 3', 'entry 1', 'entry 2', 'entry 4']);

    // The next poll asks from the highest number shown. Polls of the timer
    // held meanwhile bring again what lies after the number each asked from.
    const from = held.length;
    await p.evaluate(() => { loadLogs(); });
    await h.until(() => held.slice(from).some((route) => afterOf(route) === base + 4), 'next poll');
    for (let i = 2; i < held.length; i++) await answer(held[i], [4, 3, 2, 1].filter((n) => base + n > afterOf(held[i])));
    await p.unroute('**/api/logs?*');
    await h.until(() => p.evaluate(() => logPending.length === 0), 'answers read');
    assert.deepEqual(await lines(), ['entry 3', 'entry 1', 'entry 2', 'entry 4']);
    await own.finish();
  });

  test('at most 600 lines, the newest, scrolled to the bottom after every poll', async () => {
    let expected = await shownLines();
    for (let batch = 0; batch < 4; batch++) {
      const from = await logEntries(80);
      expected = expected.concat((await logAfter(from)).items.map((e) => [e.time, e.level, e.msg]));
      await page.evaluate(() => loadLogs());
    }
    assert.ok(expected.length > 600);
    assert.deepEqual(await shownLines(), expected.slice(-600));
    // The box follows the newest line.
    await page.$eval('#logBox', (b) => { b.scrollTop = 0; });
    await page.evaluate(() => loadLogs());
    const atBottom = await page.$eval('#logBox', (b) => b.scrollHeight > b.clientHeight && b.scrollTop + b.clientHeight >= b.scrollHeight - 1);
    assert.ok(atBottom);
  });
});
