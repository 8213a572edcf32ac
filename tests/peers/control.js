'use strict';
// The control interface: JSON over HTTP on its own port. Every call is
// "POST /<name>" with a JSON object (or nothing) and answers a JSON object;
// a refused call answers 400 with {"error": text}.
const crypto = require('crypto');
const http = require('http');
const { CloudError } = require('./cloud');

// Deterministic pseudo-random bytes, so that a test can make large files cheaply
// and recompute their digest.
function generatedBytes(size, seed) {
  const key = crypto.createHash('md5').update(String(seed)).digest();
  const cipher = crypto.createCipheriv('aes-128-ctr', key, Buffer.alloc(16));
  return Buffer.concat([cipher.update(Buffer.alloc(size)), cipher.final()]);
}

function contentOf(body) {
  if (typeof body.text === 'string') return Buffer.from(body.text, 'utf8');
  if (typeof body.base64 === 'string') return Buffer.from(body.base64, 'base64');
  if (Number.isSafeInteger(body.size) && body.size >= 0) return generatedBytes(body.size, body.seed === undefined ? 0 : body.seed);
  throw new Error('give the content as "text", "base64" or "size" (with an optional "seed")');
}

function need(body, key) {
  if (body[key] === undefined || body[key] === null) throw new Error(`"${key}" is missing`);
  return String(body[key]);
}

function makeHandlers(peers) {
  const { cloud, front, scripts, log, endpoint, held, api } = peers;
  const show = (item) => ({ item: cloud.describe(item) });
  return {
    info: () => peers.info,

    // ---- the server tree, changed as another client would ----
    tree: (b) => ({ items: cloud.tree(b.root || undefined, { all: !!b.all }) }),
    item: (b) => show(cloud.need(need(b, 'id'))),
    content: (b) => {
      const item = cloud.need(need(b, 'id'));
      const version = cloud.versionOf(item, b.version === undefined ? item.currentVersion : b.version);
      if (!version) throw new Error('the item has no content');
      const data = cloud.readBlob(version.md5);
      return { version: version.version, size: data.length, md5: version.md5, base64: data.toString('base64') };
    },
    mkdir: (b) => show(cloud.mkdir(need(b, 'parentId'), need(b, 'name'), { actions: b.actions }).item),
    putFile: (b) => {
      const data = contentOf(b);
      const digest = cloud.storeBlob(data);
      return show(cloud.putFile(need(b, 'parentId'), need(b, 'name'), digest, data.length, { actions: b.actions }));
    },
    update: (b) => {
      const item = cloud.need(need(b, 'id'));
      const data = contentOf(b);
      const digest = cloud.storeBlob(data);
      return show(cloud.putFile(item.parentId, item.fileName, digest, data.length, { fileId: item.fileId }));
    },
    rename: (b) => show(cloud.rename(need(b, 'id'), need(b, 'name'))),
    move: (b) => show(cloud.move(need(b, 'id'), need(b, 'parentId'))),
    remove: (b) => show(cloud.setStatus(need(b, 'id'), 1)),
    purge: (b) => show(cloud.setStatus(need(b, 'id'), 2)),
    restore: (b) => show(cloud.setStatus(need(b, 'id'), 0)),
    lock: (b) => show(cloud.lock(need(b, 'id'), b.userId === undefined ? '777' : String(b.userId), b.userName === undefined ? 'someone' : String(b.userName))),
    unlock: (b) => show(cloud.unlock(need(b, 'id'))),
    setActions: (b) => {
      if (!Number.isInteger(b.actions)) throw new Error('"actions" is an integer');
      return show(cloud.setActions(need(b, 'id'), b.actions, !!b.recursive));
    },
    touch: (b) => show(cloud.touch(need(b, 'id'))),
    setQuota: (b) => {
      if (!Number.isSafeInteger(b.bytes)) throw new Error('"bytes" is an integer');
      cloud.quota = b.bytes;
      return { quota: cloud.quota, used: cloud.usedBytes() };
    },
    setMaxFileSize: (b) => {
      if (!Number.isSafeInteger(b.bytes)) throw new Error('"bytes" is an integer (0: no limit)');
      cloud.maxFileSize = b.bytes;
      return { maxFileSize: cloud.maxFileSize };
    },

    // ---- the Pomelo session ----
    setInterval: (b) => {
      if (b.interval !== null && !Number.isInteger(b.interval)) throw new Error('"interval" is an integer, or null to send none');
      front.interval = b.interval;
      return { interval: front.interval };
    },
    setHeartbeat: (b) => {
      if (!Number.isInteger(b.seconds) || b.seconds < 0) throw new Error('"seconds" is an integer >= 0');
      front.heartbeat = b.seconds;
      return { heartbeat: front.heartbeat };
    },
    stopHeartbeats: () => { front.heartbeatsStopped = true; return { stopped: true }; },
    resumeHeartbeats: () => { front.heartbeatsStopped = false; return { stopped: false }; },
    refuseLogins: (b) => {
      const count = b.count === undefined ? -1 : b.count;
      if (!Number.isInteger(count) || count === 0 || count < -1) throw new Error('"count" is a positive integer, or -1 for all');
      front.refuse = { left: count, resultCode: b.resultCode === undefined ? 3 : b.resultCode };
      return { refuse: front.refuse };
    },
    acceptLogins: () => { front.refuse = null; return { refuse: null }; },
    kick: (b) => ({ kicked: front.kick(b.body) }),
    pomeloDown: async (b) => ({ dropped: await front.down(b.mode || 'refuse') }),
    pomeloUp: async () => { await front.up(); return { up: true }; },
    push: (b) => ({ pushed: front.push(need(b, 'route'), b.body === undefined ? {} : b.body) }),
    sessions: () => ({ sessions: [...front.sessions.values()].map((s) => s.describe()) }),

    // ---- connections and scripted replies ----
    drop: (b) => {
      const peer = b.peer || 'all';
      const out = {};
      if (peer === 'pomelo' || peer === 'all') out.pomelo = front.drop();
      if (peer === 'http' || peer === 'all') out.http = held.dropAll();
      return out;
    },
    script: (b) => ({ id: scripts.add(b) }),
    scripts: () => ({ rules: scripts.list() }),
    clearScripts: (b) => ({ cleared: scripts.clear(b.target) }),
    release: () => ({ released: held.release() }),

    // ---- what the clients sent ----
    requests: (b) => ({ requests: log.since(b.since || 0, b.kind, b.route) }),
    endpointQueries: (b) => ({
      queries: endpoint.queries.slice(Math.max(0, b.since || 0)).filter((q) => !b.kind || q.kind === b.kind),
    }),
    uploads: () => ({ batchTokens: Object.fromEntries(api.batchTokens), blocks: [...api.blocks.values()].map((x) => ({ token: x.token, received: x.received })) }),

    // Several calls in one round trip: {calls: [{name, body}]} -> {results: [...]}; stops at the first error.
    batch: async (b) => {
      if (!Array.isArray(b.calls)) throw new Error('"calls" is a list of {name, body}');
      const handlers = makeHandlers(peers);
      const results = [];
      for (const [i, call] of b.calls.entries()) {
        const handler = call && Object.prototype.hasOwnProperty.call(handlers, call.name) && call.name !== 'batch' ? handlers[call.name] : null;
        if (!handler) throw new Error(`call ${i}: no control call "${call && call.name}"`);
        results.push(await handler(call.body || {}));
      }
      return { results };
    },

    shutdown: () => {
      setImmediate(() => peers.close().then(() => { if (peers.onShutdown) peers.onShutdown(); }));
      return { closing: true };
    },
  };
}

class ControlServer {
  constructor(peers) {
    this.handlers = makeHandlers(peers);
    this.server = http.createServer((req, res) => this._serve(req, res));
  }

  listen(host) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, host, () => resolve(this.server.address().port));
    });
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(() => r()));
  }

  _serve(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const name = new URL(req.url, 'http://control').pathname.replace(/^\/+/, '');
      let status = 200;
      let reply;
      try {
        const text = Buffer.concat(chunks).toString('utf8').trim();
        const body = text ? JSON.parse(text) : {};
        if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new Error('the body is a JSON object');
        const handler = Object.prototype.hasOwnProperty.call(this.handlers, name) ? this.handlers[name] : null;
        if (!handler) { status = 404; reply = { error: `no control call "${name}"` }; } else reply = await handler(body);
      } catch (err) {
        status = 400;
        reply = { error: err instanceof CloudError ? `${err.message} (code ${err.code})` : String(err.message || err) };
      }
      const out = Buffer.from(JSON.stringify(reply));
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': out.length });
      res.end(out);
    });
  }
}

// A client of the control interface for Node tests: control.call(name, body),
// plus one method per call name (control.mkdir({...})) and waitFor.
class ControlClient {
  constructor(url) {
    this.url = url.endsWith('/') ? url : `${url}/`;
    return new Proxy(this, {
      get(target, prop) {
        if (prop in target || typeof prop !== 'string' || prop === 'then') return target[prop];
        return (body) => target.call(prop, body);
      },
    });
  }

  async call(name, body = {}) {
    const res = await fetch(this.url + name, { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
    const json = await res.json();
    if (res.status !== 200) throw new Error(`control ${name}: ${json.error || res.status}`);
    return json;
  }

  // Polls fn (async, returns a truthy value when done) until it is done or the time is up.
  async waitFor(fn, { timeout = 60000, every = 100, what = 'condition' } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await fn();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, every));
    }
  }
}

module.exports = { ControlServer, ControlClient, generatedBytes };
