// Request/response channel to the native host over a WebKit script message
// handler. The host answers each request later by calling a page callback with
// the request id and the reply (as JSON text, or already an object); a request
// the host drops never gets an answer, so every request carries a timeout.

export class BridgeError extends Error {
  constructor(kind, operation, message) {
    super(message);
    this.name = 'BridgeError';
    this.kind = kind; // 'unavailable' | 'timeout' | 'bad-reply' | 'post-failed'
    this.operation = operation;
  }
}

let sessionCounter = 0;

export class Channel {
  // handlerName: the script message handler ("zantaroMobile").
  // callbackName: the window function the host calls with (requestId, reply).
  constructor({ win = window, handlerName, callbackName, defaultTimeoutMs = 5000 }) {
    this.win = win;
    this.handlerName = handlerName;
    this.defaultTimeoutMs = defaultTimeoutMs;
    this.pending = new Map();
    this.next = 1;
    this.lateReplies = 0;
    // A reload keeps the host's queue of replies; a per-page tag keeps an old
    // page's reply from landing on a new request with the same number.
    this.tag = (Date.now() % 1e8).toString(36) + (sessionCounter++).toString(36) +
      Math.floor(Math.random() * 1296).toString(36);
    win[callbackName] = (requestId, reply) => this.receive(requestId, reply);
  }

  handler() {
    const mh = this.win.webkit && this.win.webkit.messageHandlers;
    return mh && mh[this.handlerName] ? mh[this.handlerName] : null;
  }

  available() {
    return this.handler() !== null;
  }

  // Resolves with the parsed reply whatever its "ok" says; rejects with a
  // BridgeError only when no usable reply arrives.
  request(message, { timeoutMs, label } = {}) {
    const name = label || message.operation || message.type;
    const handler = this.handler();
    if (!handler) {
      return Promise.reject(new BridgeError('unavailable', name,
        'No native bridge: open this page inside Zantaro Studio'));
    }
    const requestId = `zs-${this.tag}-${this.next++}`;
    const limit = timeoutMs === undefined ? this.defaultTimeoutMs : timeoutMs;
    return new Promise((resolve, reject) => {
      const timer = this.win.setTimeout(() => {
        if (!this.pending.delete(requestId)) return;
        const seconds = limit >= 1000 ? `${+(limit / 1000).toFixed(1)} s` : `${limit} ms`;
        reject(new BridgeError('timeout', name, `No reply to ${name} after ${seconds}`));
      }, limit);
      this.pending.set(requestId, { resolve, reject, timer, name });
      try {
        handler.postMessage(Object.assign({}, message, { requestId }));
      } catch (e) {
        this.win.clearTimeout(timer);
        this.pending.delete(requestId);
        reject(new BridgeError('post-failed', name, `Could not send ${name}: ${e.message || e}`));
      }
    });
  }

  receive(requestId, reply) {
    const entry = this.pending.get(String(requestId));
    if (!entry) {
      this.lateReplies++;
      return;
    }
    this.pending.delete(String(requestId));
    this.win.clearTimeout(entry.timer);
    let value = reply;
    if (typeof reply === 'string') {
      try {
        value = JSON.parse(reply);
      } catch (e) {
        entry.reject(new BridgeError('bad-reply', entry.name, `Unreadable reply to ${entry.name}`));
        return;
      }
    }
    if (value === null || typeof value !== 'object') {
      entry.reject(new BridgeError('bad-reply', entry.name, `Unreadable reply to ${entry.name}`));
      return;
    }
    entry.resolve(value);
  }
}

// The studio core's command channel.
export class CoreBridge {
  constructor({ win = window, timeoutMs = 5000 } = {}) {
    this.channel = new Channel({
      win, handlerName: 'zantaroMobile', callbackName: '__zantaroMobileOnResponse',
      defaultTimeoutMs: timeoutMs,
    });
    this.packetListeners = [];
    win.__zantaroMobilePushPacket = (role, sequence, revision, sampleRate, channels, frames, base64) => {
      for (const fn of this.packetListeners) {
        fn({ role: String(role), sequence: Number(sequence), revision: Number(revision),
          sampleRate: Number(sampleRate), channels: Number(channels), frames: Number(frames),
          base64: String(base64) });
      }
    };
  }

  available() {
    return this.channel.available();
  }

  invoke(operation, args = {}, options = {}) {
    return this.channel.request({ type: 'invoke', operation, args }, Object.assign({ label: operation }, options));
  }

  onPacket(fn) {
    this.packetListeners.push(fn);
  }
}

// Optional extras some hosts offer beside the core: a native file chooser,
// saving a file the page made and commands of the host's own (lyrics).
// Present only when the host registered the "zantaroHost" handler.
export class HostExtras {
  constructor({ win = window, timeoutMs = 600000 } = {}) {
    this.channel = new Channel({
      win, handlerName: 'zantaroHost', callbackName: '__zantaroHostOnResponse',
      defaultTimeoutMs: timeoutMs,
    });
  }

  available() {
    return this.channel.available();
  }

  chooseFile(purpose) {
    return this.channel.request({ type: 'chooseFile', purpose }, { label: 'the file chooser' });
  }

  chooseFolder() {
    return this.channel.request({ type: 'chooseFolder' }, { label: 'the folder chooser' });
  }

  // One of the host's own commands ("lyrics.find"…); resolves with its reply.
  command(operation, args = {}, { timeoutMs } = {}) {
    return this.channel.request({ type: 'command', operation, args }, { label: operation, timeoutMs });
  }

  saveFile(suggestedName, mimeType, dataBase64) {
    return this.channel.request({ type: 'saveFile', suggestedName, mimeType, dataBase64 },
      { label: 'saving the file' });
  }
}

// The message of an error reply, or null for a success. The core writes the
// message as a string; the host's own errors carry {code, message}.
export function replyError(reply) {
  if (!reply || reply.ok !== false) return null;
  const e = reply.error;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object') {
    const msg = typeof e.message === 'string' ? e.message : JSON.stringify(e);
    return e.code ? `${msg} (${e.code})` : msg;
  }
  return 'The studio core reported a failure';
}
