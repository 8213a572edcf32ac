'use strict';
// The cloud's HTTP API: download URLs and bodies with Range, the pre-upload checks,
// whole and block upload posts, batch upload tokens. Served over HTTP and HTTPS.
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const path = require('path');
const { CloudError, RIGHTS, md5, validName } = require('./cloud');
const { sendReply, beforeReply, decodeQuery } = require('./http-reply');
const { fastConnection } = require('./fast-http');

const COOKIE_NAME = 'HALVOSESSION';
// Posts are read whole into memory; a whole-file upload has no part size to bound it.
const MAX_POST_BYTES = 1024 * 1024 * 1024;

function parseCookies(header) {
  const out = {};
  for (const part of String(header || '').split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

function readBody(req, limit, stallAfter) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) { reject(new Error('body too large')); req.destroy(); return; }
      chunks.push(chunk);
      if (stallAfter >= 0 && size >= stallAfter) req.pause();
    });
    req.on('end', () => resolve(chunks.length === 1 ? chunks[0] : Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// One part of a form: its bytes are a view of the body, its text is decoded
// when read (a file part of many MiB is never wanted as text; a text cut from
// the body as latin1 would keep all of that text alive in the request record).
class FormField {
  constructor(body, start, end, filename) {
    this.body = body;
    this.start = start;
    this.end = end;
    this.filename = filename;
    this.bytes = null;
    this.text = null;
  }

  get data() {
    if (this.bytes === null) this.bytes = this.body.subarray(this.start, this.end);
    return this.bytes;
  }

  // Decoded once: the form's record and the upload both read it.
  get value() {
    if (this.text === null) this.text = this.body.toString('utf8', this.start, this.end);
    return this.text;
  }
}

const DISPOSITION = /content-disposition:[^\r\n]*?\bname="([^"]*)"(?:[^\r\n]*?\bfilename="([^"]*)")?/i;
const BOUNDARY = /boundary=(?:"([^"]+)"|([^;]+))/i;
const NOT_ASCII = /[^\x00-\x7f]/;
const DASH = 0x2d;
// Bodies up to this size are searched as text, which costs less than searching the bytes.
const TEXT_SEARCH_BYTES = 1024 * 1024;

// multipart/form-data: returns { name: { value: string, data: Buffer, filename } }.
function parseMultipart(body, contentType) {
  const m = BOUNDARY.exec(contentType || '');
  if (!m) throw new Error('no multipart boundary');
  const boundary = m[1] || m[2];
  const delimiter = `--${boundary}`;
  const nextDelimiter = `\r\n--${boundary}`;
  const delimiterBytes = Buffer.byteLength(delimiter);
  // As latin1 text a character is a byte, so where the boundary is ASCII (as it
  // is searched for in UTF-8) the positions found are those in the bytes.
  const text = body.length <= TEXT_SEARCH_BYTES && !NOT_ASCII.test(boundary) ? body.toString('latin1') : null;
  const source = text === null ? body : text;
  const fields = {};
  let pos = source.indexOf(delimiter);
  while (pos >= 0) {
    let start = pos + delimiterBytes;
    if (body[start] === DASH && body[start + 1] === DASH) break;
    start += 2; // CRLF after the delimiter
    const headerEnd = source.indexOf('\r\n\r\n', start);
    if (headerEnd < 0) break;
    // Decoded on its own: a name cut from `text` would keep all of it alive in the request record.
    const headers = body.toString('utf8', start, headerEnd);
    const next = source.indexOf(nextDelimiter, headerEnd + 4);
    if (next < 0) throw new Error('unterminated multipart part');
    const disp = DISPOSITION.exec(headers);
    if (disp) fields[disp[1]] = new FormField(body, headerEnd + 4, next, disp[2]);
    pos = next + 2;
  }
  return fields;
}

// A path the URL parser leaves as it is: no empty or dot segments, nothing to escape.
const PLAIN_PATH = /^(?:\/[A-Za-z0-9_-]+)+(?:\.[A-Za-z0-9]+)?$/;

// The "sign" parameter of a download URL: { rawQuery, parsed() } as _serve gives it.
function signOf(url) {
  const plain = /^sign=([0-9a-f]{32})$/.exec(url.rawQuery);
  return plain ? plain[1] : url.parsed().searchParams.get('sign');
}

// Download URLs are signed with 128 random bits per version, drawn from a pool
// of random bytes: unguessable, and far cheaper than a keyed digest per URL.
const SIGN_POOL_BYTES = 16 * 1024;

// A request's URL as the routes read it: the pathname, the raw query, and the
// parser's view when asked for.
class RequestUrl {
  constructor(pathname, rawQuery, url, base) {
    this.pathname = pathname;
    this.rawQuery = rawQuery;
    this.url = url;
    this.base = base;
  }

  parsed() {
    return new URL(this.url, this.base);
  }
}

function ok(json) {
  return { status: 200, json };
}

function refused(code, msg) {
  const json = { success: false, code };
  if (msg !== undefined) json.msg = msg;
  return ok(json);
}

class HttpApi {
  constructor({ cloud, scripts, log, held, sessionId, tmpDir, uploadPartSize = 16 * 1024 * 1024 }) {
    this.cloud = cloud;
    this.scripts = scripts;
    this.log = log;
    this.held = held;
    this.sessionId = sessionId;
    this.tmpDir = tmpDir;
    this.partSize = uploadPartSize;
    this.signs = new WeakMap(); // version -> the sign of its download URL
    this.signPool = null;
    this.signPoolAt = 0;
    this.bases = new Map();
    this.tickets = new Map();
    this.batchTokens = new Map();
    this.blocks = new Map();
    this.nextTicket = 1;
    this.handler = (req, res) => {
      this._serve(req, res).catch((err) => {
        this.log.note('http', { error: String(err && err.stack) });
        if (!res.headersSent) { res.writeHead(500); res.end(); } else res.destroy();
      });
    };
  }

  listen(host, tlsOptions) {
    // No time limit on a request: block posts and stalled transfers may take long.
    this.http = http.createServer({ requestTimeout: 0 }, this.handler);
    this.https = https.createServer({ ...tlsOptions, requestTimeout: 0 }, this.handler);
    for (const server of [this.http, this.https]) server.keepAliveTimeout = 30000;
    this.https.on('tlsClientError', () => {});
    // Plain HTTP is taken by the lean path first (fast-http.js), which hands
    // what it leaves alone to this.http.
    const lane = { server: this.http, takes: () => this._fastTakes(), serve: (conn, req, body) => this._serveFast(conn, req, body) };
    this.httpFront = net.createServer((socket) => fastConnection(lane, socket));
    this.held.track(this.httpFront);
    this.held.track(this.http);
    this.held.track(this.https);
    const one = (server) => new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, host, () => resolve(server.address().port));
    });
    return Promise.all([one(this.httpFront), one(this.https)]);
  }

  close() {
    const one = (s) => new Promise((r) => (s ? s.close(() => r()) : r()));
    if (this.http) this.http.closeIdleConnections();
    return Promise.all([one(this.httpFront), one(this.https)]);
  }

  // The lean path serves a request only while no rule is scripted for an HTTP
  // target: every scripted behaviour stays with the HTTP server.
  _fastTakes() {
    const rules = this.scripts.rules;
    for (let i = 0; i < rules.length; i++) if (rules[i].target.startsWith('http:')) return false;
    return true;
  }

  // A request of the lean path: as _serve, with no rule, the body read already.
  _serveFast(conn, req, body) {
    let reply;
    try {
      const scheme = 'http';
      const { url, query, route, signedIn, seen } = this._describe(req, scheme);
      let fields = null;
      let form;
      if (req.method === 'POST') {
        try {
          fields = parseMultipart(body, req.headers['content-type']);
        } catch (err) {
          fields = null;
        }
        form = fields ? this._formRecord(fields) : null;
      }
      const entry = this._record(req, seen, form);
      reply = this._route(req, route, url, query, fields, scheme, signedIn);
      conn.answer(entry, reply);
    } catch (err) {
      this.log.note('http', { error: String(err && err.stack) });
      conn.failed();
    }
  }

  // Kept with the connection for the last Cookie header it sent, which is the same every time.
  authenticated(req) {
    const header = req.headers.cookie;
    if (header === undefined) return false;
    const socket = req.socket;
    if (socket.halvoCookie !== header) {
      socket.halvoCookie = header;
      socket.halvoSignedIn = parseCookies(header)[COOKIE_NAME] === this.sessionId;
    }
    return socket.halvoSignedIn;
  }

  // Records the request (the form once read, if it is a POST), built whole in the
  // order of the fields shown; also notes when the reply ended or its connection was cut.
  recordHttp(req, res, seen, form) {
    const entry = this._record(req, seen, form);
    res.on('close', () => { entry.closed = Date.now(); });
  }

  _record(req, seen, form) {
    const h = req.headers;
    const entry = form === undefined ? {
      kind: 'http', method: req.method, path: seen.pathname, url: req.url, query: seen.query, scheme: seen.scheme,
      range: h.range, userAgent: h['user-agent'], cookie: seen.cookie, acceptEncoding: h['accept-encoding'],
      expect: h.expect, index: 0, peer: 'http', time: 0,
    } : {
      kind: 'http', method: req.method, path: seen.pathname, url: req.url, query: seen.query, scheme: seen.scheme,
      range: h.range, userAgent: h['user-agent'], cookie: seen.cookie, acceptEncoding: h['accept-encoding'],
      expect: h.expect, form, index: 0, peer: 'http', time: 0,
    };
    return this.log.add(entry);
  }

  // The form as recorded: the file part by its name and size, the session id
  // only as whether it is the session's.
  _formRecord(fields) {
    const out = {};
    for (const k of Object.keys(fields)) {
      const f = fields[k];
      out[k] = f.filename !== undefined ? { filename: f.filename, size: f.data.length } : (k === 'sid' ? (f.value === this.sessionId ? 'session' : 'other') : f.value);
    }
    return out;
  }

  // The path of the request's URL as the URL parser would give it. A plain path
  // (the routes, the download URLs) is its own pathname; the parser is needed only
  // for anything else, and for whether the Host header makes a URL at all (it
  // throws where the parser would), which is worked out once per header.
  _pathname(req, base) {
    const q = req.url.indexOf('?');
    const raw = q < 0 ? req.url : req.url.slice(0, q);
    if (!PLAIN_PATH.test(raw) || !this._baseParses(base)) return new URL(req.url, base).pathname;
    return raw;
  }

  // What a relative URL of the request is read against; kept with the connection,
  // which sends the same Host header every time.
  _base(req, scheme) {
    const host = req.headers.host || 'localhost';
    const socket = req.socket;
    if (socket.halvoHost !== host) {
      socket.halvoHost = host;
      socket.halvoBase = `${scheme}://${host}`;
    }
    return socket.halvoBase;
  }

  _baseParses(base) {
    let parses = this.bases.get(base);
    if (parses === undefined) {
      try {
        parses = new URL(base) !== null;
      } catch {
        parses = false;
      }
      if (this.bases.size >= 1000) this.bases.clear();
      this.bases.set(base, parses);
    }
    return parses;
  }

  // What both paths make of a request before they route it: its URL (pathname,
  // raw query, the parser's view on demand), the decoded query, the route, whether
  // it carries the session, and what the request log shows of it.
  _describe(req, scheme) {
    const base = this._base(req, scheme);
    const pathname = this._pathname(req, base);
    const q = req.url.indexOf('?');
    const rawQuery = q < 0 ? '' : req.url.slice(q + 1);
    const query = decodeQuery(rawQuery);
    const route = pathname.startsWith('/download/') ? '/download' : pathname;
    const signedIn = this.authenticated(req);
    const seen = { pathname, query, scheme, cookie: signedIn ? 'session' : (req.headers.cookie ? 'other' : 'none') };
    return { url: new RequestUrl(pathname, rawQuery, req.url, base), query, route, signedIn, seen };
  }

  async _serve(req, res) {
    const scheme = req.socket.encrypted ? 'https' : 'http';
    const { url, query, route, signedIn, seen } = this._describe(req, scheme);
    const rule = this.scripts.take(`http:${route}`, query);
    let fields = null;
    if (req.method === 'POST') {
      const stall = rule && Number.isInteger(rule.stallUploadAfter) ? rule.stallUploadAfter : -1;
      if (stall >= 0) {
        this.recordHttp(req, res, seen, undefined);
        readBody(req, Infinity, stall).catch(() => {});
        await new Promise((resume) => this.held.stalled.add(resume));
        req.socket.destroy();
        return;
      }
      const body = await readBody(req, MAX_POST_BYTES, -1);
      try {
        fields = parseMultipart(body, req.headers['content-type']);
      } catch (err) {
        fields = null;
      }
      this.recordHttp(req, res, seen, fields ? this._formRecord(fields) : null);
    } else {
      this.recordHttp(req, res, seen, undefined);
    }
    if (rule && !(await beforeReply(req, rule, this.held))) return;
    let reply;
    if (rule && (rule.status !== undefined || rule.body !== undefined)) reply = null;
    else reply = this._route(req, route, url, query, fields, scheme, signedIn);
    if (reply && rule && rule.ignoreRange && reply.status === 206) reply = reply.whole;
    return sendReply(req, res, reply, rule, this.held);
  }

  _route(req, route, url, query, fields, scheme, signedIn) {
    if (route === '/download') return this._download(req, url);
    if (!signedIn) return { status: 401, json: { success: false, code: 401, msg: 'not signed in' } };
    try {
      switch (route) {
        case '/keldepot/getOriginFileUrl.do': return this._fileUrl(req, query, scheme);
        case '/file/batchUploadCheck.do': return this._batchCheck(query);
        case '/file/filePreUpload.do': return this._preUpload(req, query, scheme, 'whole');
        case '/file/isFileCanSecUpload.do': return this._preUpload(req, query, scheme, 'instant');
        case '/file/preBlockUpload.do': return this._preUpload(req, query, scheme, 'block');
        case '/file/upload.do': return this._upload(query, fields);
        default: return { status: 404, json: { success: false, code: 404, msg: 'no such page' } };
      }
    } catch (err) {
      if (err instanceof CloudError) return refused(err.code, err.message);
      throw err;
    }
  }

  // Made once per version: each download asks for it twice (the URL, then its check).
  _sign(version) {
    let sign = this.signs.get(version);
    if (sign === undefined) {
      if (this.signPool === null || this.signPoolAt === SIGN_POOL_BYTES) {
        this.signPool = crypto.randomBytes(SIGN_POOL_BYTES);
        this.signPoolAt = 0;
      }
      sign = this.signPool.toString('hex', this.signPoolAt, this.signPoolAt + 16);
      this.signPoolAt += 16;
      this.signs.set(version, sign);
    }
    return sign;
  }

  _fileUrl(req, query, scheme) {
    const item = this.cloud.get(query.fileId);
    if (!item || item.type !== 1 || item.status !== 0) return refused(101, 'no such file');
    if (!(item.actions & RIGHTS.download)) return refused(4, 'no right to download');
    const version = this.cloud.versionOf(item, query.version);
    if (!version) return refused(101, 'no content');
    const url = `${scheme}://${req.headers.host}/download/${item.fileId}/${version.version}?sign=${this._sign(version)}`;
    return ok({ success: true, url });
  }

  _download(req, url) {
    const m = /^\/download\/(\d+)\/(\d+)$/.exec(url.pathname);
    const item = m ? this.cloud.get(m[1]) : null;
    const version = item && item.versions.find((v) => v.version === Number(m[2]));
    // The sign handed out for that very version, or no body.
    if (!version || signOf(url) !== this._sign(version)) return { status: 403, text: 'forbidden' };
    const data = this.cloud.blobInMemory(version.md5);
    // Contents in memory are never read from their file.
    const file = data ? null : this.cloud.blobPath(version.md5);
    const size = version.size;
    const whole = { status: 200, headers: { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes' }, file: { path: file, data, start: 0, end: size } };
    if (!req.headers.range) return whole;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range);
    if (!range) return whole;
    const start = Number(range[1]);
    const end = range[2] === '' ? size : Math.min(size, Number(range[2]) + 1);
    if (start >= size || start >= end) {
      return { status: 416, headers: { 'Content-Range': `bytes */${size}` }, text: '' };
    }
    return {
      status: 206,
      headers: { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${start}-${end - 1}/${size}` },
      file: { path: file, data, start, end },
      whole,
    };
  }

  _batchCheck(query) {
    const folder = this.cloud.get(query.folderId);
    if (!folder || folder.type !== 2 || folder.status !== 0) return refused(101, 'no such folder');
    const size = Number(query.folderSize) || 0;
    if (size > this.cloud.freeBytes()) return refused(7, 'not enough space');
    const token = `bt${crypto.randomBytes(12).toString('hex')}`;
    this.batchTokens.set(token, folder.fileId);
    return ok({ success: true, uploadToken: token });
  }

  // The checks every pre-upload makes, then a ticket for the POST.
  _preUpload(req, query, scheme, mode) {
    const fileName = query.fileName;
    const fileHash = query.fileHash || '';
    const fileSize = Number(query.fileSize);
    let folderId = query.folderId;
    if (mode === 'instant') {
      folderId = this.batchTokens.get(query.uploadToken);
      if (!folderId) return refused(2, 'unknown upload token');
    }
    const folder = this.cloud.get(folderId);
    if (!folder || folder.type !== 2 || folder.status !== 0) return refused(101, 'no such folder');
    if (!validName(fileName)) return refused(21, 'invalid file name');
    if (!Number.isSafeInteger(fileSize) || fileSize < 0) return refused(117, 'bad size');
    let target = null;
    if (query.fileId !== undefined) {
      target = this.cloud.get(query.fileId);
      if (!target || target.type !== 1 || target.status !== 0) return refused(101, 'no such file');
      if (!(target.actions & RIGHTS.newVersion)) return refused(5, 'no right to upload a new version');
    } else {
      if (!(folder.actions & RIGHTS.upload)) return refused(5, 'no right to upload here');
      target = this.cloud.presentChildNamed(folder.fileId, fileName);
      if (target && target.type !== 1) return refused(21, 'a folder has that name');
    }
    if (target && this.cloud.lockedByOther(target)) return refused(138, 'locked by another user');
    if (this.cloud.maxFileSize && fileSize > this.cloud.maxFileSize) return refused(143, 'too big');
    if (fileSize > this.cloud.freeBytes()) return refused(7, 'not enough space');
    const ticket = String(this.nextTicket++);
    const t = { mode, folderId: folder.fileId, fileId: query.fileId, fileName, fileHash, fileSize };
    const reply = { success: true, url: `${scheme}://${req.headers.host}/file/upload.do?ticket=${ticket}`, code: 0 };
    if (mode === 'instant' && this.cloud.hasBlob(fileHash)) reply.code = 19;
    if (mode === 'block') {
      const key = `${folder.fileId}|${query.fileId || ''}|${fileName}|${fileHash}|${fileSize}`;
      let block = [...this.blocks.values()].find((b) => b.key === key);
      if (!block) {
        const token = `bk${crypto.randomBytes(12).toString('hex')}`;
        block = { key, token, received: 0, file: path.join(this.tmpDir, `${token}.part`) };
        fs.writeFileSync(block.file, '');
        this.blocks.set(token, block);
      }
      t.blockToken = block.token;
      reply.start = block.received;
      reply.uploadToken = block.token;
    }
    t.code = reply.code;
    this.tickets.set(ticket, t);
    return ok(reply);
  }

  _upload(query, fields) {
    const t = this.tickets.get(query.ticket);
    if (!t) return refused(2, 'unknown upload');
    if (!fields) return refused(117, 'the form cannot be read');
    const value = (k) => (fields[k] ? fields[k].value : undefined);
    if (value('sid') !== this.sessionId) return { status: 401, json: { success: false, code: 401, msg: 'not signed in' } };
    const folderId = value('folderId') !== undefined ? value('folderId') : t.folderId;
    const fileId = value('fileId') !== undefined ? value('fileId') : t.fileId;
    const fileName = value('fileName') !== undefined ? value('fileName') : t.fileName;
    const fileHash = value('fileHash') || t.fileHash;
    const part = fields.file;
    if (t.mode === 'block' && part) {
      const block = this.blocks.get(value('uploadToken'));
      if (!block) return refused(2, 'unknown block upload');
      const start = Number(value('start'));
      if (start !== block.received) return ok({ success: true, start: block.received });
      fs.appendFileSync(block.file, part.data);
      block.received += part.data.length;
      if (block.received < t.fileSize) return ok({ success: true, start: block.received });
      const digest = md5(fs.readFileSync(block.file));
      this.blocks.delete(block.token);
      if (block.received !== t.fileSize || digest !== fileHash) { fs.rmSync(block.file, { force: true }); return refused(117, 'the data is not complete'); }
      this.cloud.adoptBlobFile(block.file, digest);
      return this._commit(folderId, fileId, fileName, digest, t.fileSize);
    }
    if (part) {
      const digest = md5(part.data);
      if (part.data.length !== t.fileSize || digest !== fileHash) return refused(117, 'the data is not complete');
      this.cloud.storeBlob(part.data, digest);
      return this._commit(folderId, fileId, fileName, digest, t.fileSize);
    }
    // Without a file part only content the cloud already holds can be taken,
    // whatever code the pre-upload answered (a test may have scripted it).
    if (!this.cloud.hasBlob(fileHash)) return refused(117, 'the data is not complete');
    return this._commit(folderId, fileId, fileName, fileHash, t.fileSize);
  }

  _commit(folderId, fileId, fileName, digest, size) {
    const existing = fileId ? this.cloud.get(fileId) : this.cloud.presentChildNamed(folderId, fileName);
    if (existing && this.cloud.lockedByOther(existing)) return refused(138, 'locked by another user');
    if (!fileId && existing && existing.md5 === digest) {
      return ok({ success: false, code: 10004, msg: 'the file exists', fileInfo: this.cloud.toWire(existing) });
    }
    const item = this.cloud.putFile(folderId, fileName, digest, size, { fileId: existing ? existing.fileId : undefined });
    return ok({ success: true, fileId: item.fileId, version: item.currentVersion });
  }
}

module.exports = { HttpApi, COOKIE_NAME, parseMultipart, parseCookies };
