// The device panel: pairs this computer with the company server, grants
// local directories to the company's agents and lists the receipts of what
// they wrote. Everything goes through the desktop's service operations.
(function() {
'use strict';

var TEXTS = {
  zh: {
    'title': '本机文件授权',
    'intro': '先在主窗口登录，再在这里连接设备并选择允许访问的目录。',
    'device-title': '本机文件与设备授权',
    'pair-note':
        '普通聊天登录后即可使用。操作本机文件时，在公司界面“我的设备”中生成配对码，连接后再选择目录授权。',
    'code-label': '一次性配对码',
    'pair': '连接设备',
    'disconnect': '断开设备',
    'note':
        '基础文件工具支持文本、CSV、DOCX 和 XLSX；不运行宏、不重算公式。凭证仅保存在本次客户端进程内；退出客户端后需要重新配对。退出公司账号会撤销设备。',
    'folders-title': '本机目录授权',
    'folders-note':
        '只有你在此选择的目录可被本机工具访问。目录名称会显示在公司界面；文件内容的传递需另行同意。',
    'writable-label': '允许创建新文件（不会覆盖已有文件）',
    'company-label': '允许此目录的摘录、文件名和工具结果进入公司服务器及会话历史',
    'add-folder': '选择目录并授权',
    'results-title': '本机写入记录',
    'results-note': '断线或取消后仍可检查最终状态；“待核对”不代表未写入。',
    'local-note':
        '独立使用本机 kestrune 的用户可切换到本机模式，需要已安装或随包提供的本机运行环境。',
    'use-local': '使用本机独立模式'
  },
  en: {
    'title': 'Local file permissions',
    'intro': 'Sign in in the main window, then connect this device and authorize a directory here.',
    'device-title': 'Local files and device permissions',
    'pair-note':
        'Sign in to use regular chat. For local files, create a pairing code in My devices, connect here, then authorize a directory.',
    'code-label': 'Single-use pairing code',
    'pair': 'Connect device',
    'disconnect': 'Disconnect device',
    'note':
        'File tools support text, CSV, DOCX and XLSX. Macros and formula recalculation are unavailable. Credentials stay in this app process; pair again after restarting. Signing out of the company account revokes this device.',
    'folders-title': 'Local directory permissions',
    'folders-note':
        'Only directories selected here are accessible. Directory names appear in the company dashboard; sharing file content requires separate consent.',
    'writable-label': 'Allow creating new files (never overwrite existing files)',
    'company-label':
        'Allow excerpts, file names and tool results to enter the company server and chat history',
    'add-folder': 'Choose and authorize directory',
    'results-title': 'Local write receipts',
    'results-note':
        'Check final status after disconnect or cancellation. Uncertain does not mean nothing was written.',
    'local-note': 'Independent local kestrune requires an installed or bundled local runtime.',
    'use-local': 'Use independent local mode'
  }
};

var STATES = {
  online: {zh: '设备已连接', en: 'Connected'},
  connecting: {zh: '正在连接', en: 'Connecting'},
  reconnecting: {zh: '等待公司服务恢复', en: 'Waiting for company server'},
  disconnected: {zh: '连接已断开，请重新配对', en: 'Disconnected — pair again'},
  unpaired: {zh: '尚未连接', en: 'Not connected'}
};

var WORDS = {
  zh: {
    server: '当前服务器',
    writable: '可创建',
    readOnly: '只读',
    shared: '已同意传入服务器',
    notShared: '未同意传入服务器',
    revoke: '撤销',
    saved: '已保存到这台电脑',
    uncertain: '待核对',
    reveal: '在文件夹中显示',
    unavailable: '原生设备面板不可用'
  },
  en: {
    server: 'Current server',
    writable: 'Create files',
    readOnly: 'Read only',
    shared: 'Server sharing allowed',
    notShared: 'Server sharing consent required',
    revoke: 'Revoke',
    saved: 'Saved on this computer',
    uncertain: 'Check output',
    reveal: 'Show in folder',
    unavailable: 'Native device panel unavailable'
  }
};

var REFRESH_MS = 2000;

var view = {
  en: false,
  busy: false,
  localMode: true,
  server: '',
  state: '',
  isolation: '',
  grants: [],
  results: [],
  error: ''
};

var $ = function(id) {
  return document.getElementById(id);
};

function call(name) {
  var args = Array.prototype.slice.call(arguments, 1);
  var rt = window.kestrune;
  if (!rt || typeof rt.call !== 'function')
    return Promise.reject(new Error('desktop bridge unavailable'));
  return rt.call.apply(rt, ['main.App.' + name].concat(args));
}

function words() {
  return view.en ? WORDS.en : WORDS.zh;
}

// The desktop's messages are Chinese or "Chinese / English"; show the half
// that matches the page.
function errorText(e) {
  var text =
      typeof e === 'string' ? e : (e && typeof e.message === 'string' ? e.message : String(e));
  text = text.replace(/^\s*(?:(?:Runtime)?Error:\s*)+/, '').trim();
  var parts = text.split(' / ');
  if (parts.length === 2) return view.en ? parts[1] : parts[0];
  return text;
}

function showError(text) {
  view.error = text || '';
  var el = $('error');
  el.textContent = view.error;
  el.hidden = !view.error;
}

// ---- refresh -----------------------------------------------------------------

var refreshGeneration = 0;
var refreshing = null;

function refresh() {
  var generation = ++refreshGeneration;
  var failed = false;
  var next = {};
  var fail = function() {
    failed = true;
  };
  var run =
      Promise
          .all([
            call('GetCompanyMode')
                .then(
                    function(v) {
                      next.server = typeof v === 'string' ? v : '';
                    },
                    fail),
            call('CompanyStatus')
                .then(
                    function(v) {
                      next.state = v && typeof v.state === 'string' ? v.state : '';
                      // Present while local tasks would run without the
                      // kernel's confinement.
                      var isolation = v && v.local_isolation;
                      next.isolation =
                          isolation && typeof isolation.notice === 'string' ? isolation.notice : '';
                    },
                    fail),
            call('CompanyGrants')
                .then(
                    function(v) {
                      next.grants = Array.isArray(v) ? v : [];
                    },
                    fail),
            call('CompanyResults')
                .then(
                    function(v) {
                      next.results = Array.isArray(v) ? v : [];
                    },
                    fail)
          ])
          .then(function() {
            // Only the newest refresh may paint, so a slow answer never rolls the
            // panel back.
            if (generation !== refreshGeneration) return;
            Object.keys(next).forEach(function(k) {
              view[k] = next[k];
            });
            var unavailable = words().unavailable;
            if (failed) {
              showError(unavailable);
            } else if (view.error === WORDS.zh.unavailable || view.error === WORDS.en.unavailable) {
              showError('');
            }
            render();
          });
  refreshing = run;
  run.then(function() {
    if (refreshing === run) refreshing = null;
  });
  return run;
}

function poll() {
  if (!refreshing) refresh();
}

// ---- actions -------------------------------------------------------------------

function action(run) {
  if (view.busy) return Promise.resolve();
  view.busy = true;
  showError('');
  render();
  return refresh()
      .then(run)
      .then(
          null,
          function(e) {
            showError(errorText(e));
          })
      .then(function() {
        view.busy = false;
        render();
        return refresh();
      });
}

function pair() {
  return action(function() {
    var code = $('code').value.trim();
    $('code').value = '';
    return call('PairCompany', code);
  });
}

function disconnect() {
  return action(function() {
    return call('DisconnectCompany');
  });
}

function addFolder() {
  return action(function() {
    var writable = $('writable').checked;
    var allow = $('allow-company').checked;
    return call('AddCompanyDirectory', writable, allow).then(function() {
      $('writable').checked = false;
      $('allow-company').checked = false;
    });
  });
}

function useLocal() {
  return action(function() {
    return call('UseLocalMode');
  });
}

// ---- rendering -----------------------------------------------------------------

function stateText(state) {
  var entry = STATES[state];
  if (!entry) return state;
  return view.en ? entry.en : entry.zh;
}

function allowsCompany(grant) {
  if (grant.allow_company !== undefined && grant.allow_company !== null)
    return grant.allow_company === true;
  return grant.allow_k9r === true;
}

function textSpan(className, text) {
  var span = document.createElement('span');
  span.className = className;
  span.textContent = text;
  return span;
}

function row(parts, button) {
  var li = document.createElement('li');
  var info = document.createElement('span');
  info.className = 'info';
  parts.forEach(function(part, i) {
    if (i > 0) info.appendChild(textSpan('sep', ' · '));
    info.appendChild(textSpan(part[0], part[1]));
  });
  info.title = info.textContent;
  li.appendChild(info);
  if (button) li.appendChild(button);
  return li;
}

function rowButton(label, run) {
  var b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.disabled = view.busy;
  b.addEventListener('click', function() {
    action(run);
  });
  return b;
}

function renderGrants() {
  var w = words();
  var list = $('grants');
  list.textContent = '';
  view.grants.forEach(function(g) {
    if (!g || typeof g !== 'object') return;
    var id = String(g.id || '');
    list.appendChild(row(
        [
          ['name', String(g.name || '')], ['tag', g.writable === true ? w.writable : w.readOnly],
          ['tag' + (allowsCompany(g) ? ' ok' : ''), allowsCompany(g) ? w.shared : w.notShared]
        ],
        rowButton(w.revoke, function() {
          return call('RevokeCompanyDirectory', id);
        })));
  });
  list.hidden = !list.firstChild;
}

function resultStatus(r) {
  var w = words();
  if (r.status === 'completed') return w.saved;
  if (r.status === 'uncertain') return w.uncertain;
  return String(r.error || r.status || '');
}

function renderResults() {
  var w = words();
  var list = $('result-list');
  list.textContent = '';
  view.results.forEach(function(r) {
    if (!r || typeof r !== 'object') return;
    var operation = String(r.operation_id || '');
    var status = r.status === 'completed' ? ' ok' : (r.status === 'uncertain' ? ' warn' : ' bad');
    var button = r.kind === 'local_file' ? rowButton(w.reveal, function() {
      return call('RevealCompanyResult', operation);
    }) : null;
    list.appendChild(row(
        [['name path', String(r.path || operation)], ['tag' + status, resultStatus(r)]], button));
  });
  list.hidden = !list.firstChild;
}

function render() {
  var t = view.en ? TEXTS.en : TEXTS.zh;
  Object.keys(t).forEach(function(id) {
    var el = $(id);
    if (el && el.textContent !== t[id]) el.textContent = t[id];
  });

  var serverLine = $('server');
  serverLine.textContent = view.server ? words().server + '：' + view.server : '';
  serverLine.hidden = !view.server;
  $('device').hidden = !view.server;

  var status = $('status');
  status.textContent = view.state ? stateText(view.state) : '';
  status.setAttribute('data-state', view.state);
  status.hidden = !view.state;

  var isolation = $('isolation');
  isolation.textContent = view.isolation ? errorText(view.isolation) : '';
  isolation.hidden = !view.isolation;

  var active =
      view.state === 'online' || view.state === 'connecting' || view.state === 'reconnecting';
  $('pair').disabled = view.busy || !view.server || active;
  $('disconnect').disabled = view.busy || view.state === 'unpaired';
  $('add-folder').disabled = view.busy || view.state !== 'online';
  $('use-local').disabled = view.busy;
  $('local').hidden = !view.localMode;
  document.body.classList.toggle('busy', view.busy);

  renderGrants();
  renderResults();
}

// ---- start-up ------------------------------------------------------------------

function start() {
  $('pair').addEventListener('click', pair);
  $('code').addEventListener('keydown', function(e) {
    if (e.key === 'Enter' && !$('pair').disabled) pair();
  });
  $('disconnect').addEventListener('click', disconnect);
  $('add-folder').addEventListener('click', addFolder);
  $('use-local').addEventListener('click', useLocal);

  var settings = call('GetSettings')
                     .then(
                         function(s) {
                           view.en = !!s && s.locale === 'en';
                           // A policy that could not be read stays on show:
                           // nothing here works until IT mends it.
                           var problem = s && typeof s.policyError === 'string' ? s.policyError : '';
                           $('policyError').textContent = problem ? errorText(problem) : '';
                           $('policyError').hidden = !problem;
                         },
                         function() {});
  var local = call('SupportsLocalMode')
                  .then(
                      function(v) {
                        view.localMode = v === true;
                      },
                      function() {
                        view.localMode = false;
                      });
  Promise.all([settings, local]).then(function() {
    document.documentElement.lang = view.en ? 'en' : 'zh-CN';
    render();
    document.documentElement.setAttribute('data-ready', '1');
    return refresh();
  });
  setInterval(poll, REFRESH_MS);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
})();
