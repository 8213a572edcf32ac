'use strict';
// Sends a reply, or the scripted misbehaviour of one: a code, a delay, no answer,
// a dropped connection, a body cut off or stalled after some bytes.
const fs = require('fs');
const zlib = require('zlib');

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Streams for the whole life of the peers keep their sockets here so that
// "release" can let a stalled body go on and "drop" can cut every connection.
class HeldConnections {
  constructor() {
    this.stalled = new Set();
    this.sockets = new Set();
  }

  track(server) {
    server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
  }

  release() {
    const n = this.stalled.size;
    for (const resume of this.stalled) resume();
    this.stalled.clear();
    return n;
  }

  dropAll() {
    const n = this.sockets.size;
    for (const s of this.sockets) s.destroy();
    return n;
  }
}

const SURROGATE = /[\ud800-\udfff]/;

// Percent-decoding of UTF-8 bytes, either hex case, '+' left as it is (libcurl
// escapes it); a stray '%' stays as it is.
function decodeComponent(text) {
  if (!text.includes('%')) return text;
  // Where the built-in decoder takes the text it answers the same; it refuses a
  // stray '%' and bytes that are not UTF-8, and keeps surrogates that the
  // decoding below turns into U+FFFD.
  if (!SURROGATE.test(text)) {
    try {
      return decodeURIComponent(text);
    } catch {
      // decoded byte by byte below
    }
  }
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '%' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 1, i + 3))) {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      bytes.push(...Buffer.from(text[i], 'utf8'));
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

// The pairs between '&', each name up to its first '='; empty pairs are passed over.
function decodeQuery(raw) {
  const out = {};
  if (!raw) return out;
  const n = raw.length;
  let pos = 0;
  while (pos <= n) {
    let amp = raw.indexOf('&', pos);
    if (amp < 0) amp = n;
    if (amp > pos) {
      const eq = raw.indexOf('=', pos);
      if (eq < 0 || eq > amp) out[decodeComponent(raw.slice(pos, amp))] = '';
      else out[decodeComponent(raw.slice(pos, eq))] = decodeComponent(raw.slice(eq + 1, amp));
    }
    pos = amp + 1;
  }
  return out;
}

const SMALL_FILE = 256 * 1024;
// Large bodies are read in chunks of this size: the stream's default of 64 KiB
// makes the server, not the client, the limit of a fast download.
const STREAM_CHUNK = 1024 * 1024;

// reply: { status, headers, json | text | buffer | file: {path, data?, start, end} }.
// A whole body in memory is sent at once; what is streamed, cut or stalled goes
// on in the promise returned (nothing is returned otherwise).
function sendReply(req, res, reply, rule, held) {
  if (rule && rule.status !== undefined) {
    reply = { status: rule.status, headers: rule.headers || {} };
    if (rule.body !== undefined) {
      if (typeof rule.body === 'string') reply.text = rule.body;
      else reply.json = rule.body;
    }
  } else if (rule && rule.body !== undefined) {
    reply = { status: 200, headers: rule.headers || {} };
    if (typeof rule.body === 'string') reply.text = rule.body;
    else reply.json = rule.body;
  } else if (rule && rule.merge && reply.json && typeof reply.json === 'object') {
    reply = { ...reply, json: { ...reply.json, ...rule.merge } };
  }
  if (rule && rule.gzip && reply.file) {
    const raw = (reply.file.data || fs.readFileSync(reply.file.path)).subarray(reply.file.start, reply.file.end);
    reply = { ...reply, file: undefined, buffer: zlib.gzipSync(raw), headers: { ...reply.headers, 'Content-Encoding': 'gzip' } };
  }
  const { headers, body, file, length } = replyParts(reply);
  res.writeHead(reply.status || 200, headers);
  if (req.method === 'HEAD' || length === 0) { res.end(); return; }

  const cutAfter = rule && Number.isInteger(rule.cutAfter) ? rule.cutAfter : -1;
  const stallAfter = rule && Number.isInteger(rule.stallAfter) ? rule.stallAfter : -1;
  if (body !== null && cutAfter < 0 && stallAfter < 0) {
    // The whole body at once, in the same write as the headers.
    if (!res.destroyed) res.end(body);
    return;
  }
  return sendBody(req, res, typeof body === 'string' ? Buffer.from(body) : body, file, length, cutAfter, stallAfter, held);
}

// The headers and the body of a reply: the body a Buffer or a text (sent as
// UTF-8) when it is in memory or small enough to read at once, else the file
// part to stream.
function replyParts(reply) {
  const headers = { ...(reply.headers || {}) };
  let body = null;
  let file = null;
  if (reply.json !== undefined) {
    body = JSON.stringify(reply.json);
    headers['Content-Type'] = 'application/json;charset=UTF-8';
  } else if (reply.text !== undefined) {
    body = reply.text;
    if (!headers['Content-Type']) headers['Content-Type'] = 'text/plain;charset=UTF-8';
  } else if (reply.buffer) {
    body = reply.buffer;
  } else if (reply.file && reply.file.data) {
    body = reply.file.data.subarray(reply.file.start, reply.file.end);
  } else if (reply.file && reply.file.end - reply.file.start <= SMALL_FILE) {
    // Read at once: a stream costs more than the whole of a small body.
    const fd = fs.openSync(reply.file.path, 'r');
    try {
      body = Buffer.alloc(reply.file.end - reply.file.start);
      fs.readSync(fd, body, 0, body.length, reply.file.start);
    } finally {
      fs.closeSync(fd);
    }
  } else if (reply.file) {
    file = reply.file;
  }
  const length = typeof body === 'string' ? Buffer.byteLength(body) : body ? body.length : file ? file.end - file.start : 0;
  if (headers['Content-Length'] === undefined) headers['Content-Length'] = String(length);
  return { headers, body, file, length };
}

async function sendBody(req, res, body, file, length, cutAfter, stallAfter, held) {
  const limit = cutAfter >= 0 ? cutAfter : stallAfter >= 0 ? stallAfter : length;
  const source = body ? [body] : fs.createReadStream(file.path, { start: file.start, end: file.end - 1, highWaterMark: STREAM_CHUNK });
  let sent = 0;
  const rest = [];
  for await (const chunk of source) {
    if (res.destroyed) return;
    if (sent + chunk.length <= limit) {
      sent += chunk.length;
      if (!res.write(chunk)) await new Promise((r) => res.once('drain', r));
      continue;
    }
    const head = chunk.subarray(0, Math.max(0, limit - sent));
    if (head.length) res.write(head);
    sent += head.length;
    rest.push(chunk.subarray(head.length));
    if (!body) {
      source.pause();
      source.destroy();
    }
    break;
  }
  if (sent < length && cutAfter >= 0) {
    await new Promise((r) => res.write('', r));
    req.socket.destroy();
    return;
  }
  if (sent < length && stallAfter >= 0) {
    await new Promise((resume) => held.stalled.add(resume));
    if (res.destroyed) return;
    if (body) res.end(body.subarray(sent));
    else {
      for (const chunk of rest) res.write(chunk);
      const from = file.start + sent + rest.reduce((a, c) => a + c.length, 0);
      if (from >= file.end) res.end();
      else fs.createReadStream(file.path, { start: from, end: file.end - 1, highWaterMark: STREAM_CHUNK }).pipe(res);
    }
    return;
  }
  res.end();
}

// Applies the parts of a rule that come before any answer. Returns false when
// the request is not to be answered at all.
async function beforeReply(req, rule, held) {
  if (!rule) return true;
  if (rule.delay) await sleep(rule.delay);
  if (rule.drop) { req.socket.destroy(); return false; }
  if (rule.answerOnRelease) await new Promise((resume) => held.stalled.add(resume));
  if (rule.noAnswer) {
    await new Promise((resume) => held.stalled.add(resume));
    req.socket.destroy();
    return false;
  }
  return true;
}

module.exports = { sendReply, replyParts, STREAM_CHUNK, beforeReply, HeldConnections, decodeQuery, decodeComponent, sleep };
