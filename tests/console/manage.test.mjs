// Managing tunnels and settings through the console: the dialogs, markup in
// names, traffic figures, the layouts, the domain and the certificate.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Admin, ConsolePage, useServerAndBrowser, logInThroughPage, step, eventually } from "./harness.mjs";

// Stand-ins for sudo, certbot, acme.sh, systemctl and openssl, first on the
// server's PATH: each prints $FAKE_DIR/<name>.out and exits with the status
// in $FAKE_DIR/<name>.exit.
const SUDO = `#!/bin/sh
prog="$1"; shift
[ "$prog" = /root/.acme.sh/acme.sh ] && prog=acme.sh
exec "$prog" "$@"
`;
const TOOL = `#!/bin/sh
name=$(basename "$0")
[ -f "$FAKE_DIR/$name.out" ] && cat "$FAKE_DIR/$name.out"
exit "$(cat "$FAKE_DIR/$name.exit" 2>/dev/null || echo 0)"
`;
const fakeDir = fs.mkdtempSync(path.join(os.tmpdir(), "console-fake-tools-"));
after(() => fs.rmSync(fakeDir, { recursive: true, force: true }));

function fakeTools() {
  for (const [name, text] of [["sudo", SUDO], ["certbot", TOOL], ["acme.sh", TOOL], ["systemctl", TOOL], ["openssl", TOOL]]) {
    fs.writeFileSync(path.join(fakeDir, name), text, { mode: 0o755 });
  }
  return { PATH: `${fakeDir}:${process.env.PATH}`, FAKE_DIR: fakeDir };
}

function tool(name, out, exit = 0) {
  fs.writeFileSync(path.join(fakeDir, `${name}.out`), out);
  fs.writeFileSync(path.join(fakeDir, `${name}.exit`), String(exit));
}

const shared = useServerAndBrowser(fakeTools);
const flow = (fn) => shared.flow(fn)();
let admin;

async function loggedInPage(options) {
  if (!admin) admin = await new Admin(shared.server).login();
  const cp = await ConsolePage.open(shared.browser, shared.server, options);
  await logInThroughPage(cp);
  return cp;
}

async function clipboard(cp) {
  return cp.page.evaluate(() => navigator.clipboard.readText());
}

test("create, key, log and delete dialogs", { timeout: 120000 }, () => flow(async () => {
  const cp = await loggedInPage();
  const { page } = cp;
  let web;

  await step(cp, "create", async () => {
    await page.click("#createBtn");
    await page.locator("#createModal").waitFor({ state: "visible" });
    for (const [name, key, message] of [
      ["   ", "", "请填写隧道名称"],
      ["web", "abc", "自定义密钥至少需要 4 个字符"],
    ]) {
      await page.fill("#createName", name);
      await page.fill("#createKey", key);
      await page.click("#createSubmit");
      await cp.toast("error", message);
    }
    assert.equal(cp.count("/api/tunnels", "POST"), 0, "refused on the page");

    await page.fill("#createName", "  web  ");
    await page.fill("#createKey", "");
    await page.fill("#createDesc", "front end");
    await page.click("#createSubmit");
    await cp.toast("success", "隧道已创建");
    await page.locator("#createResult").waitFor({ state: "visible" });
    assert.equal(await page.locator("#createForm").isVisible(), false);
    const key = await page.textContent("#createdKey");
    const { json } = await admin.request("GET", "/api/tunnels");
    web = json.tunnels.find((t) => t.name === "web");
    assert.equal(web.description, "front end");
    const stored = await admin.request("GET", `/api/tunnel-token?id=${web.id}`);
    assert.equal(key, stored.json.auth_token, "the generated key is shown");
    await page.click("#createdKeyCopy");
    await cp.toast("success", "已复制到剪贴板");
    assert.equal(await clipboard(cp), key);

    // The row arrives without a reload; the key is not shown a second time.
    assert.deepEqual((await cp.cells(web.code)).slice(0, 4).map((c) => c.trim()),
      ["web\nfront end", web.code, "未连接", "离线"]);
    await page.keyboard.press("Escape");
    await page.click("#createBtn");
    assert.equal(await page.locator("#createResult").isVisible(), false);
    assert.equal(await page.inputValue("#createName"), "");
    await page.fill("#createName", "db");
    await page.fill("#createKey", "my-own-key");
    await page.click("#createSubmit");
    await page.locator("#createResult").waitFor({ state: "visible" });
    assert.equal(await page.textContent("#createdKey"), "my-own-key");
    assert.equal(await page.textContent("#createdRun"), "moleway --server ws://localhost:6639 --key my-own-key --local 3000");
    await page.click("#createModal [data-close] >> nth=-1");
    assert.equal(await page.locator("#createModal").isVisible(), false);
  });

  await step(cp, "key", async () => {
    await cp.row(web.code).locator('[data-action="key"]').click();
    const body = page.locator("#keyBody");
    await body.locator(".keybox").waitFor();
    const stored = (await admin.request("GET", `/api/tunnel-token?id=${web.id}`)).json.auth_token;
    assert.equal(await body.locator(".keybox code").textContent(), stored);
    assert.match(await body.textContent(), new RegExp(`web.*${web.code}`));
    await body.locator('[data-action="copy"]').click();
    await cp.toast("success", "已复制到剪贴板");
    assert.equal(await clipboard(cp), stored);
    await page.keyboard.press("Escape");
  });

  await step(cp, "log", async () => {
    const polls = () => cp.count("/api/tunnel-logs");
    const closeWays = [
      ["its close button", () => page.click("#logModal .modal-head [data-close]")],
      ["the Escape key", () => page.keyboard.press("Escape")],
      ["a click on the backdrop", () => page.mouse.click(5, 5)],
    ];
    for (const [way, close] of closeWays) {
      const before = polls();
      await cp.row(web.code).locator('[data-action="log"]').click();
      await page.locator("#logList .logline").first().waitFor();
      assert.equal(polls(), before + 1);
      const lines = await page.locator("#logList .logline").allInnerTexts();
      assert.equal(lines.length, 1);
      assert.match(lines[0], new RegExp(`^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\s+create\\s+tunnel created: ${web.code}$`));
      await page.clock.runFor(5000);
      await eventually(() => polls() === before + 2, "the 5 s poll");
      await close();
      assert.equal(await page.locator("#logModal").isVisible(), false, way);
      await page.clock.runFor(11000);
      await page.waitForTimeout(200);
      assert.equal(polls(), before + 2, `polling goes on after closing by ${way}`);
    }
  });

  await step(cp, "delete", async () => {
    const db = (await admin.request("GET", "/api/tunnels")).json.tunnels.find((t) => t.name === "db");
    await cp.row(db.code).locator('[data-action="delete"]').click();
    await page.locator("#deleteModal").waitFor({ state: "visible" });
    const text = await page.textContent("#deleteText");
    assert.ok(text.includes(`db (${db.code})`) && text.includes("不可撤销"), text);
    await page.click("#deleteModal .modal-foot [data-close]");
    assert.equal(cp.count("/api/tunnels", "DELETE"), 0);

    await cp.row(db.code).locator('[data-action="delete"]').click();
    await page.click("#deleteConfirm");
    await cp.toast("success", "隧道已删除");
    assert.equal(await page.locator("#deleteModal").isVisible(), false);
    await cp.row(db.code).waitFor({ state: "detached" });
    const names = (await admin.request("GET", "/api/tunnels")).json.tunnels.map((t) => t.name);
    assert.deepEqual(names, ["web"]);
  });

  assert.deepEqual(cp.errors, []);
  await cp.close();
}));

test("a tunnel named with markup is shown as text", { timeout: 60000 }, () => flow(async () => {
  const cp = await loggedInPage();
  const { page } = cp;
  const name = "<img src=x onerror=alert(1)>";
  const description = '<b id="bold">"quoted" & more</b>';
  await page.click("#createBtn");
  await page.fill("#createName", name);
  await page.fill("#createDesc", description);
  await page.click("#createSubmit");
  await page.locator("#createResult").waitFor({ state: "visible" });
  await page.keyboard.press("Escape");
  const tunnel = (await admin.request("GET", "/api/tunnels")).json.tunnels.find((t) => t.name === name);
  const row = cp.row(tunnel.code);
  await row.waitFor();
  assert.equal(await row.locator(".t-name").textContent(), name);
  assert.equal(await row.locator(".t-desc").textContent(), description);

  await row.locator('[data-action="delete"]').click();
  assert.ok((await page.textContent("#deleteText")).includes(name));
  await page.keyboard.press("Escape");
  await row.locator('[data-action="log"]').click();
  assert.ok((await page.textContent("#logTitle")).includes(name));
  await page.keyboard.press("Escape");

  await page.waitForTimeout(300);
  assert.equal(await page.locator("img, #bold").count(), 0, "no element made from the name");
  assert.deepEqual(cp.dialogs, []);
  assert.deepEqual(cp.errors, []);
  await admin.request("DELETE", `/api/tunnels?id=${tunnel.id}`);
  await cp.close();
}));

// Stored totals of offline tunnels and how the traffic cell writes them.
const TRAFFIC = [
  // name, bytes in, bytes out, connections, totals line
  ["t-zero", 0, 0, 0, "累计 入 0 B · 出 0 B"],
  ["t-bytes", 1, 1023, 2, "累计 入 1.00 B · 出 1023.0 B · 2 次"],
  ["t-kilo", 1536, 10240, 0, "累计 入 1.50 KB · 出 10.0 KB"],
  ["t-mega", 1048576, 5767168, 7, "累计 入 1.00 MB · 出 5.50 MB · 7 次"],
  ["t-huge", 1073741824 * 3, 1099511627776 * 2000, 1, "累计 入 3.00 GB · 出 2000.0 TB · 1 次"],
];

test("offline tunnels: totals, reset button and addresses; the three layouts", { timeout: 120000 }, () => flow(async () => {
  const { server } = shared;
  if (!admin) admin = await new Admin(server).login();
  const made = {};
  for (const [name, bytesIn, bytesOut, count] of TRAFFIC) {
    const t = await admin.createTunnel(name);
    made[name] = t;
    server.sql(`UPDATE tunnel SET total_bytes_in = ${bytesIn}, total_bytes_out = ${bytesOut},` +
      ` total_connections = ${count} WHERE id = '${t.id}'`);
  }
  const direct = "http://198.51.100.7:8080";
  server.sql(`UPDATE tunnel SET public_url = '${direct}', p2p_info = '{"mode":"upnp"}' WHERE id = '${made["t-kilo"].id}'`);

  const cp = await loggedInPage();
  const { page } = cp;
  await step(cp, "traffic", async () => {
    for (const [name, bytesIn, bytesOut, , totals] of TRAFFIC) {
      const code = made[name].code;
      const traffic = cp.row(code).locator(".traffic");
      // An offline row names no transport and no live figures.
      assert.equal((await traffic.innerText()).split("\n")[0], totals, name);
      assert.equal(await traffic.locator('[data-action="reset"]').count(), bytesIn + bytesOut > 0 ? 1 : 0, name);
      const expected = [["代理网址", `http://localhost:6639/${code}`]];
      if (name === "t-kilo") expected.unshift(["P2P直连", direct]);
      assert.deepEqual(await cp.addresses(code), expected, name);
      assert.equal(await cp.row(code).locator(".badge").count(), 0, name);
    }
  });

  await step(cp, "reset-offline", async () => {
    const code = made["t-bytes"].code;
    cp.confirmAnswer = false;
    await cp.row(code).locator('[data-action="reset"]').click();
    assert.equal(cp.dialogs.at(-1).message.includes(code), true);
    assert.equal(cp.count("/api/tunnel-reset-traffic", "POST"), 0, "declined");
    cp.confirmAnswer = true;
    await cp.row(code).locator('[data-action="reset"]').click();
    await cp.toast("success", "流量统计已重置");
    await cp.row(code).locator('[data-action="reset"]').waitFor({ state: "detached" });
    assert.equal((await cp.row(code).locator(".traffic").innerText()).trim(), "累计 入 0 B · 出 0 B");
  });

  const codes = TRAFFIC.map(([name]) => made[name].code);
  const layout = async (width) => {
    await page.setViewportSize({ width, height: 900 });
    return page.evaluate((codes) => {
      const rows = codes.map((c) => document.querySelector(`#tunnelRows tr[data-code="${c}"]`));
      return {
        head: getComputedStyle(document.querySelector("#tunnelTable thead")).display,
        rowDisplay: [...new Set(rows.map((r) => getComputedStyle(r).display))],
        labels: [...rows[0].cells].map((td) => getComputedStyle(td, "::before").content),
        boxes: rows.map((r) => { const b = r.getBoundingClientRect(); return [b.left, b.top, b.bottom, b.width]; }),
        overflow: document.documentElement.scrollWidth - window.innerWidth,
      };
    }, codes);
  };
  await step(cp, "layout-1024", async () => {
    const l = await layout(1024);
    assert.equal(l.head, "table-header-group");
    assert.deepEqual(l.rowDisplay, ["table-row"]);
    assert.ok(l.labels.every((c) => c === "none" || c === "normal"), String(l.labels));
    assert.ok(l.overflow <= 0, `wider than the window by ${l.overflow} px`);
  });
  for (const width of [768, 400]) {
    await step(cp, `layout-${width}`, async () => {
      const l = await layout(width);
      assert.equal(l.head, "none");
      assert.deepEqual(l.rowDisplay, ["block"]);
      assert.deepEqual(l.labels, ["名称", "编码", "客户端", "状态", "流量", "公网地址", "操作"].map((c) => `"${c}"`));
      // One card per tunnel, stacked, each the width of the list.
      l.boxes.sort((a, b) => a[1] - b[1]);
      for (let i = 1; i < l.boxes.length; i++) {
        assert.ok(l.boxes[i][1] >= l.boxes[i - 1][2], `card ${i} overlaps the one above`);
        assert.equal(l.boxes[i][0], l.boxes[0][0]);
        assert.equal(l.boxes[i][3], l.boxes[0][3]);
      }
      assert.ok(l.overflow <= 0, `wider than the window by ${l.overflow} px`);
      assert.ok(await page.locator("#createBtn").isVisible() && await page.locator("#logoutBtn").isVisible());
    });
  }
  assert.deepEqual(cp.errors, []);
  for (const t of Object.values(made)) await admin.request("DELETE", `/api/tunnels?id=${t.id}`);
  await cp.close();
}));

const daysAhead = (days) => {
  // openssl's form: "Feb  3 04:05:06 2099 GMT", the day padded with a blank.
  const d = new Date(Date.now() + days * 86400000 + 12 * 3600000);
  const month = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"][d.getUTCMonth()];
  const hms = d.toISOString().slice(11, 19);
  return `${month} ${String(d.getUTCDate()).padStart(2, " ")} ${hms} ${d.getUTCFullYear()} GMT`;
};

test("certificate dialog: save, keep the key pair, renew and fail", { timeout: 120000 }, () => flow(async () => {
  const cp = await loggedInPage();
  const { page } = cp;
  const save = async () => { await page.click("#certSave"); };

  await step(cp, "cert-empty", async () => {
    await page.click("#certBtn");
    await page.locator("#certModal").waitFor({ state: "visible" });
    await page.locator("#certStatus .warn", { hasText: "未找到有效的证书文件" }).waitFor();
    assert.equal(await page.inputValue("#certDomain"), "");
    assert.equal(await page.textContent("#certWildcard"), "泛域名证书将覆盖：*.localhost");
    assert.equal(await page.getAttribute("#certKey", "placeholder"), "AccessKey ID");
    for (const [domain, key, secret, message] of [
      ["", "LTAI5tAbCdEfGh", "secret-1", "请填写证书域名"],
      ["example.com", "LTAI5tAbCdEfGh", "", "需同时填写"],
      ["example.com", "", "secret-1", "需同时填写"],
    ]) {
      await page.fill("#certDomain", domain);
      await page.fill("#certKey", key);
      await page.fill("#certSecret", secret);
      await save();
      await cp.toast("error", message);
    }
    assert.equal(cp.count("/api/ssl/config", "POST"), 0, "refused on the page");
    await page.fill("#certDomain", "example.com");
    await page.fill("#certKey", "");
    await page.fill("#certSecret", "");
    await save();
    await cp.toast("error", "missing Aliyun AccessKey");
  });

  await step(cp, "cert-save", async () => {
    await page.fill("#certDomain", " example.com ");
    await page.fill("#certKey", "LTAI5tAbCdEfGh");
    await page.fill("#certSecret", "TopSecret-Value-42");
    await save();
    await cp.toast("success", "证书配置已保存");
    await eventually(async () => (await page.getAttribute("#certKey", "placeholder")) === "LTAI********Gh", "the mask");
    assert.equal(await page.inputValue("#certKey"), "", "the mask is no value");
    assert.equal(await page.inputValue("#certSecret"), "");
    assert.match(await page.getAttribute("#certSecret", "placeholder"), /已配置/);
    assert.equal(await page.inputValue("#certDomain"), "example.com");

    // Only the domain changes: the key fields stay empty and the pair stays.
    await page.fill("#certDomain", "other.example.org");
    await save();
    await cp.toast("success", "证书配置已保存");
    const view = await eventually(async () => {
      const v = (await admin.request("GET", "/api/ssl")).json;
      return v.domain === "other.example.org" && v;
    }, "the new domain");
    assert.equal(view.ali_key_mask, "LTAI********Gh");
    const html = await page.content();
    assert.ok(!html.includes("TopSecret-Value-42") && !html.includes("LTAI5tAbCdEfGh"), "no secret or key on the page");
  });

  await step(cp, "cert-renew", async () => {
    for (const [days, cls] of [[40, "good"], [20, "soon"], [3, "late"]]) {
      const end = daysAhead(days);
      tool("certbot", "certbot: renewed\n");
      tool("openssl", `notBefore=Jan  1 00:00:00 2025 GMT\nnotAfter=${end}\n`);
      await page.click("#certRenew");
      await cp.toast("info", "正在续证");
      await cp.toast("success", `续证成功，证书剩余 ${days} 天`);
      const info = page.locator("#certInfo");
      await info.locator(`.days.${cls}`, { hasText: `${days} 天` }).waitFor();
      const values = await info.locator(".row > span:last-child").allTextContents();
      assert.deepEqual(values, ["other.example.org", "Jan  1 00:00:00 2025 GMT", end, `${days} 天`]);
      assert.match(await page.textContent("#certRenewInfo"), /上次续证：\d{4}-\d\d-\d\dT/);
    }
    // The server counts no days for a date it cannot read.
    tool("openssl", "notAfter=garbage\n");
    await page.click("#certRenew");
    await cp.toast("success", "续证成功，证书剩余 ? 天");

    tool("certbot", "certbot: cannot renew\n", 1);
    tool("acme.sh", "acme.sh: " + "x".repeat(1500) + "\n", 1);
    await page.click("#certRenew");
    await cp.toast("error", "renewal failed");
    const out = await page.locator("#certOutput pre.bad").textContent();
    assert.equal(out, ("acme.sh: " + "x".repeat(1500)).slice(0, 1000));
    assert.equal(await page.locator("#certModal").isVisible(), true);
  });

  assert.deepEqual(cp.errors, []);
  await cp.close();
}));

test("a new domain shows everywhere after the page reloads itself", { timeout: 60000 }, () => flow(async () => {
  const { server } = shared;
  const cp = await loggedInPage();
  const { page } = cp;
  const t = await admin.createTunnel("domain-check");
  await page.reload();
  await cp.waitView("mainView");
  await step(cp, "domain", async () => {
    await page.click("#domainEditBtn");
    assert.equal(await page.inputValue("#domainInput"), "localhost:6639");
    await page.fill("#domainInput", "   ");
    await page.click("#domainSaveBtn");
    await cp.toast("error", "域名不能为空");
    await page.fill("#domainInput", "localhost");
    await page.click("#domainSaveBtn");
    await cp.toast("error", "invalid domain: domain must contain at least one dot");

    await page.fill("#domainInput", "  tunnel.example.com:8443 ");
    const reloaded = page.waitForEvent("load");
    await page.press("#domainInput", "Enter");
    await cp.toast("success", "域名已保存");
    await reloaded;
    await cp.waitView("mainView");
    assert.equal(await page.textContent("#domainText"), "tunnel.example.com:8443");
    assert.deepEqual(await cp.addresses(t.code), [["代理网址", `http://tunnel.example.com:8443/${t.code}`]]);
    const served = await (await fetch(server.base + "/")).text();
    assert.equal(served.split("tunnel.example.com:8443").length - 1, 2);
    assert.ok(!served.includes("localhost:6639"));
  });
  assert.deepEqual(cp.errors, []);
  await cp.close();
}));
