'use strict';
// The tunnel dialog: its checks, the definition it sends, editing, and the
// dialog mechanics (keys, focus, mask).
const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');
const h = require('./harness');

describe('tunnel dialog', () => {
  let server, client, browser, con, page;

  before(async () => {
    server = await h.startServer(['--tunnels', JSON.stringify([{ name: 'srv-ssh', type: 'tcp', localAddr: '127.0.0.1:22' }])]);
    client = await h.startClient(server, {
      tunnels: [
        { name: 'auto', type: 'tcp', localAddr: '127.0.0.1:8080' },
        { name: 'dns6', type: 'udp', localAddr: '[::1]:53', remotePort: 0 },
        { name: 'fixed', type: 'tcp', localAddr: ':9000', remotePort: await h.freePort() },
      ],
    });
    await h.until(async () => (await client.request('GET', '/api/status')).json().tunnels.every((t) => t.registered), 'registration');
    browser = await h.launchBrowser();
    con = await h.openConsole(browser, client.url);
    page = con.page;
    await h.until(async () => (await h.tableRows(page)).length === 4, 'rows');
  });

  after(async () => {
    if (con) await con.finish();
    if (browser) await browser.close();
    if (client) await client.stop();
    if (server) await server.stop();
  });

  const fields = () => page.evaluate(() => ({
    title: document.getElementById('modalTitle').textContent,
    ok: document.getElementById('modalOk').textContent,
    name: document.getElementById('tName').value,
    nameReadOnly: document.getElementById('tName').readOnly,
    type: document.querySelector('#modalBody .choice.on').dataset.type,
    host: document.getElementById('tHost').value,
    port: document.getElementById('tPort').value,
    remote: document.getElementById('tRemote').value,
    error: document.getElementById('tErr').textContent,
  }));

  async function fill(v) {
    for (const [id, key] of [['#tName', 'name'], ['#tHost', 'host'], ['#tPort', 'port'], ['#tRemote', 'remote']]) {
      if (key in v) await page.fill(id, v[key]);
    }
    if (v.type) await page.click(`#modalBody .choice[data-type="${v.type}"]`);
  }

  // Confirms the open dialog and returns the body of the save it sent.
  async function confirmAndCapture() {
    const from = con.requests.length;
    await page.click('#modalOk');
    const sent = await h.until(() => con.sent('POST', '/api/tunnels/save', from)[0], 'save request');
    return JSON.parse(sent.body);
  }

  test('a new tunnel: initial values, each refusal in order, nothing sent while refused', async () => {
    await page.click('#btnAddTunnel');
    assert.deepEqual(await fields(), {
      title: '新增本地穿透', ok: '保存并生效', name: '', nameReadOnly: false, type: 'tcp', host: '127.0.0.1', port: '',
      remote: '', error: '',
    });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tName');
    const from = con.requests.length;
    const cases = [
      [{ name: 'my tunnel', host: '', port: '0', remote: 'abc' }, '名称只能包含字母、数字、- _ .'],
      [{ name: '名称' }, '名称只能包含字母、数字、- _ .'],
      [{ name: ' ok-name_1.x ' }, '请填写目标地址'],
      [{ host: '  ' }, '请填写目标地址'],
      [{ host: '10.0.0.5' }, '目标端口必须是 1-65535'],
      [{ port: '65536' }, '目标端口必须是 1-65535'],
      [{ port: '8o' }, '目标端口必须是 1-65535'],
      [{ port: '-1' }, '目标端口必须是 1-65535'],
      [{ port: '8080' }, '公网端口必须是 1-65535，或者留空'],
      [{ remote: '0' }, '公网端口必须是 1-65535，或者留空'],
      [{ remote: '70000' }, '公网端口必须是 1-65535，或者留空'],
    ];
    for (const [input, message] of cases) {
      await fill(input);
      await page.click('#modalOk');
      assert.equal((await fields()).error, message, JSON.stringify(input));
    }
    assert.deepEqual(con.sent('POST', '/api/tunnels/save', from), []);
    await page.click('#modalCancel');
  });

  test('composed local addresses and the exact body sent', async () => {
    const cases = [
      [{ name: 'v6', type: 'udp', host: '::1', port: '53' }, { name: 'v6', type: 'udp', localAddr: '[::1]:53', remotePort: 0 }],
      [{ name: 'v6b', host: ' [::1] ', port: '053' }, { name: 'v6b', type: 'tcp', localAddr: '[::1]:53', remotePort: 0 }],
      [{ name: 'lan', host: '192.168.1.20', port: '08080', remote: ' 0' + await h.freePort() },
        null],
    ];
    for (const [input, expected] of cases) {
      await page.click('#btnAddTunnel');
      await fill(input);
      const body = await confirmAndCapture();
      if (expected) {
        assert.deepEqual(body, expected);
      } else {
        assert.deepEqual(Object.keys(body), ['name', 'type', 'localAddr', 'remotePort']);
        assert.equal(body.localAddr, '192.168.1.20:8080');
        assert.equal(String(body.remotePort), input.remote.trim().replace(/^0+/, ''));
      }
      await h.until(() => page.isHidden('#modalMask'), 'dialog closed');
      assert.ok((await page.textContent('#toasts')).includes('本地穿透已创建'));
      await h.until(async () => (await h.tableRows(page)).some((r) => r[0].startsWith(input.name)), 'new row');
    }
    const saved = (await client.request('GET', '/api/status')).json().tunnels;
    assert.equal(saved.find((t) => t.name === 'lan').localAddr, '192.168.1.20:8080');
  });

  test('editing: values split from the row, auto port kept at 0', async () => {
    const edit = async (name) => {
      await page.click(`#tunnelBody button[data-act="edit"][data-name="${name}"]`);
      return fields();
    };
    const auto = await edit('auto');
    assert.deepEqual(auto, {
      title: '编辑本地穿透', ok: '保存并生效', name: 'auto', nameReadOnly: true, type: 'tcp', host: '127.0.0.1',
      port: '8080', remote: '', error: '',
    });
    assert.deepEqual(await confirmAndCapture(), { name: 'auto', type: 'tcp', localAddr: '127.0.0.1:8080', remotePort: 0 });
    await h.until(() => page.isHidden('#modalMask'), 'dialog closed');
    assert.ok((await page.textContent('#toasts')).includes('本地穿透已更新'));
    const autoRow = (await client.request('GET', '/api/status')).json().tunnels.find((t) => t.name === 'auto');
    assert.equal(autoRow.autoPort, true);

    const dns6 = await edit('dns6');
    assert.deepEqual([dns6.type, dns6.host, dns6.port, dns6.remote], ['udp', '::1', '53', '']);
    await page.click('#modalCancel');

    const fixedPort = (await client.request('GET', '/api/status')).json().tunnels.find((t) => t.name === 'fixed').remotePort;
    const fixed = await edit('fixed');
    assert.deepEqual([fixed.host, fixed.port, fixed.remote], [':9000', '', String(fixedPort)]);
    await page.click('#modalCancel');
  });

  test('a poll updates changed rows and leaves focus on an unchanged one', async () => {
    await page.focus('#tunnelBody button[data-act="edit"][data-name="auto"]');
    const r = await client.request('POST', '/api/tunnels/save', { name: 'dns6', type: 'udp', localAddr: '[::1]:5353' });
    assert.equal(r.status, 200);
    await h.until(async () => (await h.tableRows(page)).some((row) => row[3] === '[::1]:5353'), 'changed row');
    assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.act, document.activeElement.dataset.name]), ['edit', 'auto']);
    // One row per tunnel, none left over from before.
    const names = await page.$$eval('#tunnelBody tr td:first-child b', (bs) => bs.map((e) => e.textContent));
    const snap = (await client.request('GET', '/api/status')).json();
    assert.deepEqual(names.sort(), snap.tunnels.map((t) => t.name).sort());
  });

  test('splitHostPort', async () => {
    const cases = [
      ['127.0.0.1:8080', '127.0.0.1', '8080'],
      [' [::1]:53 ', '::1', '53'],
      ['[::1]', '[:', '1]'],
      ['[fe80::1]x:1', '[fe80::1]x', '1'],
      ['::1:53', '::1', '53'],
      [':8080', ':8080', ''],
      ['host', 'host', ''],
      ['', '', ''],
    ];
    for (const [text, host, port] of cases) {
      assert.deepEqual(await page.evaluate((t) => splitHostPort(t), text), { host, port }, text);
    }
  });

  test('a refusal by the client stays in the dialog with the input; polling does not disturb it', async () => {
    await page.click('#btnAddTunnel');
    await fill({ name: 'srv-ssh', type: 'udp', host: '10.1.2.3', port: '5353', remote: '' });
    await page.click('#modalOk');
    await h.until(async () => (await fields()).error !== '', 'error line');
    assert.equal((await fields()).error, '隧道 srv-ssh 由服务端控制台定义，请到服务端的 Web 控制台修改');
    await page.fill('#tName', 'typing');
    const polls = con.sent('GET', '/api/status').length;
    await h.until(() => con.sent('GET', '/api/status').length >= polls + 2, 'two status polls', 6000);
    await h.sleep(100);
    assert.deepEqual(await fields(), {
      title: '新增本地穿透', ok: '保存并生效', name: 'typing', nameReadOnly: false, type: 'udp', host: '10.1.2.3',
      port: '5353', remote: '', error: '隧道 srv-ssh 由服务端控制台定义，请到服务端的 Web 控制台修改',
    });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tName');
    await page.click('#modalCancel');
  });

  test('keys, focus and the mask', async () => {
    // Escape closes and gives focus back to the opener.
    await page.focus('#btnAddTunnel');
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#modalMask'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tName');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#modalMask'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btnAddTunnel');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.equal(outline, 'solid');

    // Enter in a field confirms.
    await page.click('#btnAddTunnel');
    await fill({ name: 'by-enter', host: '127.0.0.1', port: '7' });
    const from = con.requests.length;
    await page.press('#tPort', 'Enter');
    await h.until(() => con.sent('POST', '/api/tunnels/save', from).length === 1, 'save by Enter');
    await h.until(() => page.isHidden('#modalMask'), 'closed after save');

    // A press on the mask closes; one inside the dialog does not.
    await page.click('#btnAddTunnel');
    await page.click('.modal h3');
    assert.equal(await page.isVisible('#modalMask'), true);
    await page.mouse.click(5, 400);
    assert.equal(await page.isHidden('#modalMask'), true);

    // Every field has a label.
    await page.click('#btnAddTunnel');
    const unlabelled = await page.$$eval('input', (els) => els.filter((e) => !document.querySelector(`label[for="${e.id}"]`)).map((e) => e.id));
    assert.deepEqual(unlabelled, []);
    await page.click('#modalCancel');
  });

  test('deleting: a refusal keeps the dialog open, a success removes the row', async () => {
    await page.click('#tunnelBody button[data-act="del"][data-name="by-enter"]');
    assert.equal(await page.textContent('#modalBody'), '确定删除本地穿透 by-enter 吗？');
    // Removed behind the page's back: the client refuses, the toast tells why.
    assert.equal((await client.request('POST', '/api/tunnels/delete?name=by-enter')).status, 200);
    await page.click('#modalOk');
    await h.until(async () => (await page.textContent('#toasts')).includes('本地没有这条隧道'), 'refusal toast');
    assert.equal(await page.evaluate(() => getComputedStyle([...document.querySelectorAll('.toast')].pop()).borderLeftColor), 'rgb(248, 81, 73)');
    assert.equal(await page.isVisible('#modalMask'), true);
    await page.click('#modalCancel');

    await page.click('#tunnelBody button[data-act="del"][data-name="v6b"]');
    await page.click('#modalOk');
    await h.until(() => page.isHidden('#modalMask'), 'closed');
    await h.until(async () => !(await h.tableRows(page)).some((r) => r[0].startsWith('v6b')), 'row gone');
    const sent = con.sent('POST', '/api/tunnels/delete').pop();
    assert.equal(new URL(sent.url).search, '?name=v6b');
  });
});
