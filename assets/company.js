// The device panel: shows the current company server. Pairing, directory
// grants and receipts join this page as the device channel lands.
(function () {
  function call(name) {
    if (!window.kestrune || !window.kestrune.call) return Promise.reject(new Error('unavailable'));
    return window.kestrune.call('main.App.' + name);
  }
  Promise.all([call('GetSettings').catch(function () { return {}; }), call('GetCompanyMode').catch(function () { return ''; })])
    .then(function (r) {
      var en = r[0] && r[0].locale === 'en';
      document.documentElement.lang = en ? 'en' : 'zh-CN';
      if (en) document.getElementById('heading').textContent = 'Local file permissions';
      var addr = r[1];
      document.getElementById('server').textContent = addr ? (en ? 'Current server' : '当前服务器') + '：' + addr : '';
    });
})();
