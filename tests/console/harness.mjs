// Runs the real server binary on free loopback ports with a database in a
// temporary directory, and drives its console in headless Chromium.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const SERVER_BINARY = process.env.TUNNEL_SERVER || path.join(ROOT, "build/asan/tunnel-server");
export const MOLEWAY_BINARY = process.env.MOLEWAY || path.join(path.dirname(SERVER_BINARY), "moleway");
export const PASSWORD = "console-pass";

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function listenOnce(host, port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(null));
    srv.listen(port, host, () => {
      const bound = srv.address().port;
      srv.close(() => resolve(bound));
    });
  });
}

export async function freePort() {
  for (let i = 0; i < 50; i++) {
    const port = await listenOnce("127.0.0.1", 0);
    if (port) return port;
  }
  throw new Error("no free port");
}

// A run of `size` ports free right now on every interface (the range
// listeners bind them all).
async function freeRange(size) {
  for (let attempt = 0; attempt < 200; attempt++) {
    const start = await freePort();
    if (start + size > 65000) continue;
    let ok = true;
    for (let p = start; p < start + size && ok; p++) ok = (await listenOnce("0.0.0.0", p)) !== null;
    if (ok) return start;
  }
  throw new Error("no free port range");
}

function connects(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: "127.0.0.1", port }, () => { sock.destroy(); resolve(true); });
    sock.once("error", () => resolve(false));
  });
}

export class Server {
  // `extraEnv` is added to the environment (PATH for fake tools, ...).
  static async start(extraEnv = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "console-test-"));
    const tcp = await freeRange(5);
    const httpPorts = await freeRange(5);
    const env = {
      ...process.env,
      DB_PATH: path.join(dir, "data", "tunnel.db"),
      SERVER_PORT: String(await freePort()),
      SUBDOMAIN_PORT: String(await freePort()),
      TCP_PORT_START: String(tcp),
      TCP_PORT_END: String(tcp + 4),
      HTTP_PORT_START: String(httpPorts),
      HTTP_PORT_END: String(httpPorts + 4),
      TUNNEL_SECRET_KEY_FILE: path.join(dir, "secret.key"),
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || "detect_leaks=0:abort_on_error=1",
      ...extraEnv,
    };
    const server = new Server(dir, env);
    await server.launch();
    return server;
  }

  constructor(dir, env) {
    this.dir = dir;
    this.env = env;
    this.port = Number(env.SERVER_PORT);
    this.base = `http://127.0.0.1:${this.port}`;
    this.output = "";
    this.proc = null;
  }

  async launch() {
    this.proc = spawn(SERVER_BINARY, [], { cwd: this.dir, env: this.env, stdio: ["ignore", "pipe", "pipe"] });
    this.proc.stdout.on("data", (d) => { this.output += d; });
    this.proc.stderr.on("data", (d) => { this.output += d; });
    const exited = new Promise((resolve) => this.proc.once("exit", resolve));
    this.exited = exited;
    for (let i = 0; i < 200; i++) {
      if (this.proc.exitCode !== null) break;
      if (await connects(this.port)) return;
      await sleep(50);
    }
    throw new Error("server did not start listening:\n" + this.output);
  }

  // Killed rather than stopped: these tests are about the console, and a
  // graceful stop can wait its full 10 s for event streams of consoles that
  // have gone (the server notices those only at its next write).
  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill("SIGKILL");
    await this.exited;
  }

  // Same ports, same database.
  async restart() {
    await this.stop();
    await this.launch();
  }

  // Arranges rows the API does not write (traffic totals, direct addresses).
  sql(statement) {
    execFileSync("sqlite3", [this.env.DB_PATH, statement]);
  }

  // Removes the temporary directory unless a test failed, whose screenshots
  // and server log stay there.
  cleanup(failed) {
    if (failed) {
      fs.writeFileSync(path.join(this.dir, "server.log"), this.output);
      console.error(`# kept ${this.dir} (screenshots, server.log)`);
    } else {
      fs.rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

// A logged-in admin session outside the browser, for arranging state.
export class Admin {
  constructor(server) {
    this.server = server;
    this.cookie = "";
  }

  async request(method, route, body) {
    const headers = { Cookie: this.cookie };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const res = await fetch(this.server.base + route, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const setCookie = res.headers.get("set-cookie");
    if (setCookie) this.cookie = setCookie.split(";")[0];
    return { status: res.status, json: await res.json() };
  }

  async login(password = PASSWORD) {
    const check = (await this.request("GET", "/api/auth/check")).json;
    const route = check.setup_done ? "/api/auth/login" : "/api/auth/setup";
    const r = await this.request("POST", route, { password });
    if (r.status !== 200) throw new Error(`login: ${JSON.stringify(r.json)}`);
    return this;
  }

  async createTunnel(name, extra = {}) {
    const r = await this.request("POST", "/api/tunnels", { name, ...extra });
    if (r.status !== 200) throw new Error(`create: ${JSON.stringify(r.json)}`);
    return r.json.tunnel;
  }
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium" });
}

// One browser tab on the console, recording what it asks the server and
// every script error and browser dialog it raises.
export class ConsolePage {
  static async open(browser, server, { width = 1280, height = 860, clock = true } = {}) {
    const context = await browser.newContext({ viewport: { width, height } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.base });
    const page = await context.newPage();
    const cp = new ConsolePage(server, context, page);
    // Fake timers that still run at normal speed, so that the 5-second
    // intervals can be skipped instead of waited for.
    if (clock) await page.clock.install();
    await page.goto(server.base + "/");
    return cp;
  }

  constructor(server, context, page) {
    this.server = server;
    this.context = context;
    this.page = page;
    this.requests = [];
    this.errors = [];
    this.dialogs = [];
    this.confirmAnswer = true;
    page.on("request", (req) => {
      const url = new URL(req.url());
      this.requests.push({ method: req.method(), origin: url.origin, path: url.pathname, search: url.search });
    });
    page.on("pageerror", (err) => this.errors.push(String(err)));
    page.on("dialog", async (dialog) => {
      this.dialogs.push({ type: dialog.type(), message: dialog.message() });
      if (dialog.type() === "confirm" && this.confirmAnswer) await dialog.accept();
      else await dialog.dismiss();
    });
  }

  count(pathname, method = "GET") {
    return this.requests.filter((r) => r.path === pathname && r.method === method).length;
  }

  // Waits for a toast of the kind ("success", "error", "info") holding text.
  async toast(kind, text) {
    const loc = this.page.locator(`#toasts .toast.${kind}`, { hasText: text });
    await loc.first().waitFor({ timeout: 10000 });
    return loc.first();
  }

  async visibleView() {
    const ids = [];
    for (const id of ["setupView", "loginView", "mainView"]) {
      if (await this.page.locator("#" + id).isVisible()) ids.push(id);
    }
    return ids;
  }

  async waitView(id) {
    await this.page.locator("#" + id).waitFor({ state: "visible", timeout: 10000 });
  }

  row(code) {
    return this.page.locator(`#tunnelRows tr[data-code="${code}"]`);
  }

  // The row's cells by column, as the administrator reads them.
  async cells(code) {
    const tds = this.row(code).locator("td");
    await tds.first().waitFor({ timeout: 10000 });
    return tds.allInnerTexts();
  }

  // Labels and addresses of a row's address cell, in order.
  async addresses(code) {
    return this.row(code).locator(".addr").evaluateAll((nodes) =>
      nodes.map((n) => [n.querySelector(".tag").textContent, n.querySelector("code").textContent]));
  }

  async screenshot(name) {
    const file = path.join(this.server.dir, `${name}.png`);
    await this.page.screenshot({ path: file, fullPage: true }).catch(() => {});
    return file;
  }

  async close() {
    await this.context.close();
  }
}

// Polls `fn` until it returns a truthy value; bounded, for state the page
// cannot signal (a request count that must reach a number).
export async function eventually(fn, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last) return last;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// Runs one part of a flow; when it fails, the page as it was is saved as
// `<name>.png` in the server's temporary directory before the error goes on.
export async function step(cp, name, fn) {
  try {
    return await fn();
  } catch (err) {
    const file = await cp.screenshot(name);
    err.message += `\n(screenshot: ${file})`;
    throw err;
  }
}

// One server and one browser shared by the tests of a file. `env` may be a
// function, called once before the server starts.
export function useServerAndBrowser(env = {}) {
  const shared = { server: null, browser: null, failed: false };
  before(async () => {
    shared.server = await Server.start(typeof env === "function" ? await env() : env);
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.stop();
    shared.server?.cleanup(shared.failed);
  });
  // Wraps a test body so that a failure keeps the temporary directory.
  shared.flow = (fn) => async () => {
    try {
      await fn();
    } catch (err) {
      shared.failed = true;
      throw err;
    }
  };
  return shared;
}

// Logs the tab in through the login card.
export async function logInThroughPage(cp, password = PASSWORD) {
  await cp.waitView("loginView");
  await cp.page.fill("#loginPassword", password);
  await cp.page.press("#loginPassword", "Enter");
  await cp.waitView("mainView");
}
