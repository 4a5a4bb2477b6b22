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

  function actionsCard() {
    var c = card('最近操作', 'gv-actions');
    var list = el('div', 'gv-rows');
    c.appendChild(list);
    function load() {
      var id = api.state.id;
      call('GroupActions', id, 0, 20).then(function (a) {
        if (api.state.id !== id) return;
        list.textContent = '';
        if (!a.ok) {
          list.appendChild(el('div', 'gv-empty-inline', a.absent ? '操作记录暂不可用' : (a.message || '读取失败')));
          return;
        }
        var entries = a.entries || [];
        if (!entries.length) list.appendChild(el('div', 'gv-empty-inline', '暂无操作记录'));
        entries.forEach(function (e) {
          var r = el('div', 'gv-row gv-action');
          r.setAttribute('data-n', e.n);
          var text = (e.time || '') + '  ' + (e.kind_text || e.kind || '') + '  ' +
            (e.target_name ? e.target_name + '（' + e.target + '）' : (e.target || '')) +
            (e.value ? '  ' + e.value : '') + (e.reason ? '  ' + e.reason : '') + (e.undone ? '  （已撤销）' : '') +
            (e.result === 'unconfirmed' ? '  （未生效：平台未执行）' : '');
          r.appendChild(el('span', 'gv-row-text', text));
          if (e.undoable && !e.undone) {
            r.appendChild(btn('撤销', 'gv-small', function () {
              call('UndoAction', id, e.n).then(function (u) {
                say(u.message || (u.ok ? '已撤销' : '撤销失败'), !!u.ok);
                load();
              });
            }));
          }
          list.appendChild(r);
        });
      });
    }
    load();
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
