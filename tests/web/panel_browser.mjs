// Drives Debian's chromium (never a downloaded browser) through the remote panel of the
// real program, as an operator on a phone would. Started by test_web, which runs the
// program against the fake OneBot server and passes:
//   PANEL_URL   the panel's address        PANEL_PASS  its password
//   OUT_DIR     where screenshots go       MARK        text of a member's message already logged
import assert from 'node:assert/strict';
import path from 'node:path';
import { openPage, stepper } from './browser_run.mjs';

const url = process.env.PANEL_URL;
const pass = process.env.PANEL_PASS;
const outDir = process.env.OUT_DIR;
const mark = process.env.MARK;
assert.ok(url && pass && outDir && mark, 'PANEL_URL, PANEL_PASS, OUT_DIR and MARK must be set');

const run = stepper('');
const step = run.step;
const { browser, context, page, pageErrors } = await openPage({ width: 390, height: 844, mobile: true });

const mainRows = () => page.locator('#mainLog .logrow');

try {
  await step('the page opens on the login view', async () => {
    await page.goto(url);
    assert.equal(await page.title(), '雾橙面板 · 远程访问');
    await page.locator('#login').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#main').isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pw');
    await page.screenshot({ path: path.join(outDir, 'web-panel-login.png') });
  });

  await step('an empty field and a wrong password are refused', async () => {
    await page.locator('#loginBtn').click();
    await page.locator('#loginMsg', { hasText: '请输入访问密码' }).waitFor();
    await page.locator('#pw').fill('not-the-password');
    await page.locator('#pw').press('Enter');
    await page.locator('#loginMsg', { hasText: '密码错误' }).waitFor();
    assert.equal(await page.locator('#main').isVisible(), false);
  });

  await step('the right password opens the main view with the state card', async () => {
    await page.locator('#pw').fill(pass);
    await page.locator('#loginBtn').click();
    await page.locator('#main').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#pw').inputValue(), '');
    await page.locator('#wsText', { hasText: '已连接' }).waitFor();
    await page.locator('#ver', { hasText: 'v2.6.1' }).waitFor();
    await page.waitForFunction(() => document.getElementById('uptime').textContent !== '-');
    await page.locator('#detail').filter({ hasNotText: /^-$/ }).waitFor();
    assert.match(await page.locator('#online').textContent(), /^\d+:\d\d$/);
    await page.locator('#accList .acc', { hasText: '测试' }).locator('.badge', { hasText: '使用中' }).waitFor();
    await page.locator('#botList .empty', { hasText: '暂无官机，点击下方登录' }).waitFor();
  });

  await step("a member's markup in the log is shown as text", async () => {
    const row = mainRows().filter({ hasText: mark });
    await row.first().waitFor();
    const text = await row.first().textContent();
    assert.ok(text.includes('<script>'), text);
    assert.ok(text.includes('<img src=x'), text);
    assert.equal(await page.locator('#mainLog script, #mainLog img, #mainLog b').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    const tag = row.first().locator('.tag');
    assert.equal(await tag.textContent(), '[群消息]');
    assert.equal(await tag.evaluate((el) => getComputedStyle(el).color), 'rgb(100, 116, 139)');
  });

  await step('a screenshot of the main view at phone size', async () => {
    await page.screenshot({ path: path.join(outDir, 'web-panel-main.png') });
    await page.screenshot({ path: path.join(outDir, 'web-panel-main-full.png'), fullPage: true });
  });

  await step('an account is edited through its dialog', async () => {
    await page.locator('#accList .acc', { hasText: '测试' }).click({ button: 'right' });
    await page.locator('#accDlg').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#aName').inputValue(), '测试');
    assert.equal(await page.locator('#aUse').isVisible(), true);
    // Every field is named above it; the token comes masked, never as it is stored.
    assert.deepEqual(await page.locator('#accDlg .flabel').allTextContents(),
      ['账号名', 'WS 地址', 'Access Token', '全局主人', '远程端口', '远程密码']);
    assert.equal(await page.locator('#aToken').inputValue(), '••••••');
    await page.locator('#aMasters').fill('10001、12345');
    await page.screenshot({ path: path.join(outDir, 'web-panel-account-dialog.png') });
    await page.locator('#aSave').click();
    await page.locator('#aMsg', { hasText: '已保存' }).waitFor();
    await page.locator('#accDlg').waitFor({ state: 'hidden' });
    const accounts = await page.evaluate(() =>
      fetch('/api/accounts', { headers: { 'X-Requested-With': 'XMLHttpRequest' } }).then((r) => r.json()));
    assert.equal(accounts.accounts[0].masters, '10001、12345');
  });

  await step('disconnecting shows in the state card and a new log line appears', async () => {
    const before = await mainRows().count();
    await page.locator('#connBtn', { hasText: '断开连接' }).click();
    await page.locator('#accMsg').filter({ hasText: /./ }).waitFor();
    await page.locator('#wsText').filter({ hasNotText: '已连接' }).waitFor();
    await page.locator('#connBtn', { hasText: '连接机器人' }).waitFor();
    assert.equal(await page.locator('#online').textContent(), '-');
    await page.waitForFunction((n) => document.querySelectorAll('#mainLog .logrow').length > n, before);
  });

  await step('connecting again', async () => {
    await page.locator('#connBtn', { hasText: '连接机器人' }).click();
    await page.locator('#wsText', { hasText: '已连接' }).waitFor();
    await page.locator('#connBtn', { hasText: '断开连接' }).waitFor();
    // The note about connecting goes once the link is up.
    await page.waitForFunction(() => document.getElementById('accMsg').textContent === '');
  });

  await step('Escape closes a dialog, and the page has its icon', async () => {
    await page.locator('#accList .acc', { hasText: '测试' }).click({ button: 'right' });
    await page.locator('#accDlg').waitFor({ state: 'visible' });
    await page.keyboard.press('Escape');
    await page.locator('#accDlg').waitFor({ state: 'hidden' });
    const icon = await page.evaluate(() => fetch('/favicon.ico').then((r) => r.status));
    assert.equal(icon, 200);
  });

  await step('the official-bot dialog checks its fields', async () => {
    await page.locator('#botAdd').click();
    await page.locator('#botDlg').waitFor({ state: 'visible' });
    await page.locator('#oLogin').click();
    await page.locator('#oMsg', { hasText: '请填写 AppID 与 AppSecret' }).waitFor();
    await page.locator('input[name=oProto][value=webhook]').check();
    await page.locator('#oMsg', { hasText: 'webhook 模式：只需填写 Hook 中心地址' }).waitFor();
    await page.locator('#oApp').fill('1020304050');
    await page.locator('#oSecret').fill('secret');
    await page.locator('#oLogin').click();
    await page.locator('#oMsg', { hasText: 'webhook 模式请填写 Hook 中心地址（如 ' }).waitFor();
    await page.screenshot({ path: path.join(outDir, 'web-panel-offi-dialog.png') });
    await page.locator('#oCancel').click();
    await page.locator('#botDlg').waitFor({ state: 'hidden' });
  });

  await step('the page on its own: valid cookie, unreachable panel, log limits, following, page-only clearing', async () => {
    // A second tab on a controlled clock; the server's answers are real unless routed.
    const tab = await context.newPage();
    tab.on('pageerror', (e) => pageErrors.push(String(e)));
    await tab.clock.install();
    // The official-bot log as the program would keep it: three entries, a fourth later.
    const offiEntries = [1, 2, 3].map((i) => ({ seq: i, time: '2026-12-15 08:30:0' + i, level: 'INFO', text: '[官机·连接] 行' + i }));
    // The page reads both logs through one operation: ReadLogsAfter(channel, after).
    const readLogs = '**/api/op/ReadLogsAfter';
    await tab.route(readLogs, (route) => {
      const [ch, after] = route.request().postDataJSON();
      if (ch !== 'offi') return route.fallback();
      return route.fulfill({ json: { ok: true, result: { logs: offiEntries.filter((e) => e.seq > after), last: offiEntries.length } } });
    });
    await tab.goto(url);
    await tab.locator('#main').waitFor({ state: 'visible' });
    assert.equal(await tab.locator('#login').isVisible(), false);
    await tab.locator('#wsText', { hasText: '已连接' }).waitFor();

    // Holding a finger on an account row for 600 ms opens its dialog; elsewhere a new one.
    await tab.locator('#accList .acc').first().dispatchEvent('touchstart');
    await tab.clock.runFor(600);
    await tab.locator('#accDlg').waitFor({ state: 'visible' });
    assert.equal(await tab.locator('#aName').inputValue(), '测试');
    await tab.locator('#aCancel').click();
    await tab.locator('#accDlg').waitFor({ state: 'hidden' });

    // Three failed state requests in a row: unreachable; the next answer restores the row.
    await tab.route('**/api/op/PanelState', (route) => route.abort());
    for (let i = 0; i < 2; i++) {
      const failed = tab.waitForEvent('requestfailed', (r) => r.url().endsWith('/api/op/PanelState'));
      await tab.clock.runFor(5000);
      await failed;
    }
    assert.equal(await tab.locator('#wsText').textContent(), '已连接');
    await tab.clock.runFor(5000);
    await tab.locator('#wsText', { hasText: '面板不可达' }).waitFor();
    await tab.unroute('**/api/op/PanelState');
    await tab.clock.runFor(5000);
    await tab.locator('#wsText', { hasText: '已连接' }).waitFor();

    // However many lines come, the main log keeps the newest 400.
    let seq = 1000000;
    const mainLogs = (route) => {
      if (route.request().postDataJSON()[0] !== 'main') return route.fallback();
      const logs = [];
      for (let i = 0; i < 150; i++) {
        seq++;
        logs.push({ seq, time: '2026-12-15 08:30:00', level: i % 2 ? 'INFO' : 'ERROR', text: '[测试] 第' + seq + '行' });
      }
      return route.fulfill({ json: { ok: true, result: { logs, last: seq } } });
    };
    await tab.route(readLogs, mainLogs);
    for (let i = 0; i < 4; i++) {
      const want = seq + 150;
      await tab.clock.runFor(2000);
      await tab.locator('#mainLog .logrow').last().filter({ hasText: '第' + want + '行' }).waitFor();
    }
    assert.equal(await tab.locator('#mainLog .logrow').count(), 400);
    assert.equal(await tab.locator('#mainLog .logrow').first().textContent(), '08:30:00ERROR[测试] 第' + (seq - 399) + '行');

    // Scrolling up stops following; back at the bottom it follows again.
    const log = tab.locator('#mainLog');
    await log.evaluate((el) => { el.scrollTop = 0; el.dispatchEvent(new Event('scroll')); });
    assert.equal(await tab.locator('#follow').isChecked(), false);
    await tab.clock.runFor(2000);
    await tab.locator('#mainLog .logrow').last().filter({ hasText: '第' + seq + '行' }).waitFor();
    assert.equal(await log.evaluate((el) => el.scrollTop), 0);
    await log.evaluate((el) => { el.scrollTop = el.scrollHeight; el.dispatchEvent(new Event('scroll')); });
    assert.equal(await tab.locator('#follow').isChecked(), true);
    await tab.unroute(readLogs, mainLogs);

    // The program's numbering is behind what the page saw (it started again): the page
    // reads the log from the start instead of waiting for numbers that will not come.
    await tab.clock.runFor(2000);
    await tab.locator('#mainLog .logrow', { hasText: 'Web 端登录成功' }).first().waitFor();
    assert.equal(await tab.locator('#mainLog .logrow', { hasText: '[测试]' }).count(), 0);

    // The official-bot log is emptied on the page only.
    await tab.locator('#offiLog .logrow').nth(2).waitFor();
    await tab.locator('#offiClear').click();
    assert.equal(await tab.locator('#offiLog .logrow').count(), 0);
    // Reading goes on after what was shown: a new entry comes, the cleared ones do not.
    offiEntries.push({ seq: 4, time: '2026-12-15 08:30:04', level: 'ERROR', text: '[官机·错误] 行4' });
    await tab.clock.runFor(2000);
    await tab.locator('#offiLog .logrow', { hasText: '行4' }).waitFor();
    assert.equal(await tab.locator('#offiLog .logrow').count(), 1);
    assert.equal(await tab.locator('#offiLog .logrow .tag').evaluate((el) => getComputedStyle(el).color), 'rgb(185, 28, 28)');
    // The program's log was not cleared: a reload shows every entry again.
    await tab.reload();
    await tab.locator('#offiLog .logrow').nth(3).waitFor();
    await tab.close();
  });

  await step('a session the server no longer knows sends the page back to the login view', async () => {
    await context.clearCookies();
    await page.locator('#login').waitFor({ state: 'visible' });
    await page.locator('#loginMsg', { hasText: '未登录' }).waitFor();
    await page.locator('#pw').fill(pass);
    await page.locator('#pw').press('Enter');
    await page.locator('#main').waitFor({ state: 'visible' });
    await page.locator('#wsText', { hasText: '已连接' }).waitFor();
  });

  await step('logging out returns to the login view and the session is gone', async () => {
    await page.locator('#logoutBtn').click();
    await page.locator('#login').waitFor({ state: 'visible' });
    await page.reload();
    await page.locator('#login').waitFor({ state: 'visible' });
    const state = await page.evaluate(() => fetch('/api/state').then((r) => r.status));
    assert.equal(state, 401);
  });

  await step('the page raised no script error', async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  run.failed = Math.max(run.failed, 1);
  await page.screenshot({ path: path.join(outDir, 'web-panel-failure.png') }).catch(() => {});
} finally {
  await browser.close();
}
run.finish();
