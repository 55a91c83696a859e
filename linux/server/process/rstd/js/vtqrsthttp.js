'use strict';
// REST front end of the cluster, run by vtqrstd as
//   node <install>/bin/vtqrsthttp.js <18 settings>
// It serves HTTP (method 0) or HTTPS on the configured port of the loopback
// address and turns each HTTP request into one request of the daemon's
// loopback protocol (24-byte "RSTAPIID" header + data; reply "%010d\t" +
// JSON). Every request carries HTTP Basic credentials, checked by
// <install>/bin/vtqrstauth (docs/rstauth.md) before anything else is done.
// Plain Node.js, no packages. The URL table and the login rules are in the
// README of linux/server/process/rstd.

const fs = require('fs');
const net = require('net');
const path = require('path');
const http = require('http');
const https = require('https');
const childProcess = require('child_process');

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

// ---- login ------------------------------------------------------------------
// Each request's credential is checked by one run of vtqrstauth: no shell, an
// empty argument list, the credential only on its standard input (framing of
// docs/rstauth.md: the length as four digits, the Base64 text, the client
// address, a line end). Its exit code decides:
//   10, 12  served;  11  served for reading (GET), 403 for an operation;
//   90, 91, 99  401 (as is a request without credentials).
// After `authretry` failed logins (90, 91, 99) in a row from one address,
// that address is answered 429 for `authrefusetime` seconds without a check;
// a served login clears its count. Either setting at 0 turns the refusal off.

const AUTH_PROGRAM = path.join(conf.instpath, 'bin', 'vtqrstauth');
const AUTH_SERVED = 10;
const AUTH_READ = 11;
const AUTH_OPERATE = 12;
const AUTH_FAILED = new Set([90, 91, 99]);
const CREDENTIAL_MAX = 9999;  // four digits of length
const CHECKS_AT_ONCE = 4;     // vtqrstauth runs at a time
const CHECKS_WAITING = 64;    // requests waiting for a check; more get 503
const checkLimitMs = timeoutMs > 0 ? timeoutMs : 60000;
const authRetry = Math.max(Math.trunc(Number(conf.authretry)) || 0, 0);
const refuseMs = Math.max(Math.trunc(Number(conf.authrefusetime)) || 0, 0) * 1000;
const refusalOn = authRetry > 0 && refuseMs > 0;
const REALM = 'Basic realm="cluster REST API", charset="UTF-8"';

// Per client address: failed logins in a row, checks running, refused until.
const clients = new Map();
function clientState(addr) {
  let st = clients.get(addr);
  if (!st) {
    st = { failures: 0, running: 0, refusedUntil: 0 };
    clients.set(addr, st);
  }
  return st;
}
function forgetIdle(addr, st) {
  if (st.failures === 0 && st.running === 0 && st.refusedUntil <= Date.now()) clients.delete(addr);
}
// A failed login from addr; the one that reaches authretry starts the refusal.
function noteFailure(addr, st) {
  st.failures += 1;
  if (refusalOn && st.failures >= authRetry) {
    st.failures = 0;
    st.refusedUntil = Date.now() + refuseMs;
    log(`${addr} refused for ${refuseMs / 1000} s after ${authRetry} failed logins`);
  }
}
// Milliseconds the address is still refused (0 = not refused).
function refusedFor(addr) {
  const st = clients.get(addr);
  if (!st || st.refusedUntil === 0) return 0;
  const left = st.refusedUntil - Date.now();
  if (left > 0) return left;
  st.refusedUntil = 0;
  forgetIdle(addr, st);
  return 0;
}

// The Base64 credential of an "Authorization: Basic ..." header, null when
// there is none (another scheme counts as none), false when it cannot be a
// credential (not Base64 text, or longer than four digits can say).
function basicCredential(header) {
  if (typeof header !== 'string') return null;
  const m = /^Basic[ \t]+(\S*)[ \t]*$/i.exec(header);
  if (!m) return null;
  const cred = m[1];
  if (cred.length === 0 || cred.length > CREDENTIAL_MAX || !/^[A-Za-z0-9+/]+={0,2}$/.test(cred)) return false;
  return cred;
}

// One run of vtqrstauth; resolves to its exit code, or null when it could not
// be run or gave no answer within the limit (it is then killed).
function runCheck(cred, addr) {
  return new Promise((resolve) => {
    let done = false;
    let timer = null;
    const finish = (code, why) => {
      if (done) return;
      done = true;
      if (timer) clearTimeout(timer);
      if (code === null) log(`login not checked: ${why}`);
      resolve(code);
    };
    let child;
    try {
      child = childProcess.spawn(AUTH_PROGRAM, [], { stdio: ['pipe', 'ignore', 'ignore'], shell: false });
    } catch (err) {
      finish(null, `${AUTH_PROGRAM}: ${err.message}`);
      return;
    }
    timer = setTimeout(() => {
      child.kill('SIGKILL');
      finish(null, `${AUTH_PROGRAM} gave no answer within ${checkLimitMs} ms`);
    }, checkLimitMs);
    child.on('error', (err) => finish(null, `${AUTH_PROGRAM}: ${err.message}`));
    child.on('exit', (code, signal) => {
      if (code === null) finish(null, `${AUTH_PROGRAM} ended by ${signal}`);
      else if (code === AUTH_SERVED || code === AUTH_READ || code === AUTH_OPERATE || AUTH_FAILED.has(code)) finish(code);
      else finish(null, `${AUTH_PROGRAM} ended with ${code}`);
    });
    // The check may end before it has read everything (a refused address).
    child.stdin.on('error', () => {});
    child.stdin.end(String(cred.length).padStart(4, '0') + cred + addr + '\n');
  });
}

// Requests waiting for a check, in arrival order. A check starts when fewer
// than CHECKS_AT_ONCE run and, while refusal is on, the address's failures
// and running checks stay below authretry: the address never gets more
// failed checks than allowed before it is refused.
const waiting = [];
let checksRunning = 0;

function startChecks() {
  for (let i = 0; i < waiting.length && checksRunning < CHECKS_AT_ONCE;) {
    const w = waiting[i];
    if (w.gone()) {
      waiting.splice(i, 1);
      w.resolve({ gone: true });
      continue;
    }
    const left = refusedFor(w.addr);
    if (left > 0) {
      waiting.splice(i, 1);
      w.resolve({ refusedMs: left });
      continue;
    }
    const st = clientState(w.addr);
    if (refusalOn && st.failures + st.running >= authRetry) {
      ++i;
      continue;
    }
    waiting.splice(i, 1);
    st.running += 1;
    checksRunning += 1;
    runCheck(w.cred, w.addr).then((code) => {
      st.running -= 1;
      checksRunning -= 1;
      if (AUTH_FAILED.has(code)) {
        log(`login failed from ${w.addr} (check answered ${code})`);
        noteFailure(w.addr, st);
      } else if (code !== null) {
        st.failures = 0;
      }
      forgetIdle(w.addr, st);
      w.resolve({ code });
      startChecks();
    });
  }
}

// Resolves to {code} (exit code or null), {refusedMs}, {busy} or {gone}.
function checkLogin(cred, addr, gone) {
  const left = refusedFor(addr);
  if (left > 0) return Promise.resolve({ refusedMs: left });
  if (waiting.length >= CHECKS_WAITING) return Promise.resolve({ busy: true });
  return new Promise((resolve) => {
    waiting.push({ cred, addr, gone, resolve });
    startChecks();
  });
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

function reply(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers });
  res.end(body);
}

function localError(res, status, text, headers = {}) {
  reply(res, status, JSON.stringify({ error: text }), headers);
}

function unauthorized(res, text) {
  localError(res, 401, text, { 'WWW-Authenticate': REALM });
}

const backend = new Backend();

// The login first; the request is served only with the check's consent.
function handle(req, res) {
  // The request body is not used; it is read and dropped.
  req.resume();
  const addr = req.socket.remoteAddress;
  if (typeof addr !== 'string' || addr.length === 0) {
    res.destroy();
    return;
  }
  const left = refusedFor(addr);
  if (left > 0) {
    localError(res, 429, 'too many failed logins from this address',
      { 'Retry-After': String(Math.ceil(left / 1000)) });
    return;
  }
  const cred = basicCredential(req.headers.authorization);
  if (cred === null) {
    unauthorized(res, 'login required');
    return;
  }
  if (cred === false) {
    // Not a credential at all: a failed login like any other.
    log(`login failed from ${addr} (not a Basic credential)`);
    noteFailure(addr, clientState(addr));
    unauthorized(res, 'login failed');
    return;
  }
  checkLogin(cred, addr, () => req.socket.destroyed).then((r) => {
    if (r.gone) return;
    if (r.refusedMs !== undefined) {
      localError(res, 429, 'too many failed logins from this address',
        { 'Retry-After': String(Math.ceil(r.refusedMs / 1000)) });
    } else if (r.busy) {
      localError(res, 503, 'too many logins waiting');
    } else if (r.code === null) {
      localError(res, 503, 'the login could not be checked');
    } else if (AUTH_FAILED.has(r.code)) {
      unauthorized(res, 'login failed');
    } else {
      serve(req, res, r.code === AUTH_READ);
    }
  });
}

function serve(req, res, readOnly) {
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
  if (readOnly && req.method !== 'GET') {
    localError(res, 403, 'the login may only read');
    return;
  }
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
// A connection must deliver its request head within 20 seconds and its
// whole request within 30.
server.headersTimeout = 20000;
server.requestTimeout = 30000;
// The loopback address only.
server.listen(httpPort, '127.0.0.1');
