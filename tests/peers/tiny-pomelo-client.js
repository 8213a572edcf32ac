'use strict';
// A small Pomelo client over TLS written from the wire format alone (not with the
// codec the server uses), so that the server's framing is checked independently.
const tls = require('tls');

const TYPE = { handshake: 1, ack: 2, heartbeat: 3, data: 4, kick: 5 };

function frame(type, body) {
  const b = body ? Buffer.from(body) : Buffer.alloc(0);
  const head = Buffer.from([type, (b.length >> 16) & 0xff, (b.length >> 8) & 0xff, b.length & 0xff]);
  return Buffer.concat([head, b]);
}

function varint(n) {
  const out = [];
  do {
    let byte = n & 0x7f;
    n >>>= 7;
    if (n) byte |= 0x80;
    out.push(byte);
  } while (n);
  return Buffer.from(out);
}

function requestBody(id, route, obj) {
  const r = Buffer.from(route, 'utf8');
  return Buffer.concat([Buffer.from([0 << 1]), varint(id), Buffer.from([r.length]), r, Buffer.from(JSON.stringify(obj), 'utf8')]);
}

// Reads a message of a data package: flag, id (responses), route (pushes), JSON body.
function parseMessage(buf) {
  const flag = buf[0];
  const type = (flag >> 1) & 0x7;
  let pos = 1;
  let id = 0;
  if (type === 0 || type === 2) {
    let shift = 0;
    let byte;
    do {
      byte = buf[pos++];
      id += (byte & 0x7f) * 2 ** shift;
      shift += 7;
    } while (byte & 0x80);
  }
  let route = null;
  if (type !== 2) {
    const len = buf[pos++];
    route = buf.subarray(pos, pos + len).toString('utf8');
    pos += len;
  }
  const raw = buf.subarray(pos);
  const text = raw.toString('utf8');
  let body = null;
  try { body = text ? JSON.parse(text) : null; } catch (_) { body = undefined; }
  return { type, id, route, body, raw };
}

class TinyPomeloClient {
  constructor() {
    this.events = [];
    this.waiters = [];
    this.pending = new Map();
    this.nextId = 1;
    this.buffer = Buffer.alloc(0);
    this.closed = false;
  }

  connect({ host, port = 3080, ca }) {
    return new Promise((resolve, reject) => {
      this.socket = tls.connect({ host, port, ca, servername: undefined }, () => resolve());
      this.socket.once('error', reject);
      this.socket.on('data', (c) => this._onData(c));
      this.socket.on('close', () => { this.closed = true; clearInterval(this.keeper); this._emit({ type: 'close' }); });
    });
  }

  _onData(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    while (this.buffer.length >= 4) {
      const len = (this.buffer[1] << 16) | (this.buffer[2] << 8) | this.buffer[3];
      if (this.buffer.length < 4 + len) return;
      const type = this.buffer[0];
      const body = this.buffer.subarray(4, 4 + len);
      this.buffer = this.buffer.subarray(4 + len);
      if (type === TYPE.handshake) this._emit({ type: 'handshake', body: JSON.parse(body.toString('utf8')) });
      else if (type === TYPE.heartbeat) this._emit({ type: 'heartbeat' });
      else if (type === TYPE.kick) this._emit({ type: 'kick', body: body.length ? body.toString('utf8') : null });
      else if (type === TYPE.data) {
        const msg = parseMessage(body);
        if (msg.type === 2 && this.pending.has(msg.id)) {
          this.pending.get(msg.id)(msg);
          this.pending.delete(msg.id);
        } else this._emit({ type: 'push', route: msg.route, body: msg.body });
      }
    }
  }

  _emit(ev) {
    this.events.push(ev);
    this.waiters = this.waiters.filter((w) => {
      if (w.type !== ev.type) return true;
      clearTimeout(w.timer);
      w.resolve(ev);
      return false;
    });
  }

  // Resolves with the next event of the type (or one already seen and not yet taken).
  next(type, timeout = 30000) {
    const i = this.events.findIndex((e) => e.type === type);
    if (i >= 0) return Promise.resolve(this.events.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const w = { type, resolve: (ev) => { this.events.splice(this.events.indexOf(ev), 1); resolve(ev); } };
      w.timer = setTimeout(() => { this.waiters.splice(this.waiters.indexOf(w), 1); reject(new Error(`no ${type} in time`)); }, timeout);
      this.waiters.push(w);
    });
  }

  async handshake() {
    this.socket.write(frame(TYPE.handshake, JSON.stringify({ sys: { type: 'js-tiny', version: '0.1.0' }, user: {} })));
    const ev = await this.next('handshake');
    if (ev.body.code === 200) this.socket.write(frame(TYPE.ack));
    return ev.body;
  }

  heartbeat() {
    this.socket.write(frame(TYPE.heartbeat));
  }

  // Forgets the events of the type seen so far.
  forget(type) {
    this.events = this.events.filter((e) => e.type !== type);
  }

  stopKeepAlive() {
    clearInterval(this.keeper);
  }

  // Keeps the session alive as a real client does, every `seconds`.
  keepAlive(seconds) {
    if (!seconds) return;
    this.keeper = setInterval(() => { if (!this.closed) this.heartbeat(); }, seconds * 1000);
    this.keeper.unref();
  }

  request(route, obj, timeout = 30000) {
    return this.requestMessage(route, obj, timeout).then((msg) => msg.body);
  }

  // The reply's body bytes as they came, JSON or not.
  requestRaw(route, obj, timeout = 30000) {
    return this.requestMessage(route, obj, timeout).then((msg) => msg.raw);
  }

  requestMessage(route, obj, timeout) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.pending.delete(id); reject(new Error(`no reply to ${route}`)); }, timeout);
      this.pending.set(id, (msg) => { clearTimeout(timer); resolve(msg); });
      this.socket.write(frame(TYPE.data, requestBody(id, route, obj)));
    });
  }

  close() {
    clearInterval(this.keeper);
    this.socket.destroy();
  }
}

module.exports = { TinyPomeloClient };
