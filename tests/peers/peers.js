'use strict';
// Starts the simulated cloud service (Pomelo front over TLS on port 3080, HTTP API
// over HTTP and HTTPS) and the desktop endpoint in this process.
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { Cloud, TOP_ID } = require('./cloud');
const { makeCertificates } = require('./certs');
const { ControlServer, ControlClient } = require('./control');
const { DesktopEndpoint } = require('./endpoint');
const { HttpApi, COOKIE_NAME } = require('./http-api');
const { HeldConnections } = require('./http-reply');
const { PomeloFront } = require('./pomelo-front');
const { ReplyScripts } = require('./scripts');

const POMELO_PORT = 3080;
// Held on the same address from start to end. A front that is down has closed
// port 3080, and another peers process must not take the address meanwhile:
// an address is free only where both ports are.
const CLAIM_PORT = 3079;

// What the clients sent. Every entry has "peer" ("pomelo", "http" or
// "uploadsCompleted") and "kind": the Pomelo message kind (handshake, request,
// notify, response), else the peer itself.
class Recorder {
  constructor() {
    this.entries = [];
  }

  // The entry as kept, for what is known of the request later.
  record(peer, fields) {
    const entry = { kind: peer, ...fields, index: this.entries.length, peer, time: Date.now() };
    this.entries.push(entry);
    return entry;
  }

  // An entry the caller has built whole, with "index", "peer" and "time" where
  // they are to show; the index and the time are set here.
  add(entry) {
    entry.index = this.entries.length;
    entry.time = Date.now();
    this.entries.push(entry);
    return entry;
  }

  note(kind, fields) {
    process.stderr.write(`peers ${kind}: ${JSON.stringify(fields)}\n`);
  }

  since(index = 0, kind, route) {
    return this.entries.slice(Math.max(0, index))
      .filter((e) => (!kind || e.kind === kind || e.peer === kind) && (!route || e.route === route));
  }
}

function shuffled(list) {
  const out = list.slice();
  for (let i = out.length - 1; i > 0; i--) {
    const j = crypto.randomInt(i + 1);
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

// Several test processes run side by side, so each takes a loopback address of its
// own where ports 3079 and 3080 are free; taking the ports is the test, so there is
// no race. Resolves with the address and the server that holds the claim.
function listenClaim(address) {
  return new Promise((resolve, reject) => {
    const claim = net.createServer((socket) => socket.destroy());
    claim.once('error', reject);
    claim.listen(CLAIM_PORT, address, () => { claim.removeListener('error', reject); resolve(claim); });
  });
}

async function takeAddress(front, address) {
  const claim = await listenClaim(address);
  try {
    await front.listen(address, POMELO_PORT);
  } catch (err) {
    await new Promise((r) => claim.close(() => r()));
    throw err;
  }
  return { address, claim };
}

async function listenOnFreeAddress(front, wanted) {
  if (wanted) return takeAddress(front, wanted);
  const candidates = shuffled(Array.from({ length: 253 }, (_, i) => `127.0.0.${i + 2}`));
  for (const address of candidates) {
    try {
      return await takeAddress(front, address);
    } catch (err) {
      if (err.code !== 'EADDRINUSE' && err.code !== 'EADDRNOTAVAIL') throw err;
    }
  }
  throw new Error(`ports ${CLAIM_PORT} and ${POMELO_PORT} are taken on every loopback address`);
}

function writeCookieFile(dataDir, address, sessionId) {
  // Netscape cookie-file format: domain, subdomains, path, secure, expiry, name, value.
  const line = [address, 'FALSE', '/', 'FALSE', '4102444800', COOKIE_NAME, sessionId].join('\t');
  fs.writeFileSync(path.join(dataDir, 'cookies.txt'), `# Netscape HTTP Cookie File\n${line}\n`, { mode: 0o600 });
}

async function createPeers(options = {}) {
  if (!options.dataDir) throw new Error('createPeers needs a dataDir');
  const dataDir = path.resolve(options.dataDir);
  fs.mkdirSync(dataDir, { recursive: true });
  const storeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-peers-'));
  const sessionId = options.sessionId || crypto.randomBytes(16).toString('hex');
  const userId = String(options.userId || 20001);
  const log = new Recorder();
  const scripts = new ReplyScripts();
  const held = new HeldConnections();
  const cloud = new Cloud({ storeDir, userId, userName: options.userName || '', quota: options.quota });
  const front = new PomeloFront({ cloud, scripts, log, sessionId, userId, heartbeat: options.heartbeat === undefined ? 10 : options.heartbeat });
  const api = new HttpApi({ cloud, scripts, log, held, sessionId, tmpDir: storeDir });
  const endpoint = new DesktopEndpoint({ scripts, log, held });

  let address;
  let claim = null;
  const closeClaim = () => (claim ? new Promise((r) => claim.close(() => r())) : null);
  try {
    ({ address, claim } = await listenOnFreeAddress(front, options.address));
    const tlsFiles = makeCertificates(path.join(storeDir, 'tls'), address);
    front.setCertificate(tlsFiles.key, tlsFiles.cert);
    fs.writeFileSync(path.join(dataDir, 'cacert.pem'), tlsFiles.ca);
    writeCookieFile(dataDir, address, sessionId);
    const [httpPort, httpsPort] = await api.listen(address, { key: tlsFiles.key, cert: tlsFiles.cert });
    const endpointPort = await endpoint.listen('127.0.0.1');
    const peers = {
      dataDir, storeDir, address, sessionId, userId, cloud, front, api, endpoint, scripts, log, held,
      info: null, control: null, controlServer: null, closed: false,
    };
    peers.close = async () => {
      if (peers.closed) return;
      peers.closed = true;
      held.release();
      held.dropAll();
      await Promise.all([front.close(), api.close(), endpoint.close(), peers.controlServer ? peers.controlServer.close() : null]);
      // The address is given up last, once nothing of these peers listens on it.
      await closeClaim();
      fs.rmSync(storeDir, { recursive: true, force: true });
    };
    peers.controlServer = new ControlServer(peers);
    const controlPort = await peers.controlServer.listen('127.0.0.1');
    peers.info = {
      address,
      pomelo: { host: address, port: POMELO_PORT },
      http: { host: `${address}:${httpPort}`, port: httpPort },
      https: { host: `${address}:${httpsPort}`, port: httpsPort },
      endpoint: { port: endpointPort, url: `http://127.0.0.1:${endpointPort}/` },
      control: `http://127.0.0.1:${controlPort}/`,
      sessionId,
      userId,
      topFolderId: TOP_ID,
      cacert: path.join(dataDir, 'cacert.pem'),
      cookies: path.join(dataDir, 'cookies.txt'),
      pid: process.pid,
    };
    peers.control = new ControlClient(peers.info.control);
    return peers;
  } catch (err) {
    await Promise.allSettled([front.close(), api.close(), endpoint.close()]);
    await closeClaim();
    fs.rmSync(storeDir, { recursive: true, force: true });
    throw err;
  }
}

module.exports = { createPeers, POMELO_PORT, CLAIM_PORT };
