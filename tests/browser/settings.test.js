'use strict';
// The settings form, the setup notice and the footer.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const h = require('./harness');

const form = (page) => page.evaluate(() => Object.fromEntries(
  ['cfgServer', 'cfgCode', 'cfgPort', 'cfgToken', 'cfgName'].map((id) => [id, document.getElementById(id).value])));

// Fills `ctx` with a test server, a client aimed at it with the settings
// `cfg`, and its console open in Chromium with the settings loaded, one by
// one, so that closeSettings also cleans up after a start that failed
// half-way.
async function openSettings(ctx, cfg) {
  ctx.server = await h.startServer();
  ctx.client = await h.startClient(ctx.server, cfg);
  ctx.browser = await h.launchBrowser();
  ctx.con = await h.openConsole(ctx.browser, ctx.client.url);
  ctx.page = ctx.con.page;
  await h.until(async () => (await ctx.page.textContent('#cfgPath')) !== '-', 'settings');
}

async function closeSettings(ctx) {
  if (ctx.con) await ctx.con.finish();
  if (ctx.browser) await ctx.browser.close();
  if (ctx.client) await ctx.client.stop();
  if (ctx.server) await ctx.server.stop();
}

describe('settings form', () => {
  const ctx = {};
  let server, client, con, page;

  before(async () => {
    await openSettings(ctx, { token: 'tok-1', clientName: 'office-pc' });
    ({ server, client, con, page } = ctx);
  });

  after(() => closeSettings(ctx));

  async function save(values) {
    for (const [id, v] of Object.entries(values)) await page.fill('#' + id, v);
    const from = con.requests.length;
    await page.click('button[type=submit]');
    return from;
  }

  test('filled from the settings; advanced fields behind the toggle; no settings timer', async () => {
    assert.deepEqual(await form(page), {
      cfgServer: '127.0.0.1', cfgCode: 'test-code', cfgPort: String(server.controlPort), cfgToken: 'tok-1', cfgName: 'office-pc',
    });
    assert.equal(await page.textContent('#cfgPath'), path.join(client.dir, 'config.json'));
    assert.equal(await page.isHidden('#setupTip'), true);
    assert.equal(await page.isHidden('#cfgPort'), true);
    assert.equal(await page.textContent('#btnAdvanced'), '▸ 高级设置（一般不用动）');
    await page.click('#btnAdvanced');
    assert.equal(await page.isVisible('#cfgPort'), true);
    assert.equal(await page.textContent('#btnAdvanced'), '▾ 高级设置（一般不用动）');

    // What the user types stays while status and log polls go on.
    await page.fill('#cfgServer', 'typed.example');
    await page.fill('#cfgCode', 'abcd');
    const polls = con.sent('GET', '/api/status').length;
    await h.until(() => con.sent('GET', '/api/status').length >= polls + 2, 'two polls', 6000);
    assert.deepEqual([(await form(page)).cfgServer, (await form(page)).cfgCode], ['typed.example', 'abcd']);
    assert.equal(con.sent('GET', '/api/config').length, 1);
  });

  test('refusals before sending', async () => {
    const cases = [
      [{ cfgServer: '   ', cfgCode: 'X', cfgToken: '' }, '请先填服务器地址'],
      [{ cfgServer: '127.0.0.1', cfgCode: '  ', cfgToken: ' ' }, '请填接入码（在服务端控制台「接入码」页面生成）'],
    ];
    for (const [values, message] of cases) {
      const from = await save(values);
      await h.until(async () => (await page.$$eval('.toast', (t) => t.map((e) => e.textContent))).includes(message), message);
      const colour = await page.evaluate(() => getComputedStyle([...document.querySelectorAll('.toast')].pop()).borderLeftColor);
      assert.equal(colour, 'rgb(248, 81, 73)');
      await h.sleep(100);
      assert.deepEqual(con.sent('POST', '/api/config', from), []);
    }
  });

  test('the body sent, and the reload 600 ms after the save', async () => {
    const cases = [
      [{ cfgServer: ' 127.0.0.1 ', cfgCode: ' q4wr-7t5h ', cfgPort: 'abc', cfgToken: '', cfgName: ' 办公室 ' },
        { serverAddr: '127.0.0.1', accessCode: 'Q4WR-7T5H', controlPort: 7000, token: '', clientName: '办公室' }],
      [{ cfgPort: '0' }, { controlPort: 7000 }],
      [{ cfgPort: ' 12ab' }, { controlPort: 12 }],
      [{ cfgPort: String(server.controlPort), cfgCode: '', cfgToken: ' tok-2 ' }, { controlPort: server.controlPort, accessCode: '', token: 'tok-2' }],
    ];
    let expected = {};
    for (const [values, body] of cases) {
      expected = { ...expected, ...body };
      const from = await save(values);
      const post = await h.until(() => con.sent('POST', '/api/config', from)[0], 'save');
      assert.deepEqual(JSON.parse(post.body), expected);
      await h.until(async () => (await page.textContent('#toasts')).includes('已保存，正在重连…'), 'toast');
      const reload = await h.until(() => con.sent('GET', '/api/config', from)[0], 'reload', 3000);
      // Measured in the browser's clock: the test's own event handling lags
      // under load.
      await reload.req.response();
      const delay = Math.round(reload.req.timing().startTime - post.req.timing().startTime);
      assert.ok(delay >= 600 && delay < 2000, 'reload after ' + delay + ' ms');
    }
    const saved = JSON.parse(fs.readFileSync(path.join(client.dir, 'config.json'), 'utf8'));
    assert.deepEqual([saved.accessCode, saved.token, saved.clientName], ['', 'tok-2', '办公室']);
  });

  test('a control port out of range is sent and the reload shows the kept one', async () => {
    const from = await save({ cfgPort: '70000' });
    const post = await h.until(() => con.sent('POST', '/api/config', from)[0], 'save');
    assert.equal(JSON.parse(post.body).controlPort, 70000);
    await h.until(() => con.sent('GET', '/api/config', from)[0], 'reload', 3000);
    await h.until(async () => (await form(page)).cfgPort === String(server.controlPort), 'kept port');
  });
});

describe('setup notice', () => {
  let server, client, browser;

  before(async () => {
    server = await h.startServer();
    client = await h.startClient(null, { serverAddr: '', accessCode: '', controlPort: server.controlPort, dataPort: server.dataPort });
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (client) await client.stop();
    if (server) await server.stop();
  });

  test('shown while the settings lack an address or a credential, gone after saving them', async () => {
    const con = await h.openConsole(browser, client.url);
    const { page } = con;
    await h.until(() => page.isVisible('#setupTip'), 'notice');
    assert.equal(await page.innerText('#setupTip'),
      '⚠ 还没连上服务端 —— 请在右边「连接设置」里填入 服务器地址 和 接入码。\n' +
      '接入码在服务端的 Web 控制台 →「接入码」页面生成，点「客户端该填什么」可以直接复制。');
    assert.deepEqual(await page.$$eval('#setupTip b', (b) => b.map((e) => e.textContent)), ['还没连上服务端', '服务器地址', '接入码']);
    assert.equal((await form(page)).cfgPort, String(server.controlPort));

    await page.fill('#cfgServer', '127.0.0.1');
    await page.fill('#cfgCode', 'k7');
    await page.press('#cfgCode', 'Enter');
    await h.until(() => page.isHidden('#setupTip'), 'notice gone after the reload');
    // The client connects with what was typed.
    await h.until(async () => (await page.textContent('#stateText')).startsWith('已连接'), 'online', 15000);
    await con.finish();
  });
});

describe('proxy field', () => {
  const stored = 'socks5://u:pw-secret@127.0.0.1:1';
  const shown = 'socks5://u:***@127.0.0.1:1';
  const ctx = {};
  let client, con, page;

  before(async () => {
    await openSettings(ctx, { serverProxy: stored });
    ({ client, con, page } = ctx);
  });

  after(() => closeSettings(ctx));

  const savedProxy = () => JSON.parse(fs.readFileSync(path.join(client.dir, 'config.json'), 'utf8')).serverProxy;

  async function save(values) {
    for (const [id, v] of Object.entries(values)) await page.fill('#' + id, v);
    const from = con.requests.length;
    await page.click('button[type=submit]');
    const post = await h.until(() => con.sent('POST', '/api/config', from)[0], 'save');
    return { from, body: JSON.parse(post.body) };
  }

  test('under the advanced settings, masked, with its hint; the failure in the state', async () => {
    assert.equal(await page.isHidden('#cfgProxy'), true);
    await page.click('#btnAdvanced');
    assert.equal(await page.isVisible('#cfgProxy'), true);
    assert.equal(await page.inputValue('#cfgProxy'), shown);
    assert.equal(await page.textContent('label[for=cfgProxy]'), '代理服务器 （只能经代理上网时才填）');
    assert.match(await page.textContent('#cfgProxy + .hint'), /^连服务端（控制连接和每条数据通道）都经这个代理/);
    // Nothing on the page holds the password; the state says the proxy failed.
    await h.until(async () => (await page.textContent('#stateText')).startsWith(
      '无法通过代理 ' + shown + ' 连接服务端：dial tcp 127.0.0.1:1: '), 'proxy failure in the state');
    assert.equal((await page.content()).includes('pw-secret'), false);
  });

  test('a save that leaves it alone sends what a save always sent and keeps the password', async () => {
    const { from, body } = await save({ cfgName: 'box' });
    assert.deepEqual(Object.keys(body), ['serverAddr', 'accessCode', 'controlPort', 'token', 'clientName']);
    await h.until(() => con.sent('GET', '/api/config', from)[0], 'reload', 3000);
    await h.until(async () => (await page.textContent('#toasts')).includes('已保存，正在重连…'), 'toast');
    assert.equal(savedProxy(), stored);
    assert.equal(await page.inputValue('#cfgProxy'), shown);
  });

  test('a changed value is sent; a malformed one is refused with the reason', async () => {
    const message = '代理地址格式不正确：缺少端口，应为 主机:端口，例如 127.0.0.1:3128';
    assert.equal((await save({ cfgProxy: ' http://proxy.lan ' })).body.serverProxy, 'http://proxy.lan');
    await h.until(async () => (await page.$$eval('.toast', (t) => t.map((e) => e.textContent))).includes(message), message);
    assert.equal(savedProxy(), stored);

    const { from, body } = await save({ cfgProxy: '  ' });
    assert.equal(body.serverProxy, '');
    await h.until(() => con.sent('GET', '/api/config', from)[0], 'reload', 3000);
    await h.until(async () => savedProxy() === undefined, 'proxy removed from the file');
    // The reload's answer may still be on its way.
    await h.until(async () => (await page.inputValue('#cfgProxy')) === '', 'field emptied by the reload');
  });
});
