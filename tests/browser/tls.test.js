'use strict';
// TLS to the server: its settings in the form, saved by the real client, and
// the session in the status area. The test server speaks no TLS, so the
// session is laid over the client's real status answers.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const h = require('./harness');

const PIN = 'sha256//' + 'q'.repeat(42) + 'Q=';
const OTHER_PIN = 'sha256//' + 'Z'.repeat(42) + 'E=';
const FIELDS = {
  cfgTLSName: 'serverTLSName', cfgTLSCA: 'serverTLSCA', cfgTLSPin: 'serverTLSPin',
  cfgTLSCert: 'serverTLSCert', cfgTLSKey: 'serverTLSKey', cfgTLSDataPort: 'serverTLSDataPort',
};
const FULL = {
  serverTLS: true, serverTLSName: 'tunnel.example.test', serverTLSCA: '/etc/kestrune/ca.pem', serverTLSPin: PIN,
  serverTLSCert: '/etc/kestrune/client.pem', serverTLSKey: '/etc/kestrune/client.key', serverTLSDataPort: 7443,
};
// What every save sends besides the changed settings.
const BASE_KEYS = ['serverAddr', 'accessCode', 'controlPort', 'token', 'clientName'];

const SESSION = {
  version: 'TLSv1.3', cipher: 'TLS_AES_256_GCM_SHA384', verified: '已验证', subject: 'CN=tunnel.example.test',
  issuer: 'CN=kestrune-test-ca', expires: '2031-05-01 12:00:00', matchedPin: '', pin: PIN,
};

// The form as shown: the box, and per field its value and whether it can be edited.
const tlsForm = (page) => page.evaluate((ids) => ({
  on: document.getElementById('cfgTLS').checked,
  fields: Object.fromEntries(ids.map((id) => {
    const el = document.getElementById(id);
    return [id, [el.value, el.matches(':disabled') ? 'locked' : 'open']];
  })),
}), Object.keys(FIELDS));

// The form expected for TLS on or off and the given field values.
const shownAs = (on, values) => ({
  on, fields: Object.fromEntries(Object.keys(FIELDS).map((id) => [id, [values[id] || '', on ? 'open' : 'locked']])),
});

describe('TLS settings', () => {
  let server, client, browser, con, page;
  const stored = () => {
    const cfg = JSON.parse(fs.readFileSync(path.join(client.dir, 'config.json'), 'utf8'));
    return Object.fromEntries(Object.entries(cfg).filter(([k]) => k.startsWith('serverTLS')));
  };

  before(async () => {
    server = await h.startServer();
    // All but the switch: the details are kept while TLS is off.
    const { serverTLS, ...details } = FULL;
    client = await h.startClient(server, details);
    browser = await h.launchBrowser();
    con = await h.openConsole(browser, client.url);
    page = con.page;
    await h.until(async () => (await page.textContent('#cfgPath')) !== '-', 'settings');
    await page.click('#btnAdvanced');
  });

  after(async () => {
    if (con) await con.finish();
    if (browser) await browser.close();
    if (client) await client.stop();
    if (server) await server.stop();
  });

  // Submits the form; the settings the save sent beyond the usual ones, once
  // the page has shown the settings read back (the path it writes last is
  // blanked until then).
  async function save() {
    const from = con.requests.length;
    await page.$eval('#cfgPath', (el) => { el.textContent = ''; });
    await page.click('button[type=submit]');
    const post = await h.until(() => con.sent('POST', '/api/config', from)[0], 'save');
    const body = JSON.parse(post.body);
    assert.deepEqual(Object.keys(body).slice(0, BASE_KEYS.length), BASE_KEYS);
    await h.until(async () => (await page.textContent('#toasts')).includes('已保存，正在重连…'), 'toast');
    await h.until(async () => (await page.textContent('#cfgPath')) !== '', 'settings read back', 3000);
    for (const k of BASE_KEYS) delete body[k];
    return body;
  }

  test('loaded from the file; only what changed is sent, the box alone turns TLS on', async () => {
    const values = Object.fromEntries(Object.entries(FIELDS).map(([id, k]) => [id, String(FULL[k])]));
    assert.deepEqual(await tlsForm(page), shownAs(false, values));
    assert.equal(await page.textContent('label[for=cfgTLSName] + input + .hint'), '默认取服务端地址的主机名');
    assert.deepEqual(await save(), {});

    await page.check('#cfgTLS');
    assert.deepEqual(await tlsForm(page), shownAs(true, values));
    assert.deepEqual(await save(), { serverTLS: true });
    assert.deepEqual(stored(), FULL);

    const pins = PIN + ';' + OTHER_PIN;
    await page.fill('#cfgTLSPin', ' ' + pins + ' ');
    assert.deepEqual(await save(), { serverTLSPin: pins });
    assert.equal(stored().serverTLSPin, pins);
    assert.deepEqual(await tlsForm(page), shownAs(true, { ...values, cfgTLSPin: pins }));
  });

  test('a data port out of range is refused; cleared and off, nothing is left in the file', async () => {
    await page.fill('#cfgTLSDataPort', '70000');
    const from = con.requests.length;
    await page.click('button[type=submit]');
    await h.until(async () => (await page.textContent('#toasts')).includes('TLS 数据端口必须是 0-65535'), 'refusal');
    await h.sleep(100);
    assert.deepEqual(con.sent('POST', '/api/config', from), []);

    await page.fill('#cfgTLSDataPort', '0');
    for (const id of ['cfgTLSName', 'cfgTLSCA', 'cfgTLSPin', 'cfgTLSCert', 'cfgTLSKey']) await page.fill('#' + id, '');
    await page.uncheck('#cfgTLS');
    assert.deepEqual(await save(), {
      serverTLS: false, serverTLSName: '', serverTLSCA: '', serverTLSPin: '', serverTLSCert: '', serverTLSKey: '',
      serverTLSDataPort: 0,
    });
    assert.deepEqual(stored(), {});
    assert.deepEqual(await tlsForm(page), shownAs(false, {}));
  });
});

describe('TLS session in the status area', () => {
  let server, client, browser, con;

  before(async () => {
    server = await h.startServer();
    client = await h.startClient(server);
    await h.until(async () => (await client.request('GET', '/api/status')).json().state === 'online', 'online');
    browser = await h.launchBrowser();
    con = await h.openConsole(browser, client.url);
  });

  after(async () => {
    if (con) await con.finish();
    if (browser) await browser.close();
    if (client) await client.stop();
    if (server) await server.stop();
  });

  test('the line and the copyable pin while a session is up, nothing without one', async () => {
    const { page } = con;
    // Where the tunnel table starts: the status area takes no room without a session.
    const tableTop = () => page.$eval('#tunnelBody', (el) => el.getBoundingClientRect().top);
    const plainTop = await tableTop();
    let tls;
    await page.route('**/api/status', async (route) => {
      const res = await route.fetch();
      route.fulfill({ response: res, json: { ...(await res.json()), ...(tls ? { tls } : {}) } });
    });
    const markup = '<img src=x onerror="window.__pwned=3">';
    const cases = [
      [SESSION, 'TLS：TLSv1.3 · TLS_AES_256_GCM_SHA384 · 已验证（CN=tunnel.example.test，有效期至 2031-05-01 12:00:00）', PIN],
      [{ ...SESSION, matchedPin: OTHER_PIN, pin: OTHER_PIN }, 'TLS：TLSv1.3 · TLS_AES_256_GCM_SHA384 · 已验证（公钥指纹 ' + OTHER_PIN + '）',
        OTHER_PIN],
      [{ ...SESSION, cipher: markup, subject: 'CN=' + markup, pin: markup },
        'TLS：TLSv1.3 · ' + markup + ' · 已验证（CN=' + markup + '，有效期至 2031-05-01 12:00:00）', markup],
    ];
    for (const [session, line, pin] of cases) {
      tls = session;
      await h.until(async () => (await page.isVisible('#tlsInfo')) && (await page.textContent('#tlsInfo > div')) === line, line);
      assert.equal(await page.textContent('.tls-pin'), '服务端公钥指纹' + pin);
      assert.deepEqual(await page.$eval('#tlsPin', (el) => [getComputedStyle(el).fontFamily.startsWith('ui-monospace'),
        getComputedStyle(el).userSelect]), [true, 'all']);
    }
    assert.equal(await page.$$eval('#tlsInfo img', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    tls = null;
    await h.until(() => page.isHidden('#tlsInfo'), 'gone');
    assert.equal(await page.innerHTML('#tlsInfo'), '');
    assert.equal(await tableTop(), plainTop);
  });
});
