'use strict';
// A lean path for the plain-HTTP requests of the HTTP API. On a connection it
// reads the requests and writes the answers itself, byte for byte as Node.js's
// HTTP server writes them, at a fraction of that server's work per request (the
// up and down benchmarks make 20,000 of them). The first request it leaves alone
// (a rule is scripted for an HTTP target, a HEAD, a header such as Expect or
// Transfer-Encoding, a large body, anything it does not parse) goes with the
// rest of the connection to that server, which then answers it as always.
const fs = require('fs');
const http = require('http');
const { replyParts, STREAM_CHUNK } = require('./http-reply');

const MAX_HEAD = 16 * 1024;
// Bodies above this go to the HTTP server, which streams them.
const MAX_BODY = 1024 * 1024;
const KEEP_ALIVE_MS = 30000;
// Bodies up to this size go out in the same buffer as the head.
const ONE_WRITE = 64 * 1024;
const LEFT_ALONE = new Set(['transfer-encoding', 'expect', 'upgrade', 'keep-alive', 'te', 'trailer',
  'proxy-connection', 'http2-settings']);
// The request line and each header line as this path takes them: printable
// ASCII, a header's value without the blanks around it (anything else, such as
// bytes above 0x7f, a control character or a bare CR or LF, goes to the server).
const REQUEST_LINE = /(GET|POST) (\/[\x21-\x7e]*) HTTP\/1\.1\r\n/y;
const HEADER_LINE = /([!#$%&'*+\-.^_`|~0-9A-Za-z]+):[\t ]*((?:[\x21-\x7e]+(?:[\t ]+[\x21-\x7e]+)*)?)[\t ]*\r\n/y;
const DIGITS = /^\d{1,10}$/;

let dateText = '';
let dateSecond = -1;
let tailText = '';

// The Date header as the HTTP server writes it, worked out once a second.
function utcDate() {
  const now = Date.now();
  const second = Math.floor(now / 1000);
  if (second !== dateSecond) {
    dateSecond = second;
    dateText = new Date(now).toUTCString();
    tailText = `Date: ${dateText}\r\nConnection: keep-alive\r\nKeep-Alive: timeout=${KEEP_ALIVE_MS / 1000}\r\n\r\n`;
  }
  return dateText;
}

// What the HTTP server writes after a reply's own headers, to the end of the head.
function headTail() {
  utcDate();
  return tailText;
}

// The header lines (each ending in CRLF) as { name: value } with lower-case
// names, or null where this path leaves the request alone.
function parseHeaderLines(text, from) {
  const headers = {};
  let pos = from;
  while (pos < text.length) {
    HEADER_LINE.lastIndex = pos;
    const m = HEADER_LINE.exec(text);
    if (!m) return null;
    pos = HEADER_LINE.lastIndex;
    const key = m[1].toLowerCase();
    // "in" also turns away the names an object has already (__proto__ ...).
    if (key in headers || LEFT_ALONE.has(key)) return null;
    headers[key] = m[2];
  }
  // "keep-alive" is what HTTP/1.1 does anyway; anything else changes the answer.
  if (headers.connection !== undefined && headers.connection.toLowerCase() !== 'keep-alive') return null;
  if (headers.host === undefined) return null;
  return headers;
}

// What a connection keeps of its last heads: the header lines and their headers,
// for a GET and for a POST apart (a client that posts after each GET sends the
// same headers with each GET).
function headCache() {
  return { GET: { text: null, headers: null }, POST: { text: null, headers: null } };
}

// { method, url, headers, contentLength } of a request head (up to and with the
// CRLF of its last line) this path serves, else null. `cache` (headCache())
// keeps the headers of the last heads: a client sends the same ones again and
// again, and a request's headers are only read.
function parseHead(text, cache) {
  REQUEST_LINE.lastIndex = 0;
  const m = REQUEST_LINE.exec(text);
  if (!m) return null;
  const lines = text.slice(REQUEST_LINE.lastIndex);
  const known = cache ? cache[m[1]] : null;
  let headers;
  if (known && known.text === lines) {
    headers = known.headers;
  } else {
    headers = parseHeaderLines(text, REQUEST_LINE.lastIndex);
    if (!headers) return null;
    if (known) {
      known.text = lines;
      known.headers = headers;
    }
  }
  const length = headers['content-length'];
  if (m[1] === 'GET' ? length !== undefined : length === undefined || !DIGITS.test(length)) return null;
  const contentLength = length === undefined ? 0 : Number(length);
  if (contentLength > MAX_BODY) return null;
  return { method: m[1], url: m[2], headers, contentLength, socket: null };
}

class FastConnection {
  constructor(lane, socket) {
    this.lane = lane;
    this.socket = socket;
    this.buffer = null;
    this.busy = false;
    this.handedOver = false;
    // Idle since the last answer went out (at answeredAt); the keep-alive timer
    // ends the connection if it still is when the time since then is up. It is
    // made at the first answer and set again only when it fires, not at every
    // answer.
    this.idle = false;
    this.answeredAt = 0;
    this.timer = null;
    this.heads = headCache();
    this.entry = null;
    this.onData = (chunk) => this._onData(chunk);
    this.onClose = () => this._noteClosed();
    this.onWritten = () => this._done();
    this.onKeepAlive = () => this._keepAliveCheck();
    socket.on('data', this.onData);
    socket.on('close', this.onClose);
    socket.on('error', () => {});
  }

  _onData(chunk) {
    this.idle = false;
    this.buffer = this.buffer ? Buffer.concat([this.buffer, chunk]) : chunk;
    this._next();
  }

  _next() {
    while (!this.busy && !this.handedOver && this.buffer && !this.socket.destroyed) {
      const headEnd = this.buffer.indexOf('\r\n\r\n');
      if (headEnd < 0) {
        if (this.buffer.length > MAX_HEAD) this._handOver();
        return;
      }
      const head = headEnd <= MAX_HEAD ? parseHead(this.buffer.toString('latin1', 0, headEnd + 2), this.heads) : null;
      if (!head || !this.lane.takes()) {
        this._handOver();
        return;
      }
      const end = headEnd + 4 + head.contentLength;
      if (this.buffer.length < end) return;
      // The URL as text of its own: cut from the head, it would keep all of the
      // head alive in the request's record.
      head.url = this.buffer.toString('latin1', head.method.length + 1, head.method.length + 1 + head.url.length);
      const body = this.buffer.subarray(headEnd + 4, end);
      this.buffer = end < this.buffer.length ? this.buffer.subarray(end) : null;
      this.busy = true;
      head.socket = this.socket;
      this.lane.serve(this, head, body);
    }
  }

  // The connection goes on in the HTTP server, from the request not yet served.
  _handOver() {
    this.handedOver = true;
    const socket = this.socket;
    socket.removeListener('data', this.onData);
    socket.removeListener('close', this.onClose);
    this._stopTimer();
    socket.pause();
    if (this.buffer) socket.unshift(this.buffer);
    this.buffer = null;
    this.lane.server.emit('connection', socket);
    socket.resume();
  }

  _noteClosed() {
    this._stopTimer();
    if (this.entry && this.entry.closed === undefined) this.entry.closed = Date.now();
    this.entry = null;
  }

  // Called once per request served: the record, if there is one, is noted closed
  // when the answer has gone out or the connection ends.
  answer(entry, reply) {
    this.entry = entry;
    const status = reply.status || 200;
    const statusLine = `HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'unknown'}\r\n`;
    const socket = this.socket;
    if (reply.json !== undefined && reply.headers === undefined) {
      // Most answers: JSON and no headers of their own (as replyParts makes them).
      const body = JSON.stringify(reply.json);
      const head = `${statusLine}Content-Type: application/json;charset=UTF-8\r\nContent-Length: ${Buffer.byteLength(body)}\r\n${headTail()}`;
      if (socket.destroyed) return;
      socket.write(head + body, 'utf8', this.onWritten);
      return;
    }
    const data = reply.file && reply.file.data;
    if (data && reply.json === undefined && reply.text === undefined && !reply.buffer) {
      // Contents in memory (the downloads): the reply's headers, then the length.
      const body = data.subarray(reply.file.start, reply.file.end);
      const own = reply.headers || {};
      let head = statusLine;
      for (const name of Object.keys(own)) head += `${name}: ${own[name]}\r\n`;
      if (own['Content-Length'] === undefined) head += `Content-Length: ${body.length}\r\n`;
      head += headTail();
      if (socket.destroyed) return;
      if (body.length === 0) socket.write(head, 'latin1', this.onWritten);
      else this._writeBuffer(head, body);
      return;
    }
    const { headers, body, file, length } = replyParts(reply);
    let head = statusLine;
    for (const name of Object.keys(headers)) head += `${name}: ${headers[name]}\r\n`;
    head += headTail();
    if (socket.destroyed) return;
    if (length === 0) {
      socket.write(head, 'latin1', this.onWritten);
    } else if (typeof body === 'string') {
      socket.write(head + body, 'utf8', this.onWritten);
    } else if (body) {
      this._writeBuffer(head, body);
    } else {
      socket.write(head, 'latin1');
      this._stream(file);
    }
  }

  _writeBuffer(head, body) {
    const socket = this.socket;
    if (body.length <= ONE_WRITE) {
      // Head and body in one buffer: one write costs less than two gathered.
      const out = Buffer.allocUnsafe(head.length + body.length);
      out.write(head, 0, 'latin1');
      body.copy(out, head.length);
      socket.write(out, this.onWritten);
    } else {
      socket.cork();
      socket.write(head, 'latin1');
      socket.write(body, this.onWritten);
      socket.uncork();
    }
  }

  // The answer of a request that failed in its handling, as the HTTP server gives it.
  failed() {
    this.entry = null;
    const head = `HTTP/1.1 500 Internal Server Error\r\nDate: ${utcDate()}\r\nConnection: keep-alive\r\n` +
      `Keep-Alive: timeout=${KEEP_ALIVE_MS / 1000}\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n`;
    if (!this.socket.destroyed) this.socket.write(head, 'latin1', this.onWritten);
  }

  _stream(file) {
    const socket = this.socket;
    const source = fs.createReadStream(file.path, { start: file.start, end: file.end - 1, highWaterMark: STREAM_CHUNK });
    const stop = () => source.destroy();
    socket.once('close', stop);
    source.on('data', (chunk) => {
      if (!socket.write(chunk)) {
        source.pause();
        socket.once('drain', () => source.resume());
      }
    });
    source.on('error', () => socket.destroy());
    source.on('end', () => {
      socket.removeListener('close', stop);
      socket.write('', this.onWritten);
    });
  }

  _done() {
    const now = Date.now();
    if (this.entry) this.entry.closed = now;
    this.entry = null;
    this.busy = false;
    if (this.socket.destroyed) return;
    this.idle = true;
    this.answeredAt = now;
    if (!this.timer) this.timer = setTimeout(this.onKeepAlive, KEEP_ALIVE_MS).unref();
    this._next();
  }

  // The keep-alive time since the last answer is up, or the timer is set again
  // for what is left of it.
  _keepAliveCheck() {
    this.timer = null;
    if (this.socket.destroyed || !this.idle) return;
    const left = this.answeredAt + KEEP_ALIVE_MS - Date.now();
    if (left <= 0) this.socket.destroy();
    else this.timer = setTimeout(this.onKeepAlive, left).unref();
  }

  _stopTimer() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.idle = false;
  }
}

// lane: { server (the HTTP server that takes over), takes() (whether the next
// request may be served here), serve(connection, request, body) }.
function fastConnection(lane, socket) {
  return new FastConnection(lane, socket);
}

module.exports = { fastConnection, parseHead, utcDate };
