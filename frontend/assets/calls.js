// Calls the program's operations by name, from the window's page and from the remote
// panel alike: window.orvinexCall(name, ...args) is a promise of the operation's answer,
// rejected with an Error whose message is the refusal's text. In the window the call goes
// through the window's runtime; in the panel it is POST /api/op/<name> with the arguments
// as a JSON array, and a session the panel no longer knows (401) sends the document the
// event "orvinex:signed-out" (its detail: the panel's message), so the page goes back to
// its login; a request that never got an answer is refused as "网络错误：…".
(function () {
  'use strict';

  var rt = window.orvinex;
  var panel = !rt && /^https?:$/.test(location.protocol);

  function viaPanel(name, args) {
    return fetch('/api/op/' + encodeURIComponent(name), {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Requested-With': 'XMLHttpRequest', 'Content-Type': 'application/json' },
      body: JSON.stringify(args)
    }).then(function (r) {
      if (r.status === 413) throw new Error('内容过大，请分批修改');
      return r.json().catch(function () { throw new Error('服务器返回 ' + r.status); }).then(function (j) {
        if (r.status === 401) document.dispatchEvent(new CustomEvent('orvinex:signed-out', { detail: j.message || '' }));
        if (!j.ok) {
          var e = new Error(j.message || '操作失败');
          e.status = r.status;
          throw e;
        }
        return j.result;
      });
    }, function (e) {
      throw new Error('网络错误：' + (e && e.message ? e.message : String(e)));
    });
  }

  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (rt) return rt.call.apply(rt, [name].concat(args));
    if (panel) return viaPanel(String(name), args);
    return Promise.reject(new Error('桌面运行环境未检测到'));
  }

  Object.defineProperty(window, 'orvinexCall', { value: call });
})();
