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
const LEFT_ALONE = new Set(['transfer-encoding', 'expect', 'upgrade', 'keep-alive', 'te', 'trailer',
  'proxy-connection', 'http2-settings']);
const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const REQUEST_LINE = /^(GET|POST) (\/[^ ]*) HTTP\/1\.1$/;
const PLAIN_TEXT = /^[\t\r\n\x20-\x7e]*$/;
const DIGITS = /^\d{1,10}$/;

let dateText = '';
let dateSecond = -1;

// The Date header as the HTTP server writes it, worked out once a second.
function utcDate() {
  const now = Date.now();
  const second = Math.floor(now / 1000);
  if (second !== dateSecond) {
    dateSecond = second;
    dateText = new Date(now).toUTCString();
  }
  return dateText;
}

// { method, url, headers, contentLength } of a request head this path serves, else null.
function parseHead(text) {
  if (!PLAIN_TEXT.test(text)) return null;
  const lines = text.split('\r\n');
  const m = REQUEST_LINE.exec(lines[0]);
  if (!m) return null;
  const headers = Object.create(null);
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i];
    const colon = line.indexOf(':');
    if (colon <= 0) return null;
    const name = line.slice(0, colon);
    if (!TOKEN.test(name)) return null;
    const key = name.toLowerCase();
    if (headers[key] !== undefined || LEFT_ALONE.has(key)) return null;
    headers[key] = line.slice(colon + 1).trim();
  }
  // "keep-alive" is what HTTP/1.1 does anyway; anything else changes the answer.
  if (headers.connection !== undefined && headers.connection.toLowerCase() !== 'keep-alive') return null;
  if (headers.host === undefined) return null;
  const length = headers['content-length'];
  if (m[1] === 'GET' ? length !== undefined : length === undefined || !DIGITS.test(length)) return null;
  const contentLength = length === undefined ? 0 : Number(length);
  if (contentLength > MAX_BODY) return null;
  return { method: m[1], url: m[2], headers, contentLength };
}

class FastConnection {
  constructor(lane, socket) {
    this.lane = lane;
    this.socket = socket;
    this.buffer = null;
    this.busy = false;
    this.handedOver = false;
    this.keepAliveSet = false;
    this.entry = null;
    this.onData = (chunk) => this._onData(chunk);
    this.onTimeout = () => socket.destroy();
    this.onClose = () => this._noteClosed();
    socket.on('data', this.onData);
    socket.on('timeout', this.onTimeout);
    socket.on('close', this.onClose);
    socket.on('error', () => {});
  }

  _onData(chunk) {
    if (this.keepAliveSet) {
      this.socket.setTimeout(0);
      this.keepAliveSet = false;
    }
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
      const head = headEnd <= MAX_HEAD ? parseHead(this.buffer.toString('latin1', 0, headEnd)) : null;
      if (!head || !this.lane.takes()) {
        this._handOver();
        return;
      }
      const end = headEnd + 4 + head.contentLength;
      if (this.buffer.length < end) return;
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
    socket.removeListener('timeout', this.onTimeout);
    socket.removeListener('close', this.onClose);
    socket.setTimeout(0);
    socket.pause();
    if (this.buffer) socket.unshift(this.buffer);
    this.buffer = null;
    this.lane.server.emit('connection', socket);
    socket.resume();
  }

  _noteClosed() {
    if (this.entry && this.entry.closed === undefined) this.entry.closed = Date.now();
    this.entry = null;
  }

  // Called once per request served: the record, if there is one, is noted closed
  // when the answer has gone out or the connection ends.
  answer(entry, reply) {
    this.entry = entry;
    const { headers, body, file, length } = replyParts(reply);
    const status = reply.status || 200;
    let head = `HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'unknown'}\r\n`;
    for (const name of Object.keys(headers)) head += `${name}: ${headers[name]}\r\n`;
    head += `Date: ${utcDate()}\r\nConnection: keep-alive\r\nKeep-Alive: timeout=${KEEP_ALIVE_MS / 1000}\r\n\r\n`;
    const socket = this.socket;
    if (socket.destroyed) return;
    if (length === 0) {
      socket.write(head, 'latin1', () => this._done());
    } else if (typeof body === 'string') {
      socket.write(head + body, 'utf8', () => this._done());
    } else if (body) {
      socket.cork();
      socket.write(head, 'latin1');
      socket.write(body, () => this._done());
      socket.uncork();
    } else {
      socket.write(head, 'latin1');
      this._stream(file);
    }
  }

  // The answer of a request that failed in its handling, as the HTTP server gives it.
  failed() {
    this.entry = null;
    const head = `HTTP/1.1 500 Internal Server Error\r\nDate: ${utcDate()}\r\nConnection: keep-alive\r\n` +
      `Keep-Alive: timeout=${KEEP_ALIVE_MS / 1000}\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n`;
    if (!this.socket.destroyed) this.socket.write(head, 'latin1', () => this._done());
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
      socket.write('', () => this._done());
    });
  }

  _done() {
    if (this.entry) this.entry.closed = Date.now();
    this.entry = null;
    this.busy = false;
    if (this.socket.destroyed) return;
    this.socket.setTimeout(KEEP_ALIVE_MS);
    this.keepAliveSet = true;
    this._next();
  }
}

// lane: { server (the HTTP server that takes over), takes() (whether the next
// request may be served here), serve(connection, request, body) }.
function fastConnection(lane, socket) {
  return new FastConnection(lane, socket);
}

module.exports = { fastConnection, parseHead, utcDate };
