// The "群组" view, shared by the window's page and the remote panel: the joined groups, and
// one group's switches, lists, Q&A pairs, timed tasks, recent actions and speech ranking.
// It mounts itself on #groups-view; the host page sends "groups:enter" to it when the view
// is shown. It calls the program's operations by name (calls.js), in the window as in the
// panel; they answer {"ok": …}. Every text from outside is set as text, never as markup.
(function () {
  'use strict';

  var root = document.getElementById('groups-view');
  if (!root) return;

  // ---- calls -----------------------------------------------------------------------

  function errText(e) {
    var s = e && e.message !== undefined ? String(e.message) : String(e);
    return s.replace(/^Error: /, '');
  }
  // Every operation answers {"ok": …}; a refusal of the call itself becomes one too.
  function call() {
    return window.orvinexCall.apply(null, arguments).then(function (a) {
      return a && typeof a === 'object' ? a : { ok: true };
    }, function (e) {
      var m = errText(e);
      return { ok: false, message: m, absent: /^未知操作/.test(m) };
    });
  }

  // ---- small helpers -----------------------------------------------------------------

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function btn(text, cls, fn) {
    var b = el('button', 'gv-btn' + (cls ? ' ' + cls : ''), text);
    b.type = 'button';
    b.addEventListener('click', fn);
    return b;
  }
  function input(placeholder, cls) {
    var i = el('input', 'gv-input' + (cls ? ' ' + cls : ''));
    i.placeholder = placeholder;
    i.autocomplete = 'off';
    return i;
  }
  function two(n) { return (n < 10 ? '0' : '') + n; }
  var msgTimer = 0;
  function say(text, ok) {
    var m = root.querySelector('.gv-msg');
    if (!m) return;
    m.textContent = text;
    m.className = 'gv-msg ' + (ok ? 'ok' : 'err');
    clearTimeout(msgTimer);
    msgTimer = setTimeout(function () { m.textContent = ''; }, 5000);
  }

  // Switches and settings by feature, under the menus' names.
  var FEATURES = [
    ['主人专享', [['script_on', '雾橙'], ['menu_perm_on', '菜单权限']]],
    ['词汇检测', [['detect_on', '词汇检测'], ['notice_on', '检测提示'], ['punish_on', '词汇处罚'],
      ['mode', '处罚方式', { recall: '仅撤回', mute: '撤回+禁言', kick: '撤回+踢出' }], ['mute_seconds', '处罚禁言（秒）', 'n']]],
    ['撤回系统', [['recall_notice_on', '撤回提示'], ['recall_card_on', '卡片撤回'], ['recall_link_on', '链接撤回'],
      ['recall_num_on', '号码撤回'], ['recall_merge_on', '合并撤回'], ['recall_qr_on', '二维码撤回'],
      ['num_digits', '号码位数', 'n'], ['recall_action', '撤回操作', { '撤回': '撤回', '撤回禁言': '撤回禁言', '撤回踢出': '撤回踢出' }]]],
    ['黑白名单', [['black_kick', '黑名单踢出'], ['black_notice', '黑名单提示']]],
    ['权限配置', [['perm_on', '群权限']]],
    ['基础指令', [['leave_recall_on', '退群撤回'], ['kick_recall_on', '被踢撤回'], ['kick_blocks_rejoin', '踢出拒加']]],
    ['提示系统', [['join_notice_on', '进群提示'], ['leave_notice_on', '退群提示'], ['kick_notice_on', '被踢提示'],
      ['promote_notice_on', '上管提示']]],
    ['入群审核', [['join_ask_on', '入群询问'], ['join_black_on', '入群黑名审核'], ['join_level_on', '入群等级审核'],
      ['join_audit_level', '审核等级', 'n']]],
    ['入群验证', [['verify_on', '入群验证码'], ['verify_member_ctl', '人数控制'], ['verify_ok_tip', '验证成功提示'],
      ['verify_time_tip', '验证超时提示'], ['verify_recall_others', '验证撤回'], ['verify_mode', '验证码', { num: '数字', mix: '混合', algo: '算法' }],
      ['member_limit', '人数上限', 'n'], ['verify_max_err', '错误次数', 'n'], ['verify_timeout', '超时（分钟）', 'n']]],
    ['阶梯处罚', [['ladder_on', '阶梯处罚'], ['strike_days', '违规有效期（天）', 'n']]],
    ['刷屏检测', [['flood_on', '刷屏检测'], ['flood_msgs', '条数上限', 'n'], ['flood_seconds', '时间窗（秒）', 'n'],
      ['flood_same', '相似条数', 'n'], ['flood_members', '多人同文人数', 'n']]],
    ['新人沙盒', [['sandbox_on', '新人沙盒'], ['sandbox_hours', '沙盒时长（小时）', 'n'], ['sandbox_msgs', '发言条数', 'n']]],
    ['名片系统', [['card_tip_on', '改名提示'], ['card_check_on', '名片检测'], ['card_join_on', '进群改名'],
      ['card_speak_on', '发言改名'], ['card_lock_on', '禁止改名']]],
    ['回复模式', [['reply_mode', '回复方式', { '': '默认', text: '文本', quote: '引用', image: '图片' }]]],
    ['发言统计', [['stats_on', '发言统计']]],
    ['邀请统计', [['invite_on', '邀请统计']]],
    ['问答系统', [['qa_on', '问答'], ['qa_interval', '问答间隔（秒）', 'n']]],
    ['定时系统', [['sched_on', '定时任务'], ['loop_on', '循环任务']]],
    ['整点报时', [['chime_on', '整点报时'], ['chime_image', '报时图片']]],
    ['针对系统', [['target_on', '针对'], ['target_tip_off', '针对提示', 'inv'], ['target_mute_secs', '针对禁言（秒）', 'n']]],
    ['召唤系统', [['summon_on', '召唤系统']]],
    ['点歌系统', [['music_on', '本群点歌'], ['music_cool', '点歌冷却（秒）', 'n']]]
  ];
  var MAIN = { detect_on: '检测', punish_on: '处罚', stats_on: '统计', qa_on: '问答', verify_on: '验证',
    sched_on: '定时', chime_on: '报时', music_on: '点歌', target_on: '针对' };

  // ---- state -------------------------------------------------------------------------

  var S = { groups: [], id: 0, name: '', rec: null, names: {}, stats: null, rank: 'today', ticks: [], seq: 0 };

  // Every control of the open group draws itself again from S.rec: after each answer, and
  // when the group changed elsewhere (the chat, the other front-end), which a light poll
  // notices while the view is in sight. A field being typed in is left alone.
  var syncs = [];
  function redraw() { syncs.forEach(function (f) { f(); }); }
  var POLL_MS = 4000;
  function inSight() { return document.visibilityState === 'visible' && root.offsetParent !== null; }
  // One poll at a time: a slow answer is waited for, never overtaken by the next poll.
  var polling = false;
  function poll() {
    if (polling || !S.id || !S.rec || !inSight()) return;
    polling = true;
    var id = S.id, seq = S.seq;
    var group = call('GetGroup', id).then(function (a) {
      // A change saved meanwhile answered with a newer record already.
      if (S.id !== id || S.seq !== seq || !a.ok || !a.group) return;
      S.names = a.names || S.names;
      if (JSON.stringify(a.group) === JSON.stringify(S.rec)) return;
      S.rec = a.group;
      redraw();
    });
    Promise.all([group].concat(S.ticks.map(function (f) { return f(); }))).then(
      function () { polling = false; }, function () { polling = false; });
  }
  setInterval(poll, POLL_MS);

  // ---- the group list ----------------------------------------------------------------

  function shell(title, back) {
    root.textContent = '';
    var head = el('div', 'gv-head');
    if (back) head.appendChild(btn('← 群组列表', 'gv-back', showList));
    head.appendChild(el('h2', 'gv-title', title));
    root.appendChild(head);
    root.appendChild(el('div', 'gv-msg'));
    return head;
  }

  function showList() {
    S.id = 0;
    var head = shell('群组');
    head.appendChild(btn('刷新', 'gv-small', showList));
    var list = el('div', 'gv-list');
    list.appendChild(el('div', 'gv-empty', '正在读取群列表…'));
    root.appendChild(list);
    call('ListGroups').then(function (a) {
      list.textContent = '';
      if (!a.ok) {
        list.appendChild(el('div', 'gv-empty', a.message || '读取失败'));
        return;
      }
      S.groups = a.groups || [];
      if (!S.groups.length) list.appendChild(el('div', 'gv-empty', '机器号还没有加入任何群（连接机器人后刷新）'));
      S.groups.forEach(function (g) {
        var row = el('button', 'gv-group');
        row.type = 'button';
        row.setAttribute('data-group', g.group_id);
        var top = el('div', 'gv-group-top');
        top.appendChild(el('span', 'gv-group-name', g.group_name || ('群 ' + g.group_id)));
        top.appendChild(el('span', 'gv-badge ' + (g.script_on ? 'on' : 'off'), g.script_on ? '雾橙已开' : '雾橙未开'));
        row.appendChild(top);
        row.appendChild(el('div', 'gv-sub', g.group_id + (g.member_count != null ? ' · ' + g.member_count + ' 人' : '')));
        var chips = el('div', 'gv-chips');
        Object.keys(MAIN).forEach(function (k) {
          if (g.switches && g.switches[k]) chips.appendChild(el('span', 'gv-chip', MAIN[k]));
        });
        row.appendChild(chips);
        row.addEventListener('click', function () { openGroup(g.group_id, g.group_name); });
        list.appendChild(row);
      });
    });
  }

  // ---- one group ---------------------------------------------------------------------

  function openGroup(id, name) {
    S.id = id;
    S.name = name || ('群 ' + id);
    syncs = [];
    S.ticks = [];
    shell(S.name + '（' + id + '）', true);
    var body = el('div', 'gv-body');
    body.appendChild(el('div', 'gv-empty', '正在读取群设置…'));
    root.appendChild(body);
    call('GetGroup', id).then(function (a) {
      if (S.id !== id) return;
      body.textContent = '';
      if (!a.ok) {
        body.appendChild(el('div', 'gv-empty', a.message || '读取失败'));
        return;
      }
      S.rec = a.group;
      S.names = a.names || {};
      body.appendChild(switchesCard());
      body.appendChild(raidCard());
      body.appendChild(listsCard());
      body.appendChild(qaCard());
      body.appendChild(tasksCard());
      // The parts of other files (groups_activity.js): the recent actions and the ranking.
      (root.gvParts || []).forEach(function (part) { body.appendChild(part(api)); });
      body.appendChild(copyCard());
    });
  }

  // Sends a change; on success the record is replaced by the answer's and `done` runs.
  function save(patch, done, quiet) {
    var id = S.id;
    S.seq++;
    return call('SetGroup', id, patch).then(function (a) {
      if (S.id !== id) return false;
      if (!a.ok) {
        say(a.message || '保存失败', false);
        return false;
      }
      S.rec = a.group;
      redraw();
      if (!quiet) say('已保存', true);
      if (done) done();
      return true;
    });
  }

  function card(title, id) {
    var c = el('section', 'gv-card');
    if (id) c.id = id;
    c.appendChild(el('h3', 'gv-card-title', title));
    return c;
  }

  function switchesCard() {
    var c = card('功能开关', 'gv-switches');
    FEATURES.forEach(function (f) {
      var box = el('div', 'gv-feature');
      box.appendChild(el('div', 'gv-feature-name', f[0]));
      var items = el('div', 'gv-feature-items');
      f[1].forEach(function (s) { items.appendChild(setting(s[0], s[1], s[2])); });
      box.appendChild(items);
      c.appendChild(box);
    });
    return c;
  }

  function setting(key, label, kind) {
    var wrap = el('label', 'gv-setting');
    wrap.setAttribute('data-key', key);
    if (kind === undefined || kind === 'inv') {
      var cb = el('input', 'gv-switch');
      cb.type = 'checkbox';
      cb.checked = kind === 'inv' ? !S.rec[key] : !!S.rec[key];
      syncs.push(function () { cb.checked = kind === 'inv' ? !S.rec[key] : !!S.rec[key]; });
      cb.addEventListener('change', function () {
        var want = kind === 'inv' ? !cb.checked : cb.checked;
        var p = {};
        p[key] = want;
        cb.disabled = true;
        save(p).then(function (ok) {
          cb.disabled = false;
          if (!ok) cb.checked = !cb.checked;
        });
      });
      wrap.appendChild(cb);
      wrap.appendChild(el('span', 'gv-setting-label', label));
      return wrap;
    }
    wrap.className += ' gv-value';
    wrap.appendChild(el('span', 'gv-setting-label', label));
    var field;
    if (kind === 'n') {
      field = input('', 'gv-num');
      field.type = 'number';
      field.value = S.rec[key];
    } else {
      field = el('select', 'gv-input gv-select');
      Object.keys(kind).forEach(function (v) {
        var o = el('option', '', kind[v]);
        o.value = v;
        field.appendChild(o);
      });
      field.value = S.rec[key] == null ? '' : S.rec[key];  // "reply_mode" is absent while empty
    }
    syncs.push(function () {
      if (document.activeElement !== field) field.value = S.rec[key] == null ? '' : S.rec[key];
    });
    field.addEventListener('change', function () {
      var p = {};
      p[key] = kind === 'n' ? Number(field.value) : field.value;
      if (kind === 'n' && !/^-?\d+$/.test(field.value)) {
        say('「' + label + '」需为整数', false);
        field.value = S.rec[key];
        return;
      }
      save(p).then(function (ok) { if (!ok) field.value = S.rec[key]; });
    });
    wrap.appendChild(field);
    return wrap;
  }

  // The anti-raid mode: its switch, the joins and hits within a minute that start the
  // protection, and how long the protection lasts.
  function raidCard() {
    var c = card('防炸群', 'gv-raid');
    var items = el('div', 'gv-feature-items');
    items.appendChild(setting('raid_on', '防炸群'));
    items.appendChild(setting('raid_joins', '1分钟内入群（人）', 'n'));
    items.appendChild(setting('raid_hits', '1分钟内违规（条）', 'n'));
    items.appendChild(setting('raid_minutes', '防护时长（分钟）', 'n'));
    c.appendChild(items);
    c.appendChild(el('div', 'gv-sub', '达到任一数量时自动开启全员禁言，新成员需完成入群验证，到时自动解除；' +
      '防护中可在群里发送「解除防护」提前结束'));
    return c;
  }

  // Entries added in parts of at most PART_BYTES of JSON, one after the other, so that a
  // large addition (a word list pasted whole) stays within the size of one request.
  var PART_BYTES = 48 * 1024;
  var utf8 = new TextEncoder();
  function parts(values) {
    var out = [], cur = [], size = 0;
    values.forEach(function (v) {
      var n = utf8.encode(JSON.stringify(v)).length + 1;
      if (cur.length && size + n > PART_BYTES) {
        out.push(cur);
        cur = [];
        size = 0;
      }
      cur.push(v);
      size += n;
    });
    if (cur.length) out.push(cur);
    return out;
  }
  function addInParts(key, values, done) {
    var chunks = parts(values), i = 0;
    function next() {
      var p = {};
      p[key] = { add: chunks[i] };
      return save(p, null, chunks.length > 1).then(function (ok) {
        if (!ok) return false;
        i++;
        if (i < chunks.length) {
          say('正在保存… ' + i + '/' + chunks.length, true);
          return next();
        }
        if (chunks.length > 1) say('已保存（' + values.length + ' 项，分 ' + chunks.length + ' 次写入）', true);
        if (done) done();
        return true;
      });
    }
    return next();
  }

  // A list of chips with a remove button each, a search box, and an input that adds.
  function chipEditor(key, title, opts) {
    var box = el('div', 'gv-editor');
    box.setAttribute('data-list', key);
    var head = el('div', 'gv-editor-head');
    head.appendChild(el('span', 'gv-editor-title', title));
    var count = el('span', 'gv-count');
    head.appendChild(count);
    var search = input('搜索', 'gv-search');
    search.type = 'search';
    head.appendChild(search);
    box.appendChild(head);
    var chips = el('div', 'gv-chips gv-chip-list');
    box.appendChild(chips);
    function draw() {
      chips.textContent = '';
      var list = S.rec[key] || [];
      var q = search.value.trim().toLowerCase();
      var found = !q ? list : list.filter(function (v) {
        return (opts.label ? opts.label(v) : String(v)).toLowerCase().indexOf(q) >= 0;
      });
      count.textContent = q ? found.length + ' / ' + list.length + ' 项' : list.length + ' 项';
      var shown = found.slice(0, 300);
      shown.forEach(function (v) {
        var chip = el('span', 'gv-chip gv-item');
        var label = opts.label ? opts.label(v) : String(v);
        chip.appendChild(el('span', '', label));
        var x = btn('×', 'gv-x', function () {
          var p = {};
          p[key] = { remove: [v] };
          save(p);
        });
        x.title = '删除 ' + label;
        chip.appendChild(x);
        chips.appendChild(chip);
      });
      if (found.length > shown.length) chips.appendChild(el('span', 'gv-more', '…另有 ' + (found.length - shown.length) + ' 项'));
      if (!found.length) chips.appendChild(el('span', 'gv-empty-inline', q ? '（没有找到）' : '（空）'));
    }
    syncs.push(draw);
    search.addEventListener('input', draw);
    var row = el('div', 'gv-add');
    var field = input(opts.placeholder);
    var add = btn('添加', 'primary', function () {
      var typed = field.value.split(/[、,，\n\s]+/).map(function (s) { return s.trim(); }).filter(Boolean);
      if (!typed.length) return;
      var values = typed;
      if (opts.numbers) {
        values = typed.map(Number);
        if (values.some(function (n) { return !(n > 0 && Math.floor(n) === n); })) {
          say('请填写 QQ 号（数字）', false);
          return;
        }
      }
      addInParts(key, values, function () { field.value = ''; });
    });
    field.addEventListener('keydown', function (e) { if (e.key === 'Enter') add.click(); });
    row.appendChild(field);
    row.appendChild(add);
    box.appendChild(row);
    draw();
    return box;
  }

  function nameOf(qq) {
    var n = S.names[String(qq)];
    return n ? n + '（' + qq + '）' : String(qq);
  }

  function listsCard() {
    var c = card('词汇与名单', 'gv-lists');
    c.appendChild(chipEditor('fuzzy', '模糊词', { placeholder: '加模糊词（多个用、隔开）' }));
    c.appendChild(chipEditor('precise', '精准词', { placeholder: '加精准词（多个用、隔开）' }));
    c.appendChild(chipEditor('card_bad_words', '名片违禁词', { placeholder: '加名片违禁词' }));
    c.appendChild(chipEditor('blacklist', '黑名单', { placeholder: '加黑 QQ 号', numbers: true, label: nameOf }));
    c.appendChild(chipEditor('whitelist', '白名单', { placeholder: '加白 QQ 号', numbers: true, label: nameOf }));
    c.appendChild(chipEditor('extra_perms', '授权成员', { placeholder: '加权限 QQ 号', numbers: true, label: nameOf }));
    c.appendChild(chipEditor('summon_list', '召唤成员', { placeholder: '添加召唤成员 QQ 号', numbers: true, label: nameOf }));
    return c;
  }

  // Rows with a remove button, and a form that adds one entry.
  function rowEditor(key, title, label, fields, make) {
    var box = el('div', 'gv-editor');
    box.setAttribute('data-list', key);
    box.appendChild(el('div', 'gv-editor-title', title));
    var rows = el('div', 'gv-rows');
    box.appendChild(rows);
    function draw() {
      rows.textContent = '';
      var list = S.rec[key] || [];
      if (!list.length) rows.appendChild(el('div', 'gv-empty-inline', '（空）'));
      list.forEach(function (v) {
        var r = el('div', 'gv-row');
        r.appendChild(el('span', 'gv-row-text', label(v)));
        r.appendChild(btn('删除', 'gv-small danger', function () {
          var p = {};
          p[key] = { remove: [v] };
          save(p);
        }));
        rows.appendChild(r);
      });
    }
    syncs.push(draw);
    var form = el('div', 'gv-add');
    var inputs = fields.map(function (f) {
      var i = input(f[0], f[1]);
      form.appendChild(i);
      return i;
    });
    form.appendChild(btn('添加', 'primary', function () {
      var values = inputs.map(function (i) { return i.value.trim(); });
      var entry = make(values);
      if (typeof entry === 'string') {
        say(entry, false);
        return;
      }
      var p = {};
      p[key] = { add: [entry] };
      save(p, function () {
        inputs.forEach(function (i) { i.value = ''; });
      });
    }));
    box.appendChild(form);
    draw();
    return box;
  }

  function qaMake(v) { return v[0] && v[1] ? { q: v[0], a: v[1] } : '问题和回答都要填写'; }
  function qaCard() {
    var c = card('问答', 'gv-qa');
    var label = function (p) { return p.q + ' → ' + p.a; };
    c.appendChild(rowEditor('qa_fuzzy', '模糊问答', label, [['问题'], ['回答']], qaMake));
    c.appendChild(rowEditor('qa_precise', '精准问答', label, [['问题'], ['回答']], qaMake));
    return c;
  }

  // Seconds as the chat writes them: "10分0秒", "1小时0分0秒", "1天2小时0分0秒".
  function duration(secs) {
    var d = Math.floor(secs / 86400), h = Math.floor(secs % 86400 / 3600);
    var m = Math.floor(secs % 3600 / 60), s = secs % 60;
    if (d > 0) return d + '天' + h + '小时' + m + '分' + s + '秒';
    if (h > 0) return h + '小时' + m + '分' + s + '秒';
    if (m > 0) return m + '分' + s + '秒';
    return s + '秒';
  }

  function tasksCard() {
    var c = card('定时与循环任务', 'gv-tasks');
    c.appendChild(rowEditor('sched_tasks', '定时任务（每天）', function (t) {
      return two(t.hour) + ':' + two(t.minute) + '  ' + t.text;
    }, [['时 0-23', 'gv-short'], ['分 0-59', 'gv-short'], ['内容']], function (v) {
      if (!/^\d+$/.test(v[0]) || !/^\d+$/.test(v[1]) || !v[2]) return '请填写 时、分 和 内容';
      return { hour: Number(v[0]), minute: Number(v[1]), text: v[2] };
    }));
    // Minutes, as the chat's "添加循环任务" reads a bare number; the file keeps seconds.
    c.appendChild(rowEditor('loop_tasks', '循环任务', function (t) {
      return '每' + duration(t.interval) + '  ' + t.text;
    }, [['间隔分钟', 'gv-short'], ['内容']], function (v) {
      if (!/^\d+$/.test(v[0]) || Number(v[0]) < 1 || !v[1]) return '请填写 间隔分钟（至少 1） 和 内容';
      return { interval: Number(v[0]) * 60, text: v[1], next: 0 };
    }));
    return c;
  }

  // ---- copying settings to other groups ------------------------------------------

  // A checkbox with its label, put into `into`; the box is returned.
  function checkLabel(into, text) {
    var l = el('label', 'gv-setting');
    var cb = el('input');
    cb.type = 'checkbox';
    l.appendChild(cb);
    l.appendChild(el('span', 'gv-setting-label', text));
    into.appendChild(l);
    return cb;
  }

  function copyCard() {
    var c = card('复制设置到其他群', 'gv-copy');
    var others = S.groups.filter(function (g) { return g.group_id !== S.id; });
    if (!others.length) {
      c.appendChild(el('div', 'gv-empty-inline', '没有其他群（先在群组列表刷新）'));
      return c;
    }
    c.appendChild(el('div', 'gv-editor-title', '要复制的功能'));
    var features = el('div', 'gv-chips');
    var picks = FEATURES.map(function (f) {
      return { cb: checkLabel(features, f[0]), keys: f[1].map(function (s) { return s[0]; }) };
    });
    var lists = [['fuzzy', '模糊词'], ['precise', '精准词'], ['blacklist', '黑名单'], ['whitelist', '白名单'],
      ['qa_fuzzy', '模糊问答'], ['qa_precise', '精准问答'], ['sched_tasks', '定时任务'], ['loop_tasks', '循环任务']];
    lists.forEach(function (x) {
      picks.push({ cb: checkLabel(features, x[1]), keys: [x[0]] });
    });
    c.appendChild(features);
    c.appendChild(el('div', 'gv-editor-title', '写入这些群'));
    var targets = el('div', 'gv-chips');
    var chosen = others.map(function (g) {
      var cb = checkLabel(targets, (g.group_name || '群') + '（' + g.group_id + '）');
      cb.value = g.group_id;
      return cb;
    });
    c.appendChild(targets);
    var row = el('div', 'gv-add');
    row.appendChild(btn('复制', 'primary', function () {
      var keys = [];
      picks.forEach(function (p) { if (p.cb.checked) keys = keys.concat(p.keys); });
      var to = chosen.filter(function (cb) { return cb.checked; }).map(function (cb) { return Number(cb.value); });
      if (!keys.length || !to.length) {
        say('请选择要复制的功能和目标群', false);
        return;
      }
      call('CopyGroup', S.id, { keys: keys, to: to }).then(function (a) {
        say(a.ok ? '已复制到 ' + a.copied + ' 个群' : (a.message || '复制失败'), !!a.ok);
      });
    }));
    c.appendChild(row);
    return c;
  }

  var api = { call: call, el: el, btn: btn, card: card, say: say, two: two, state: S, nameOf: nameOf };

  // ---- entering the view -------------------------------------------------------------

  // Opens one group at once (the window started on it) once the group list holds it: the
  // link may still be coming up, so the list is asked again for a few seconds.
  root.addEventListener('groups:open', function (ev) {
    var id = Number(ev.detail), tries = 0;
    function attempt() {
      call('ListGroups').then(function (a) {
        S.groups = (a && a.groups) || [];
        var g = S.groups.filter(function (x) { return x.group_id === id; })[0];
        if (!g && ++tries < 20) return setTimeout(attempt, 500);
        openGroup(id, g ? g.group_name : '');
      });
    }
    attempt();
  });

  root.addEventListener('groups:enter', function () {
    if (S.id) openGroup(S.id, S.name);
    else showList();
  });
})();
