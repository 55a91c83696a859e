'use strict';
// REST front end of the cluster, run by vtqrstd as
//   node <install>/bin/vtqrsthttp.js <18 settings>
// It serves HTTP (method 0) or HTTPS on the configured port of the loopback
// address and turns each HTTP request into one request of the daemon's
// loopback protocol (24-byte "RSTAPIID" header + data; reply "%010d\t" +
// JSON). Every request carries HTTP Basic credentials, checked by
// <install>/bin/vtqrstauth (docs/rstauth.md) before anything else is done.
// Every request has a deadline from its arrival (the HTTP time-out) and is
// answered 503 at it, wherever it waits. Plain Node.js, no packages. The URL
// table and the login rules are in the README of linux/server/process/rstd
// and in docs/rstauth.md.

const fs = require('fs');
const net = require('net');
const path = require('path');
const http = require('http');
const https = require('https');
const crypto = require('crypto');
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
// A request's deadline, from its arrival: the HTTP time-out, 60 s when it is 0.
const deadlineMs = (Math.max(Math.trunc(Number(conf.authto)) || 0, 0) * 1000) || 60000;
const reconnectMs = Math.max(Number(conf.authinterval) || 1, 1) * 1000;

// Every line carries the local time as the system's logs write it
// (2024/05/06 12:34:56.789): the lines that name who failed a login tell when.
function log(text, now = Date.now()) {
  const d = new Date(now);
  const two = (n) => String(n).padStart(2, '0');
  const stamp = `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
  process.stderr.write(`${stamp} vtqrsthttp.js[${process.pid}]: ${text}\n`);
}

// Lines that clients cause (failed logins, refusals, full queues) are limited
// per kind: the first LOG_BURST of a minute are written, the rest counted and
// told in one line once the minute is over. The kinds are a fixed few.
const LOG_BURST = 10;
const LOG_PERIOD_MS = 60000;
const logKinds = new Map();  // kind -> {since, written, held}
function heldBack(kind, k) {
  if (k.held > 0) log(`${k.held} more lines of "${kind}" held back in the last minute`);
}
function logLimited(kind, text) {
  const now = Date.now();
  let k = logKinds.get(kind);
  if (k && now - k.since >= LOG_PERIOD_MS) {
    heldBack(kind, k);
    k = undefined;
  }
  if (!k) {
    k = { since: now, written: 0, held: 0 };
    logKinds.set(kind, k);
  }
  if (k.written < LOG_BURST) {
    k.written += 1;
    log(text, now);
  } else {
    k.held += 1;
  }
}
setInterval(() => {
  const now = Date.now();
  for (const [kind, k] of logKinds) {
    if (now - k.since >= LOG_PERIOD_MS) {
      heldBack(kind, k);
      logKinds.delete(kind);
    }
  }
}, LOG_PERIOD_MS).unref();

// Outside text for a log line: quoted, cut to 64 characters, quotes,
// backslashes and control characters escaped.
function shown(text) {
  const cut = text.length > 64 ? `${text.slice(0, 64)}...` : text;
  return `"${cut.replace(/[\x00-\x1f\x7f-\x9f"\\]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`)}"`;
}

// ---- requests and their deadlines --------------------------------------------
// Each HTTP request is answered once. deadlineMs after its arrival it is
// answered 503 wherever it waits (for a login check, in the queue toward the
// daemon, for the daemon's reply) and taken out of that wait through its
// cancel hook; the hook also runs when the client leaves first.

class Pending {
  constructor(res) {
    this.res = res;
    this.done = false;
    this.cancel = null;
    this.expiresAt = Date.now() + deadlineMs;
    this.timer = setTimeout(() => this.expire(), deadlineMs);
    res.on('close', () => {
      if (this.done) return;
      this.done = true;
      this.leave();
    });
  }

  left() { return this.expiresAt - Date.now(); }

  leave() {
    clearTimeout(this.timer);
    const c = this.cancel;
    this.cancel = null;
    if (c) c();
  }

  answer(status, body, headers = {}) {
    if (this.done) return;
    this.done = true;
    clearTimeout(this.timer);
    this.cancel = null;
    this.res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers });
    this.res.end(body);
  }

  error(status, text, headers = {}) { this.answer(status, JSON.stringify({ error: text }), headers); }

  // Ends the request without an answer (its client cannot read one).
  drop() {
    if (this.done) return;
    this.done = true;
    this.leave();
  }

  expire() {
    if (this.done) return;
    const c = this.cancel;
    this.error(503, 'no answer within the time-out');
    if (c) c();
  }
}

// ---- login ------------------------------------------------------------------
// Each request's credential is checked by one run of vtqrstauth: no shell, an
// empty argument list, the credential only on its standard input (framing of
// docs/rstauth.md: the length as four digits, the Base64 text, the client
// address, a line end). Its exit code decides:
//   10, 12  served;  11  served for reading (GET), 403 for an operation;
//   90, 91, 99  401 (as is a request without credentials).
// Failed logins are counted per user name and the client's local uid (the
// owner of the client's socket in the kernel's TCP table), whatever the
// client address: after `authretry` failed logins of one name from one uid
// in a row, that uid is answered 429 for that name for `authrefusetime`
// seconds without a check. So a local user who guesses root's password
// refuses itself for root, never root. Names without an account share one
// count per uid; a client whose uid cannot be told counts in one bucket per
// name. A served login clears its count, and a count whose last failure is
// ten minutes (or `authrefusetime`, when longer) old is forgotten. Either
// setting at 0 turns the refusal off. The rules in full: docs/rstauth.md.

const AUTH_PROGRAM = path.join(conf.instpath, 'bin', 'vtqrstauth');
const AUTH_SERVED = 10;
const AUTH_READ = 11;
const AUTH_OPERATE = 12;
const AUTH_FAILED = new Set([90, 91, 99]);
const CREDENTIAL_MAX = 9999;     // four digits of length
const CHECKS_AT_ONCE = 4;        // vtqrstauth runs at a time
const WAITING_MAX = 256;         // requests waiting for a check, all addresses
const WAITING_PER_ADDRESS = 16;  // of these, from one client address
const USERS_MAX = 16384;         // counts of failed logins kept (name and uid)
const authRetry = Math.max(Math.trunc(Number(conf.authretry)) || 0, 0);
const refuseMs = Math.max(Math.trunc(Number(conf.authrefusetime)) || 0, 0) * 1000;
const refusalOn = authRetry > 0 && refuseMs > 0;
// A user's count is forgotten once its last failure is this old: ten minutes,
// or the refusal time when that is longer. Slow guesses still add up.
const forgetMs = Math.max(refuseMs, 600000);
const REALM = 'Basic realm="cluster REST API", charset="UTF-8"';

// The Base64 credential of an "Authorization: Basic ..." header, null when
// there is none (another scheme counts as none), false when it cannot be a
// credential (not Base64 text with its padding, or longer than four digits
// can say).
function basicCredential(header) {
  if (typeof header !== 'string') return null;
  const m = /^Basic[ \t]+(\S*)[ \t]*$/i.exec(header);
  if (!m) return null;
  const cred = m[1];
  if (cred.length === 0 || cred.length > CREDENTIAL_MAX || cred.length % 4 !== 0 ||
      !/^[A-Za-z0-9+/]+={0,2}$/.test(cred)) return false;
  return cred;
}

// The user name that vtqrstauth looks up for this credential, read as it
// reads it: the decoded bytes up to the first NUL, the part before the first
// ":", without the domain of "domain\user" or "user@domain". null when the
// check refuses the credential whatever the accounts say (no ":", both "\"
// and "@", an empty name). The decoded password is wiped at once.
function credentialUser(cred) {
  const bytes = Buffer.from(cred, 'base64');
  try {
    let end = bytes.indexOf(0);
    if (end < 0) end = bytes.length;
    const colon = bytes.subarray(0, end).indexOf(0x3a);
    if (colon < 0) return null;
    let user = bytes.subarray(0, colon).toString('latin1');
    const bs = user.indexOf('\\');
    const at = user.indexOf('@');
    if (bs >= 0 && at >= 0) return null;
    if (bs >= 0) user = user.slice(bs + 1);
    else if (at >= 0) user = user.slice(0, at);
    return user.length > 0 ? user : null;
  } finally {
    bytes.fill(0);
  }
}

// The key of a user name's state: the name, or a hash of a long one (no
// account name is that long; the key's size stays bounded).
function userKey(user) {
  return user.length <= 64 ? user : `#${crypto.createHash('sha256').update(user, 'latin1').digest('hex')}`;
}

// Whether the name has an account in the password file (the file the login
// check's account lookup reads on this machine). The names are read again
// whenever the file changes; a file that cannot be read (or is over
// PASSWD_MAX) leaves every name counted as one with an account.
const PASSWD_FILE = '/etc/passwd';
const PASSWD_MAX = 16 * 1024 * 1024;
let passwd = { id: '', names: null };
function hasAccount(user) {
  let st;
  try {
    st = fs.statSync(PASSWD_FILE);
  } catch (e) {
    return true;
  }
  const id = `${st.dev}:${st.ino}:${st.size}:${st.mtimeMs}`;
  if (id !== passwd.id) {
    let names = null;
    try {
      if (st.size <= PASSWD_MAX) {
        names = new Set();
        for (const line of fs.readFileSync(PASSWD_FILE, 'latin1').split('\n')) {
          const colon = line.indexOf(':');
          if (colon > 0) names.add(line.slice(0, colon));
        }
      }
    } catch (e) {
      names = null;
    }
    passwd = { id, names };
  }
  return passwd.names === null || passwd.names.has(user);
}

// The local uid of a loopback client: the owner of the client's own socket,
// the one whose local end is the client's end and whose remote end is ours.
// The helper vtqrstuid (started once, answering over pipes) asks the kernel
// for exactly that socket (netlink sock_diag), so a lookup costs the same
// however many sockets and time-wait entries the machine has, and nothing
// of it runs on this thread. A connection is looked up once, at its
// accept, while the client's socket is surely there; its requests wait for
// the answer (within their deadline):
//   a uid      the owner of the client's socket;
//   GONE       no process holds the client's socket any more (it closed at
//              once: a closing socket or a time-wait entry, which the kernel
//              shows with uid 0): the client can read no answer, so its
//              requests are dropped unchecked with the connection;
//   null       the uid cannot be told: the helper cannot run, fails, or
//              gives no answer within LOOKUP_MS. Counted as unknown uid.
const UID_PROGRAM = path.join(conf.instpath, 'bin', 'vtqrstuid');
const LOOKUP_MS = 5000;
const HELPER_RESTART_MS = 1000;
const GONE = 'gone';

class UidHelper {
  constructor() {
    this.child = null;
    this.waiting = new Map();  // id -> {resolve, timer}
    this.nextId = 0;
    this.buf = '';
    this.startedAt = 0;
  }

  start() {
    const now = Date.now();
    if (now - this.startedAt < HELPER_RESTART_MS) return false;
    this.startedAt = now;
    let child;
    try {
      child = childProcess.spawn(UID_PROGRAM, [], { stdio: ['pipe', 'pipe', 'ignore'], shell: false });
    } catch (err) {
      logLimited('uid lookup', `client uids cannot be looked up: ${UID_PROGRAM}: ${err.message}`);
      return false;
    }
    this.child = child;
    this.buf = '';
    child.on('error', (err) => {
      logLimited('uid lookup', `client uids cannot be looked up: ${UID_PROGRAM}: ${err.message}`);
      this.gone(child);
    });
    child.on('exit', (code, signal) => {
      logLimited('uid lookup', `${UID_PROGRAM} ended (${code === null ? signal : code}): started again at the next lookup`);
      this.gone(child);
    });
    child.stdin.on('error', () => this.gone(child));
    child.stdout.setEncoding('latin1');
    child.stdout.on('data', (text) => this.onData(text));
    return true;
  }

  // The helper ended or failed: its lookups tell nothing.
  gone(child) {
    if (this.child !== child) return;
    this.child = null;
    for (const id of [...this.waiting.keys()]) this.settle(id, null);
    try { child.kill('SIGKILL'); } catch (e) { /* already gone */ }
  }

  settle(id, value) {
    const w = this.waiting.get(id);
    if (!w) return;
    this.waiting.delete(id);
    clearTimeout(w.timer);
    w.resolve(value);
  }

  onData(text) {
    this.buf += text;
    if (this.buf.length > 1024 * 1024) {  // never a line that long: the helper is broken
      this.gone(this.child);
      return;
    }
    let nl;
    while ((nl = this.buf.indexOf('\n')) >= 0) {
      const [id, what] = this.buf.slice(0, nl).split(' ');
      this.buf = this.buf.slice(nl + 1);
      if (what === GONE) this.settle(id, GONE);
      else if (/^\d{1,10}$/.test(what || '')) this.settle(id, Number(what));
      else this.settle(id, null);
    }
  }

  // The uid of the connection between the client's end and ours (a promise).
  lookup(client, clientPort, server, serverPort) {
    return new Promise((resolve) => {
      if (![client, server].every((a) => typeof a === 'string' && net.isIP(a)) ||
          !Number.isInteger(clientPort) || !Number.isInteger(serverPort)) {
        resolve(GONE);  // a socket with no ends any more: closed
        return;
      }
      if (this.child === null && !this.start()) {
        resolve(null);
        return;
      }
      const id = (this.nextId = (this.nextId + 1) % 1e15).toString(36);
      const timer = setTimeout(() => {
        logLimited('uid lookup', `${UID_PROGRAM} gave no answer within ${LOOKUP_MS} ms: started again`);
        const child = this.child;
        this.settle(id, null);
        if (child) this.gone(child);
      }, LOOKUP_MS);
      this.waiting.set(id, { resolve, timer });
      this.child.stdin.write(`${id} ${client.replace(/%.*$/, '')} ${clientPort} ${server.replace(/%.*$/, '')} ${serverPort}\n`);
    });
  }
}
const uidHelper = new UidHelper();

// The uid lookup of each open connection, by its ends (the same for a TLS
// socket and the TCP socket under it), made at its accept.
const lookups = new Map();  // "client port server port" -> promise
function endsOf(socket) {
  return `${socket.remoteAddress} ${socket.remotePort} ${socket.localAddress} ${socket.localPort}`;
}
function lookUpAtAccept(socket) {
  const ends = endsOf(socket);
  lookups.set(ends, uidHelper.lookup(socket.remoteAddress, socket.remotePort, socket.localAddress, socket.localPort));
  socket.once('close', () => lookups.delete(ends));
}
function connectionUid(socket) {
  const p = lookups.get(endsOf(socket));
  if (p !== undefined) return p;
  return uidHelper.lookup(socket.remoteAddress, socket.remotePort, socket.localAddress, socket.localPort);
}

// Each connection's own number: the client of a request whose uid cannot
// be told is its connection.
const connectionOf = Symbol('connection');
let connections = 0;
function clientKey(socket, uid) {
  if (uid !== null) return `uid ${uid}`;
  if (socket[connectionOf] === undefined) socket[connectionOf] = ++connections;
  return `connection ${socket[connectionOf]}`;
}

// The key of a count of failed logins: the client's uid ("?" when it cannot
// be told) and the name's key; names without an account share the uid's one
// count (a key without ":").
function bucketOf(user, uid) {
  const who = uid === null ? '?' : String(uid);
  return hasAccount(user) ? `${who}:${userKey(user)}` : who;
}
function sharedBucket(key) { return !key.includes(':'); }
function bucketText(w) {
  const who = w.uid === null ? 'a client of unknown uid' : `uid ${w.uid}`;
  return sharedBucket(w.key) ? `user names without an account for ${who}` : `user ${shown(w.user)} for ${who}`;
}

// ---- remembered logins -------------------------------------------------------
// A login that the check served is remembered for `loginremember` seconds
// (/root/rstd/security/loginremember: 30 by default, 0 = off, at most 300),
// so that a client's next requests are served without a run of the check.
// The key is an HMAC-SHA256, under a random key made at each start, of the
// client address and the Base64 credential: neither the password nor its
// Base64 text is kept. The value is the check's answer (its permission), the
// user and the expiry, counted from the start of the check. At most
// REMEMBER_MAX logins are kept, the oldest going first; a failed login of a
// user name drops all of that user's at once. A password changed or an
// account removed or locked takes effect within the lifetime.

// One value of the configuration (<install>/etc/vtq.conf) or, where it has
// none, of the policy "rstd": the text of the element at the path, undefined
// when neither holds it or a file is unreadable. Read once at start; the
// files are the configuration library's, read here without it.
function xmlValue(file, steps) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    return undefined;
  }
  text = text.replace(/<!--[\s\S]*?-->/g, '');
  const stack = [];
  let value = null;
  const tag = /<(\/?)([A-Za-z_][\w.:-]*)[^>]*?(\/?)>|([^<]+)/g;
  for (let m; (m = tag.exec(text)) !== null;) {
    if (m[4] !== undefined) {
      if (value !== null) value += m[4];
      continue;
    }
    const atPath = () => stack.length === steps.length && stack.every((n, i) => n === steps[i]);
    if (m[1] === '/') {
      if (value !== null && atPath()) return value.trim();
      stack.pop();
    } else if (m[3] !== '/') {
      stack.push(m[2]);
      if (atPath()) value = '';
    } else {
      stack.push(m[2]);
      if (atPath()) return '';
      stack.pop();
    }
  }
  return undefined;
}
function setting(steps) {
  const inConf = xmlValue(path.join(conf.instpath, 'etc', 'vtq.conf'), steps);
  if (inConf !== undefined) return inConf;
  return xmlValue(path.join(conf.instpath, 'etc', 'policy', 'rstd.xml'), steps);
}

const REMEMBER_DEFAULT_S = 30;
const REMEMBER_MAX_S = 300;
const REMEMBER_MAX = 1024;
const rememberMs = (() => {
  const text = setting(['root', 'rstd', 'security', 'loginremember']);
  if (text === undefined) return REMEMBER_DEFAULT_S * 1000;
  if (!/^\d+$/.test(text)) {
    log(`/root/rstd/security/loginremember ${shown(text)} is no number of seconds: ${REMEMBER_DEFAULT_S} taken`);
    return REMEMBER_DEFAULT_S * 1000;
  }
  let s = Number(text);
  if (s > REMEMBER_MAX_S) {
    log(`/root/rstd/security/loginremember ${s} is over ${REMEMBER_MAX_S}: ${REMEMBER_MAX_S} taken`);
    s = REMEMBER_MAX_S;
  }
  return s * 1000;
})();
const rememberKey = crypto.randomBytes(32);
const remembered = new Map();  // HMAC -> {code, key (the user's), expires}; oldest first
const rememberedOf = new Map();  // user key -> Set of HMACs

function loginId(addr, cred) {
  return crypto.createHmac('sha256', rememberKey).update(`${addr}\n${cred}`).digest('base64');
}
function forgetLogin(id) {
  const e = remembered.get(id);
  if (!e) return;
  remembered.delete(id);
  const ids = rememberedOf.get(e.key);
  if (ids) {
    ids.delete(id);
    if (ids.size === 0) rememberedOf.delete(e.key);
  }
}
function remember(id, key, code, checkedAt) {
  if (rememberMs === 0) return;
  forgetLogin(id);
  while (remembered.size >= REMEMBER_MAX) forgetLogin(remembered.keys().next().value);
  remembered.set(id, { code, key, expires: checkedAt + rememberMs });
  let ids = rememberedOf.get(key);
  if (!ids) {
    ids = new Set();
    rememberedOf.set(key, ids);
  }
  ids.add(id);
}
// The remembered answer of the check for this login, or undefined.
function recall(id) {
  if (rememberMs === 0) return undefined;
  const e = remembered.get(id);
  if (!e) return undefined;
  if (Date.now() < e.expires) return e.code;
  forgetLogin(id);
  return undefined;
}
function forgetUser(key) {
  const ids = rememberedOf.get(key);
  if (!ids) return;
  for (const id of [...ids]) forgetLogin(id);
}
setInterval(() => {
  const now = Date.now();
  for (const [id, e] of remembered) if (now >= e.expires) forgetLogin(id);
}, LOG_PERIOD_MS).unref();

// Per count (user name and uid, bucketOf), across client addresses: failed
// logins in a row, the time of the last, checks running, refused until. At
// most USERS_MAX counts are kept. When they are full, the least recently
// used that may go is forgotten: never one with a check running, one that
// is refused, or one with a failure within the refusal time (forgetting it
// would lift or shorten its refusal). When none may go, no count is made
// (userState answers null) and the login is not checked. A count with
// nothing to remember is dropped at once.
const users = new Map();
function keepCount(key, st) { users.set(key, st); }
function dropCount(key) { users.delete(key); }
function mayForget(st, now) {
  return st.running === 0 && st.refusedUntil <= now && (st.failures === 0 || now - st.lastFailure >= refuseMs);
}
function userState(key) {
  let st = users.get(key);
  if (st) {
    users.delete(key);
    users.set(key, st);
    return st;
  }
  if (users.size >= USERS_MAX) {
    const now = Date.now();
    for (const [k, s] of users) {
      if (users.size < USERS_MAX) break;
      if (mayForget(s, now)) dropCount(k);
    }
    if (users.size >= USERS_MAX) {
      logLimited('login state full', `${USERS_MAX} counts of failed logins are refused or recent: login not checked`);
      return null;
    }
    logLimited('login state full', `more than ${USERS_MAX} counts of failed logins: the oldest forgotten`);
  }
  st = { failures: 0, lastFailure: 0, running: 0, refusedUntil: 0 };
  keepCount(key, st);
  return st;
}
function forgetIfIdle(key, st, now = Date.now()) {
  if (st.running > 0 || st.refusedUntil > now) return;
  if (st.failures > 0 && refusalOn && now - st.lastFailure < forgetMs) return;
  dropCount(key);
}
setInterval(() => {
  const now = Date.now();
  for (const [key, st] of users) forgetIfIdle(key, st, now);
}, LOG_PERIOD_MS).unref();

// Milliseconds the count is still refused (0 = not refused).
function userRefusedFor(key) {
  const st = users.get(key);
  if (!st || st.refusedUntil === 0) return 0;
  const left = st.refusedUntil - Date.now();
  if (left > 0) return left;
  st.refusedUntil = 0;
  forgetIfIdle(key, st);
  return 0;
}

// A failed login of the count; the one that reaches authretry starts the
// refusal, and the count's requests waiting for a check are refused with it.
// Every remembered login of the user name is dropped.
function noteFailure(w, st, code) {
  known.delete(w.key);
  forgetUser(w.nameKey);
  const now = Date.now();
  const who = w.uid === null ? 'unknown uid' : `uid ${w.uid}`;
  logLimited('login failed', `login failed for user ${shown(w.user)} from ${w.addr} (${who}, check answered ${code})`);
  if (!refusalOn) return;
  if (now - st.lastFailure >= forgetMs) st.failures = 0;
  st.failures += 1;
  st.lastFailure = now;
  if (st.failures >= authRetry) {
    st.failures = 0;
    st.refusedUntil = now + refuseMs;
    logLimited('user refused', `${bucketText(w)} refused for ${refuseMs / 1000} s after ${authRetry} failed logins`);
    for (const x of waitingOf(w.key)) {
      removeWaiting(x);
      tooMany(x.pending, refuseMs);
    }
  }
}

// One run of vtqrstauth; resolves to its exit code, or null when it could not
// be run or gave no answer within limitMs (it is then killed).
function runCheck(cred, addr, limitMs) {
  return new Promise((resolve) => {
    let done = false;
    let timer = null;
    const finish = (code, why) => {
      if (done) return;
      done = true;
      if (timer) clearTimeout(timer);
      if (code === null) logLimited('login not checked', `login not checked: ${why}`);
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
      finish(null, `${AUTH_PROGRAM} gave no answer within ${limitMs} ms`);
    }, limitMs);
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

// Requests waiting for a check. A user name that the check served within the
// last KNOWN_MS (and that has failed no login since) is a known user: its
// requests wait in one queue of their own (at most WAITING_KNOWN), served
// before any other, so a flood of made-up names or wrong passwords never
// keeps a user who logged in a moment ago out. The other requests wait in
// one lane per client address, oldest first; the lanes take turns, so one
// address's flood delays another's login by at most one check per address
// waiting. A lane holds at most WAITING_PER_ADDRESS requests, all lanes
// WAITING_MAX; when all are full, a newcomer from an address with fewer
// waiting takes the place of the newest request of the address with the
// most (answered 503). While the refusal is on, a user never has more checks
// running than failures left, so concurrent guesses cannot pass the limit;
// the user's other requests wait for the outcome.
const WAITING_KNOWN = 64;
const KNOWN_MAX = 1024;
const KNOWN_MS = 600000;
const known = new Map();  // user key -> time of the last served check, oldest first
const knownWaiting = [];
const lanes = new Map();  // address -> waiting requests; the next lane to serve first
let waitingCount = 0;
let checksRunning = 0;

function noteServed(key) {
  known.delete(key);
  known.set(key, Date.now());
  if (known.size > KNOWN_MAX) known.delete(known.keys().next().value);
}
function isKnown(key) {
  const at = known.get(key);
  if (at === undefined) return false;
  if (Date.now() - at < KNOWN_MS) return true;
  known.delete(key);
  return false;
}

function removeWaiting(w) {
  if (w.lane === null) {
    const i = knownWaiting.indexOf(w);
    if (i >= 0) knownWaiting.splice(i, 1);
    return;
  }
  const lane = lanes.get(w.addr);
  const i = lane ? lane.indexOf(w) : -1;
  if (i < 0) return;
  lane.splice(i, 1);
  waitingCount -= 1;
  if (lane.length === 0) lanes.delete(w.addr);
}

function loginsBusy(w, why) {
  logLimited('logins waiting', `login from ${w.addr} answered 503: ${why}`);
  w.pending.error(503, 'too many logins waiting');
}

function enqueueCheck(w) {
  if (isKnown(w.key)) {
    if (knownWaiting.length >= WAITING_KNOWN) {
      loginsBusy(w, `${knownWaiting.length} requests of known users wait for a check`);
      return;
    }
    w.lane = null;
    knownWaiting.push(w);
  } else {
    let lane = lanes.get(w.addr);
    const own = lane ? lane.length : 0;
    if (own >= WAITING_PER_ADDRESS) {
      loginsBusy(w, `${own} requests of this address wait for a check`);
      return;
    }
    if (waitingCount >= WAITING_MAX) {
      let heavy = null;
      for (const l of lanes.values()) if (!heavy || l.length > heavy.length) heavy = l;
      if (!heavy || heavy.length <= own + 1) {
        loginsBusy(w, `${waitingCount} requests wait for a check`);
        return;
      }
      const victim = heavy[heavy.length - 1];
      removeWaiting(victim);
      loginsBusy(victim, 'its place was given to an address with fewer requests waiting');
      lane = lanes.get(w.addr);
    }
    if (!lane) {
      lane = [];
      lanes.set(w.addr, lane);
    }
    w.lane = lane;
    lane.push(w);
    waitingCount += 1;
  }
  w.pending.cancel = () => removeWaiting(w);
  startChecks();
}

// Logins (HMACs) whose check runs now; while logins are remembered, the same
// login's other requests wait for its answer instead of a check of their own.
const checking = new Set();

// Whether the request may not start a check now.
function gated(w) {
  if (rememberMs > 0 && checking.has(w.id)) return true;
  if (!refusalOn) return false;
  const st = users.get(w.key);
  return st !== undefined && st.failures + st.running >= authRetry;
}

// Every waiting request of the user (a refusal has begun).
function waitingOf(key) {
  const out = knownWaiting.filter((w) => w.key === key);
  for (const lane of lanes.values()) out.push(...lane.filter((w) => w.key === key));
  return out;
}

// The next request to check: a known user's first, then the lanes in turn.
function takeNext() {
  const k = knownWaiting.findIndex((w) => !gated(w));
  if (k >= 0) return knownWaiting.splice(k, 1)[0];
  for (const [addr, lane] of lanes) {
    const i = lane.findIndex((w) => !gated(w));
    if (i < 0) continue;
    const w = lane[i];
    lane.splice(i, 1);
    waitingCount -= 1;
    // This address goes to the end of the turn.
    lanes.delete(addr);
    if (lane.length > 0) lanes.set(addr, lane);
    return w;
  }
  return null;
}

// Waiting requests whose login is remembered now are served at once.
function serveRemembered() {
  if (remembered.size === 0) return;
  const ready = knownWaiting.filter((w) => recall(w.id) !== undefined);
  for (const lane of lanes.values()) ready.push(...lane.filter((w) => recall(w.id) !== undefined));
  for (const w of ready) {
    removeWaiting(w);
    w.pending.cancel = null;
    serve(w.req, w.pending, recall(w.id) === AUTH_READ);
  }
}

function startChecks() {
  serveRemembered();
  while (checksRunning < CHECKS_AT_ONCE) {
    const w = takeNext();
    if (!w) return;
    runWaiting(w);
  }
}

function runWaiting(w) {
  // The check runs to its end or to the request's deadline; its result
  // counts even when the client has left.
  w.pending.cancel = null;
  const st = userState(w.key);
  if (st === null) {
    loginsBusy(w, 'no count of failed logins can be kept for it');
    return;
  }
  st.running += 1;
  checksRunning += 1;
  checking.add(w.id);
  const checkedAt = Date.now();
  runCheck(w.cred, w.addr, Math.max(w.pending.left(), 1)).then((code) => {
    st.running -= 1;
    checksRunning -= 1;
    checking.delete(w.id);
    if (AUTH_FAILED.has(code)) noteFailure(w, st, code);
    else if (code !== null) {
      // The shared count of the names without an account is not cleared
      // by a login of a name the password file does not hold.
      // Nor does such a login make the names without an account known.
      if (!sharedBucket(w.key)) {
        st.failures = 0;
        noteServed(w.key);
      }
      remember(w.id, w.nameKey, code, checkedAt);
    }
    forgetIfIdle(w.key, st);
    if (code === null) w.pending.error(503, 'the login could not be checked');
    else if (AUTH_FAILED.has(code)) unauthorized(w.pending, 'login failed');
    else serve(w.req, w.pending, code === AUTH_READ);
    startChecks();
  });
}

// ---- loopback client: one connection, one request at a time ----------------
// At most BACKEND_QUEUE_MAX requests wait for the daemon, at most
// BACKEND_SHARE of one client (its uid, else its connection); a request leaves
// the queue at its deadline and is never written after it. A request whose
// deadline passes while the daemon works on it is answered 503 at once; its
// reply is awaited and dropped, so the stream stays in step, and nothing
// else is written meanwhile; when that reply does not come within one more
// time-out, the connection is closed and made again.

const DATA_MAX = 255;
const BACKEND_QUEUE_MAX = 128;
const BACKEND_SHARE = 32;  // of these, of one client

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
    this.queue = [];     // {bytes, pending, onReply, onError, abandoned, client}
    this.waitingOf = new Map();  // client -> its requests in the queue
    this.current = null;
    this.buf = Buffer.alloc(0);
    this.connectTimer = null;
    this.graceTimer = null;
    this.connect();
  }

  connect() {
    const sock = net.connect({ host: conf.rstd_addr, port: rstdPort });
    sock.setNoDelay(true);
    this.sock = sock;
    // A connection that is not made within a time-out is given up.
    this.connectTimer = setTimeout(() => {
      logLimited('loopback', 'loopback connection not made within the time-out');
      sock.destroy();
    }, deadlineMs);
    sock.on('connect', () => {
      clearTimeout(this.connectTimer);
      this.ready = true;
      this.buf = Buffer.alloc(0);
      // The pid report goes first; the daemon answers it with nothing.
      sock.write(frame(0, 0, String(process.pid)));
      this.next();
    });
    sock.on('data', (chunk) => this.onData(chunk));
    sock.on('error', (err) => logLimited('loopback', `loopback connection: ${err.message}`));
    sock.on('close', () => {
      clearTimeout(this.connectTimer);
      this.ready = false;
      this.sock = null;
      this.dropCurrent(new Error('the back end closed the connection'));
      setTimeout(() => this.connect(), reconnectMs);
    });
  }

  // Ends the connection; it is made again after the reconnect interval.
  reset() {
    this.ready = false;
    if (this.sock) this.sock.destroy();
  }

  // Queues a request for the pending HTTP request; the reply's JSON text goes
  // to onReply, a failure to onError. One client (a uid, or a connection
  // whose uid cannot be told) has at most BACKEND_SHARE requests waiting;
  // when the queue is full, a newcomer of a client with fewer waiting takes
  // the place of the newest request of the client with the most, which is
  // answered 503. So one client's backlog (a pipelining connection) is
  // refused before another client's request is.
  request(code, data, pending, onReply, onError) {
    const client = pending.client || '';
    const own = this.waitingOf.get(client) || 0;
    if (own >= BACKEND_SHARE) {
      logLimited('back end busy', `${own} requests of one client wait for the back end: request answered 503`);
      onError(new Error('too many requests of this client wait for the back end'));
      return;
    }
    if (this.queue.length >= BACKEND_QUEUE_MAX) {
      let heavy = null;
      let most = 0;
      for (const [c, n] of this.waitingOf) if (n > most) [heavy, most] = [c, n];
      if (most <= own + 1) {
        logLimited('back end busy', `${this.queue.length} requests wait for the back end: request answered 503`);
        onError(new Error('too many requests wait for the back end'));
        return;
      }
      let i = this.queue.length - 1;
      while (this.queue[i].client !== heavy) i -= 1;
      const victim = this.queue[i];
      this.unqueue(i);
      logLimited('back end busy', 'a request of the client with the most waiting for the back end answered 503');
      victim.pending.cancel = null;
      victim.onError(new Error('too many requests of this client wait for the back end'));
    }
    const item = { bytes: frame(code, 1, data), pending, onReply, onError, abandoned: false, client };
    this.queue.push(item);
    this.waitingOf.set(client, own + 1);
    pending.cancel = () => this.withdraw(item);
    this.next();
  }

  // Takes the queue's item at i out of the queue and its client's count.
  unqueue(i) {
    const [item] = this.queue.splice(i, 1);
    const n = (this.waitingOf.get(item.client) || 1) - 1;
    if (n > 0) this.waitingOf.set(item.client, n);
    else this.waitingOf.delete(item.client);
    return item;
  }

  // The request's client is gone (its deadline passed, or it left).
  withdraw(item) {
    const i = this.queue.indexOf(item);
    if (i >= 0) {
      this.unqueue(i);
    } else if (this.current === item && !item.abandoned) {
      item.abandoned = true;
      this.graceTimer = setTimeout(() => {
        logLimited('loopback', 'the back end gave no reply within two time-outs: connection closed');
        this.reset();
      }, deadlineMs);
    }
  }

  next() {
    if (!this.ready || this.current || this.queue.length === 0) return;
    this.current = this.unqueue(0);
    this.sock.write(this.current.bytes);
  }

  onData(chunk) {
    this.buf = Buffer.concat([this.buf, chunk]);
    if (!this.current) {
      logLimited('loopback', 'bytes from the back end with no request waiting: connection closed');
      this.reset();
      return;
    }
    if (this.buf.length < 11) return;
    const total = Number(this.buf.subarray(0, 10).toString('ascii'));
    if (!Number.isInteger(total) || total < 11 || this.buf[10] !== 0x09) {
      this.dropCurrent(new Error('malformed reply'));
      this.reset();
      return;
    }
    if (this.buf.length < total) return;
    const json = this.buf.subarray(11, total).toString('utf8');
    this.buf = this.buf.subarray(total);
    const done = this.current;
    this.current = null;
    clearTimeout(this.graceTimer);
    if (!done.abandoned) {
      done.pending.cancel = null;
      done.onReply(json);
    }
    this.next();
  }

  dropCurrent(err) {
    const done = this.current;
    this.current = null;
    clearTimeout(this.graceTimer);
    if (done && !done.abandoned) {
      done.pending.cancel = null;
      done.onError(err);
    }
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

function unauthorized(pending, text) {
  pending.error(401, text, { 'WWW-Authenticate': REALM });
}

function tooMany(pending, leftMs) {
  pending.error(429, 'too many failed logins of this user', { 'Retry-After': String(Math.ceil(leftMs / 1000)) });
}

const backend = new Backend();

// The login first; the request is served only with the check's consent.
// The client's uid, looked up at the connection's accept, is awaited first.
function handle(req, res) {
  // The request body is not used; it is read and dropped.
  req.resume();
  const addr = req.socket.remoteAddress;
  if (typeof addr !== 'string' || addr.length === 0) {
    res.destroy();
    return;
  }
  const pending = new Pending(res);
  connectionUid(req.socket).then((uid) => {
    if (pending.done) return;
    if (uid === GONE) {
      // The client closed its socket: no answer can reach it, so its
      // request is neither checked nor served.
      pending.drop();
      req.socket.destroy();
      return;
    }
    pending.client = clientKey(req.socket, uid);
    login(req, pending, addr, uid);
  });
}

function login(req, pending, addr, uid) {
  const cred = basicCredential(req.headers.authorization);
  if (cred === null) {
    unauthorized(pending, 'login required');
    return;
  }
  // A credential that the check would refuse whatever the accounts say is
  // refused without one; it guesses no user's password.
  const user = cred === false ? null : credentialUser(cred);
  if (user === null) {
    logLimited('login failed', `login failed from ${addr} (no user name and password in the credential)`);
    unauthorized(pending, 'login failed');
    return;
  }
  // The count this login's failures go to.
  const nameKey = userKey(user);
  const key = bucketOf(user, uid);
  const left = userRefusedFor(key);
  if (left > 0) {
    tooMany(pending, left);
    return;
  }
  const id = rememberMs > 0 ? loginId(addr, cred) : null;
  const code = id === null ? undefined : recall(id);
  if (code !== undefined) {
    serve(req, pending, code === AUTH_READ);
    return;
  }
  enqueueCheck({ req, pending, cred, addr, user, key, nameKey, uid, id });
}

function serve(req, pending, readOnly) {
  if (pending.done) return;
  let url;
  try {
    url = new URL(req.url, 'http://localhost');
  } catch (e) {
    pending.error(400, 'bad URL');
    return;
  }
  const path = url.pathname.replace(/\/+$/, '') || '/';
  const matching = ROUTES.filter((r) => r[1] === path);
  if (matching.length === 0) {
    pending.error(404, 'no such URL');
    return;
  }
  const route = matching.find((r) => r[0] === req.method);
  if (!route) {
    pending.error(405, 'method not allowed', { Allow: matching.map((r) => r[0]).join(', ') });
    return;
  }
  const [, , code, params] = route;
  if (readOnly && req.method !== 'GET') {
    pending.error(403, 'the login may only read');
    return;
  }
  const values = params.map((p) => url.searchParams.get(p));
  if (params.length > 1 && values.some((v) => v !== null && v.includes(','))) {
    pending.error(400, 'a parameter holds a ","');
    return;
  }
  let data;
  if (params.length === 0) data = '';
  else if (params.length === 1) data = values[0] || '';
  else data = values.map((v) => (v === null || v === '' ? 'none' : v)).join(',');
  if (data.includes('\0') || Buffer.byteLength(data, 'utf8') > DATA_MAX) {
    pending.error(400, `parameters longer than ${DATA_MAX} bytes`);
    return;
  }
  backend.request(code, data, pending,
    (json) => pending.answer(200, json),
    (err) => pending.error(503, err.message));
}

// The listening sockets: those vtqrstd binds and holds for its whole life,
// handed over by number in VTQRSTHTTP_LISTEN_FDS ("3,4": 127.0.0.1 and
// ::1), so the port is never free while the daemon runs, also not while
// this front end is relaunched. Run by hand without them, it listens on
// 127.0.0.1 itself. One server per socket, the same handler.
const LISTEN_FDS_NAME = 'VTQRSTHTTP_LISTEN_FDS';
const listenFds = (() => {
  const text = process.env[LISTEN_FDS_NAME];
  delete process.env[LISTEN_FDS_NAME];  // not passed on to the login checks
  if (text === undefined) return null;
  if (!/^\d{1,9}(,\d{1,9})*$/.test(text)) {
    log(`${LISTEN_FDS_NAME} ${shown(text)} names no descriptors`);
    process.exit(2);
  }
  return text.split(',').map(Number);
})();

function makeServer() {
  const server = Number(conf.method) === 0 ? http.createServer(handle)
    : https.createServer({ key: fs.readFileSync(conf.keyfile), cert: fs.readFileSync(conf.crtfile) }, handle);
  server.on('error', (err) => {
    log(`HTTP server: ${err.message}`);
    process.exit(3);
  });
  // Every connection's client uid is asked for at its accept.
  server.on('connection', lookUpAtAccept);
  // A connection must deliver its request head within 20 seconds and its
  // whole request within 30.
  server.headersTimeout = 20000;
  server.requestTimeout = 30000;
  return server;
}
if (listenFds !== null) {
  for (const fd of listenFds) makeServer().listen({ fd });
} else {
  // The loopback address only.
  makeServer().listen(httpPort, '127.0.0.1');
}
