// Browser test harness: a ./run.sh installation in a temporary root (service, scanner workers,
// vendrel-proxy with the plug-in), local origins on loopback, and Debian's chromium driven by
// playwright-core through that proxy. The proxy refuses every destination but loopback and the
// interface names, and the browser runs with its background networking off, so no test sends
// traffic off this machine. Everything started here is stopped again.
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = '/usr/bin/chromium';
const REPO = path.resolve(__dirname, '..', '..');
const BUILD = path.resolve(process.env.VENDREL_BUILD_DIR || path.join(REPO, 'build'));
const ARTIFACTS = process.env.VENDREL_BROWSER_ARTIFACTS || path.join(BUILD, 'tests', 'browser', 'artifacts');
// The interface names of a fresh installation (the status page template's two addresses).
const INTERFACE_HOSTS = ['vendrel.invalid', '192.0.2.1'];
const INTERFACE_URL = 'http://vendrel.invalid/56058monitor.isa';

function playwright() {
  try {
    return require('playwright-core');
  } catch (e) {
    throw new Error('playwright-core is missing in tests/browser/node_modules: run scripts/setup');
  }
}

// The environment of a child, without any proxy setting of the machine.
function cleanEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!/proxy/i.test(k)) env[k] = v;
  return Object.assign(env, extra);
}

// A loopback port nobody listens on, for run.sh's proxy. It lies below the kernel's range for
// outgoing connections' own ports: a port from that range can be taken by any connection of a
// test running beside this one before the proxy binds it.
function tryPort(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(null));
    s.listen(port, '127.0.0.1', () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}

async function freePort() {
  let low = 32768;
  try {
    low = parseInt(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0], 10) || low;
  } catch (e) { /* the usual range */ }
  if (low > 11000) {
    for (let i = 0; i < 200; i++) {
      const port = await tryPort(10000 + crypto.randomInt(low - 10000));
      if (port) return port;
    }
  }
  const port = await tryPort(0);
  if (!port) throw new Error('no free loopback port');
  return port;
}

// Pids whose command line or executable names the root.
function processesUnder(root) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replace(/\0/g, ' ');
      let exe = '';
      try { exe = fs.readlinkSync(`/proc/${pid}/exe`); } catch (e) { /* gone or not ours */ }
      if (cmd.includes(root) || exe.startsWith(root)) found.push(Number(pid));
    } catch (e) { /* gone */ }
  }
  return found;
}

// The proxy's own rules for a test installation: loopback and the interface names, nothing else.
// A test's own set and rule lines (TAB-separated) come first, so its rules decide before these.
function writeDestinationRules(root, { destsets = [], rules = [] } = {}) {
  const conf = path.join(root, 'etc', 'vendrel-proxy');
  fs.mkdirSync(conf, { recursive: true });
  const allowed = ['127.0.0.1', '::1', 'localhost', ...INTERFACE_HOSTS];
  const lines = (list) => list.map((l) => `${l}\n`).join('');
  fs.writeFileSync(path.join(conf, 'destsets'), lines(destsets) +
    allowed.map((h) => `test-allowed\t${h}\n`).join('') + 'test-everything\t*\n');
  fs.writeFileSync(path.join(conf, 'rules'), lines(rules) + 'allow\ttest-allowed\ndeny\ttest-everything\n');
}

// Starts ./run.sh for gw's root and port; resolves once it says it is ready.
function runGateway(gw) {
  const child = spawn(path.join(REPO, 'run.sh'), ['--no-build'], {
    cwd: REPO, detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    env: cleanEnv({ VENDREL_ROOT: gw.root, VENDREL_NAMESPACE: gw.namespace,
                    VENDREL_PROXY_PORT: String(gw.port), BUILD_DIR: BUILD }),
  });
  gw.child = child;
  gw.output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('run.sh was not ready in 180 s:\n' + gw.output)), 180000);
    const take = (data) => {
      gw.output += data.toString();
      if (/^Vendrel is ready/m.test(gw.output)) { clearTimeout(timer); resolve(); }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`run.sh ended (${code}):\n${gw.output}`)); });
  });
}

// Ends run.sh as Ctrl-C does and everything left under the root.
async function endGateway(gw) {
  const child = gw.child;
  if (child && child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    try { process.kill(-child.pid, 'SIGINT'); } catch (e) { /* gone */ }
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 60000);
    await ended;
    clearTimeout(timer);
  }
  for (let i = 0; i < 100 && processesUnder(gw.root).length; ++i) await new Promise((r) => setTimeout(r, 100));
  for (const pid of processesUnder(gw.root)) { try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ } }
  for (const f of fs.readdirSync('/dev/shm')) {
    if (f.startsWith('vendrel' + gw.namespace)) fs.rmSync(path.join('/dev/shm', f), { force: true });
  }
}

// Proxy authentication for an installation: `auth = basic` in proxy.conf and one users entry per
// [name, password] (names are bytes: a Buffer, or a string as UTF-8), written with the proxy's
// own adduser before it starts.
function writeProxyUsers(root, users) {
  const conf = path.join(root, 'etc', 'vendrel-proxy');
  fs.appendFileSync(path.join(conf, 'proxy.conf'), 'auth = basic\n');
  for (const [name, password] of users) {
    // The name goes through the shell's printf, so that any byte can be part of it.
    const bytes = [...Buffer.from(name)].map((b) => '\\x' + b.toString(16).padStart(2, '0')).join('');
    const r = require('node:child_process').spawnSync('bash', ['-c',
      `"$0" adduser --config "$1" "$(printf '${bytes}')"`, path.join(BUILD, 'bin', 'vendrel-proxy'), conf],
      { input: password + '\n', env: cleanEnv({ VENDREL_ROOT: root }) });
    if (r.status !== 0) throw new Error(`adduser failed for ${JSON.stringify(String(name))}: ${r.stderr}`);
  }
}

// Starts a ./run.sh installation; resolves once it is ready. options: { destsets, rules }, the
// test's own lines of the proxy's files (before the test ones); users: [[name, password], ...]
// turns proxy authentication on with those users; files: { 'relative/path': content } written
// under the root before the installation is laid out (install-root keeps files that exist). The
// result:
//   { root, product, port, proxy: 'http://127.0.0.1:PORT', interfaceUrl, output, restart(), stop() }
// restart() stops the gateway and starts it again on the same root and port (what was saved
// stays); stop() ends it and removes the root.
async function startGateway(name = 'browser', options = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `vendrel-${name}-`));
  const root = path.join(tmp, 'root');
  fs.mkdirSync(root);
  writeDestinationRules(root, options);
  if (options.users) writeProxyUsers(root, options.users);
  for (const [rel, content] of Object.entries(options.files || {})) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), content);
  }
  const port = await freePort();
  const gw = {
    tmp, root, port, child: null, output: '',
    namespace: `br${process.pid}${crypto.randomBytes(3).toString('hex')}-`,
    product: path.join(root, 'opt', 'vendrel'),
    proxy: `http://127.0.0.1:${port}`,
    interfaceUrl: INTERFACE_URL,
    stopped: false,
  };
  const kill = () => { if (gw.child) { try { process.kill(-gw.child.pid, 'SIGKILL'); } catch (e) { /* gone */ } } };
  process.on('exit', kill);
  gw.stop = async () => {
    if (gw.stopped) return;
    gw.stopped = true;
    process.removeListener('exit', kill);
    await endGateway(gw);
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  gw.restart = async () => {
    await endGateway(gw);
    await runGateway(gw);
  };
  await runGateway(gw).catch(async (e) => { await gw.stop(); throw e; });
  return gw;
}

// A local origin on 127.0.0.1. routes: { '/path': { body: Buffer|string, type, headers,
// chunk: bytes per write, delayMs: pause between writes, noLength: no Content-Length } }.
// Each route counts its answers in route.served and the ones cut short by the other side in
// route.cut. Result: { port, url(path), close() }.
async function startOrigin(routes) {
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const route = routes[new URL(req.url, 'http://x').pathname];
    if (!route) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not here');
      return;
    }
    const body = Buffer.isBuffer(route.body) ? route.body : Buffer.from(route.body);
    const headers = Object.assign({ 'Content-Type': route.type || 'application/octet-stream' }, route.headers);
    if (!route.noLength) headers['Content-Length'] = body.length;
    res.writeHead(route.status || 200, headers);
    route.served = (route.served || 0) + 1;
    let done = false;
    res.on('close', () => { if (!done) route.cut = (route.cut || 0) + 1; });
    const chunk = route.chunk || body.length || 1;
    for (let at = 0; at < body.length; at += chunk) {
      if (res.destroyed) return;
      res.write(body.subarray(at, at + chunk));
      if (route.delayMs && at + chunk < body.length) await new Promise((r) => setTimeout(r, route.delayMs));
    }
    done = true;
    res.end();
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    url: (p) => `http://127.0.0.1:${port}${p}`,
    close: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }),
  };
}

// Debian's chromium through the gateway's proxy, loopback included, background networking off.
// credentials: { username, password } for a gateway with proxy authentication.
async function launchBrowser(gw, credentials) {
  return playwright().chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    proxy: Object.assign({ server: gw.proxy, bypass: '<-loopback>' }, credentials || {}),
    args: [
      '--proxy-bypass-list=<-loopback>',
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-default-apps',
      '--disable-sync',
      '--disable-extensions',
      '--disable-domain-reliability',
      '--disable-client-side-phishing-detection',
      '--safebrowsing-disable-auto-update',
      '--no-pings',
      '--no-first-run',
      '--no-default-browser-check',
      '--metrics-recording-only',
      '--dns-prefetch-disable',
      '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,OptimizationHints,' +
        'Translate,MediaRouter,DialMediaRouteProvider,NetworkTimeServiceQuerying,' +
        'AutofillServerCommunication,CertificateTransparencyComponentUpdater,' +
        'InterestFeedContentSuggestions,PrivacySandboxSettings4',
    ],
  });
}

// Saves a full-page screenshot as ARTIFACTS/<name>.png and returns its path.
async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// The real curl through the gateway (asynchronous, so that origins of this process still
// answer): resolves { status, body (Buffer), headers (text), error }.
function curl(gw, url, args = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vendrel-curl-'));
  const out = path.join(dir, 'body');
  const head = path.join(dir, 'head');
  const child = spawn('curl', ['-s', '-S', '--max-time', '120', '-x', gw.proxy, '-o', out, '-D', head,
    '-w', '%{http_code}', ...args, url], { env: cleanEnv({}) });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve) => child.on('close', () => {
    const result = {
      status: Number(stdout) || 0,
      body: fs.existsSync(out) ? fs.readFileSync(out) : Buffer.alloc(0),
      headers: fs.existsSync(head) ? fs.readFileSync(head, 'latin1') : '',
      error: stderr,
    };
    fs.rmSync(dir, { recursive: true, force: true });
    resolve(result);
  }));
}

// The lines of the installation's access log, each written once its request has ended (and
// been booked by the plug-in).
function accessLog(gw) {
  const log = path.join(gw.root, 'var', 'log', 'vendrel-proxy', 'access.log');
  return fs.existsSync(log) ? fs.readFileSync(log, 'latin1').split('\n') : [];
}

// Hosts that the proxy refused for the test (what the browser tried on its own), from the
// installation's access log.
function refusedHosts(gw) {
  const hosts = new Set();
  for (const line of accessLog(gw)) {
    const f = line.split(' ');
    if (f.length < 7 || f[5] !== '403') continue;
    const target = f[4];
    try { hosts.add(new URL(target).hostname); } catch (e) { hosts.add(target.split(':')[0]); }
  }
  return [...hosts].filter((h) => h !== '127.0.0.1' && !INTERFACE_HOSTS.includes(h));
}

// Ends what a test file started (any of them may be missing), and prints what the test rule
// refused on the browser's own.
async function stopAll({ browser, origin, gw }) {
  if (browser) await browser.close();
  if (origin) await origin.close();
  if (gw) {
    const refused = refusedHosts(gw);
    if (refused.length) console.log('# refused by the test rule (the browser on its own):', refused.join(' '));
    await gw.stop();
  }
}

function sha256(buffer) {
  return crypto.createHash('sha256').update(buffer).digest('hex');
}

module.exports = {
  ARTIFACTS, BUILD, INTERFACE_HOSTS, INTERFACE_URL, REPO,
  startGateway, startOrigin, launchBrowser, screenshot, curl, accessLog, refusedHosts, stopAll, sha256,
};
