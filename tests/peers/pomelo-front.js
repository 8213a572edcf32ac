'use strict';
// The Pomelo front end: TLS on port 3080, the hybrid framing of pomelo-protocol,
// handshake, heartbeats, kick, the login route and the file routes.
const tls = require('tls');
const { Package, Message, strencode, strdecode } = require('./pomelo-codec');

const LOGIN_ROUTE = 'sconnector.entryHandler.connect';

// The bytes of a scripted raw text: { text } as UTF-8, or { base64 } as it decodes.
function rawBytes(raw) {
  if (raw && typeof raw.text === 'string') return Buffer.from(raw.text, 'utf8');
  if (raw && typeof raw.base64 === 'string') return Buffer.from(raw.base64, 'base64');
  throw new Error('a raw text is { text } or { base64 }');
}

// The answer with raw texts put into its "fileArr" exactly as given, each at
// its "at" (default: the end), so a page can carry an item that
// JSON.stringify would never write (a lone surrogate escape, an integer
// beyond 2^63, bytes that are not UTF-8).
function withRawItems(reply, rawItems) {
  const items = Array.isArray(reply.fileArr) ? reply.fileArr.slice() : [];
  const marks = rawItems.map((_, i) => `raw item ${i} ${Math.random()}`);
  rawItems.forEach((raw, i) => items.splice(raw.at === undefined ? items.length : raw.at, 0, marks[i]));
  let parts = [Buffer.from(JSON.stringify({ ...reply, fileArr: items }), 'utf8')];
  rawItems.forEach((raw, i) => {
    const mark = Buffer.from(JSON.stringify(marks[i]), 'utf8');
    parts = parts.flatMap((part) => {
      const at = part.indexOf(mark);
      return at < 0 ? [part] : [part.subarray(0, at), rawBytes(raw), part.subarray(at + mark.length)];
    });
  });
  return Buffer.concat(parts);
}

class Session {
  constructor(front, socket, id) {
    this.front = front;
    this.socket = socket;
    this.id = id;
    this.state = 'new'; // new -> handshaken -> working (after the ack) -> closed
    this.loggedIn = false;
    this.login = null;
    this.buffer = Buffer.alloc(0);
    this.lastSeen = Date.now();
    this.heartbeat = 0;
    this.connectedAt = Date.now();
    this.watch = null;
  }

  send(type, body) {
    if (this.socket.destroyed) return;
    this.socket.write(Package.encode(type, body ? Buffer.from(body) : null));
  }

  sendMessage(id, type, route, obj) {
    this.sendBody(id, type, route, strencode(JSON.stringify(obj)));
  }

  sendBody(id, type, route, body) {
    this.send(Package.TYPE_DATA, Message.encode(id, type, 0, route, body));
  }

  describe() {
    return {
      id: this.id, state: this.state, loggedIn: this.loggedIn, login: this.login, heartbeat: this.heartbeat,
      connectedAt: this.connectedAt, remotePort: this.socket.remotePort,
    };
  }
}

class PomeloFront {
  constructor({ cloud, scripts, log, sessionId, userId, heartbeat = 10 }) {
    this.cloud = cloud;
    this.scripts = scripts;
    this.log = log;
    this.sessionId = sessionId;
    this.userId = String(userId);
    this.heartbeat = heartbeat;
    this.heartbeatsStopped = false;
    this.refuse = null; // { left: n or -1, resultCode }
    this.interval = null;
    this.sessions = new Map();
    this.nextSession = 1;
    this.resetting = false;
    this.listenedOn = null;
    this.server = tls.createServer({ minVersion: 'TLSv1.2' }, (socket) => this._accept(socket));
    this.server.on('connection', (socket) => { if (this.resetting) socket.destroy(); });
    this.server.on('tlsClientError', () => {});
    this.server.on('error', () => {});
  }

  setCertificate(key, cert) {
    this.server.setSecureContext({ key, cert });
  }

  listen(host, port) {
    return new Promise((resolve, reject) => {
      const onError = (err) => { this.server.removeListener('listening', onListening); reject(err); };
      const onListening = () => { this.server.removeListener('error', onError); resolve(); };
      this.server.once('error', onError);
      this.server.once('listening', onListening);
      this.server.listen(port, host);
    });
  }

  // "refuse": the port is closed (connections are refused); "reset": connections
  // are accepted and cut at once. up() listens again on the same address.
  async down(mode = 'refuse') {
    if (mode !== 'refuse' && mode !== 'reset') throw new Error('"mode" is "refuse" or "reset"');
    this.resetting = mode === 'reset';
    const dropped = this.drop();
    if (mode === 'refuse' && this.server.listening) {
      const { address, port } = this.server.address();
      this.listenedOn = { address, port };
      await new Promise((r) => this.server.close(() => r()));
    }
    return dropped;
  }

  async up() {
    this.resetting = false;
    if (!this.server.listening && this.listenedOn) await this.listen(this.listenedOn.address, this.listenedOn.port);
  }

  close() {
    for (const s of this.sessions.values()) s.socket.destroy();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  _accept(socket) {
    const session = new Session(this, socket, this.nextSession++);
    this.sessions.set(session.id, session);
    socket.on('data', (chunk) => this._onData(session, chunk));
    socket.on('error', () => {});
    socket.on('close', () => {
      session.state = 'closed';
      clearInterval(session.watch);
      this.sessions.delete(session.id);
    });
  }

  _onData(session, chunk) {
    session.buffer = session.buffer.length ? Buffer.concat([session.buffer, chunk]) : chunk;
    while (session.buffer.length >= 4) {
      const len = (session.buffer[1] << 16) | (session.buffer[2] << 8) | session.buffer[3];
      if (session.buffer.length < 4 + len) break;
      const raw = session.buffer.subarray(0, 4 + len);
      session.buffer = session.buffer.subarray(4 + len);
      session.lastSeen = Date.now();
      // The codec copies what it decodes: the package keeps no view of the chunk.
      const pkg = Package.decode(raw);
      try {
        this._onPackage(session, pkg);
      } catch (err) {
        this.log.note('pomelo', { session: session.id, error: String(err && err.message) });
        session.socket.destroy();
        return;
      }
    }
  }

  _onPackage(session, pkg) {
    switch (pkg.type) {
      case Package.TYPE_HANDSHAKE: return this._onHandshake(session, pkg.body);
      case Package.TYPE_HANDSHAKE_ACK:
        if (session.state === 'handshaken') session.state = 'working';
        return undefined;
      case Package.TYPE_HEARTBEAT:
        if (!this.heartbeatsStopped) session.send(Package.TYPE_HEARTBEAT);
        return undefined;
      case Package.TYPE_DATA:
        if (session.state !== 'working') throw new Error('data before the handshake ended');
        return this._onMessage(session, Message.decode(pkg.body));
      default:
        throw new Error(`unexpected package type ${pkg.type}`);
    }
  }

  _onHandshake(session, body) {
    let hello = null;
    try { hello = JSON.parse(strdecode(body || Buffer.alloc(0))); } catch (_) { hello = null; }
    this.log.record('pomelo', { session: session.id, kind: 'handshake', body: hello });
    const rule = this.scripts.take('pomelo:handshake', hello);
    const reply = rule && rule.reply ? rule.reply : { code: 200, sys: { heartbeat: this.heartbeat } };
    const send = () => {
      if (rule && rule.drop) { session.socket.destroy(); return; }
      session.send(Package.TYPE_HANDSHAKE, strencode(JSON.stringify(reply)));
      if (reply.code !== 200) { session.socket.end(); return; }
      session.state = 'handshaken';
      session.heartbeat = (reply.sys && reply.sys.heartbeat) || 0;
      this._watchHeartbeats(session);
    };
    if (rule && rule.noAnswer) return;
    if (rule && rule.delay) setTimeout(send, rule.delay); else send();
  }

  // A client silent for twice its heartbeat (and a grace for loaded machines) is gone.
  _watchHeartbeats(session) {
    if (!session.heartbeat) return;
    const limit = session.heartbeat * 2000 + 3000;
    session.watch = setInterval(() => {
      if (Date.now() - session.lastSeen > limit) session.socket.destroy();
    }, 1000);
    session.watch.unref();
  }

  _onMessage(session, msg) {
    const text = strdecode(msg.body);
    let body;
    try { body = JSON.parse(text); } catch (_) { body = text; }
    const route = msg.route;
    this.log.record('pomelo', { session: session.id, kind: msg.type === Message.TYPE_NOTIFY ? 'notify' : 'request', route, id: msg.id, body });
    if (msg.type !== Message.TYPE_REQUEST) return;
    const rule = this.scripts.take(`pomelo:${route}`, body);
    const answer = () => {
      if (session.socket.destroyed) return;
      if (rule && rule.drop) { session.socket.destroy(); return; }
      if (rule && rule.kick) { this.kickSession(session, rule.kickBody); return; }
      if (rule && rule.rawReply) {
        const bytes = rawBytes(rule.rawReply);
        this.log.record('pomelo', { session: session.id, kind: 'response', route, id: msg.id, raw: bytes.toString('base64') });
        session.sendBody(msg.id, Message.TYPE_RESPONSE, null, bytes);
        return;
      }
      let reply;
      if (rule && rule.reply !== undefined) reply = rule.reply;
      else if (rule && rule.ignoreLastPath && body && typeof body === 'object') {
        reply = this._handle(session, route, { ...body, lastPath: '/0/' });
      } else reply = this._handle(session, route, body);
      if (rule && rule.merge) reply = { ...reply, ...rule.merge };
      this.log.record('pomelo', { session: session.id, kind: 'response', route, id: msg.id, body: reply });
      if (rule && Array.isArray(rule.rawItems)) {
        session.sendBody(msg.id, Message.TYPE_RESPONSE, null, withRawItems(reply, rule.rawItems));
      } else {
        session.sendMessage(msg.id, Message.TYPE_RESPONSE, null, reply);
      }
    };
    if (rule && rule.noAnswer) return;
    if (rule && rule.delay) setTimeout(answer, rule.delay); else answer();
  }

  _handle(session, route, body) {
    if (route === LOGIN_ROUTE) return this._login(session, body);
    if (!session.loggedIn) return { resultCode: 401, msg: 'not logged in' };
    const handler = this.routes[route];
    if (!handler) return { resultCode: 404, msg: `no route ${route}` };
    if (body === null || typeof body !== 'object' || Array.isArray(body)) return { resultCode: 400, msg: 'the body is not an object' };
    return handler.call(this, body, session);
  }

  _login(session, body) {
    const sid = body && typeof body.sid === 'string' ? body.sid : '';
    const dash = sid.lastIndexOf('-');
    const goodSid = dash > 0 && sid.slice(0, dash) === this.sessionId && /^\d+$/.test(sid.slice(dash + 1));
    const goodUser = body && body.userId === this.userId;
    if (this.refuse && this.refuse.left !== 0) {
      if (this.refuse.left > 0) this.refuse.left -= 1;
      return { resultCode: this.refuse.resultCode };
    }
    if (!goodSid || !goodUser) return { resultCode: 3, msg: 'unknown session' };
    session.loggedIn = true;
    session.login = body;
    return { resultCode: 0 };
  }

  kickSession(session, body) {
    session.send(Package.TYPE_KICK, body === undefined ? null : strencode(JSON.stringify(body)));
    session.state = 'kicked';
    session.socket.end();
  }

  kick(body) {
    let n = 0;
    for (const s of this.sessions.values()) {
      if (s.state === 'closed') continue;
      this.kickSession(s, body);
      n += 1;
    }
    return n;
  }

  drop() {
    let n = 0;
    for (const s of this.sessions.values()) { s.socket.destroy(); n += 1; }
    return n;
  }

  push(route, body) {
    let n = 0;
    for (const s of this.sessions.values()) {
      if (s.state !== 'working') continue;
      s.sendMessage(0, Message.TYPE_PUSH, route, body);
      n += 1;
    }
    return n;
  }
}

module.exports = { PomeloFront, LOGIN_ROUTE };
require('./file-routes').install(PomeloFront);
