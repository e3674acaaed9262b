#!/usr/bin/env node
// Starts a Node.js application for the agent. The application runs its own
// HTTP server; the first `listen` of any http.Server binds a Unix socket of
// ours instead of what the application asked for, and that socket is
// reported with the "http" protocol and unlimited concurrency.
//
// Run by the spawn-env-setupper as the application's user, in the
// application root, with CORVANE_SPAWN_WORK_DIR naming the spawn work
// directory. Reports its progress there, then runs until its standard input
// reaches end of file or it gets SIGTERM.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const LANGUAGE = 'node';
const DEFAULT_STARTUP_FILE = 'app.js';
const UNIX_PATH_MAX = 107;
const REQUEST_EVENTS = new Set(['request', 'upgrade', 'checkContinue', 'checkExpectation']);
// http.Server's own keepAliveTimeout, in milliseconds.
const NODE_DEFAULT_KEEP_ALIVE_TIMEOUT = 5000;

// ---- Handshake through the spawn work directory ----

function monotonicText() {
  return (Number(process.hrtime.bigint()) / 1e9).toFixed(6);
}

class WorkDir {
  constructor(dir) {
    this.path = dir;
    this.args = JSON.parse(fs.readFileSync(path.join(dir, 'args.json'), 'utf8'));
    this.currentStep = null;
  }

  // Written under a dot-name and renamed, so the core never reads half a file.
  write(dir, name, text) {
    if (!fs.existsSync(dir)) return;
    const tmp = path.join(dir, '.' + name);
    fs.writeFileSync(tmp, text, { mode: 0o600 });
    fs.renameSync(tmp, path.join(dir, name));
  }

  stepDir(step) {
    return path.join(this.path, 'response', 'steps', step);
  }

  beginStep(step) {
    this.currentStep = step;
    this.write(this.stepDir(step), 'begin_time_monotonic', monotonicText());
    this.write(this.stepDir(step), 'state', 'STEP_IN_PROGRESS');
  }

  endStep(step, state = 'STEP_PERFORMED') {
    this.write(this.stepDir(step), 'end_time_monotonic', monotonicText());
    this.write(this.stepDir(step), 'state', state);
    if (this.currentStep === step) this.currentStep = null;
  }

  writeProperties(sockets) {
    this.write(path.join(this.path, 'response'), 'properties.json', JSON.stringify({ sockets }));
  }

  writeError(category, summary, details) {
    const dir = path.join(this.path, 'response', 'error');
    this.write(dir, 'category', category);
    this.write(dir, 'summary', summary);
    this.write(dir, 'advanced_problem_details', details);
  }

  // Opens the finish FIFO once the core reads it and writes one byte. When
  // the core does not read yet, the open waits on libuv's thread pool while
  // the event loop goes on watching standard input; releaseFinish() frees
  // such an open before the process exits.
  signalFinish(byte, done) {
    const fifo = path.join(this.path, 'response', 'finish');
    const write = (fd) => {
      try {
        fs.writeSync(fd, byte);
      } finally {
        fs.closeSync(fd);
      }
      if (done) done();
    };
    let fd;
    try {
      fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    } catch (e) {
      if (e.code !== 'ENXIO') throw e;
      this.pendingFinish = fifo;
      fs.open(fifo, fs.constants.O_WRONLY, (error, blockingFd) => {
        this.pendingFinish = null;
        if (!error) write(blockingFd);
      });
      return;
    }
    write(fd);
  }

  // Opens the other end of a finish FIFO whose open still waits, so that
  // no thread stays blocked in it.
  releaseFinish() {
    if (!this.pendingFinish) return;
    try {
      fs.openSync(this.pendingFinish, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    } catch (e) { /* already gone */ }
  }
}

const FILE_SYSTEM_CODES = new Set(['ENOENT', 'EACCES', 'ENOTDIR', 'EISDIR', 'ELOOP', 'EPERM', 'EROFS']);

function errorCategory(error) {
  const code = error && error.code;
  if (code === 'ETIMEDOUT') return 'TIMEOUT_ERROR';
  if (FILE_SYSTEM_CODES.has(code)) return 'FILE_SYSTEM_ERROR';
  if (typeof code === 'string' && /^E[A-Z0-9]+$/.test(code)) return 'OPERATING_SYSTEM_ERROR';
  return 'INTERNAL_ERROR';
}

function errorSummary(error) {
  if (error instanceof Error) {
    return `${error.constructor ? error.constructor.name : 'Error'}: ${error.message}`;
  }
  return `Error: ${String(error)}`;
}

// ---- The listening socket ----

class Listener {
  constructor(args) {
    this.privateDir = null;
    if (args.socket_dir) {
      this.path = `${args.socket_dir}/${LANGUAGE}.${args.gupid}`;
      const limit = Number(args.UNIX_PATH_MAX || UNIX_PATH_MAX);
      if (Buffer.byteLength(this.path) > limit) {
        throw new RangeError(`socket path ${this.path} is longer than ${limit} bytes`);
      }
    } else {
      this.privateDir = fs.mkdtempSync(path.join(os.tmpdir(), `corvane-${LANGUAGE}.`));
      this.path = path.join(this.privateDir, 'socket');
    }
  }

  address() {
    return 'unix:' + this.path;
  }

  remove() {
    try { fs.unlinkSync(this.path); } catch (e) { /* already gone */ }
    if (this.privateDir) {
      try { fs.rmdirSync(this.privateDir); } catch (e) { /* already gone */ }
    }
  }
}

// ---- Requests: the controller's own header lines never reach the app ----
//
// Node builds req.headers and req.headersDistinct lazily, from rawHeaders
// and the number of entries its parser counted (an own field of the
// request's, found once by its name); HTTP/1.1 requests get req.headers
// built before the application sees them. So the "!~" names are removed
// from req.headers, rawHeaders loses them in place and the count follows,
// and Node's own getter builds req.headersDistinct from what is left. On a
// Node without that field, rawHeaders is replaced by a shorter copy and
// req.headersDistinct is built from it here.

const CLIENT_ADDRESS_HEADER = '!~Corvane-Client-Address';
const CLIENT_ADDRESS_KEY = CLIENT_ADDRESS_HEADER.toLowerCase();
// The "!~" that begins each of their names.
const BANG = 0x21;
const TILDE = 0x7e;
// A direct connection to our socket names no client: a local peer.
const LOCAL_PEER_ADDRESS = '127.0.0.1';
const HAS_HEADERS_DISTINCT = 'headersDistinct' in http.IncomingMessage.prototype;
const kHeadersDistinct = Symbol('headersDistinct');
const HEADERS_DISTINCT = {
  configurable: true,
  enumerable: false,
  get() {
    let distinct = this[kHeadersDistinct];
    if (distinct === undefined) {
      distinct = { __proto__: null };
      const raw = this.rawHeaders;
      for (let i = 0; i < raw.length; i += 2) {
        const name = raw[i].toLowerCase();
        const values = distinct[name];
        if (values === undefined) distinct[name] = [raw[i + 1]];
        else values.push(raw[i + 1]);
      }
      this[kHeadersDistinct] = distinct;
    }
    return distinct;
  },
  set(value) {
    this[kHeadersDistinct] = value;
  },
};

// Node's count of rawHeaders entries for its header getters; null where
// this Node keeps none we can find.
let kHeadersCount;

function headersCountField(req) {
  if (kHeadersCount === undefined) {
    kHeadersCount = Object.getOwnPropertySymbols(req)
      .find((s) => s.description === 'kHeadersCount' && typeof req[s] === 'number') || null;
  }
  return kHeadersCount;
}

function isSecureName(name) {
  return name.charCodeAt(0) === BANG && name.charCodeAt(1) === TILDE;
}

// The socket reports the client of its current request as its peer (the
// application's socket is a Unix one, which has none). Getters defined once
// per connection read what each request sets, since one kept connection
// carries requests of different clients. Before the first request they
// give what a Unix socket gives: nothing. The core's line names no port:
// 0, as the session protocol's REMOTE_PORT says of an unknown one.
const kClientAddress = Symbol('clientAddress');
const PEER_GETTERS = {
  remoteAddress: {
    configurable: true,
    get() {
      const address = this[kClientAddress];
      return address === null ? undefined : address;
    },
  },
  remoteFamily: {
    configurable: true,
    get() {
      const address = this[kClientAddress];
      if (address === null) return undefined;
      return address.includes(':') ? 'IPv6' : 'IPv4';
    },
  },
  remotePort: {
    configurable: true,
    get() { return this[kClientAddress] === null ? undefined : 0; },
  },
};

function watchPeer(socket) {
  socket[kClientAddress] = null;
  Object.defineProperties(socket, PEER_GETTERS);
}

function setPeer(socket, address) {
  if (socket[kClientAddress] === undefined) watchPeer(socket);
  socket[kClientAddress] = address === undefined ? LOCAL_PEER_ADDRESS : address;
}

function stripSecureHeaders(req) {
  const raw = req.rawHeaders;
  const length = raw.length;
  let first = 0;
  while (first < length && !isSecureName(raw[first])) first += 2;
  if (first >= length) {
    setPeer(req.socket, undefined);
    return;
  }
  const headers = req.headers;
  const countField = headersCountField(req);
  const counted = countField === null ? length : req[countField];
  const kept = countField === null ? raw.slice(0, first) : raw;
  let keptCount = first;
  let clientAddress;
  for (let i = first; i < length; i += 2) {
    const name = raw[i];
    if (!isSecureName(name)) {
      kept[keptCount] = name;
      kept[keptCount + 1] = raw[i + 1];
      keptCount += 2;
    } else if (name === CLIENT_ADDRESS_HEADER) {
      delete headers[CLIENT_ADDRESS_KEY];
      if (clientAddress === undefined) clientAddress = raw[i + 1];
    } else {
      delete headers[name.toLowerCase()];
    }
    // Node's count may stop short of rawHeaders (maxHeadersCount).
    if (i + 2 === counted && countField !== null) req[countField] = keptCount;
  }
  kept.length = keptCount;
  if (countField === null) {
    req.rawHeaders = kept;
    if (HAS_HEADERS_DISTINCT) Object.defineProperty(req, 'headersDistinct', HEADERS_DISTINCT);
  }
  setPeer(req.socket, clientAddress);
}

// ---- Start-up ----

class Loader {
  constructor(workDir) {
    this.workDir = workDir;
    this.listener = null;
    this.started = false;
    this.stopping = false;
  }

  start() {
    const wd = this.workDir;
    wd.endStep('subprocess_exec_wrapper');
    wd.beginStep('subprocess_wrapper_preparation');
    this.patchListen();
    wd.endStep('subprocess_wrapper_preparation');
    wd.beginStep('subprocess_app_load_or_exec');
    const appRoot = wd.args.app_root || process.cwd();
    const startupFile = wd.args.startup_file || path.join(appRoot, DEFAULT_STARTUP_FILE);
    const file = path.resolve(appRoot, startupFile);
    fs.statSync(file); // a missing startup file is a file-system error
    require(file);
    if (wd.args.process_title) process.title = `${wd.args.process_title}: ${appRoot}`;
    if (wd.currentStep === 'subprocess_app_load_or_exec') {
      wd.endStep('subprocess_app_load_or_exec');
      wd.beginStep('subprocess_listen');
    }
  }

  // The first listen of any http.Server binds our socket; later ones are
  // the application's own business.
  patchListen() {
    const loader = this;
    const original = http.Server.prototype.listen;
    http.Server.prototype.listen = function (...listenArgs) {
      if (loader.listener) return original.apply(this, listenArgs);
      const wd = loader.workDir;
      if (wd.currentStep === 'subprocess_app_load_or_exec') {
        wd.endStep('subprocess_app_load_or_exec');
        wd.beginStep('subprocess_listen');
      }
      loader.listener = new Listener(wd.args);
      // The core keeps its connections to us for the next requests and
      // knows when to close them: an idle timeout would race its reuse.
      // An application that chose a timeout of its own keeps it.
      if (this.keepAliveTimeout === NODE_DEFAULT_KEEP_ALIVE_TIMEOUT) this.keepAliveTimeout = 0;
      // Wrapping emit rather than adding listeners keeps Node's own choice
      // (an upgrade without an 'upgrade' listener is refused) unchanged.
      const emit = this.emit;
      this.emit = function (event, subject) {
        if (REQUEST_EVENTS.has(event)) stripSecureHeaders(subject);
        else if (event === 'connection') watchPeer(subject);
        return emit.apply(this, arguments);
      };
      const callback = listenArgs.find((a) => typeof a === 'function');
      if (callback) this.once('listening', callback);
      this.once('listening', () => loader.onListening());
      return original.call(this, loader.listener.path);
    };
  }

  onListening() {
    const wd = this.workDir;
    wd.endStep('subprocess_listen');
    wd.writeProperties([{
      address: this.listener.address(), protocol: 'http', concurrency: 0,
      accept_http_requests: true,
    }]);
    wd.signalFinish('1', () => { this.started = true; });
  }

  fail(error) {
    const summary = errorSummary(error);
    const details = (error && error.stack) ? String(error.stack) : summary;
    process.stderr.write(`Error: ${summary}\n${details}\n`);
    const wd = this.workDir;
    try {
      wd.endStep(wd.currentStep || 'subprocess_wrapper_preparation', 'STEP_ERRORED');
      wd.writeError(errorCategory(error), summary, details);
      wd.signalFinish('0', () => this.exit(1));
    } catch (e) {
      this.exit(1);
    }
  }

  exit(status) {
    if (this.workDir) this.workDir.releaseFinish();
    if (this.listener) this.listener.remove();
    process.exit(status);
  }

  watchStdinAndSigterm() {
    process.stdin.on('end', () => this.exit(0));
    process.stdin.on('error', () => this.exit(0));
    process.stdin.on('data', () => {});
    process.stdin.resume();
    process.on('SIGTERM', () => this.exit(0));
  }
}

function main() {
  process.umask(0o077);
  if (!process.env.CORVANE_SPAWN_WORK_DIR) {
    process.stderr.write('node-loader.js: CORVANE_SPAWN_WORK_DIR is not set\n');
    process.exit(1);
  }
  const loader = new Loader(new WorkDir(process.env.CORVANE_SPAWN_WORK_DIR));
  loader.watchStdinAndSigterm();
  // Until the application listens, an uncaught error is a failed start-up.
  process.on('uncaughtException', (error) => {
    if (loader.started) {
      process.stderr.write(`${error && error.stack ? error.stack : error}\n`);
      loader.exit(1);
    } else {
      loader.fail(error);
    }
  });
  try {
    loader.start();
  } catch (error) {
    loader.fail(error);
  }
}

main();
