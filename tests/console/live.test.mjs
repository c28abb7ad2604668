// The console follows a real client: moleway publishing a small local web
// app comes online and goes offline while the page stays open, and the
// traffic of a relayed request shows in the row.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import {
  Admin, ConsolePage, useServerAndBrowser, logInThroughPage, step, eventually, MOLEWAY_BINARY,
} from "./harness.mjs";

const shared = useServerAndBrowser();
const flow = (fn) => shared.flow(fn)();

const ANSWER = "a".repeat(1536);
const UPLOAD = "u".repeat(10240);

function startLocalApp() {
  return new Promise((resolve) => {
    const app = http.createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": ANSWER.length });
        res.end(ANSWER);
      });
    });
    app.listen(0, "127.0.0.1", () => resolve(app));
  });
}

class Moleway {
  constructor(args) {
    this.output = "";
    this.proc = spawn(MOLEWAY_BINARY, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.proc.stdout.on("data", (d) => { this.output += d; });
    this.proc.stderr.on("data", (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.proc.once("exit", resolve));
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill("SIGTERM");
    await this.exited;
  }
}

test("a client comes online and goes offline while the page is open", { timeout: 120000 }, () => flow(async () => {
  const { server, browser } = shared;
  const admin = await new Admin(server).login();
  const tunnel = await admin.createTunnel("live-app", { description: "moleway" });
  const key = (await admin.request("GET", `/api/tunnel-token?id=${tunnel.id}`)).json.auth_token;
  const code = tunnel.code;
  const app = await startLocalApp();
  const localPort = app.address().port;

  const cp = await ConsolePage.open(browser, server);
  await logInThroughPage(cp);
  const { page } = cp;
  const row = cp.row(code);
  const status = () => row.locator("td").nth(3).innerText();
  const traffic = () => row.locator(".traffic").innerText();
  let moleway;
  try {
    await step(cp, "offline", async () => {
      assert.equal((await status()).trim(), "离线");
      assert.deepEqual(await cp.addresses(code), [["代理网址", `http://localhost:6639/${code}`]]);
    });

    await step(cp, "online", async () => {
      const listsBefore = cp.count("/api/tunnels");
      moleway = new Moleway(["--server", `ws://127.0.0.1:${server.port}`, "--key", key,
        "--local", `127.0.0.1:${localPort}`, "--subdomain", "liveapp", "--http-port", "--tcp", `${localPort}:web`]);
      await cp.toast("success", `隧道 live-app (${code}) 已上线`);
      await row.locator(".dot.on").waitFor();
      assert.ok(cp.count("/api/tunnels") > listsBefore, "the list was fetched again");
      assert.equal(cp.count("/", "GET"), 1, "no reload");

      // What the server knows once the client has registered everything.
      const info = await eventually(async () => {
        const entry = (await admin.request("GET", "/api/tunnel-status")).json.tunnels[code];
        const listed = (await admin.request("GET", "/api/tunnels")).json.tunnels.find((t) => t.code === code);
        return listed.local_port === localPort &&
          entry && entry.subdomain_url && entry.http_url && entry.tcp_services?.length === 1 && entry;
      }, "the client's registrations");
      const tcpPort = info.tcp_services[0].public_port;
      // The client reports its local address and registers its services just
      // after the online event; the page asks again shortly after.
      await page.clock.runFor(3500);
      const clientCell = () => row.locator("td").nth(2).innerText();
      await eventually(async () => (await cp.addresses(code)).length === 5 &&
        (await clientCell()).trim() === `127.0.0.1:${localPort}`, "the addresses and the client's local address");
      assert.deepEqual(await cp.addresses(code), [
        ["子域名", "https://liveapp.localhost"],
        ["HTTP端口", info.http_url],
        ["WEB", `liveapp.localhost:${tcpPort}`],
        ["全端口", "moleway connect liveapp:PORT"],
        ["代理网址", `http://localhost:6639/${code}`],
      ]);
      assert.match(info.http_url, /^http:\/\/localhost:\d+$/);
      assert.deepEqual((await status()).split("\n").map((s) => s.trim()).filter(Boolean), ["在线", "服务器中转"]);

      await row.locator('.addr:has-text("全端口") [data-action="copy"]').click();
      await cp.toast("success", "已复制到剪贴板");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "moleway connect liveapp:PORT");
    });

    await step(cp, "traffic", async () => {
      // No traffic yet: no reset button.
      assert.equal(await row.locator('[data-action="reset"]').count(), 0);
      const res = await fetch(`${server.base}/${code}/upload`, { method: "POST", body: UPLOAD });
      assert.equal(await res.text(), ANSWER);
      // Counters are not pushed: the figures show at the next load.
      await page.reload();
      await cp.waitView("mainView");
      await row.locator(".dot.on").waitFor();
      const lines = (await traffic()).split("\n").map((s) => s.trim());
      assert.deepEqual(lines, ["服务器中转", "本次 入 10.0 KB · 出 1.50 KB", "累计 入 10.0 KB · 出 1.50 KB · 1 次", "重置统计"]);

      await row.locator('[data-action="reset"]').click();
      assert.ok(cp.dialogs.at(-1).message.includes(code));
      await cp.toast("success", "流量统计已重置");
      await row.locator('[data-action="reset"]').waitFor({ state: "detached" });
      assert.deepEqual((await traffic()).split("\n").map((s) => s.trim()),
        ["服务器中转", "本次 入 0 B · 出 0 B", "累计 入 0 B · 出 0 B"]);
    });

    await step(cp, "offline-again", async () => {
      const res = await fetch(`${server.base}/${code}/again`, { method: "POST", body: UPLOAD });
      assert.equal(res.status, 200);
      await res.text();
      await moleway.stop();
      await cp.toast("info", `隧道 live-app (${code}) 已离线`);
      await row.locator(".dot.off").waitFor();
      assert.equal((await status()).trim(), "离线");
      assert.deepEqual(await cp.addresses(code), [["代理网址", `http://localhost:6639/${code}`]]);
      // The session's traffic is now in the stored totals.
      assert.deepEqual((await traffic()).split("\n").map((s) => s.trim()),
        ["累计 入 10.0 KB · 出 1.50 KB · 1 次", "重置统计"]);
    });
    assert.deepEqual(cp.errors, []);
  } catch (err) {
    if (moleway) err.message += `\nmoleway output:\n${moleway.output}`;
    throw err;
  } finally {
    await moleway?.stop();
    app.close();
    await cp.close();
  }
}));
