// The page side of the command bridge, injected by the application at
// document start into the main web view's top frame only. The launch key
// stays inside this closure; page code reaches the native side only through
// the frozen window.__KELO__.
(function () {
  'use strict';
  if (window.top !== window || window.__KELO__) return;

  var KEY = '@LAUNCH_KEY@';
  var BASE = 'kelo://localhost/__bridge__/';
  var send = window.fetch.bind(window);
  var listeners = new Map(); // event name -> Map(id -> handler)
  var nextListener = 1;

  // bytes (optional): an ArrayBuffer or typed array sent raw beside the
  // JSON arguments, for file writes.
  function invoke(name, args, bytes) {
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('invalid arguments for command `' + name + '`: ' + (e && e.message));
    }
    var headers = { 'X-Kelo-Key': KEY };
    var body = text;
    if (bytes !== undefined && bytes !== null) {
      headers['Content-Type'] = 'application/octet-stream';
      headers['X-Kelo-Args'] = encodeURIComponent(text);
      body = bytes;
    } else {
      headers['Content-Type'] = 'application/json';
    }
    return send(BASE + encodeURIComponent(String(name)), {
      method: 'POST',
      headers: headers,
      body: body,
      cache: 'no-store',
    }).then(
      function (res) {
        var kind = res.headers.get('X-Kelo-Reply');
        if (kind === 'bytes') return res.arrayBuffer();
        return res.text().then(function (text) {
          var value;
          try {
            value = JSON.parse(text);
          } catch (e) {
            throw 'the application answered ' + name + ' with something that is not JSON';
          }
          if (kind === 'error') throw typeof value === 'string' ? value : String(value);
          return value;
        });
      },
      function (e) {
        throw 'could not reach the application: ' + (e && e.message);
      }
    );
  }

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler');
    var id = nextListener++;
    var byId = listeners.get(name);
    if (!byId) listeners.set(name, (byId = new Map()));
    byId.set(id, handler);
    return Promise.resolve(function unlisten() {
      var m = listeners.get(name);
      if (m) {
        m.delete(id);
        if (m.size === 0) listeners.delete(name);
      }
    });
  }

  // Called by the native side with the event's name and its JSON text.
  function emit(name, payloadText) {
    var byId = listeners.get(name);
    if (!byId) return;
    var payload = null;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    Array.from(byId.values()).forEach(function (handler) {
      try {
        handler({ event: name, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  Object.defineProperty(window, '__KELO__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__KELO_EMIT__', { value: emit, writable: false, configurable: false });

  // Link opener: a primary-button click on a link that would leave the page
  // (target "_blank", or Control or Shift held) with a web, mail or phone
  // address goes to the system's default handler instead.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var a = event.target && event.target.closest ? event.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(a.href, document.baseURI);
    } catch (e) {
      return;
    }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) === -1) return;
    event.preventDefault();
    invoke('plugin:opener|open-url', { url: url.href }).catch(function (e) {
      console.error(e);
    });
  });
})();
