// Setup, login and logout in the browser, the stream across a server restart,
// and the page as the server sends it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { ConsolePage, useServerAndBrowser, step, eventually, PASSWORD } from "./harness.mjs";

const TEMPLATE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../templates/index.html");

const shared = useServerAndBrowser();
const flow = (fn) => shared.flow(fn)();

const STREAM_AND_LOADS = ["/api/events", "/api/tunnels", "/api/tunnel-status"];

test("first start: setup refuses short and mismatched passwords, then logs in", { timeout: 120000 }, () => flow(async () => {
  const { server, browser } = shared;
  const cp = await ConsolePage.open(browser, server);
  const { page } = cp;

  await step(cp, "setup", async () => {
    await cp.waitView("setupView");
    assert.deepEqual(await cp.visibleView(), ["setupView"]);
    assert.equal(await page.title(), "Tunnel 隧道管理");
    assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "setupPassword");

    for (const [password, confirm, message] of [
      ["abc", "abc", "密码至少需要 4 个字符"],
      ["abcd", "abce", "两次输入的密码不一致"],
    ]) {
      await page.fill("#setupPassword", password);
      await page.fill("#setupConfirm", confirm);
      await page.click("#setupBtn");
      await cp.toast("error", message);
    }
    assert.equal(cp.count("/api/auth/setup", "POST"), 0, "refused on the page");

    await page.fill("#setupPassword", PASSWORD);
    await page.fill("#setupConfirm", PASSWORD);
    await page.click("#setupBtn");
    await cp.toast("success", "密码设置成功");
    await cp.waitView("mainView");
    assert.deepEqual(await cp.visibleView(), ["mainView"]);
    await page.locator("#emptyState", { hasText: "暂无隧道" }).waitFor();
    assert.equal(await page.textContent("#domainText"), "localhost:6639");
    assert.deepEqual(await page.locator("#tunnelHead th").allTextContents(),
      ["名称", "编码", "客户端", "状态", "流量", "公网地址", "操作"]);
    await eventually(() => STREAM_AND_LOADS.every((p) => cp.count(p) >= 1), "list, status and stream");
  });

  await step(cp, "reload", async () => {
    const checks = cp.count("/api/auth/check");
    await page.reload();
    await cp.waitView("mainView");
    assert.equal(cp.count("/api/auth/check"), checks + 1);
    assert.deepEqual(await cp.visibleView(), ["mainView"]);
  });

  await step(cp, "restart", async () => {
    // A restart ends the stream (and every session); the page opens the
    // stream again by itself, one attempt per 5 s.
    const streams = cp.count("/api/events");
    await server.restart();
    await eventually(async () => {
      await page.clock.runFor(1000);
      return cp.count("/api/events") > streams;
    }, "a new stream after the restart", 15000);
    assert.deepEqual(await cp.visibleView(), ["mainView"]);
  });

  await step(cp, "logout", async () => {
    await page.click("#logoutBtn");
    await cp.toast("info", "已退出登录");
    await cp.waitView("loginView");
    assert.deepEqual(await cp.visibleView(), ["loginView"]);
    const counts = STREAM_AND_LOADS.map((p) => cp.count(p));
    // Three reconnect periods and then some: nothing may be asked anymore.
    await page.clock.runFor(16000);
    await page.waitForTimeout(300);
    assert.deepEqual(STREAM_AND_LOADS.map((p) => cp.count(p)), counts);
  });

  await step(cp, "login", async () => {
    await page.click("#loginBtn");
    await cp.toast("error", "请输入密码");
    assert.equal(cp.count("/api/auth/login", "POST"), 0, "an empty password is refused on the page");
    await page.fill("#loginPassword", "not-the-password");
    await page.click("#loginBtn");
    await cp.toast("error", "wrong password");
    assert.deepEqual(await cp.visibleView(), ["loginView"]);

    await page.fill("#loginPassword", PASSWORD);
    await page.press("#loginPassword", "Enter");
    await cp.toast("success", "登录成功");
    await cp.waitView("mainView");
    const check = await page.evaluate(() => fetch("/api/auth/check").then((r) => r.json()));
    assert.deepEqual(check, { setup_done: true, logged_in: true });
  });

  assert.deepEqual(cp.errors, []);
  assert.deepEqual(cp.requests.filter((r) => r.origin !== server.base), [], "nothing loaded from elsewhere");
  await cp.close();
}));

test("a server unreachable at load shows the login card", { timeout: 60000 }, () => flow(async () => {
  const { server, browser } = shared;
  const context = await browser.newContext();
  const page = await context.newPage();
  // The page itself comes from the server; every API call then fails at the
  // network level.
  await page.route("**/api/**", (route) => route.abort("connectionrefused"));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(server.base + "/");
  await page.locator("#loginView").waitFor({ state: "visible" });
  assert.equal(await page.locator("#mainView").isVisible(), false);
  assert.equal(await page.locator("#setupView").isVisible(), false);
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "loginPassword");
  await page.fill("#loginPassword", "whatever");
  await page.click("#loginBtn");
  await page.locator("#toasts .toast.error", { hasText: "请求失败" }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
}));

test("the page is served whole, with the domain in both places and nothing from elsewhere", { timeout: 30000 }, () => flow(async () => {
  const { server } = shared;
  const template = fs.readFileSync(TEMPLATE, "utf8");
  assert.equal(template.split("{{ domain }}").length - 1, 2);

  for (const route of ["/", "/some/console/path"]) {
    const res = await fetch(server.base + route);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "text/html; charset=utf-8");
    const page = await res.text();
    assert.ok(!page.includes("{{ domain }}"));
    assert.equal(page.split("localhost:6639").length - 1, 2, route);
    assert.match(page, /<span class="domain-text" id="domainText">localhost:6639<\/span>/);
    assert.match(page, /const DOMAIN = "localhost:6639";/);
    // No outside script, style sheet, font or image: no source or link
    // attribute, no CSS import or url(), no absolute address with a host.
    assert.doesNotMatch(page, /\s(src|href|srcset)\s*=/i);
    assert.doesNotMatch(page, /@import|url\(/i);
    assert.doesNotMatch(page, /(https?:)?\/\/[a-z0-9[]/i);
  }
}));
