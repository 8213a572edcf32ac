'use strict';
// Shared set-up of the peers' own tests: one peers process in a fresh data directory.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startPeers } = require('./index');

async function withPeers(options = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-peers-test-'));
  let peers;
  try {
    peers = await startPeers({ dataDir, ...options });
  } catch (err) {
    fs.rmSync(dataDir, { recursive: true, force: true });
    throw err;
  }
  const close = peers.close;
  peers.close = async () => {
    await close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  peers.ca = fs.readFileSync(path.join(dataDir, 'cacert.pem'));
  return peers;
}

// A Pomelo session over TLS that has passed the handshake and the login.
async function loggedInClient(peers) {
  const { TinyPomeloClient } = require('./tiny-pomelo-client');
  const client = new TinyPomeloClient();
  await client.connect({ host: peers.pomelo.host, port: peers.pomelo.port, ca: peers.ca });
  const hello = await client.handshake();
  client.keepAlive(hello.sys && hello.sys.heartbeat);
  const reply = await client.request('sconnector.entryHandler.connect', {
    sid: `${peers.sessionId}-${Math.floor(Date.now() / 1000)}`, userId: peers.userId, version: 14, hostname: peers.https.host,
  });
  if (reply.resultCode !== 0) throw new Error(`login refused: ${JSON.stringify(reply)}`);
  return client;
}

module.exports = { withPeers, loggedInClient };

// One HTTP(S) request to the peers as libcurl would make it: the session cookie,
// the test authority, optionally a Range and a multipart form.
function request(peers, target, { https: secure = true, cookie = true, range, form, headers = {} } = {}) {
  const http = require('http');
  const httpsMod = require('https');
  const url = /^https?:/.test(target) ? new URL(target) : new URL(`${secure ? 'https' : 'http'}://${secure ? peers.https.host : peers.http.host}${target}`);
  const h = { ...headers };
  if (cookie) h.Cookie = `HALVOSESSION=${peers.sessionId}`;
  if (range) h.Range = range;
  let body = null;
  if (form) {
    const boundary = '------------------------halvo0123456789';
    const parts = [];
    for (const [name, value] of Object.entries(form)) {
      if (value && typeof value === 'object' && Buffer.isBuffer(value.data)) {
        parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"; filename="${value.filename}"\r\nContent-Type: application/octet-stream\r\n\r\n`));
        parts.push(value.data, Buffer.from('\r\n'));
      } else {
        parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`));
      }
    }
    parts.push(Buffer.from(`--${boundary}--\r\n`));
    body = Buffer.concat(parts);
    h['Content-Type'] = `multipart/form-data; boundary=${boundary}`;
    h['Content-Length'] = body.length;
  }
  const mod = url.protocol === 'https:' ? httpsMod : http;
  return new Promise((resolve, reject) => {
    const req = mod.request(url, { method: form ? 'POST' : 'GET', headers: h, ca: peers.ca, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const data = Buffer.concat(chunks);
        let json = null;
        try { json = JSON.parse(data.toString('utf8')); } catch (_) { json = null; }
        resolve({ status: res.statusCode, headers: res.headers, data, json, complete: res.complete });
      });
      res.on('error', (err) => resolve({ status: res.statusCode, headers: res.headers, error: err, data: Buffer.concat(chunks) }));
      res.on('aborted', () => {});
    });
    req.on('error', reject);
    if (body) req.end(body); else req.end();
  });
}

module.exports.request = request;
