(function () {
  'use strict';

  var rt = window.orvinex;
  var $ = function (id) { return document.getElementById(id); };

  // ---- calls -------------------------------------------------------------------------

  function errText(e) {
    var s = e && e.message !== undefined ? String(e.message) : String(e);
    return s.replace(/^Error: /, '');
  }
  // The program's operations by name (calls.js).
  function call() { return window.orvinexCall.apply(null, arguments); }

  var msgTimers = {};
  function showMsg(id, text, ok) {
    var el = $(id);
    el.textContent = text;
    el.className = el.className.replace(/\b(ok|err)\b/g, '').trim() + (ok ? ' ok' : ' err');
    clearTimeout(msgTimers[id]);
    msgTimers[id] = setTimeout(function () { el.textContent = ''; }, 4000);
  }
  function dialogMsg(id, text, ok) {
    var el = $(id);
    el.textContent = text;
    el.className = 'msg dialog-msg' + (ok === true ? ' ok' : ok === false ? ' err' : '');
  }

  // ---- views -------------------------------------------------------------------------

  var current = 'accounts';
  var offiLogFetched = false;
  var offiEarly = null;  // official entries pushed while its history is being fetched
  function showView(name) {
    current = name;
    document.querySelectorAll('.nav-btn').forEach(function (b) {
      b.classList.toggle('active', b.getAttribute('data-view') === name);
    });
    document.querySelectorAll('.view').forEach(function (v) {
      v.classList.toggle('active', v.id === 'view-' + name);
    });
    if (name === 'accounts') loadAccounts();
    else if (name === 'groups') $('groups-view').dispatchEvent(new Event('groups:enter'));
    else if (name === 'settings') loadSettings();
    else if (name === 'offi') loadOffi();
    else if (name === 'logs') mainLog.enter();
    else if (name === 'offilogs') {
      if (!offiLogFetched) {
        offiLogFetched = true;
        offiEarly = [];
        call('ReadOffiLogs').then(function (list) {
          list = list || [];
          var last = list.length ? list[list.length - 1].seq : 0;
          // Entries pushed while the history was on its way, minus those it already holds.
          offiLog.addAll(list.concat(offiEarly.filter(function (e) { return e.seq > last; })));
        }, function () { offiLog.addAll(offiEarly); }).then(function () { offiEarly = null; });
      }
      offiLog.enter();
    }
  }
  document.querySelectorAll('.nav-btn').forEach(function (b) {
    b.addEventListener('click', function () { showView(b.getAttribute('data-view')); });
  });

  // ---- connection state --------------------------------------------------------------

  var ws = { connected: false, text: '', detail: '', secs: 0, at: Date.now() };
  function onlineSecs() { return ws.secs + Math.floor((Date.now() - ws.at) / 1000); }
  function two(n) { return (n < 10 ? '0' : '') + n; }
  function fmtOnline(s) {
    var d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60), sec = s % 60;
    if (d > 0) return d + '天' + h + '小时' + m + '分';
    if (h > 0) return h + ':' + two(m) + ':' + two(sec);
    return m + ':' + two(sec);
  }
  function applyState(st) {
    if (!st) return;
    ws.connected = !!st.connected;
    ws.text = st.text || '';
    ws.detail = st.detail || '';
    ws.secs = Number(st.online_secs) || 0;
    ws.at = Date.now();
    var chip = $('ws-chip');
    var failing = !ws.connected && /^连接失败/.test(ws.text);
    chip.textContent = (ws.connected ? '● ' : '○ ') + (ws.text || (ws.connected ? '已连接' : '未连接'));
    chip.className = 'chip ' + (ws.connected ? 'on' : failing ? 'fail' : 'off');
    chip.title = ws.detail;
    // While the link keeps retrying, the reason stays in view; once up, the old note goes.
    if (failing) showMsg('acc-msg', ws.text + '：' + ws.detail, false);
    else if (ws.connected) showMsg('acc-msg', '', true);
    renderAccounts();
  }
  // A state pushed while a fetch was on its way is at least as new as the fetched one.
  var stateEvents = 0;
  function loadState() {
    var seen = stateEvents;
    return call('GetWsState').then(function (st) { if (seen === stateEvents) applyState(st); }, function () {});
  }
  function pushedState(st) {
    stateEvents++;
    var was = ws.connected;
    applyState(st);
    // Connected or gone: the accounts list names the bot (or no longer does).
    if (was !== ws.connected) setTimeout(function () { loadAccounts().then(renderAccounts); }, 800);
  }
  setInterval(function () {
    if (ws.connected) {
      var cell = document.querySelector('#acc-body tr.active-acc .online');
      if (cell) cell.textContent = fmtOnline(onlineSecs());
    }
  }, 1000);
  setInterval(loadState, 30000);

  // ---- accounts ----------------------------------------------------------------------

  var accounts = [];
  var selected = '';
  function mastersCount(text) {
    return String(text || '').split(/[、,，]/).filter(function (s) { return s.trim() !== ''; }).length;
  }
  function td(text, cls) {
    var c = document.createElement('td');
    c.textContent = text;
    if (cls) c.className = cls;
    return c;
  }
  function renderAccounts() {
    var body = $('acc-body');
    body.textContent = '';
    if (!accounts.some(function (a) { return a.name === selected; })) {
      var act = accounts.filter(function (a) { return a.active; })[0];
      selected = act ? act.name : accounts.length ? accounts[0].name : '';
    }
    if (!accounts.length) {
      var tr = document.createElement('tr');
      var c = td('暂无账号，长按此处或点击右上角「添加账号」', 'empty');
      c.colSpan = 5;
      tr.appendChild(c);
      body.appendChild(tr);
    }
    accounts.forEach(function (a) {
      var tr = document.createElement('tr');
      tr.setAttribute('data-name', a.name);
      if (a.name === selected) tr.classList.add('selected');
      if (a.active) tr.classList.add('active-acc');
      tr.appendChild(td(a.name + (a.active ? '  ✦' : ''), 'name'));
      // The bot's name and number once connected; the address stays in the tooltip.
      var where = td(a.bot || a.ws_url || '-', a.bot ? '' : 'mono');
      where.title = a.ws_url || '';
      tr.appendChild(where);
      tr.appendChild(td(a.active && ws.connected ? fmtOnline(onlineSecs()) : '-', 'online'));
      var n = mastersCount(a.masters);
      tr.appendChild(td(n ? n + ' 人' : '未填'));
      tr.appendChild(td(a.web_port ? '端口 ' + a.web_port : '关'));
      tr.addEventListener('click', function () { selected = a.name; renderAccounts(); });
      body.appendChild(tr);
    });
    var btn = $('acc-connect');
    var sel = accounts.filter(function (a) { return a.name === selected; })[0];
    btn.disabled = !sel;
    btn.textContent = sel && sel.active && ws.connected ? '断开连接' : '连接此账号';
  }
  function loadAccounts() {
    return call('ListAccounts').then(function (list) {
      accounts = list || [];
      renderAccounts();
    }, function (e) { showMsg('acc-msg', errText(e), false); });
  }

  $('acc-connect').addEventListener('click', function () {
    var sel = accounts.filter(function (a) { return a.name === selected; })[0];
    if (!sel) return;
    var btn = $('acc-connect');
    btn.disabled = true;
    var job;
    if (sel.active && ws.connected) {
      job = call('DisconnectBot').then(function (r) {
        showMsg('acc-msg', (r && r.message) || '已断开连接', !r || r.success !== false);
      });
    } else {
      job = call('UseAccount', sel.name).then(function () { return call('ConnectBot'); }).then(function (r) {
        var ok = !!(r && r.success);
        showMsg('acc-msg', (r && r.message) || (ok ? '连接成功' : '连接失败'), ok);
      });
    }
    job.catch(function (e) { showMsg('acc-msg', errText(e), false); }).then(function () {
      return Promise.all([loadAccounts(), loadState()]);
    }).then(function () { renderAccounts(); });
  });

  // Long press (600 ms) or right click opens the dialog: for the row pressed, or a new account.
  (function () {
    var area = $('acc-area');
    var timer = null;
    function rowName(target) {
      var tr = target && target.closest ? target.closest('tr[data-name]') : null;
      return tr ? tr.getAttribute('data-name') : '';
    }
    function cancel() { clearTimeout(timer); timer = null; }
    area.addEventListener('pointerdown', function (e) {
      if (e.pointerType === 'mouse' && e.button !== 0) return;
      cancel();
      var name = rowName(e.target);
      timer = setTimeout(function () { timer = null; openAccount(name); }, 600);
    });
    ['pointerup', 'pointerleave', 'pointercancel'].forEach(function (ev) { area.addEventListener(ev, cancel); });
    area.addEventListener('contextmenu', function (e) {
      e.preventDefault();
      cancel();
      openAccount(rowName(e.target));
    });
  })();
  $('acc-add').addEventListener('click', function () { openAccount(''); });

  var editing = '';
  var fields = { name: 'acc-name', ws_url: 'acc-ws', token: 'acc-token', masters: 'acc-masters', web_port: 'acc-port', web_pass: 'acc-pass' };
  function openAccount(name) {
    var a = accounts.filter(function (x) { return x.name === name; })[0];
    editing = a ? a.name : '';
    Object.keys(fields).forEach(function (k) { $(fields[k]).value = a ? (a[k] || '') : ''; });
    $('acc-use').hidden = !a;
    $('acc-del').hidden = !a;
    dialogMsg('acc-dmsg', '');
    $('acc-dialog').hidden = false;
    $('acc-name').focus();
  }
  function closeAccount() { $('acc-dialog').hidden = true; }
  function dialogDto() {
    var dto = { orig: editing, active: false };
    Object.keys(fields).forEach(function (k) { dto[k] = $(fields[k]).value.trim(); });
    return dto;
  }
  function afterOk(text) {
    dialogMsg('acc-dmsg', text, true);
    loadAccounts();
    setTimeout(closeAccount, 400);
  }
  $('acc-cancel').addEventListener('click', closeAccount);
  $('acc-save').addEventListener('click', function () {
    call('SaveAccount', dialogDto()).then(function () { afterOk('已保存'); },
      function (e) { dialogMsg('acc-dmsg', errText(e), false); });
  });
  $('acc-use').addEventListener('click', function () {
    var dto = dialogDto();
    var name = dto.name || editing;
    call('SaveAccount', dto).then(function () { return call('UseAccount', name); }).then(function () {
      selected = name;
      afterOk('已启用该账号');
      loadState();
    }, function (e) { dialogMsg('acc-dmsg', errText(e), false); });
  });
  $('acc-del').addEventListener('click', function () {
    var name = editing;
    ask('删除账号「' + name + '」？\n群数据文件夹将保留在磁盘（雾橙数据/' + name + '），可手动备份。').then(function (yes) {
      if (!yes) return;
      call('DeleteAccount', name).then(function () {
        selected = '';
        loadAccounts();
        closeAccount();
        showMsg('acc-msg', '账号已删除（数据已保留）', true);
      }, function (e) { dialogMsg('acc-dmsg', errText(e), false); });
    });
  });

  // ---- confirmation ------------------------------------------------------------------

  var answer = null;
  function ask(text) {
    $('confirm-text').textContent = text;
    $('confirm-dialog').hidden = false;
    return new Promise(function (resolve) { answer = resolve; });
  }
  function reply(yes) {
    $('confirm-dialog').hidden = true;
    if (answer) answer(yes);
    answer = null;
  }
  $('confirm-yes').addEventListener('click', function () { reply(true); });
  $('confirm-no').addEventListener('click', function () { reply(false); });

  // ---- settings ----------------------------------------------------------------------

  var settingKeys = ['music_api_url', 'music_api_token', 'music_sign_url', 'music_sign'];
  function loadSettings() {
    call('GetSettings').then(function (s) {
      settingKeys.forEach(function (k) { $('set-' + k).value = (s && s[k]) || ''; });
    }, function (e) { showMsg('set-msg', '读取设置失败：' + errText(e), false); });
  }
  $('set-save').addEventListener('click', function () {
    var btn = $('set-save');
    var s = {};
    settingKeys.forEach(function (k) { s[k] = $('set-' + k).value.trim(); });
    btn.disabled = true;
    call('SaveSettings', s).then(function () { showMsg('set-msg', '设置已保存，对所有账号生效', true); },
      function (e) { showMsg('set-msg', errText(e), false); }).then(function () { btn.disabled = false; });
  });

  // ---- official bots -----------------------------------------------------------------

  function loadOffi() {
    call('OffiList').then(function (list) {
      var body = $('offi-body');
      body.textContent = '';
      list = list || [];
      if (!list.length) {
        var tr = document.createElement('tr');
        var c = td('暂无官机，点击右上角「登录官机」添加', 'empty');
        c.colSpan = 5;
        tr.appendChild(c);
        body.appendChild(tr);
      }
      list.forEach(function (b) {
        var tr = document.createElement('tr');
        tr.appendChild(td(b.app_id, 'mono'));
        var st = b.online ? '● 在线' : b.on ? '○ 连接中' : '○ 已停用';
        tr.appendChild(td(st, b.online ? 'st-on' : b.on ? 'st-wait' : 'st-off'));
        tr.appendChild(td(b.proto === 'webhook' ? 'webhook' : 'ws'));
        tr.appendChild(td((b.bind_count || 0) + ' 群'));
        var ops = document.createElement('td');
        var tog = document.createElement('button');
        tog.className = 'btn small';
        tog.textContent = b.on ? '停止' : '启动';
        tog.addEventListener('click', function () {
          call('OffiToggle', b.app_id, !b.on).then(function () { showMsg('offi-msg', b.on ? '已停止' : '已启动', true); },
            function (e) { showMsg('offi-msg', errText(e), false); }).then(loadOffi);
        });
        var del = document.createElement('button');
        del.className = 'btn small danger';
        del.textContent = '删除';
        del.addEventListener('click', function () {
          ask('删除官机 ' + b.app_id + '？\n群绑定关系保留，可重新登录同一 AppID 恢复。').then(function (yes) {
            if (!yes) return;
            call('OffiDel', b.app_id).then(function () { showMsg('offi-msg', '官机已删除', true); },
              function (e) { showMsg('offi-msg', errText(e), false); }).then(loadOffi);
          });
        });
        ops.appendChild(tog);
        ops.appendChild(del);
        tr.appendChild(ops);
        body.appendChild(tr);
      });
    }, function (e) { showMsg('offi-msg', errText(e), false); });
  }
  function proto() {
    var r = document.querySelector('input[name="offi-proto"]:checked');
    return r ? r.value : 'ws';
  }
  function protoChanged() {
    var hook = proto() === 'webhook';
    $('offi-hook').hidden = !hook;
    dialogMsg('offi-dmsg', hook ? 'webhook 模式：只需填写 Hook 中心地址，启动后自动注册，平台回调地址会打印到日志' : '');
  }
  document.querySelectorAll('input[name="offi-proto"]').forEach(function (r) { r.addEventListener('change', protoChanged); });
  $('offi-add').addEventListener('click', function () {
    ['offi-appid', 'offi-secret', 'offi-token', 'offi-host', 'offi-port', 'offi-path'].forEach(function (id) { $(id).value = ''; });
    document.querySelector('input[name="offi-proto"][value="ws"]').checked = true;
    protoChanged();
    $('offi-dialog').hidden = false;
    $('offi-appid').focus();
  });
  $('offi-cancel').addEventListener('click', function () { $('offi-dialog').hidden = true; });
  $('offi-login').addEventListener('click', function () {
    var id = $('offi-appid').value.trim(), secret = $('offi-secret').value.trim();
    var p = proto(), host = $('offi-host').value.trim();
    if (!id || !secret) return dialogMsg('offi-dmsg', '请填写 AppID 与 AppSecret', false);
    if (p === 'webhook' && !host) return dialogMsg('offi-dmsg', 'webhook 模式请填写 Hook 中心地址（如 hook.example.com）', false);
    var port = /^\d+$/.test($('offi-port').value.trim()) ? parseInt($('offi-port').value.trim(), 10) : 0;
    dialogMsg('offi-dmsg', '正在连接官方网关…');
    call('OffiAdd', id, secret, $('offi-token').value.trim(), p, host, port, $('offi-path').value.trim()).then(function () {
      dialogMsg('offi-dmsg', '登录成功，正在连接官方网关', true);
      setTimeout(function () { $('offi-dialog').hidden = true; loadOffi(); }, 600);
    }, function (e) { dialogMsg('offi-dmsg', errText(e), false); });
  });

  // ---- logs --------------------------------------------------------------------------

  var tagColours = {
    '连接': '#6ec3ff', '定时': '#6ec3ff', '配置': '#5fe3a1', '验证': '#5fe3a1', '名片': '#5fe3a1',
    '群消息': '#9db4d6', '指令': '#ff9ed2', '召唤': '#ff9ed2', '检测': '#ffc36e', '问答': '#ffc36e',
    '撤回': '#ff7a90', '黑名单': '#ff7a90', '审核': '#ff7a90', '群事件': '#c9a6ff', '邀请': '#c9a6ff',
    '签到': '#ffd36e', '官机·连接': '#6ec3ff', '官机·配置': '#5fe3a1', '官机·指令': '#ff9ed2',
    '官机·事件': '#c9a6ff', '官机·错误': '#ff5f7a'
  };
  var kMaxRows = 500;

  function LogView(el) {
    var self = this;
    this.el = el;
    this.queue = [];
    this.frame = 0;
    this.follow = true;  // the user is at the newest entry
    el.addEventListener('scroll', function () { if (el.clientHeight > 0) self.follow = self.nearBottom(); });
    this.showEmpty();
  }
  LogView.prototype.showEmpty = function () {
    this.el.textContent = '';
    var e = document.createElement('div');
    e.className = 'log-empty';
    e.textContent = '暂无日志，连接机器人后这里会实时滚动更新 ~';
    this.el.appendChild(e);
  };
  LogView.prototype.nearBottom = function () {
    return this.el.scrollHeight - this.el.scrollTop - this.el.clientHeight <= 24;
  };
  LogView.prototype.row = function (entry) {
    var row = document.createElement('div');
    row.className = 'log-row';
    var time = document.createElement('span');
    time.className = 'log-time';
    var t = String(entry.time || '');
    time.textContent = t.length >= 8 ? t.slice(-8) : t;
    var lvl = document.createElement('span');
    var level = String(entry.level || 'INFO');
    lvl.className = 'log-lvl lvl-' + level.toLowerCase();
    lvl.textContent = level;
    var text = document.createElement('span');
    text.className = 'log-text';
    var s = String(entry.text || '');
    var m = /^\[([^\]]{1,16})\]/.exec(s);
    if (m) {
      var tag = document.createElement('span');
      tag.className = 'log-tag';
      tag.style.color = tagColours[m[1]] || '#b9aee0';
      tag.textContent = m[0];
      text.appendChild(tag);
      text.appendChild(document.createTextNode(s.slice(m[0].length)));
    } else {
      text.textContent = s;
    }
    row.appendChild(time);
    row.appendChild(lvl);
    row.appendChild(text);
    return row;
  };
  LogView.prototype.flush = function () {
    this.frame = 0;
    if (!this.queue.length) return;
    var follow = this.el.clientHeight > 0 ? this.nearBottom() : this.follow;
    var batch = this.queue.splice(0, this.queue.length);
    if (batch.length > kMaxRows) batch = batch.slice(batch.length - kMaxRows);
    var empty = this.el.querySelector('.log-empty');
    if (empty) empty.remove();
    var frag = document.createDocumentFragment();
    for (var i = 0; i < batch.length; i++) frag.appendChild(this.row(batch[i]));
    this.el.appendChild(frag);
    while (this.el.childElementCount > kMaxRows) this.el.firstElementChild.remove();
    if (follow) this.el.scrollTop = this.el.scrollHeight;
    this.follow = follow;
  };
  LogView.prototype.add = function (entry) {
    this.queue.push(entry);
    if (this.queue.length >= 200) {
      if (this.frame) cancelAnimationFrame(this.frame);
      this.flush();
    } else if (!this.frame) {
      var self = this;
      this.frame = requestAnimationFrame(function () { self.flush(); });
    }
  };
  LogView.prototype.addAll = function (list) {
    for (var i = 0; i < list.length; i++) this.queue.push(list[i]);
    if (this.frame) cancelAnimationFrame(this.frame);
    this.flush();
  };
  LogView.prototype.clear = function () {
    this.queue = [];
    this.showEmpty();
  };
  LogView.prototype.enter = function () {
    var self = this;
    // The view was hidden: its size is known once it is laid out.
    requestAnimationFrame(function () { if (self.follow) self.el.scrollTop = self.el.scrollHeight; });
  };

  var mainLog = new LogView($('log-main'));
  var offiLog = new LogView($('log-offi'));
  $('logs-clear').addEventListener('click', function () { mainLog.clear(); call('ClearLogs').catch(function () {}); });
  $('offilogs-clear').addEventListener('click', function () { offiLog.clear(); call('ClearOffiLogs').catch(function () {}); });

  // Escape closes the dialog that is open.
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape') return;
    if (!$('confirm-dialog').hidden) reply(false);
    else if (!$('acc-dialog').hidden) closeAccount();
    else if (!$('offi-dialog').hidden) $('offi-dialog').hidden = true;
  });

  // ---- start -------------------------------------------------------------------------

  if (!rt) {
    mainLog.add({ time: '', level: 'WARN', text: '[系统] 未检测到桌面运行环境，页面不可用（请在程序窗口中打开）' });
    renderAccounts();
    return;
  }
  call('ReadLogs').then(function (list) { mainLog.addAll(list || []); }, function () {}).then(function () {
    rt.on('log:new', function (e) { mainLog.add(e); });
    rt.on('offi-log:new', function (e) {
      if (offiEarly) offiEarly.push(e);
      else if (offiLogFetched) offiLog.add(e);
    });
    rt.on('ws:state', pushedState);
    call('GetVersion').then(function (v) {
      $('foot-ver').textContent = v;
      $('about-ver').textContent = v;
      $('about-ver2').textContent = v;
    }, function () {});
    call('GetDataFolder').then(function (d) { $('about-data').textContent = d || '-'; }, function () {});
    return loadState();
  }).then(loadAccounts);

  // The view the window was opened on ("#groups/123": the 群组 view on that group), shown
  // from the first paint, once the view's own script (loaded after this one) listens.
  function openStartView() {
    var m = /^#groups\/(\d+)$/.exec(location.hash || '');
    if (!m) return;
    showView('groups');
    $('groups-view').dispatchEvent(new CustomEvent('groups:open', { detail: Number(m[1]) }));
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', openStartView);
  else setTimeout(openStartView, 0);
})();
