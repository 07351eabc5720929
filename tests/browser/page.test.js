'use strict';
// The page as a whole: answer headers, document basics, helpers, the
// reconnect button and toasts, motion and narrow screens; screenshots.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const h = require('./harness');

const POLICY = "default-src 'none'; connect-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; " +
  "script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

describe('console page', () => {
  let server, client, browser, echo;

  before(async () => {
    echo = await h.echoServer();
    server = await h.startServer(['--tunnels', JSON.stringify([
      { name: 'office-site', type: 'http', localAddr: '192.168.1.10:80', domain: 'office.example.com' },
    ])]);
    client = await h.startClient(server, {
      tunnels: [
        { name: 'nas-web', type: 'tcp', localAddr: '127.0.0.1:' + echo.port, remark: '群晖 NAS 管理页' },
        { name: 'ssh', type: 'tcp', localAddr: '127.0.0.1:22', remotePort: await h.freePort() },
        { name: 'lan-dns', type: 'udp', localAddr: '192.168.1.1:53' },
      ],
    });
    await h.until(async () => (await client.request('GET', '/api/status')).json().tunnels.every((t) => t.registered), 'registration');
    const port = JSON.parse(await server.ok('ports'))['nas-web'];
    const sock = net.connect(port, '127.0.0.1');
    sock.end('x'.repeat(300000));
    await new Promise((r) => sock.on('close', r).resume());
    await h.until(async () => (await client.request('GET', '/api/status')).json().totalIn > 0, 'traffic');
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (client) await client.stop();
    if (server) await server.stop();
    if (echo) await echo.close();
  });

  test('answer headers of the page and of the API', async () => {
    for (const p of ['/', '/index.html', '/api/unknown']) {
      const r = await client.request('GET', p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8', p);
      assert.equal(r.headers['content-security-policy'], POLICY, p);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', p);
      assert.equal(r.headers['referrer-policy'], 'no-referrer', p);
    }
    for (const [method, p, status] of [['GET', '/api/status', 200], ['GET', '/api/logs', 200], ['GET', '/api/config', 200],
      ['GET', '/api/tunnels/save', 405], ['DELETE', '/api/config', 405], ['POST', '/api/tunnels/delete', 400]]) {
      const r = await client.request(method, p);
      assert.equal(r.status, status, p);
      assert.equal(r.headers['x-content-type-options'], 'nosniff', p);
      assert.equal(r.headers['referrer-policy'], 'no-referrer', p);
      assert.equal(r.headers['content-security-policy'], undefined, p);
    }
  });

  test('screenshots; at 390 px only the table scrolls sideways', async () => {
    fs.mkdirSync(h.SHOT_DIR, { recursive: true });
    for (const [width, height, file] of [[1280, 800, 'console-1280.png'], [390, 844, 'console-390.png']]) {
      const con = await h.openConsole(browser, client.url, { viewport: { width, height } });
      const { page } = con;
      await h.until(async () => (await h.tableRows(page)).length === 4, 'rows');
      await h.until(async () => (await page.textContent('#cfgPath')) !== '-', 'settings');
      await h.until(() => page.$$eval('#logBox > div', (d) => d.length > 0), 'log');
      const layout = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        tableOverflows: document.querySelector('.table-wrap').scrollWidth > document.querySelector('.table-wrap').clientWidth,
        columns: getComputedStyle(document.querySelector('.two')).gridTemplateColumns.split(' ').length,
      }));
      assert.ok(layout.page <= width, 'page is ' + layout.page + ' px wide');
      if (width === 390) assert.deepEqual([layout.tableOverflows, layout.columns], [true, 1]);
      else assert.equal(layout.columns, 2);
      await page.screenshot({ path: path.join(h.SHOT_DIR, file), fullPage: true });
      await con.finish();
    }
  });

  test('document basics, the polls, and no request beyond the console', async () => {
    const con = await h.openConsole(browser, client.url);
    const { page } = con;
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name=viewport]').content,
      title: document.title,
      bar: document.querySelector('.top .brand').textContent.trim(),
      external: [...document.querySelectorAll('script[src], link[rel=stylesheet], img[src], iframe')].length,
      icon: document.querySelector('link[rel=icon]').href.slice(0, 18),
      topHeight: getComputedStyle(document.querySelector('.top')).height,
      topPosition: getComputedStyle(document.querySelector('.top')).position,
      background: getComputedStyle(document.body).backgroundColor,
      panel: getComputedStyle(document.querySelector('.panel')).backgroundColor,
      text: getComputedStyle(document.body).color,
      wrap: getComputedStyle(document.querySelector('.wrap')).maxWidth,
      heads: [...document.querySelectorAll('thead th')].map((th) => th.textContent),
      lastHeadAlign: getComputedStyle(document.querySelector('thead th:last-child')).textAlign,
      logHeight: getComputedStyle(document.getElementById('logBox')).height,
    }));
    assert.deepEqual(doc, {
      lang: 'zh-CN', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1', title: 'kestrune 客户端',
      bar: 'kestrune 客户端', external: 0, icon: 'data:image/svg+xml', topHeight: '58px', topPosition: 'fixed',
      background: 'rgb(13, 17, 23)', panel: 'rgb(22, 27, 34)', text: 'rgb(230, 237, 243)', wrap: '1180px',
      heads: ['名称', '类型', '公网入口', '内网目标', '状态', '流量 ↑/↓', '连接', '操作'], lastHeadAlign: 'right', logHeight: '300px',
    });
    // At load: status, settings and log, in this order; then status and log every 2 s.
    const first = con.requests.filter((r) => new URL(r.url).pathname.startsWith('/api/')).slice(0, 3)
      .map((r) => new URL(r.url).pathname + new URL(r.url).search);
    assert.deepEqual(first, ['/api/status', '/api/config', '/api/logs?after=0']);
    const polls = con.sent('GET', '/api/status').length;
    await h.until(() => con.sent('GET', '/api/status').length >= polls + 2, 'status polls', 6000);
    const s = con.sent('GET', '/api/status').slice(-2);
    const gap = s[1].at - s[0].at;
    assert.ok(gap > 1500 && gap < 3000, 'poll gap ' + gap);
    assert.equal(con.sent('GET', '/api/config').length, 1);
    await con.finish();
  });

  test('fmtBytes and esc', async () => {
    const con = await h.openConsole(browser, client.url);
    const bytes = [[0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1.00 KB'], [1536, '1.50 KB'], [1048575, '1024.00 KB'],
      [1048576, '1.00 MB'], [1073741824, '1.00 GB'], [1099511627776, '1.00 TB'], [1125899906842624, '1.00 PB'],
      [1024 ** 6, '1024.00 PB'], ['2048', '2.00 KB'], ['abc', '0 B'], [null, '0 B'], [undefined, '0 B']];
    const got = await con.page.evaluate((cases) => cases.map(([v]) => fmtBytes(v)), bytes);
    assert.deepEqual(got, bytes.map(([, want]) => want));
    const escCases = [['<a href="x">&</a>', '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;'], [null, ''], [undefined, ''], [7, '7'], ["it's", "it's"]];
    assert.deepEqual(await con.page.evaluate((cases) => cases.map(([v]) => esc(v)), escCases), escCases.map(([, w]) => w));
    await con.finish();
  });

  test('重新连接: warning toast, the session drops; a failure shows a red toast; toasts fade', async () => {
    const con = await h.openConsole(browser, client.url);
    const { page } = con;
    const conns = Number(await server.ok('conns'));
    // When the toast is added and removed, by the page's own clock.
    await page.evaluate(() => {
      window.toastTimes = [];
      new MutationObserver((records) => {
        for (const r of records) {
          if (r.addedNodes.length) window.toastTimes.push(['added', performance.now()]);
          if (r.removedNodes.length) window.toastTimes.push(['removed', performance.now()]);
        }
      }).observe(document.getElementById('toasts'), { childList: true });
    });
    await page.click('#btnReconnect');
    await h.until(() => page.isVisible('.toast.warn'), 'toast');
    assert.equal(await page.textContent('.toast.warn'), '正在重新连接…');
    assert.equal(await page.$eval('.toast.warn', (t) => getComputedStyle(t).borderLeftColor), 'rgb(210, 153, 34)');
    await server.ok('waitconns ' + (conns + 1) + ' 10000');
    const times = await h.until(() => page.evaluate(() => window.toastTimes.length === 2 && window.toastTimes), 'toast removed', 5000);
    assert.deepEqual(times.map((t) => t[0]), ['added', 'removed']);
    const shown = times[1][1] - times[0][1];
    assert.ok(shown >= 3055 && shown < 4000, 'removed after ' + shown + ' ms');

    // A refused request: the server's error text, as plain text.
    await page.route('**/api/reconnect', (route) => route.fulfill({ status: 500, json: { error: '<b>不行</b>' } }));
    await page.click('#btnReconnect');
    await h.until(() => page.isVisible('.toast.err'), 'error toast');
    assert.equal(await page.textContent('.toast.err'), '<b>不行</b>');
    assert.equal(await page.$$eval('.toast b', (b) => b.length), 0);
    // An answer that is not JSON and carries no error text.
    await page.unroute('**/api/reconnect');
    await page.route('**/api/reconnect', (route) => route.fulfill({ status: 502, body: 'bad gateway' }));
    await page.click('#btnReconnect');
    await h.until(async () => (await page.$$eval('.toast.err', (t) => t.map((e) => e.textContent))).includes('HTTP 502'), 'HTTP 502');
    await con.finish();
  });

  test('codes, addresses, numbers and the log render in the monospace font', async () => {
    const con = await h.openConsole(browser, client.url);
    const { page } = con;
    await h.until(async () => (await h.tableRows(page)).length === 4, 'rows');
    await h.until(async () => (await page.textContent('#cfgPath')) !== '-', 'settings');
    await h.until(() => page.$$eval('#logBox > div', (d) => d.length > 0), 'log');
    await page.click('#btnAddTunnel');
    const cell = (name, column) => page.locator('#tunnelBody tr')
      .filter({ has: page.locator('td:first-child > b', { hasText: name }) }).locator('td').nth(column);
    const cards = ['连接状态', '本机隧道', '活跃连接', '总上行', '总下行', '已运行']
      .map((label) => [label + ' card value', page.locator('.card', { hasText: label }).locator('.value')]);
    const shown = [
      ...cards,
      ['公网入口 as text', cell('nas-web', 2).locator('span')],
      ['公网入口 as a link', cell('office-site', 2).locator('a')],
      ['内网目标', cell('nas-web', 3)],
      ['流量 ↑/↓', cell('nas-web', 5)],
      ['连接', cell('nas-web', 6)],
      ['连接 total', cell('nas-web', 6).locator('span')],
      ['服务器地址 field', page.locator('#cfgServer')],
      ['接入码 field', page.locator('#cfgCode')],
      ['控制端口 field', page.locator('#cfgPort')],
      ['接入 Token field', page.locator('#cfgToken')],
      ['log line time', page.locator('#logBox > div > span.muted').first()],
      ['log line level', page.locator('#logBox .lv').first()],
      ['log line message', page.locator('#logBox > div').first()],
      ['配置文件 path', page.locator('#cfgPath')],
      ['tunnel dialog 名称 field', page.locator('#tName')],
      ['tunnel dialog target host', page.locator('#tHost')],
      ['tunnel dialog target port', page.locator('#tPort')],
      ['tunnel dialog 公网端口 field', page.locator('#tRemote')],
    ];
    const font = (locator) => locator.evaluate((el) => getComputedStyle(el).fontFamily);
    const MONO = /^ui-monospace, .*, monospace$/;
    // The page's own text font does not pass, so the check can tell them apart.
    assert.doesNotMatch(await font(page.locator('body')), MONO);
    const notMono = [];
    for (const [what, locator] of shown) {
      const family = await font(locator);
      if (!MONO.test(family)) notMono.push(what + ': ' + family);
    }
    assert.deepEqual(notMono, []);
    await con.finish();
  });

  test('reduced motion stops the dot; online dot pulses otherwise', async () => {
    const anim = async (reducedMotion) => {
      const con = await h.openConsole(browser, client.url, { reducedMotion });
      const name = await con.page.$eval('#stateDot', (d) => getComputedStyle(d).animationName);
      await con.finish();
      return name;
    };
    assert.equal(await anim('reduce'), 'none');
    assert.notEqual(await anim('no-preference'), 'none');
  });

});
