'use strict';
// The top bar, the cards and the tunnel table, against a live session.
const assert = require('node:assert/strict');
const net = require('node:net');
const { describe, test, before, after } = require('node:test');
const h = require('./harness');

const MARKUP_NAME = 'x"y\'<b>z</b>';
const MARKUP_REMARK = '<img src=x onerror="window.__pwned=1">"\'';
const SERVER_MARKUP = '<img src=x onerror=window.__pwned=2>';

const BLUE = 'rgb(47, 129, 247)';
const GREEN = 'rgb(63, 185, 80)';
const AMBER = 'rgb(210, 153, 34)';
const RED = 'rgb(248, 81, 73)';
const GREY = 'rgb(139, 148, 158)';
const ORANGE = 'rgb(219, 109, 40)';
const PURPLE = 'rgb(163, 113, 247)';

// The dot's colour, animation and the state text.
function stateOf(page) {
  return page.evaluate(() => {
    const st = getComputedStyle(document.getElementById('stateDot'));
    return {
      colour: st.backgroundColor,
      animation: st.animationName === 'none' ? 'none' : st.animationDuration,
      text: document.getElementById('stateText').textContent,
    };
  });
}

// Label, value text and bar colour of the six cards.
function cardsOf(page) {
  return page.$$eval('.card', (cards) => cards.map((c) => ({
    label: c.querySelector('.label').textContent,
    value: c.querySelector('.value').textContent,
    bar: getComputedStyle(c).borderLeftColor,
  })));
}

// Per row, keyed by the name as shown: the pieces each column is made of.
function rowsByName(page) {
  return page.$$eval('#tunnelBody tr', (trs) => Object.fromEntries(trs.map((tr) => {
    const [name, type, entry, target, state, traffic, conns, ops] = tr.cells;
    const colour = (el) => (el ? getComputedStyle(el).color : null);
    const link = entry.querySelector('a');
    const badge = state.querySelector('.badge');
    return [name.querySelector('b').textContent, {
      source: name.querySelector('.tag').textContent,
      remark: name.querySelector('.remark') ? name.querySelector('.remark').textContent : null,
      type: type.textContent,
      typeColour: colour(type.querySelector('.tag')),
      entry: entry.textContent,
      entryColour: colour(entry.firstElementChild),
      link: link ? { href: link.getAttribute('href'), target: link.target, rel: link.rel } : null,
      target: target.textContent,
      badge: badge.textContent,
      badgeColour: colour(badge),
      badgeTitle: badge.getAttribute('title'),
      traffic: traffic.textContent,
      conns: conns.textContent,
      buttons: [...ops.querySelectorAll('button')].map((b) => [b.textContent, colour(b)]),
      ops: ops.textContent,
    }];
  })));
}

// Sends text through a public port and waits for its echo; the socket stays open.
async function roundTrip(port, text) {
  const sock = net.connect(port, '127.0.0.1');
  sock.setEncoding('utf8');
  let echoed = '';
  sock.on('data', (d) => { echoed += d; });
  sock.write(text);
  await h.until(() => echoed === text, 'echo');
  return sock;
}

describe('a live session with local and server tunnels', () => {
  let server, client, browser, con, echo, holder, busyPort, conn;

  before(async () => {
    echo = await h.echoServer();
    holder = net.createServer();
    await new Promise((r) => holder.listen(0, '127.0.0.1', r));
    busyPort = holder.address().port;
    server = await h.startServer(['--web-entry', 'http://entry.example.test/', '--tunnels', JSON.stringify([
      { name: 'srv-ssh', type: 'TCP', localAddr: '127.0.0.1:22' },
      { name: 'srv-site', type: 'http', localAddr: '127.0.0.1:80', domain: 'site.example.test' },
      { name: SERVER_MARKUP, type: 'tcp', localAddr: '127.0.0.1:9' },
    ])]);
    client = await h.startClient(server, {
      tunnels: [
        { name: 'web', type: 'tcp', localAddr: '127.0.0.1:' + echo.port },
        { name: 'dns', type: 'udp', localAddr: '127.0.0.1:53', remark: '内网 DNS' },
        { name: 'busy', type: 'tcp', localAddr: '127.0.0.1:8081', remotePort: busyPort },
        { name: 'blog', type: 'http', localAddr: '127.0.0.1:8000' },
        { name: MARKUP_NAME, type: 'tcp', localAddr: '127.0.0.1:8082', remark: MARKUP_REMARK },
      ],
    });
    await h.until(async () => {
      const s = (await client.request('GET', '/api/status')).json();
      return s.state === 'online' && s.tunnels.filter((t) => t.source === 'client' && (t.registered || t.regErr)).length === 5;
    }, 'registration');
    // Traffic through "web": one finished connection (its bytes are counted
    // when it ends) and one left open.
    const port = JSON.parse(await server.ok('ports')).web;
    await roundTrip(port, 'hello through the tunnel').then((s) => s.end());
    conn = await roundTrip(port, 'still open');
    await h.until(async () => (await client.request('GET', '/api/status')).json().totalIn > 0, 'counted traffic');
    browser = await h.launchBrowser();
    con = await h.openConsole(browser, client.url);
  });

  after(async () => {
    if (con) await con.finish();
    if (browser) await browser.close();
    if (conn) conn.destroy();
    if (client) await client.stop();
    if (server) await server.stop();
    if (echo) await echo.close();
    if (holder) holder.close();
  });

  test('top bar and cards follow the snapshot', async () => {
    const { page } = con;
    assert.equal(await page.title(), 'kestrune 客户端');
    assert.deepEqual(await stateOf(page), { colour: GREEN, animation: '2s', text: '已连接 · test-client' });
    // Wait until the page shows the totals of the snapshot with the open connection.
    const s = await h.until(async () => {
      const snap = (await client.request('GET', '/api/status')).json();
      const shown = await cardsOf(page);
      return snap.activeConns === 1 && shown[2].value === '1个' &&
        shown[3].value === await page.evaluate((v) => fmtBytes(v), snap.totalIn) && snap;
    }, 'traffic on the cards');
    assert.ok(s.totalIn > 0 && s.totalOut > 0, JSON.stringify(s));
    const fmt = (v) => page.evaluate((x) => fmtBytes(x), v);
    const cards = await cardsOf(page);
    assert.deepEqual(cards.map((c) => [c.label, c.bar]), [
      ['连接状态', GREEN], ['本机隧道', BLUE], ['活跃连接', BLUE], ['总上行', PURPLE], ['总下行', PURPLE], ['已运行', BLUE],
    ]);
    assert.deepEqual(cards.slice(0, 5).map((c) => c.value), ['在线', '8条', '1个', await fmt(s.totalIn), await fmt(s.totalOut)]);
    assert.match(cards[5].value, /^\d+(秒|分\d+秒)$/);
    assert.equal(await page.textContent('#tunnelCount'), '(8)');
    assert.equal(await page.isVisible('#emptyTip'), false);
  });

  test('rows show source, type, entry, target, state, traffic and actions', async () => {
    const { page } = con;
    const snap = (await client.request('GET', '/api/status')).json();
    const byName = Object.fromEntries(snap.tunnels.map((t) => [t.name, t]));
    const rows = await rowsByName(page);
    assert.deepEqual(Object.keys(rows).sort(), Object.keys(byName).sort());
    const local = [['编辑', 'rgb(230, 237, 243)'], ['删除', RED]];

    const web = rows.web;
    assert.deepEqual([web.source, web.type, web.typeColour, web.target, web.badge, web.badgeColour, web.buttons],
      ['本地配置', 'TCP', BLUE, '127.0.0.1:' + echo.port, '已注册', GREEN, local]);
    assert.equal(web.entry, byName.web.publicAddr);
    assert.equal(web.link, null);
    assert.equal(web.conns, '1 / 2');
    assert.equal(web.traffic, await page.evaluate((t) => fmtBytes(t.inBytes) + ' / ' + fmtBytes(t.outBytes), byName.web));
    assert.match(web.traffic, /^\d+ B \/ \d+ B$/);

    assert.deepEqual([rows.dns.type, rows.dns.typeColour, rows.dns.remark, rows.dns.link], ['UDP', ORANGE, '内网 DNS', null]);
    assert.match(rows.dns.entry, /^127\.0\.0\.1:\d+（UDP）$/);

    assert.deepEqual([rows.busy.badge, rows.busy.badgeColour], ['失败', RED]);
    assert.equal(rows.busy.badgeTitle, byName.busy.regErr);
    assert.match(rows.busy.badgeTitle, new RegExp('端口 ' + busyPort));

    // http rows with a web address are links that cannot reach back into the console.
    assert.deepEqual([rows.blog.type, rows.blog.typeColour], ['HTTP', PURPLE]);
    assert.deepEqual(rows.blog.link, { href: 'http://entry.example.test/', target: '_blank', rel: 'noopener noreferrer' });
    assert.deepEqual(rows['srv-site'].link, { href: 'http://site.example.test', target: '_blank', rel: 'noopener noreferrer' });

    // Server rows: tag and badge, no buttons; a type in capitals is grey.
    for (const name of ['srv-ssh', 'srv-site', SERVER_MARKUP]) {
      assert.deepEqual([rows[name].source, rows[name].badge, rows[name].badgeColour, rows[name].buttons, rows[name].ops],
        ['服务端下发', '服务端下发', GREEN, [], '请到服务端管理'], name);
    }
    assert.deepEqual([rows['srv-ssh'].type, rows['srv-ssh'].typeColour], ['TCP', GREY]);
  });

  test('a new answer rewrites only the cells that changed, keeps rows by name, and ends as a table drawn afresh', async () => {
    const { page } = con;
    const row = (name, more = {}) => ({
      name, type: 'tcp', source: 'client', remark: '', publicAddr: '203.0.113.7:' + (10000 + name.length), localAddr: '127.0.0.1:80',
      registered: true, regErr: '', inBytes: 0, outBytes: 0, activeConns: 0, totalConns: 0, autoPort: true, remotePort: 0, ...more,
    });
    const [a, b, c, d] = ['alpha', 'beta', 'gamma', 'delta'].map((n) => row(n));
    const b2 = { ...b, inBytes: 2048, outBytes: 512 };
    const c2 = { ...c, activeConns: 3, totalConns: 9 };
    const a3 = { ...a, publicAddr: 'http://a.example.test' };
    const d3 = { ...d, registered: false, regErr: '端口被占用' };
    const a4 = { ...a3, type: 'http' };
    const b4 = { ...b2, localAddr: '[::1]:53' };
    const c4 = { ...c2, remark: '<i>机房</i>' };
    const d5 = { ...d3, source: 'server' };
    // Each answer in turn, with the cells ("row column") it should rewrite.
    const steps = [
      ['first answer', [a, b, c, d], null],
      ['the same answer', [a, b, c, d], []],
      ['counters', [a, b2, c2, d], ['beta 流量', 'gamma 连接']],
      ['entry and registration', [a3, b2, c2, d3], ['alpha 公网入口', 'delta 状态']],
      ['type, target and remark', [a4, b4, c4, d3], ['alpha 类型', 'alpha 公网入口', 'beta 内网目标', 'gamma 名称']],
      ['taken over by the server', [a4, b4, c4, d5], ['delta 名称', 'delta 状态', 'delta 操作']],
      ['reordered, one gone, one new', [c4, row('epsilon'), a4, d5], []],
      ['a name listed twice', [c4, { ...c4, localAddr: '127.0.0.1:81' }, a4], []],
      ['no rows', [], []],
    ];
    const results = await page.evaluate((steps) => {
      const columns = ['名称', '类型', '公网入口', '内网目标', '状态', '流量', '连接', '操作'];
      const body = document.getElementById('tunnelBody');
      const answer = (tunnels) => ({ state: 'online', clientName: 'test-client', tunnels });
      const observer = new MutationObserver(() => {});
      observer.observe(body, { subtree: true, childList: true, characterData: true, attributes: true });
      return steps.map(([what, tunnels]) => {
        const before = new Map([...body.rows].map((tr) => [tr, tr.cells[0].querySelector('b').textContent]));
        observer.takeRecords();
        renderStatus(answer(tunnels));
        const touched = new Set();
        for (const r of observer.takeRecords()) {
          const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
          const td = el.closest('td');
          if (td && before.has(td.parentElement)) touched.add(before.get(td.parentElement) + ' ' + columns[td.cellIndex]);
        }
        const names = [...body.rows].map((tr) => tr.cells[0].querySelector('b').textContent);
        const kept = [...body.rows].filter((tr) => before.has(tr)).map((tr) => before.get(tr));
        const html = body.innerHTML;
        renderStatus(answer([]));
        renderStatus(answer(tunnels));
        return { what, touched: [...touched].sort(), names, kept, afresh: body.innerHTML === html };
      });
    }, steps);
    for (const [i, [what, tunnels, touched]] of steps.entries()) {
      const got = results[i];
      assert.deepEqual(got.names, tunnels.map((t) => t.name), what);
      assert.ok(got.afresh, what + ': differs from the table drawn afresh');
      if (touched) assert.deepEqual(got.touched, [...touched].sort(), what);
      // A row stays the same element for each name the earlier answer listed.
      const earlier = new Set(i > 0 ? steps[i - 1][1].map((t) => t.name) : []);
      assert.deepEqual(got.kept, [...new Set(got.names)].filter((n) => earlier.has(n)), what);
    }
    // Back to the live answer for the tests that follow.
    await page.evaluate(() => loadStatus());
  });

  test('markup in names and remarks shows as text and runs nothing', async () => {
    const { page } = con;
    const rows = await rowsByName(page);
    assert.equal(rows[MARKUP_NAME].remark, MARKUP_REMARK);
    assert.ok(rows[SERVER_MARKUP]);
    assert.equal(await page.$$eval('#tunnelBody img, #tunnelBody tr b b', (els) => els.length), 0);
    // Give an injected handler time to fire, across a poll.
    await h.sleep(2200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // The delete dialog names it as text, and deleting sends the exact name.
    await page.click(`#tunnelBody button[data-act="del"][data-name="${MARKUP_NAME.replace(/["\\]/g, '\\$&')}"]`);
    assert.equal(await page.textContent('#modalTitle'), '删除本地穿透');
    assert.equal(await page.textContent('#modalBody'), '确定删除本地穿透 ' + MARKUP_NAME + ' 吗？');
    assert.equal(await page.textContent('#modalBody b'), MARKUP_NAME);
    assert.equal(await page.textContent('#modalOk'), '确定');
    await page.click('#modalOk');
    await h.until(() => page.isHidden('#modalMask'), 'dialog closed');
    assert.ok((await page.textContent('#toasts')).includes('已删除'));
    const snap = (await client.request('GET', '/api/status')).json();
    assert.equal(snap.tunnels.some((t) => t.name === MARKUP_NAME), false);
    await h.until(async () => !(MARKUP_NAME in await rowsByName(page)), 'row gone at once');
  });
});

describe('connection states without a session', () => {
  let server, connecting, offline, browser;

  before(async () => {
    server = await h.startServer(['--auth-reply', 'silent']);
    connecting = await h.startClient(server);
    offline = await h.startClient(null, { tunnels: [{ name: 'web', type: 'tcp', localAddr: '127.0.0.1:8080' }] });
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    for (const c of [connecting, offline]) if (c) await c.stop();
    if (server) await server.stop();
  });

  test('connecting: amber dot pulsing every second, empty table notice', async () => {
    const con = await h.openConsole(browser, connecting.url);
    const { page } = con;
    await h.until(async () => (await stateOf(page)).text === '连接中…', 'connecting');
    assert.deepEqual(await stateOf(page), { colour: AMBER, animation: '1s', text: '连接中…' });
    const cards = await cardsOf(page);
    assert.deepEqual([cards[0].value, cards[0].bar, cards[1].value], ['离线', RED, '0条']);
    assert.equal(await page.textContent('#tunnelCount'), '(0)');
    assert.equal(await page.$$eval('#tunnelBody tr', (r) => r.length), 0);
    assert.equal(await page.isVisible('#emptyTip'), true);
    assert.equal(await page.innerText('#emptyTip'),
      '本机还没有隧道。\n点右上角「新增本地穿透」，可以把本机或本机能访问到的局域网服务映射到公网。');
    await con.finish();
  });

  test('offline: red steady dot with the state message, or 未连接 without one', async () => {
    const con = await h.openConsole(browser, offline.url);
    const { page } = con;
    const snap = (await offline.request('GET', '/api/status')).json();
    assert.equal(snap.state, 'offline');
    assert.notEqual(snap.stateMsg, '');
    await h.until(async () => (await stateOf(page)).text !== '读取中…', 'state');
    const shown = await stateOf(page);
    assert.deepEqual([shown.colour, shown.animation], [RED, 'none']);
    assert.ok(shown.text.length > 0 && shown.text !== '未连接' && shown.text !== '连接中…');
    const row = (await rowsByName(page)).web;
    assert.deepEqual([row.badge, row.badgeColour, row.entry, row.entryColour], ['待注册', GREY, '等待服务端分配', GREY]);

    // The running client always has a message; an answer without one reads 未连接.
    await page.route('**/api/status', async (route) => {
      const res = await route.fetch();
      route.fulfill({ response: res, json: { ...(await res.json()), stateMsg: '' } });
    });
    await h.until(async () => (await stateOf(page)).text === '未连接', '未连接');
    await con.finish();
  });
});
