// Drives Debian's chromium through the panel's 群组 view of the real program, at one size
// per run. Started by test_web (groups_browser_test.cpp) in two phases:
//   PHASE=edit   turn the bot, the recall notice, detection and statistics on, add a word
//   PHASE=rank   after members spoke: the ranking chart names them
//   PHASE=undo   after a manager muted a member: the mute is in the recent actions, and its
//                undo button unmutes
// with PANEL_URL, PANEL_PASS, OUT_DIR, GROUP (the group number), WIDTH and HEIGHT, MOBILE
// ("1" for a phone), NAMES (the members expected in the chart, comma separated).
import assert from 'node:assert/strict';
import path from 'node:path';
import { openPage, stepper } from './browser_run.mjs';

const { PANEL_URL: url, PANEL_PASS: pass, OUT_DIR: outDir, PHASE: phase, GROUP: group } = process.env;
const width = Number(process.env.WIDTH || 390);
const height = Number(process.env.HEIGHT || 844);
const mobile = process.env.MOBILE === '1';
const names = (process.env.NAMES || '').split(',').filter(Boolean);
const tag = mobile ? 'phone' : 'desktop';
assert.ok(url && pass && outDir && phase && group, 'PANEL_URL, PANEL_PASS, OUT_DIR, PHASE and GROUP must be set');

const run = stepper(tag);
const step = run.step;
const { browser, page, pageErrors } = await openPage({ width, height, mobile });

const groupRow = () => page.locator(`#groups-view .gv-group[data-group="${group}"]`);
const setting = (key) => page.locator(`#groups-view .gv-setting[data-key="${key}"] input`);
const saved = async (action) => {
  await page.evaluate(() => { document.querySelector('#groups-view .gv-msg').textContent = ''; });
  await action();
  await page.locator('#groups-view .gv-msg.ok', { hasText: '已保存' }).waitFor();
};

try {
  await step('log in and open the groups tab', async () => {
    await page.goto(url);
    await page.locator('#pw').fill(pass);
    await page.locator('#pw').press('Enter');
    await page.locator('#main').waitFor({ state: 'visible' });
    await page.locator('#tabGroups').click();
    await groupRow().waitFor();
    await groupRow().locator('.gv-group-name', { hasText: '测试群' }).waitFor();
    assert.equal(await page.locator('#homePane').isVisible(), false);
  });

  if (phase === 'edit') {
    await step('the list shows the bot off; a screenshot of it', async () => {
      await groupRow().locator('.gv-badge', { hasText: '雾橙未开' }).waitFor();
      await page.screenshot({ path: path.join(outDir, `web-groups-list-${tag}.png`) });
    });

    await step('the group page shows its switches by feature', async () => {
      await groupRow().click();
      await page.locator('#gv-switches .gv-feature-name', { hasText: '词汇检测' }).waitFor();
      assert.equal(await setting('recall_notice_on').isChecked(), false);
      // Nothing was done in the group yet.
      await page.locator('#gv-actions', { hasText: '暂无操作记录' }).waitFor();
    });

    await step('outside text in the recent actions is shown as text, and the undo button calls the undo', async () => {
      // Answered here with an entry whose reason holds markup.
      let undone = null;
      await page.route('**/api/op/GroupActions', (r) => r.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ ok: true, result: { ok: true, more: false, entries: [{ n: 12, time: '2027-01-02 13:05:09',
          kind: 'mute', kind_text: '禁言', group: Number(group), target: 456, target_name: '小美', value: '600',
          reason: '违禁词「<b>x</b>」', result: 'ok', undone: false, undoable: true },
          { n: 11, time: '2027-01-02 13:04:00', kind: 'kick', kind_text: '踢出', group: Number(group), target: 789,
          target_name: '', value: '', reason: '黑名单', result: 'unconfirmed', undone: false, undoable: false }] } }),
      }));
      await page.route('**/api/op/UndoAction', (r) => {
        undone = r.request().postDataJSON();
        return r.fulfill({ contentType: 'application/json',
          body: JSON.stringify({ ok: true, result: { ok: true, message: '已撤销操作12：解除禁言' } }) });
      });
      await page.locator('#groups-view .gv-back').click();
      await groupRow().click();
      const entry = page.locator('#gv-actions .gv-action[data-n="12"]');
      await entry.waitFor();
      assert.match(await entry.textContent(), /#12\s+2027-01-02 13:05:09\s+禁言\s+小美（456）\s+10分钟\s+违禁词「<b>x<\/b>」/);
      // The undo asks first.
      const asked = page.waitForEvent('dialog');
      await entry.locator('button', { hasText: '撤销' }).click();
      assert.match((await asked).message(), /撤销操作12（禁言 小美（456））/);
      await page.locator('#groups-view .gv-msg.ok', { hasText: '已撤销操作12：解除禁言' }).waitFor();
      assert.deepEqual(undone, [Number(group), 12]);
      await page.unrouteAll();
    });

    await step('switches turned on are saved', async () => {
      for (const key of ['script_on', 'recall_notice_on', 'detect_on', 'stats_on']) {
        await saved(() => setting(key).click());
        assert.equal(await setting(key).isChecked(), true, key);
      }
    });

    await step('the anti-raid card turns the mode on and sets its numbers', async () => {
      const raid = page.locator('#gv-raid');
      await raid.scrollIntoViewIfNeeded();
      await saved(() => raid.locator('.gv-setting[data-key="raid_on"] input').click());
      const joins = raid.locator('.gv-setting[data-key="raid_joins"] input');
      assert.equal(await joins.inputValue(), '10');
      await joins.fill('5');
      await saved(() => joins.dispatchEvent('change'));
      await joins.fill('1001');
      await joins.dispatchEvent('change');
      await page.locator('#groups-view .gv-msg.err', { hasText: '入群数、违规数为1-1000' }).waitFor();
      assert.equal(await joins.inputValue(), '5');
      await raid.screenshot({ path: path.join(outDir, `web-groups-raid-${tag}.png`) });
    });

    await step('the ladder, flood and sandbox switches are saved, and a number out of bounds is refused', async () => {
      for (const key of ['ladder_on', 'flood_on', 'sandbox_on']) {
        await saved(() => setting(key).click());
        assert.equal(await setting(key).isChecked(), true, key);
      }
      const msgs = page.locator('#groups-view .gv-setting[data-key="flood_msgs"] input');
      await msgs.fill('1');
      await msgs.dispatchEvent('change');
      await page.locator('#groups-view .gv-msg.err', { hasText: '刷屏条数需为 2-50 条' }).waitFor();
      assert.equal(await msgs.inputValue(), '8');
      await saved(async () => { await msgs.fill('12'); await msgs.dispatchEvent('change'); });
      await page.locator('#gv-switches .gv-feature', { hasText: '刷屏检测' }).screenshot({
        path: path.join(outDir, `web-groups-flood-${tag}.png`) });
      // Off again: the members' greetings later on are no flood to catch.
      await saved(() => setting('flood_on').click());
      assert.equal(await setting('flood_on').isChecked(), false);
    });

    await step('a refused value is shown and the field goes back', async () => {
      const field = page.locator('#groups-view .gv-setting[data-key="num_digits"] input');
      await field.fill('99');
      await field.dispatchEvent('change');
      await page.locator('#groups-view .gv-msg.err', { hasText: '号码位数' }).waitFor();
      assert.equal(await field.inputValue(), '6');
    });

    await step('a word is added to the fuzzy list, and a QQ number to the black list', async () => {
      const words = page.locator('#groups-view .gv-editor[data-list="fuzzy"]');
      await words.locator('.gv-add input').fill('违规广告');
      await saved(() => words.locator('button', { hasText: '添加' }).click());
      await words.locator('.gv-item', { hasText: '违规广告' }).waitFor();
      const black = page.locator('#groups-view .gv-editor[data-list="blacklist"]');
      await black.locator('.gv-add input').fill('424242');
      await saved(() => black.locator('.gv-add input').press('Enter'));
      await black.locator('.gv-item', { hasText: '424242' }).waitFor();
    });

    await step('a Q&A pair and a timed task are added', async () => {
      const qa = page.locator('#groups-view .gv-editor[data-list="qa_fuzzy"]');
      await qa.locator('input').nth(0).fill('几点开会');
      await qa.locator('input').nth(1).fill('晚上八点');
      await saved(() => qa.locator('button', { hasText: '添加' }).click());
      await qa.locator('.gv-row', { hasText: '几点开会 → 晚上八点' }).waitFor();
      const sched = page.locator('#groups-view .gv-editor[data-list="sched_tasks"]');
      await sched.locator('input').nth(0).fill('8');
      await sched.locator('input').nth(1).fill('30');
      await sched.locator('input').nth(2).fill('早安');
      await saved(() => sched.locator('button', { hasText: '添加' }).click());
      await sched.locator('.gv-row', { hasText: '08:30  早安' }).waitFor();
      // A looping task's interval is given in minutes, as the chat takes it.
      const loop = page.locator('#groups-view .gv-editor[data-list="loop_tasks"]');
      assert.equal(await loop.locator('input').nth(0).getAttribute('placeholder'), '间隔分钟');
      await loop.locator('input').nth(0).fill('10');
      await loop.locator('input').nth(1).fill('喝水');
      await saved(() => loop.locator('button', { hasText: '添加' }).click());
      await loop.locator('.gv-row', { hasText: '每10分0秒  喝水' }).waitFor();
      await page.screenshot({ path: path.join(outDir, `web-groups-page-${tag}.png`), fullPage: true });
    });

    await step('detection and the fuzzy words are copied to the other group', async () => {
      await page.locator('#groups-view .gv-back').click();
      await groupRow().click();
      const copy = page.locator('#gv-copy');
      await copy.locator('label', { hasText: '词汇检测' }).locator('input').check();
      await copy.locator('label', { hasText: '模糊词' }).locator('input').check();
      await copy.locator('label', { hasText: '二群' }).locator('input').check();
      await copy.locator('button', { hasText: '复制' }).click();
      await page.locator('#groups-view .gv-msg.ok', { hasText: '已复制到 1 个群' }).waitFor();
    });
  }

  if (phase === 'undo') {
    await step('the mute is in the recent actions, and its undo button unmutes', async () => {
      await groupRow().click();
      const entry = page.locator('#gv-actions .gv-action', { hasText: '禁言' }).filter({ hasText: '30001' });
      await entry.waitFor();
      assert.match(await entry.textContent(), /禁言\s+小美（30001）\s+10分钟/);
      await entry.locator('button', { hasText: '撤销' }).click();
      await page.locator('#groups-view .gv-msg.ok', { hasText: /已撤销操作\d+：/ }).waitFor();
      await page.screenshot({ path: path.join(outDir, `web-groups-actions-${tag}.png`) });
    });
  }

  if (phase === 'live') {
    await step('a failed action shows what came of it', async () => {
      await groupRow().click();
      const failed = page.locator('#gv-actions .gv-action', { hasText: '撤回' }).filter({ has: page.locator('.gv-outcome.failed') });
      await failed.first().waitFor();
      assert.match(await failed.first().textContent(), /撤回失败：消息可能已被删除或超过了可撤回的时间/);
      assert.equal(await failed.first().locator('button', { hasText: '撤销' }).count(), 0);
    });

    await step('what the chat changes shows in the open page by itself', async () => {
      assert.equal(await setting('detect_on').isChecked(), true);
      const mutesBefore = await page.locator('#gv-actions .gv-action', { hasText: '禁言' }).count();
      // The test pushes the chat's commands once it reads this line.
      console.log('waiting for the chat');
      await page.waitForFunction(() => {
        const cb = document.querySelector('#groups-view .gv-setting[data-key="detect_on"] input');
        return cb && !cb.checked;
      }, null, { timeout: 20000 });
      const words = page.locator('#groups-view .gv-editor[data-list="fuzzy"]');
      await words.locator('.gv-item', { hasText: '聊天加的词' }).waitFor();
      await page.waitForFunction((n) => document.querySelectorAll('#gv-actions .gv-action').length > 0 &&
        [...document.querySelectorAll('#gv-actions .gv-action')].filter((r) => r.textContent.includes('禁言')).length > n,
      mutesBefore, { timeout: 20000 });
    });

    await step('a tap on another switch leaves detection shown off, as saved', async () => {
      await saved(() => setting('notice_on').click());
      assert.equal(await setting('notice_on').isChecked(), true);
      assert.equal(await setting('detect_on').isChecked(), false);
    });

    await step('the word list has a search box', async () => {
      const words = page.locator('#groups-view .gv-editor[data-list="fuzzy"]');
      await words.locator('input.gv-search').fill('聊天');
      assert.equal(await words.locator('.gv-item').count(), 1);
      assert.match(await words.locator('.gv-count').textContent(), /^1 \/ 2 项$/);
      await words.locator('input.gv-search').fill('没有这个');
      await words.locator('.gv-empty-inline', { hasText: '没有找到' }).waitFor();
      await words.locator('input.gv-search').fill('');
    });

    await step('a large addition is saved in parts', async () => {
      const words = page.locator('#groups-view .gv-editor[data-list="fuzzy"]');
      const many = Array.from({ length: 3000 }, (_, i) => `批量词${i}号`.padEnd(12, '长')).join('、');
      assert.ok(Buffer.byteLength(many) > 64 * 1024, String(Buffer.byteLength(many)));
      await words.locator('.gv-add input').fill(many);
      await words.locator('button', { hasText: '添加' }).click();
      await page.locator('#groups-view .gv-msg.ok', { hasText: /已保存（3000 项，分 \d+ 次写入）/ }).waitFor({ timeout: 30000 });
      assert.match(await words.locator('.gv-count').textContent(), /^3002 项$/);
      await page.locator('#gv-actions').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(outDir, `web-groups-live-${tag}.png`) });
    });
  }

  if (phase === 'rank') {
    await step('the ranking chart shows the members who spoke', async () => {
      await groupRow().locator('.gv-badge', { hasText: '雾橙已开' }).waitFor();
      await page.screenshot({ path: path.join(outDir, `web-groups-list-on-${tag}.png`) });
      await groupRow().click();
      const chart = page.locator('#gv-rank svg.gv-chart');
      await chart.waitFor();
      for (const name of names) await chart.locator('text.gv-bar-name', { hasText: name }).waitFor();
      // Whoever spoke most comes first (others who spoke, like the master, follow).
      assert.ok(await chart.locator('g.gv-bar').count() >= names.length);
      assert.equal(await chart.locator('text.gv-bar-name').first().textContent(), names[0]);
      // The first bar is the longest.
      const widths = await chart.locator('rect.gv-bar-fill').evaluateAll((r) => r.map((x) => Number(x.getAttribute('width'))));
      assert.ok(widths[0] >= widths[widths.length - 1], String(widths));
      await page.locator('#gv-rank').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(outDir, `web-groups-rank-${tag}.png`) });
      await page.screenshot({ path: path.join(outDir, `web-groups-page-full-${tag}.png`), fullPage: true });
    });
  }

  await step('the page raised no script error', async () => {
    assert.deepEqual(pageErrors, []);
  });
} catch (e) {
  run.failed = Math.max(run.failed, 1);
  await page.screenshot({ path: path.join(outDir, `web-groups-failure-${tag}.png`), fullPage: true }).catch(() => {});
} finally {
  await browser.close();
}
run.finish();
