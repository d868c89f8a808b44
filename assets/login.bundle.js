// The employee sign-in page. The desktop talks to the company server; this
// page only gathers the address, the account and the human verification, and
// calls the desktop's service operations through the page runtime.
(function() {
'use strict';

var TEXTS = {
  zh: {
    edition: '企业版',
    heading: '员工登录',
    lead: '使用管理员分配的账号登录',
    serverToggle: '服务器地址',
    addressPlaceholder: 'IP 或域名:端口',
    addressHint: '地址自动保存，默认使用 HTTPS。内网 HTTP 请填写完整的 http:// 地址。',
    checking: '正在检查服务器…',
    account: '账号',
    accountPlaceholder: '用户名或邮箱',
    password: '密码',
    passwordPlaceholder: '请输入密码',
    remember: '记住登录状态',
    managed: '由组织管理',
    submit: '登录',
    submitting: '正在登录…',
    addressRequired: '请填写管理员提供的服务器地址',
    failed: '操作失败，请重试',
    unsupported: '不支持的验证方式，请联系管理员',
    slide: '向右滑动完成验证',
    verified: '验证通过',
    lang: '语言',
    winGroup: '窗口控制',
    winMin: '最小化',
    winMax: '最大化',
    winClose: '关闭'
  },
  en: {
    edition: 'Enterprise',
    heading: 'Employee sign in',
    lead: 'Sign in with the account provided by your administrator',
    serverToggle: 'Server address',
    addressPlaceholder: 'IP or hostname:port',
    addressHint:
        'Address is saved automatically and defaults to HTTPS. For intranet HTTP, enter the full http:// address.',
    checking: 'Checking server…',
    account: 'Account',
    accountPlaceholder: 'Username or email',
    password: 'Password',
    passwordPlaceholder: 'Password',
    remember: 'Remember me',
    managed: 'Managed by your organization',
    submit: 'Sign in',
    submitting: 'Signing in…',
    addressRequired: 'Enter the server address from your administrator',
    failed: 'Something went wrong. Try again.',
    unsupported: 'Unsupported verification; contact your administrator',
    slide: 'Slide right to verify',
    verified: 'Verified',
    lang: 'Language',
    winGroup: 'Window controls',
    winMin: 'Minimize',
    winMax: 'Maximize',
    winClose: 'Close'
  }
};

// Server-check failures that deserve a friendlier sentence than the
// desktop's own message.
var KNOWN_ERRORS = {
  '服务器未就绪或地址不是 kestrune 服务入口': {
    zh: '无法连接 kestrune，请检查服务器地址',
    en: 'Cannot reach kestrune. Check the server address.'
  },
  '地址未返回有效的 kestrune 服务信息':
      {zh: '服务器地址无效，请检查后重试', en: 'Invalid server address. Check it and try again.'}
};

var CHECK_DELAY_MS = 450;
var THUMB_PX = 40;
var SLIDER_DONE = 0.92;

var state = {
  address: '',
  remember: true,
  serverOpen: new URLSearchParams(location.search).has('server'),
  loaded: false,
  en: false,
  submitting: false,
  error: null,  // raw error text, mapped at render time so it follows the language
  checking: false,
  checkFailed: false,
  verified: '',
  captcha: {provider: 'slider'},
  ready: false,
  resets: 0,
  // The organisation's policy: a fixed server, no remember-me, or a policy
  // that could not be read (then nobody signs in).
  serverManaged: false,
  rememberManaged: false,
  policyError: ''
};

var $ = function(id) {
  return document.getElementById(id);
};
var root = document.documentElement;

function runtime() {
  return window.kestrune && typeof window.kestrune.call === 'function' ? window.kestrune : null;
}

function call(name) {
  var args = Array.prototype.slice.call(arguments, 1);
  var rt = runtime();
  if (!rt) return Promise.reject(new Error('desktop bridge unavailable'));
  return rt.call.apply(rt, ['main.App.' + name].concat(args));
}

function texts() {
  return state.en ? TEXTS.en : TEXTS.zh;
}

function lang() {
  return state.en ? 'en' : 'zh-CN';
}

// ---- errors ----------------------------------------------------------------

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return e == null ? '' : String(e);
}

function mapError(raw, en) {
  var text = String(raw == null ? '' : raw).trim();
  for (;;) {
    if (text.indexOf('Error:') === 0) {
      text = text.slice('Error:'.length).trim();
    } else if (text.indexOf('RuntimeError:') === 0) {
      text = text.slice('RuntimeError:'.length).trim();
    } else {
      break;
    }
  }
  if (!text) return en ? TEXTS.en.failed : TEXTS.zh.failed;
  var parts = text.split(' / ');
  var known = KNOWN_ERRORS[parts[0]];
  if (known) return en ? known.en : known.zh;
  if (parts.length === 2) return en ? parts[1] : parts[0];
  return text;
}

function showError(e) {
  state.error = e == null ? null : errorText(e);
  render();
}

// ---- server check ----------------------------------------------------------

// Every address change gets a new generation; an answer is applied only
// while its generation is still the newest, so a slow check can never
// overwrite what a later one found.
var checkGeneration = 0;
var checkTimer = 0;

function addressChanged() {
  state.verified = '';
  state.ready = false;
  state.error = null;
  state.checkFailed = false;
  state.resets++;
  var generation = ++checkGeneration;
  clearTimeout(checkTimer);
  var address = state.address.trim();
  if (!address) {
    state.checking = false;
    render();
    return;
  }
  state.checking = true;
  render();
  checkTimer = setTimeout(function() {
    call('GetLoginConfig', address)
        .then(
            function(config) {
              if (generation !== checkGeneration) return;
              state.checking = false;
              state.captcha = config && typeof config === 'object' ? config : {provider: ''};
              state.verified = address;
              render();
            },
            function(e) {
              if (generation !== checkGeneration) return;
              state.checking = false;
              state.checkFailed = true;
              showError(e);
            });
  }, CHECK_DELAY_MS);
}

function saveAddress() {
  var address = state.address.trim();
  if (!state.loaded || !address) return;
  call('SaveLoginAddress', address).catch(showError);
}

function setLocale(locale) {
  var en = locale === 'en';
  if (state.en !== en) {
    state.en = en;
    render();
  }
  call('SaveLoginLocale', locale).catch(showError);
}

// ---- human verification ------------------------------------------------------

var PROVIDERS = {
  turnstile: {
    global: 'turnstile',
    needs: 'render',
    widget: true,
    src: function() {
      return 'https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit';
    }
  },
  hcaptcha: {
    global: 'hcaptcha',
    needs: 'render',
    widget: true,
    onload: '__kestruneHcaptchaOnload',
    src: function() {
      return 'https://js.hcaptcha.com/1/api.js?render=explicit&onload=__kestruneHcaptchaOnload&hl=' +
          encodeURIComponent(lang());
    }
  },
  recaptcha: {
    global: 'grecaptcha',
    needs: 'render',
    widget: true,
    onload: '__kestruneRecaptchaOnload',
    src: function() {
      return 'https://www.google.com/recaptcha/api.js?render=explicit&onload=__kestruneRecaptchaOnload&hl=' +
          encodeURIComponent(lang());
    }
  },
  'recaptcha-v3': {
    global: 'grecaptcha',
    needs: 'execute',
    src: function(siteKey) {
      return 'https://www.google.com/recaptcha/api.js?render=' + encodeURIComponent(siteKey) +
          '&hl=' + encodeURIComponent(lang());
    }
  },
  tencent: {
    global: 'TencentCaptcha',
    src: function() {
      return 'https://turing.captcha.qcloud.com/TJCaptcha.js';
    }
  },
  'geetest-v4': {
    global: 'initGeetest4',
    src: function() {
      return 'https://static.geetest.com/v4/gt4.js';
    }
  }
};

function usable(provider) {
  var api = window[provider.global];
  if (!api) return null;
  if (provider.needs && typeof api[provider.needs] !== 'function') return null;
  return api;
}

// One script element per provider for the life of the page; a provider whose
// global already exists (loaded by someone else) is used as it is.
var loading = {};

function loadProvider(name) {
  var provider = PROVIDERS[name];
  var existing = usable(provider);
  if (existing) return Promise.resolve(existing);
  if (loading[name]) return loading[name];
  loading[name] = new Promise(function(resolve, reject) {
    var settled = false;
    var script = document.createElement('script');
    function finish(failure) {
      if (settled) return;
      settled = true;
      if (provider.onload) delete window[provider.onload];
      if (failure) {
        delete loading[name];
        script.remove();
        reject(new Error(failure));
      } else {
        resolve(window[provider.global]);
      }
    }
    if (provider.onload) {
      window[provider.onload] = function() {
        finish(usable(provider) ? null : 'captcha global missing');
      };
    }
    script.async = true;
    script.src = provider.src(state.captcha.site_key || '');
    script.setAttribute('data-kestrune-captcha', name);
    script.onload = function() {
      if (!window[provider.global]) {
        finish('captcha global missing');
      } else if (!provider.onload || usable(provider)) {
        finish(null);
      }
      // Otherwise the provider announces itself through its onload callback.
    };
    script.onerror = function() {
      finish('captcha script failed');
    };
    document.head.appendChild(script);
  });
  return loading[name];
}

var CANCELLED = {cancelled: true};

// What is mounted for the verification on show: the widget's generation, its
// provider's handle and the token it delivered.
var widget = {generation: 0, key: '', api: null, id: null, token: ''};

function verificationShown() {
  return state.loaded && !!state.verified && state.verified === state.address.trim();
}

function providerName() {
  return String((state.captcha && state.captcha.provider) || '');
}

function unmountWidget() {
  if (widget.api && widget.id != null && typeof widget.api.remove === 'function') {
    try {
      widget.api.remove(widget.id);
    } catch (e) { /* the provider may have dropped it already */
    }
  }
  widget.generation++;
  widget.key = '';
  widget.api = null;
  widget.id = null;
  widget.token = '';
  $('captchaWidget').textContent = '';
}

function setReady(ready) {
  state.ready = ready;
  render();
}

// Brings the mounted verification in line with the state: mounts the
// provider when the address was just verified, re-mounts after a reset.
function syncVerification() {
  var key = verificationShown() ?
      [state.verified, providerName(), state.captcha.site_key || '', state.resets].join('\n') :
      '';
  if (key === widget.key) return;
  unmountWidget();
  widget.key = key;
  resetSlider();
  if (!key) return;
  var name = providerName();
  var generation = widget.generation;
  if (name === 'slider') return;
  var provider = PROVIDERS[name];
  if (!provider) return;
  if (!provider.widget) {
    // Pop-up and invisible kinds verify at submit; loading early only makes
    // the first sign-in quicker and reports a blocked script sooner.
    state.ready = true;
    loadProvider(name).catch(function(e) {
      if (generation === widget.generation) showError(e);
    });
    return;
  }
  var host = document.createElement('div');
  $('captchaWidget').appendChild(host);
  loadProvider(name).then(
      function(api) {
        if (generation !== widget.generation) return;
        var stale = function() {
          return generation !== widget.generation;
        };
        var options = {
          sitekey: state.captcha.site_key || '',
          callback: function(token) {
            if (stale()) return;
            widget.token = String(token || '');
            setReady(!!widget.token);
          },
          'expired-callback': function() {
            if (stale()) return;
            widget.token = '';
            setReady(false);
          },
          'error-callback': function() {
            if (stale()) return;
            widget.token = '';
            setReady(false);
          }
        };
        if (name === 'turnstile') options.language = lang();
        if (name === 'hcaptcha') options.hl = lang();
        if (name === 'recaptcha') options.hl = lang();
        widget.api = api;
        try {
          widget.id = api.render(host, options);
        } catch (e) {
          showError(e);
        }
      },
      function(e) {
        if (generation !== widget.generation) return;
        $('captchaWidget').textContent = '';
        showError(e);
      });
}

function captchaToken() {
  var name = providerName();
  var siteKey = state.captcha.site_key || '';
  if (name === 'slider') return Promise.resolve('');
  if (PROVIDERS[name] && PROVIDERS[name].widget) return Promise.resolve(widget.token);
  if (name === 'recaptcha-v3') {
    return loadProvider(name).then(function(api) {
      return new Promise(function(resolve, reject) {
        var run = function() {
          Promise.resolve(api.execute(siteKey, {action: 'login'})).then(resolve, reject);
        };
        if (typeof api.ready === 'function')
          api.ready(run);
        else
          run();
      });
    });
  }
  if (name === 'tencent') {
    return loadProvider(name).then(function(TencentCaptcha) {
      return new Promise(function(resolve, reject) {
        var challenge = new TencentCaptcha(siteKey, function(res) {
          if (res && res.ret === 0 && res.ticket) {
            resolve(res.ticket + ':' + (res.randstr || ''));
          } else {
            reject(CANCELLED);
          }
        }, {userLanguage: lang()});
        challenge.show();
      });
    });
  }
  if (name === 'geetest-v4') {
    return loadProvider(name).then(function(initGeetest4) {
      return new Promise(function(resolve, reject) {
        initGeetest4(
            {captchaId: siteKey, product: 'bind', language: state.en ? 'eng' : 'zho'},
            function(captcha) {
              // Each sign-in gets its own challenge; the finished one goes.
              var end = function(settle, value) {
                settle(value);
                if (typeof captcha.destroy === 'function') {
                  setTimeout(function() {
                    captcha.destroy();
                  }, 0);
                }
              };
              captcha
                  .onReady(function() {
                    captcha.showCaptcha();
                  })
                  .onSuccess(function() {
                    var v = captcha.getValidate() || {};
                    end(resolve, JSON.stringify({
                      lot_number: v.lot_number,
                      captcha_output: v.captcha_output,
                      pass_token: v.pass_token,
                      gen_time: v.gen_time
                    }));
                  })
                  .onError(function(e) {
                    end(reject, new Error((e && (e.msg || e.code)) || 'captcha failed'));
                  })
                  .onClose(function() {
                    end(reject, CANCELLED);
                  });
            });
      });
    });
  }
  return Promise.reject(CANCELLED);
}

// ---- slider --------------------------------------------------------------------

var slider = {x: 0, dragging: false, startX: 0, startPointer: 0, done: false};

function sliderTravel() {
  return Math.max(0, $('slider').clientWidth - THUMB_PX);
}

function placeSlider(animate) {
  var travel = sliderTravel();
  var x = slider.done ? travel : Math.min(slider.x, travel);
  $('slider').classList.toggle('animate', !!animate);
  $('sliderThumb').style.transform = 'translateX(' + x + 'px)';
  $('sliderFill').style.width = (x + THUMB_PX) + 'px';
  $('sliderThumb').setAttribute('aria-valuenow', String(travel ? Math.round(x / travel * 100) : 0));
}

function resetSlider() {
  slider.x = 0;
  slider.dragging = false;
  slider.done = false;
  placeSlider(true);
}

function finishSlider() {
  var travel = sliderTravel();
  slider.dragging = false;
  if (travel > 0 && slider.x >= travel * SLIDER_DONE) {
    slider.done = true;
    slider.x = travel;
    placeSlider(true);
    setReady(true);
  } else {
    slider.x = 0;
    placeSlider(true);
  }
}

function sliderLocked() {
  return slider.done || state.submitting || providerName() !== 'slider';
}

function bindSlider() {
  var thumb = $('sliderThumb');
  thumb.addEventListener('pointerdown', function(e) {
    if (e.button !== 0 || sliderLocked()) return;
    e.preventDefault();
    slider.dragging = true;
    slider.startPointer = e.clientX;
    slider.startX = slider.x;
    thumb.setPointerCapture(e.pointerId);
    $('slider').classList.add('active');
  });
  thumb.addEventListener('pointermove', function(e) {
    if (!slider.dragging) return;
    slider.x =
        Math.max(0, Math.min(sliderTravel(), slider.startX + e.clientX - slider.startPointer));
    placeSlider(false);
  });
  var release = function() {
    if (!slider.dragging) return;
    $('slider').classList.remove('active');
    finishSlider();
  };
  thumb.addEventListener('pointerup', release);
  thumb.addEventListener('pointercancel', release);
  thumb.addEventListener('lostpointercapture', release);
  thumb.addEventListener('keydown', function(e) {
    if (sliderLocked()) return;
    if (e.key === 'End' || e.key === 'Enter' || e.key === ' ') {
      slider.x = sliderTravel();
    } else if (e.key === 'ArrowRight') {
      slider.x = Math.min(sliderTravel(), slider.x + sliderTravel() / 10);
      placeSlider(true);
      if (slider.x < sliderTravel()) {
        e.preventDefault();
        return;
      }
    } else {
      return;
    }
    e.preventDefault();
    finishSlider();
  });
  window.addEventListener('resize', function() {
    placeSlider(false);
  });
}

// ---- sign-in -------------------------------------------------------------------

function submit(event) {
  event.preventDefault();
  if (state.submitting) return;
  var address = state.address.trim();
  if (!address) {
    state.serverOpen = true;
    state.error = texts().addressRequired;
    render();
    $('address').focus();
    return;
  }
  if (state.verified !== address || !state.ready) return;
  state.submitting = true;
  state.error = null;
  render();
  var input = {
    address: address,
    username: $('username').value,
    password: $('password').value,
    captcha_token: '',
    remember: state.remember
  };
  captchaToken()
      .then(function(token) {
        input.captcha_token = token || '';
        return call('LoginCompany', input);
      })
      .then(
          function() {
            // The desktop is about to show the workspace; the page stays busy.
            $('password').value = '';
          },
          function(e) {
            state.submitting = false;
            if (e === CANCELLED) {
              render();
              return;
            }
            state.error = errorText(e);
            state.ready = false;
            state.resets++;
            render();
          });
}

// ---- window chrome -------------------------------------------------------------

var MAC = /Macintosh|Mac OS X|iPhone|iPad/.test(navigator.userAgent || '');

function nativeTitlebar() {
  var rt = window.kestrune;
  if (rt && rt.flags && rt.flags.kestruneNativeTitlebar === true) return true;
  return (navigator.userAgent || '').indexOf('KestruneNativeTitlebar/1') !== -1;
}

function applyChrome() {
  if (nativeTitlebar()) {
    root.setAttribute('data-chrome', 'native');
    root.style.setProperty('--window-controls-inset-end', '0px');
  } else {
    root.setAttribute('data-chrome', MAC ? 'mac' : 'windows');
    root.style.setProperty('--window-controls-inset-end', MAC ? '80px' : '138px');
  }
}

// The page runtime and the native title bar flag can arrive after the page.
function watchChrome() {
  applyChrome();
  window.addEventListener('kestrune:native-titlebar-ready', applyChrome);
  var started = Date.now();
  var timer = setInterval(function() {
    applyChrome();
    if (window.kestrune || Date.now() - started >= 12000) clearInterval(timer);
  }, 250);
}

function emitWindowAction(action) {
  if (window.kestrune && typeof window.kestrune.emit === 'function') {
    window.kestrune.emit('desktop:' + action);
  }
}

function bindChrome() {
  document.querySelectorAll('#windowControls button').forEach(function(b) {
    b.addEventListener('click', function() {
      emitWindowAction(b.getAttribute('data-action'));
    });
  });
  // The runtime moves the window for presses on draggable elements; a double
  // click there does what it does on a title bar.
  document.addEventListener('dblclick', function(e) {
    if (root.getAttribute('data-chrome') === 'native' || !(e.target instanceof Element)) return;
    if (getComputedStyle(e.target).getPropertyValue('--kestrune-draggable').trim() !== 'drag')
      return;
    if (e.target.closest('button,a,input,textarea,select,[role="button"],[role="menuitem"]'))
      return;
    emitWindowAction('toggle-maximise');
  });
}

// ---- rendering -----------------------------------------------------------------

// The half of a "中文 / English" text that suits the page's language.
function splitHalf(text, en) {
  var parts = String(text).split(' / ');
  return parts.length === 2 ? parts[en ? 1 : 0] : String(text);
}

function render() {
  var t = texts();
  var address = state.address.trim();
  var shown = verificationShown();
  var name = providerName();

  root.lang = state.en ? 'en' : 'zh-CN';
  root.setAttribute('data-loaded', state.loaded ? '1' : '0');
  if (state.loaded) document.title = 'kestrune';

  document.querySelectorAll('[data-t]').forEach(function(el) {
    var v = t[el.getAttribute('data-t')];
    if (v !== undefined && el.textContent !== v) el.textContent = v;
  });
  document.querySelectorAll('[data-placeholder]').forEach(function(el) {
    el.placeholder = t[el.getAttribute('data-placeholder')] || '';
  });
  document.querySelectorAll('[data-label]').forEach(function(el) {
    var v = t[el.getAttribute('data-label')] || '';
    el.setAttribute('aria-label', v);
    el.title = v;
  });
  $('langSwitch').setAttribute('aria-label', t.lang);
  document.querySelectorAll('#langSwitch button').forEach(function(b) {
    var active = (b.getAttribute('data-locale') === 'en') === state.en;
    b.classList.toggle('active', active);
    b.setAttribute('aria-pressed', active ? 'true' : 'false');
  });

  // Server address.
  $('serverToggle').setAttribute('aria-expanded', state.serverOpen ? 'true' : 'false');
  $('server').classList.toggle('open', state.serverOpen);
  $('serverFields').hidden = !state.serverOpen;
  $('serverSummary').textContent = !state.serverOpen && address ? address : '';
  $('serverSummary').title = $('serverSummary').textContent;
  $('serverSummary').hidden = state.serverOpen || !address;
  $('checking').hidden = !state.checking;
  var serverState =
      state.checking ? 'checking' : (shown ? 'verified' : (state.checkFailed ? 'failed' : ''));
  $('server').setAttribute('data-state', serverState);
  if ($('address').value !== state.address) $('address').value = state.address;
  if (state.serverManaged) {
    $('serverToggle').hidden = true;
    $('serverFields').hidden = true;
    $('serverSummary').textContent = address;
    $('serverSummary').title = address;
    $('serverSummary').hidden = !address;
  }
  $('serverManaged').hidden = !state.serverManaged;
  $('rememberRow').hidden = state.rememberManaged;
  var policyText = state.policyError ? splitHalf(state.policyError, state.en) : '';
  $('policyError').textContent = policyText;
  $('policyError').hidden = !policyText;

  // Verification.
  syncVerification();
  $('verification').hidden = !shown;
  $('slider').hidden = !(shown && name === 'slider');
  $('captchaWidget').hidden = !(shown && PROVIDERS[name] && PROVIDERS[name].widget);
  $('unsupported').hidden = !(shown && name !== 'slider' && !PROVIDERS[name]);
  $('slider').classList.toggle('done', slider.done);
  $('sliderText').textContent = slider.done ? t.verified : t.slide;
  $('sliderThumb').setAttribute('aria-label', slider.done ? t.verified : t.slide);
  $('sliderThumb').setAttribute('aria-disabled', sliderLocked() ? 'true' : 'false');

  // Form.
  var busy = state.submitting || !state.loaded;
  ['address', 'username', 'password', 'remember'].forEach(function(id) {
    $(id).disabled = busy;
  });
  if (state.serverManaged) $('address').readOnly = true;
  $('remember').checked = state.remember;
  var waiting = !!address && (state.verified !== address || !state.ready);
  $('submit').disabled = state.submitting || state.checking || waiting || !!state.policyError;
  $('submit').classList.toggle('busy', state.submitting);
  $('submitText').textContent = state.submitting ? t.submitting : t.submit;

  var message = state.error == null ? '' : mapError(state.error, state.en);
  $('error').textContent = message;
  $('error').hidden = !message;
}

// ---- start-up ------------------------------------------------------------------

function bind() {
  $('address').addEventListener('input', function() {
    state.address = $('address').value;
    if (state.loaded) addressChanged();
  });
  $('address').addEventListener('blur', saveAddress);
  $('serverToggle').addEventListener('click', function() {
    state.serverOpen = !state.serverOpen;
    render();
    if (state.serverOpen) $('address').focus();
  });
  $('remember').addEventListener('change', function() {
    state.remember = $('remember').checked;
  });
  document.querySelectorAll('#langSwitch button').forEach(function(b) {
    b.addEventListener('click', function() {
      setLocale(b.getAttribute('data-locale'));
    });
  });
  $('form').addEventListener('submit', submit);
  bindSlider();
  bindChrome();
}

function settled(promise) {
  return promise.then(
      function(value) {
        return {ok: true, value: value};
      },
      function() {
        return {ok: false};
      });
}

// The page runtime is injected as the document is created, but give it a
// moment in case this page loads first.
function whenRuntime() {
  return new Promise(function(resolve) {
    var tries = 0;
    (function poll() {
      if (runtime() || tries++ >= 40) {
        resolve();
        return;
      }
      setTimeout(poll, 25);
    })();
  });
}

function start() {
  watchChrome();
  bind();
  render();
  whenRuntime()
      .then(function() {
        return Promise.all([settled(call('GetCompanyMode')), settled(call('GetSettings'))]);
      })
      .then(function(results) {
        var mode = results[0].ok && typeof results[0].value === 'string' ? results[0].value : '';
        var settings = results[1].ok && results[1].value ? results[1].value : {};
        var managed = Array.isArray(settings.managed) ? settings.managed : [];
        state.serverManaged = managed.indexOf('companyUrl') !== -1;
        state.rememberManaged = managed.indexOf('companyRemember') !== -1;
        if (state.rememberManaged) state.remember = false;
        state.policyError = typeof settings.policyError === 'string' ? settings.policyError : '';
        if (state.serverManaged) state.serverOpen = false;
        state.address = String(state.serverManaged ? settings.companyUrl : (settings.companyUrl || mode || ''));
        state.en = settings.locale === 'en';
        state.loaded = true;
        if (state.address.trim()) {
          addressChanged();
        } else {
          render();
        }
      });
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
})();
