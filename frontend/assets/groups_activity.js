// The recent actions (with an undo button) and the speech ranking drawn as bars: parts of
// the "群组" view (groups.js), added to a group's page. The action log's calls may be
// absent (an older program): the list then says so.
(function () {
  'use strict';

  var root = document.getElementById('groups-view');
  if (!root) return;

  // What groups.js hands over: its calls, element helpers and the open group's state.
  var api, call, el, btn, card, say;
  function use(a) {
    api = a;
    call = a.call;
    el = a.el;
    btn = a.btn;
    card = a.card;
    say = a.say;
  }

  // ---- recent actions (the action log) -----------------------------------------------

  // A mute's seconds in words ("10分钟", "1小时30分钟", "45秒").
  function seconds(v) {
    var n = Number(v);
    if (!(n > 0)) return String(v);
    var parts = [[86400, '天'], [3600, '小时'], [60, '分钟'], [1, '秒']], out = '';
    parts.forEach(function (p) {
      if (n >= p[0]) {
        out += Math.floor(n / p[0]) + p[1];
        n %= p[0];
      }
    });
    return out;
  }
  var OUTCOME = { done: '已完成', failed: '失败', waiting: '等待回应', unconfirmed: '未确认' };

  // The entries refresh by themselves while the group is open (the view's poll), each with
  // the number "撤销操作N" takes, the member's name, and what came of it.
  function actionsCard() {
    var c = card('最近操作', 'gv-actions');
    c.appendChild(el('div', 'gv-sub', '编号即群里「撤销操作N」的 N；列表每隔几秒自动刷新'));
    var list = el('div', 'gv-rows');
    c.appendChild(list);
    var shown = '';
    function row(id, e) {
      var r = el('div', 'gv-row gv-action');
      r.setAttribute('data-n', e.n);
      var who = e.target ? (e.target_name ? e.target_name + '（' + e.target + '）' : api.nameOf(e.target)) : '全体';
      var value = e.kind === 'mute' ? seconds(e.value) : (e.kind === 'recall' ? '' : (e.value || ''));
      var text = el('span', 'gv-row-text');
      text.appendChild(el('b', 'gv-action-n', '#' + e.n));
      text.appendChild(document.createTextNode('  ' + (e.time || '') + '  ' + (e.kind_text || e.kind || '') + '  ' + who +
        (value ? '  ' + value : '') + (e.reason ? '  ' + e.reason : '')));
      r.appendChild(text);
      var outcome = e.outcome || (e.result === 'ok' ? 'done' : e.result === 'pending' ? 'waiting' : 'failed');
      var badge = el('span', 'gv-outcome ' + outcome, e.undone ? '已撤销' : (OUTCOME[outcome] || outcome));
      if (e.outcome_text && outcome !== 'done') badge.title = e.outcome_text;
      r.appendChild(badge);
      if (outcome !== 'done' && e.outcome_text) r.appendChild(el('span', 'gv-outcome-text', e.outcome_text));
      if (e.undoable && !e.undone) {
        r.appendChild(btn('撤销', 'gv-small', function () {
          if (!window.confirm('撤销操作' + e.n + '（' + (e.kind_text || e.kind) + ' ' + who + '）？')) return;
          call('UndoAction', id, e.n).then(function (u) {
            say(u.message || (u.ok ? '已撤销' : '撤销失败'), !!u.ok);
            load();
          });
        }));
      }
      return r;
    }
    function load() {
      var id = api.state.id;
      return call('GroupActions', id, 0, 20).then(function (a) {
        if (api.state.id !== id) return;
        var now = JSON.stringify(a);
        if (now === shown) return;  // nothing new: the rows (and a button under a finger) stay
        shown = now;
        list.textContent = '';
        if (!a.ok) {
          list.appendChild(el('div', 'gv-empty-inline', a.absent ? '操作记录暂不可用' : (a.message || '读取失败')));
          return;
        }
        var entries = a.entries || [];
        if (!entries.length) list.appendChild(el('div', 'gv-empty-inline', '暂无操作记录'));
        entries.forEach(function (e) { list.appendChild(row(id, e)); });
      });
    }
    load();
    api.state.ticks.push(load);
    return c;
  }

  // ---- speech ranking, drawn as bars ------------------------------------------------

  var SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs, text) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = String(text);
    return e;
  }
  function barChart(items) {
    var rowH = 26, labelW = 120, width = 520, barMax = width - labelW - 56;
    var chart = svg('svg', { 'class': 'gv-chart', viewBox: '0 0 ' + width + ' ' + Math.max(rowH, items.length * rowH),
      role: 'img', 'aria-label': '发言排行' });
    var top = items.reduce(function (m, i) { return Math.max(m, i.count); }, 1);
    items.forEach(function (it, i) {
      var y = i * rowH;
      var g = svg('g', { 'class': 'gv-bar', 'data-user': it.user_id });
      var name = it.name && it.name !== '未知' ? it.name : String(it.user_id);
      g.appendChild(svg('text', { x: labelW - 8, y: y + 17, 'text-anchor': 'end', 'class': 'gv-bar-name' },
        name.length > 9 ? name.slice(0, 8) + '…' : name));
      var w = Math.max(2, Math.round(barMax * it.count / top));
      g.appendChild(svg('rect', { x: labelW, y: y + 5, width: w, height: rowH - 10, rx: 4, 'class': 'gv-bar-fill' }));
      g.appendChild(svg('text', { x: labelW + w + 6, y: y + 17, 'class': 'gv-bar-count' }, it.count));
      g.appendChild(svg('title', {}, name + '（' + it.user_id + '）：' + it.count + ' 条'));
      chart.appendChild(g);
    });
    return chart;
  }

  function rankCard() {
    var c = card('发言排行', 'gv-rank');
    var tabs = el('div', 'gv-tabs');
    var area = el('div', 'gv-rank-area');
    var extra = el('div', 'gv-rank-extra');
    [['today', '今日'], ['this_month', '本月']].forEach(function (t) {
      var b = btn(t[1], 'gv-tab' + (api.state.rank === t[0] ? ' active' : ''), function () {
        api.state.rank = t[0];
        tabs.querySelectorAll('.gv-tab').forEach(function (x) { x.classList.toggle('active', x === b); });
        draw();
      });
      tabs.appendChild(b);
    });
    c.appendChild(tabs);
    c.appendChild(area);
    c.appendChild(extra);
    function draw() {
      area.textContent = '';
      var st = api.state.stats;
      if (!st) return;
      var items = st[api.state.rank] || [];
      if (!st.stats_on) area.appendChild(el('div', 'gv-hint', '本群未开启发言统计（开启「发言统计」后开始计数）'));
      if (items.length) area.appendChild(barChart(items));
      else area.appendChild(el('div', 'gv-empty-inline', '暂无发言记录'));
    }
    var id = api.state.id;
    call('GroupStats', id).then(function (a) {
      if (api.state.id !== id) return;
      if (!a.ok) {
        area.appendChild(el('div', 'gv-empty-inline', a.message || '读取失败'));
        return;
      }
      api.state.stats = a.stats;
      draw();
      var checkin = (a.stats.checkin || []).map(function (r, i) {
        return (i + 1) + '. ' + (r.name && r.name !== '未知' ? r.name : r.user_id) + ' ' + r.time;
      });
      var invites = (a.stats.invites || []).map(function (r) {
        return (r.name || r.user_id) + ' 邀请 ' + r.count + ' 人';
      });
      extra.appendChild(el('div', 'gv-editor-title', '今日签到（' + checkin.length + ' 人）'));
      extra.appendChild(el('div', 'gv-sub', checkin.join('  ') || '（暂无）'));
      extra.appendChild(el('div', 'gv-editor-title', '邀请排行'));
      extra.appendChild(el('div', 'gv-sub', invites.join('  ') || '（暂无）'));
    });
    return c;
  }

  (root.gvParts = root.gvParts || []).push(
    function (a) { use(a); return actionsCard(); },
    function (a) { use(a); return rankCard(); });
})();
