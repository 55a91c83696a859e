'use strict';
// REST front end of the cluster, run by vtqrstd as
//   node <install>/bin/vtqrsthttp.js <18 settings>
// It serves HTTP (method 0) or HTTPS on the configured port of the loopback
// address and turns each HTTP request into one request of the daemon's
// loopback protocol (24-byte "RSTAPIID" header + data; reply "%010d\t" +
// JSON). Plain Node.js, no packages. The URL table is in the README of
// linux/server/process/rstd.

const fs = require('fs');
const net = require('net');
const http = require('http');
const https = require('https');

const NAMES = ['method', 'jsloglevel', 'logsize', 'instpath', 'keyfile', 'crtfile', 'http_port',
  'rstd_port', 'authto', 'authinterval', 'rstd_addr', 'authretry', 'authrefusetime', 'logopeuse',
  'logopepath', 'logopesize', 'logopename', 'logoperotate'];

const args = process.argv.slice(2);
if (args.length !== NAMES.length) {
  process.stderr.write(`vtqrsthttp.js: ${NAMES.length} settings expected, ${args.length} given\n`);
  process.exit(2);
}
const conf = {};
NAMES.forEach((n, i) => { conf[n] = args[i]; });
const httpPort = Number(conf.http_port);
const rstdPort = Number(conf.rstd_port);
const timeoutMs = Math.max(Number(conf.authto) || 0, 0) * 1000;
const reconnectMs = Math.max(Number(conf.authinterval) || 1, 1) * 1000;

function log(text) {
  process.stderr.write(`vtqrsthttp.js[${process.pid}]: ${text}\n`);
}

// ---- loopback client: one connection, one request at a time ----------------

const DATA_MAX = 255;

function frame(code, type, data) {
  const body = Buffer.from(data, 'utf8');
  const head = 'RSTAPIID' + String(code).padStart(4, '0') + String(type).padStart(2, '0') +
    String(body.length).padStart(10, '0');
  return Buffer.concat([Buffer.from(head, 'ascii'), body]);
}

class Backend {
  constructor() {
    this.sock = null;
    this.ready = false;
    this.queue = [];     // {bytes, resolve, reject}
    this.current = null;
    this.buf = Buffer.alloc(0);
    this.timer = null;
    this.connect();
  }

  connect() {
    const sock = net.connect({ host: conf.rstd_addr, port: rstdPort });
    this.sock = sock;
    sock.on('connect', () => {
      this.ready = true;
      this.buf = Buffer.alloc(0);
      // The pid report goes first; the daemon answers it with nothing.
      sock.write(frame(0, 0, String(process.pid)));
      this.next();
    });
    sock.on('data', (chunk) => this.onData(chunk));
    sock.on('error', (err) => log(`loopback connection: ${err.message}`));
    sock.on('close', () => {
      this.ready = false;
      this.sock = null;
      this.fail(new Error('the back end closed the connection'));
      setTimeout(() => this.connect(), reconnectMs);
    });
  }

  request(code, data) {
    return new Promise((resolve, reject) => {
      this.queue.push({ bytes: frame(code, 1, data), resolve, reject });
      this.next();
    });
  }

  next() {
    if (!this.ready || this.current || this.queue.length === 0) return;
    this.current = this.queue.shift();
    this.buf = Buffer.alloc(0);
    if (timeoutMs > 0) {
      this.timer = setTimeout(() => {
        this.fail(new Error('the back end did not answer in time'));
        if (this.sock) this.sock.destroy();
      }, timeoutMs);
    }
    this.sock.write(this.current.bytes);
  }

  onData(chunk) {
    this.buf = Buffer.concat([this.buf, chunk]);
    if (!this.current || this.buf.length < 11) return;
    const total = Number(this.buf.subarray(0, 10).toString('ascii'));
    if (!Number.isInteger(total) || total < 11 || this.buf[10] !== 0x09) {
      this.fail(new Error('malformed reply'));
      if (this.sock) this.sock.destroy();
      return;
    }
    if (this.buf.length < total) return;
    const json = this.buf.subarray(11, total).toString('utf8');
    this.buf = this.buf.subarray(total);
    const done = this.current;
    this.finish();
    done.resolve(json);
    this.next();
  }

  finish() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.current = null;
  }

  fail(err) {
    const done = this.current;
    this.finish();
    if (done) done.reject(err);
  }
}

// ---- URL table --------------------------------------------------------------
// [method, path, request code, parameters]. One parameter: the data is its
// value (empty when absent). Several: the values joined by ",", "none" for
// an absent one.
const ROUTES = [
  ['GET', '/api/v1/pid', 1000, []],
  ['GET', '/api/v1/cluster', 1001, []],
  ['POST', '/api/v1/cluster/start', 1002, []],
  ['POST', '/api/v1/cluster/stop', 1003, []],
  ['POST', '/api/v1/cluster/reboot', 1004, []],
  ['POST', '/api/v1/cluster/shutdown', 1005, []],
  ['POST', '/api/v1/cluster/suspend', 1006, []],
  ['POST', '/api/v1/cluster/resume', 1007, []],
  ['GET', '/api/v1/cluster/ratio', 1008, []],
  ['POST', '/api/v1/cluster/ratio', 1009, ['ratio', 'time']],
  ['POST', '/api/v1/cluster/ratio/reset', 1010, []],
  ['GET', '/api/v1/servers/status', 1101, ['name']],
  ['GET', '/api/v1/servers', 1102, ['name']],
  ['POST', '/api/v1/servers/start', 1103, ['server']],
  ['POST', '/api/v1/servers/stop', 1104, ['server']],
  ['POST', '/api/v1/servers/reboot', 1105, ['server']],
  ['POST', '/api/v1/servers/shutdown', 1106, ['server']],
  ['POST', '/api/v1/servers/dummyfailure/start', 1107, ['server']],
  ['POST', '/api/v1/servers/dummyfailure/stop', 1108, []],
  ['GET', '/api/v1/groups/status', 1201, ['name']],
  ['GET', '/api/v1/groups', 1202, ['name']],
  ['POST', '/api/v1/groups/start', 1203, ['group', 'server']],
  ['POST', '/api/v1/groups/stop', 1204, ['group']],
  ['POST', '/api/v1/groups/move', 1205, ['group', 'server']],
  ['GET', '/api/v1/groups/resources', 1206, ['name']],
  ['GET', '/api/v1/resources/status', 1301, ['name']],
  ['GET', '/api/v1/resources', 1302, ['name']],
  ['POST', '/api/v1/resources/start', 1303, ['resource', 'server']],
  ['POST', '/api/v1/resources/stop', 1304, ['resource']],
  ['GET', '/api/v1/monitors/status', 1401, ['name']],
  ['GET', '/api/v1/monitors', 1402, ['name']],
  ['POST', '/api/v1/monitors/suspend', 1403, ['monitor', 'server']],
  ['POST', '/api/v1/monitors/resume', 1404, ['monitor', 'server']],
  ['POST', '/api/v1/monitors/dummyfailure/start', 1405, ['monitor', 'server']],
  ['POST', '/api/v1/monitors/dummyfailure/stop', 1406, ['monitor', 'server']],
  ['POST', '/api/v1/scripts/exec', 1501, ['script', 'target', 'timeout', 'logdir']],
  ['GET', '/api/v1/mirrordisks/status', 1601, ['resource']],
  ['GET', '/api/v1/hybriddisks/status', 1701, ['resource']],
  ['POST', '/api/v1/mirrordisks/backup', 3001, ['options']],
  ['POST', '/api/v1/mirrordisks/restore', 3002, ['options']],
  ['GET', '/api/v1/mirrordisks/backup', 3003, []],
  ['GET', '/api/v1/mirrordisks/restore', 3004, []],
  ['GET', '/api/v1/metrics/groups/uptime', 5001, ['name']],
  ['GET', '/api/v1/metrics/config/lastapplied', 5101, []],
];

function reply(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(body);
}

function localError(res, status, text) {
  reply(res, status, JSON.stringify({ error: text }));
}

const backend = new Backend();

function handle(req, res) {
  let url;
  try {
    url = new URL(req.url, 'http://localhost');
  } catch (e) {
    localError(res, 400, 'bad URL');
    return;
  }
  const path = url.pathname.replace(/\/+$/, '') || '/';
  const matching = ROUTES.filter((r) => r[1] === path);
  if (matching.length === 0) {
    localError(res, 404, 'no such URL');
    return;
  }
  const route = matching.find((r) => r[0] === req.method);
  if (!route) {
    res.setHeader('Allow', matching.map((r) => r[0]).join(', '));
    localError(res, 405, 'method not allowed');
    return;
  }
  const [, , code, params] = route;
  const values = params.map((p) => url.searchParams.get(p));
  if (params.length > 1 && values.some((v) => v !== null && v.includes(','))) {
    localError(res, 400, 'a parameter holds a ","');
    return;
  }
  let data;
  if (params.length === 0) data = '';
  else if (params.length === 1) data = values[0] || '';
  else data = values.map((v) => (v === null || v === '' ? 'none' : v)).join(',');
  if (data.includes('\0') || Buffer.byteLength(data, 'utf8') > DATA_MAX) {
    localError(res, 400, `parameters longer than ${DATA_MAX} bytes`);
    return;
  }
  // The request body is not used; it is read and dropped.
  req.resume();
  backend.request(code, data).then(
    (json) => reply(res, 200, json),
    (err) => localError(res, 503, err.message));
}

let server;
if (Number(conf.method) === 0) {
  server = http.createServer(handle);
} else {
  server = https.createServer({ key: fs.readFileSync(conf.keyfile), cert: fs.readFileSync(conf.crtfile) }, handle);
}
server.on('error', (err) => {
  log(`HTTP server: ${err.message}`);
  process.exit(3);
});
// The stand-in front end has no login of its own: it serves the loopback
// address only.
server.listen(httpPort, '127.0.0.1');
