// The web client in a real browser (Debian's chromium, driven headless by
// puppeteer-core) against the real parts: the local platform (nats-server with
// its WebSocket listener, identity provider, backend, the page's server),
// `mirn-acp serve` running the demo agent, and the page speaking to the bus.
//
//   node --test tests/web/web_test.mjs
//
// MIRN_ACP_BIN names the binary (default build/default/mirn-acp); CHROMIUM the
// browser (default /usr/bin/chromium). MIRN_WEB_SCREENSHOT_DIR, when set, gets
// the screenshots that docs/DEMO.md shows.
//
// Clicks are real mouse events (taps on the phone size) at the visible centre
// of the element meant, after checking that the element there is that one:
// what a user would hit, not what the DOM could reach.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const devModules = path.join(root, "dev", "node_modules");
const bin = process.env.MIRN_ACP_BIN ?? path.join(root, "build", "default", "mirn-acp");
const chromium = process.env.CHROMIUM ?? "/usr/bin/chromium";
const shotDir = process.env.MIRN_WEB_SCREENSHOT_DIR ?? "";
// The bound of each wait for the page: generous, for a two-core machine
// that runs the sanitizer suites beside this one (a wait ends at its event).
const wait = { timeout: 45000 };
const desktop = { width: 1280, height: 860 };
const phone = { width: 390, height: 844, isMobile: true, hasTouch: true };
const sizes = [
  { name: "desktop", viewport: desktop },
  { name: "phone", viewport: phone },
];

if (!fs.existsSync(path.join(devModules, "puppeteer-core")) || !fs.existsSync(path.join(devModules, "nats.ws"))) {
  throw new Error("dev/node_modules lacks puppeteer-core or nats.ws; run scripts/setup.sh (or: cd dev && npm ci)");
}
const { default: puppeteer } = await import(path.join(devModules, "puppeteer-core", "lib", "esm", "puppeteer", "puppeteer-core.js"));
const { connect, StringCodec } = createRequire(path.join(root, "dev", "package.json"))("nats");

const work = fs.mkdtempSync(path.join(os.tmpdir(), "mirn-web-test-"));
const cfg = path.join(work, "cfg");
const workspace = path.join(cfg, "workspace");
let serve = null;
let webServe = null;
let browser = null;
let page = null;
let state = null;
let pageErrors = [];

function mirnDev(...args) {
  const r = spawnSync(process.execPath, [path.join(root, "dev", "mirn-dev.mjs"), ...args], { encoding: "utf8", timeout: 30000 });
  if (r.status !== 0) throw new Error(`mirn-dev ${args.join(" ")}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

async function waitFor(what, cond, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function exited(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve(false), ms);
    child.once("exit", () => {
      clearTimeout(t);
      resolve(true);
    });
  });
}

// How many "mirn-acp ready" lines the directory's log holds: every bridge of
// the directory logs to one file.
function readyCount(dir) {
  const log = path.join(dir, "logs", "mirn-acp.log");
  return fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("mirn-acp ready").length - 1 : 0;
}

// `mirn-acp serve` for `profile` of the configuration directory `dir`, once it is ready.
async function startServe(dir, profile, env = {}) {
  fs.mkdirSync(path.join(dir, "logs"), { recursive: true });
  const readyBefore = readyCount(dir);
  const out = fs.openSync(path.join(dir, "logs", "serve.out"), "a");
  const child = spawn(bin, ["serve", "--config-dir", dir, "--profile", profile], {
    stdio: ["ignore", out, out],
    env: { ...process.env, ...env },
  });
  fs.closeSync(out);
  // Every bridge of the directory logs to one file: this one is ready at the next "ready" line.
  await waitFor("mirn-acp ready", () => {
    if (child.exitCode !== null) throw new Error(`serve ended: ${fs.readFileSync(path.join(dir, "logs", "serve.out"), "utf8")}`);
    return readyCount(dir) > readyBefore;
  });
  return child;
}

async function stopServe(child) {
  if (!child) return;
  child.kill("SIGTERM");
  if (!(await exited(child, 15000))) child.kill("SIGKILL");
}

async function startStack() {
  assert.ok(fs.existsSync(bin), `no mirn-acp binary at ${bin}`);
  assert.ok(fs.existsSync(chromium), `no browser at ${chromium}: scripts/setup.sh installs Debian's chromium`);
  // Access tokens live 15 seconds: the page refreshes its own (after 12 s) during the run.
  mirnDev("up", "--dir", cfg, "--detach", "--token-ttl", "15");
  state = JSON.parse(fs.readFileSync(path.join(cfg, "platform", "state.json"), "utf8"));
  serve = await startServe(cfg, "demo", { DEMO_AGENT_DELAY_MS: "40" });
  // A second bridge runs the browser tests' own agent (tests/web/agent.mjs).
  const q = JSON.stringify;
  fs.appendFileSync(
    path.join(cfg, "mirn-acp.yaml"),
    ["  web:", "    command: node", `    args: [${q(path.join(root, "tests", "web", "agent.mjs"))}]`, `    default_cwd: ${q(workspace)}`,
      "    bridge_id: webtest", ""].join("\n"),
  );
  webServe = await startServe(path.join(cfg), "web");
}

// A test of the stack whose failure has the logs printed when the stack stops.
let failed = false;
function check(name, fn) {
  test(name, async (t) => {
    try {
      await fn(t);
    } catch (err) {
      failed = true;
      throw err;
    }
  });
}

function printLogs(dir = cfg) {
  for (const f of ["logs/mirn-acp.log", "logs/serve.out", "platform/platform.log"]) {
    const file = path.join(dir, f);
    if (!fs.existsSync(file)) continue;
    const lines = fs.readFileSync(file, "utf8").trimEnd().split("\n").slice(-40);
    console.error(`--- ${f}\n${lines.join("\n")}`);
  }
}

async function stopStack() {
  await stopServe(webServe);
  await stopServe(serve);
  if (state) mirnDev("down", "--dir", cfg);
}

async function openPage() {
  page = await browser.newPage();
  await page.setViewport(desktop);
  page.on("pageerror", (e) => pageErrors.push(e.message));
  // What the page reports of a message it could not show (bus.js's guard).
  page.on("console", (m) => {
    if (m.type() === "error" && /could not be shown/.test(m.text())) pageErrors.push(m.text());
  });
  const res = await page.goto(state.web.url, { waitUntil: "domcontentloaded" });
  await page.waitForSelector("body[data-ready=yes]", wait);
  return res;
}

// One browser for every test. It accepts the self-signed certificate of the
// TLS test; the other pages are plain HTTP on loopback.
let launched = null;
function launchBrowser() {
  const args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--ignore-certificate-errors"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  launched ??= puppeteer.launch({ executablePath: chromium, args, timeout: 30000 });
  return launched;
}

after(async () => {
  if (launched) await (await launched.catch(() => null))?.close().catch(() => {});
});

const transcriptText = (p = page) => p.$eval("#transcript", (e) => e.innerText);
const answerText = (turn, p = page) => p.$$eval(`${turn} .answer`, (els) => els.map((e) => e.innerText).join(""));
const count = (sel, p = page) => p.$$eval(sel, (els) => els.length);
const occurrences = (text, needle) => text.split(needle).length - 1;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Where a user would hit the element `selector`: scrolled into view, the
// centre of the part of it that the window and its scrolling boxes show.
// Throws, naming what is there instead, when another element is on top.
async function hit(p, selector) {
  const handle = await p.waitForSelector(selector, { ...wait, visible: true });
  const spot = await handle.evaluate((el) => {
    el.scrollIntoView({ block: "nearest", inline: "nearest" });
    const r = el.getBoundingClientRect();
    let [top, left, bottom, right] = [r.top, r.left, r.bottom, r.right];
    for (let a = el.parentElement; a; a = a.parentElement) {
      const st = getComputedStyle(a);
      if (!/(auto|scroll|hidden)/.test(`${st.overflowX} ${st.overflowY}`)) continue;
      const ar = a.getBoundingClientRect();
      [top, left, bottom, right] = [Math.max(top, ar.top), Math.max(left, ar.left), Math.min(bottom, ar.bottom), Math.min(right, ar.right)];
    }
    [top, left, bottom, right] = [Math.max(top, 0), Math.max(left, 0), Math.min(bottom, innerHeight), Math.min(right, innerWidth)];
    if (bottom <= top || right <= left) return { error: "it is scrolled out of sight" };
    const x = (left + right) / 2;
    const y = (top + bottom) / 2;
    const there = document.elementFromPoint(x, y);
    const name = (e) => (e ? `<${e.tagName.toLowerCase()}${e.id ? ` id=${e.id}` : ""}${e.className && typeof e.className === "string" ? ` class="${e.className}"` : ""}>` : "nothing");
    if (!there || !(there === el || el.contains(there))) return { error: `at its centre (${Math.round(x)}, ${Math.round(y)}) is ${name(there)}` };
    return { x, y };
  });
  if (spot.error) throw new Error(`cannot click ${selector}: ${spot.error}`);
  return spot;
}

// A real click (a tap on a touch screen) at the visible centre of `selector`.
async function click(selector, p = page) {
  const { x, y } = await hit(p, selector);
  if (p.viewport()?.hasTouch) await p.touchscreen.tap(x, y);
  else await p.mouse.click(x, y);
}

// Opens the side panel on a narrow screen, where it is behind the menu button.
async function showSide(p = page) {
  const folded = await p.$eval("#menu", (m) => getComputedStyle(m).display !== "none" && m.getAttribute("aria-expanded") !== "true");
  if (folded) await click("#menu", p);
}

async function newConversation(bridge = "demo", p = page) {
  await showSide(p);
  const before = await p.$eval("#conv-head", (e) => e.textContent);
  await click(`.bridge[data-bridge="${bridge}"] button.item`, p);
  await p.waitForFunction(() => !document.querySelector("#new-conversation").disabled, wait);
  await click("#new-conversation", p);
  await p.waitForFunction(
    (b) => document.querySelector("#conv-head").textContent !== b && !document.querySelector("#send").disabled,
    wait,
    before,
  );
  return p.$eval("#conv-head", (e) => /Conversation (\S+)/.exec(e.textContent)[1]);
}

async function openConversationItem(conv, p = page) {
  await showSide(p);
  await click(`.conversation[data-conversation="${conv}"] button.item`, p);
  await p.waitForFunction((c) => document.querySelector("#conv-meta").textContent.includes(c) && !document.querySelector("#send").disabled, wait, conv);
}

// Sends `text` and waits until the page shows it as a turn, or says why not
// (the page pings the bridge first).
async function sendPrompt(text, p = page) {
  await p.$eval("#prompt", (e, t) => {
    e.value = t;
  }, text);
  const turns = await count(".turn", p);
  await click("#send", p);
  await shownAsTurn(p, turns);
}

async function shownAsTurn(p, turnsBefore) {
  await p.waitForFunction(
    (n) => document.querySelectorAll(".turn").length > n || !document.querySelector("#composer-note").hidden,
    wait,
    turnsBefore,
  );
}

// The newest turn's open permission card, drawn whole (its diff loaded):
// what a user sees before reaching for a button.
async function openPermission(p = page) {
  await p.waitForSelector(".turn:last-of-type .permission:not(.answered):not(:has(.diff-loading)) .option", wait);
}

async function turnEnded(p = page, turn = ".turn:last-of-type") {
  await p.waitForSelector(`${turn} :is(.turn-end, .turn-error)`, wait);
}

// Waits for the newest turn's tool call to reach `state` and its usage to show.
// The bridge may publish the agent's last updates after the turn's result.
async function toolSettled(state) {
  await page.waitForSelector(`.turn:last-of-type .tool[data-state="${state}"]`, wait);
  await page.waitForSelector(".turn:last-of-type .usage", wait);
}

// How far the transcript's end is below what it shows, in px.
const distanceToEnd = (p = page) => p.$eval("#transcript", (e) => e.scrollHeight - e.scrollTop - e.clientHeight);

// A bus connection of the test's own, acting as another client.
async function busClient(st = state) {
  return connect({ servers: st.nats.url, timeout: 5000 });
}

// The envelopes published on `subject` from now on, as they come.
function record(nc, subject) {
  const sc = StringCodec();
  const got = [];
  const sub = nc.subscribe(subject, {
    callback: (err, m) => {
      if (!err) got.push({ subject: m.subject, ...JSON.parse(sc.decode(m.data)) });
    },
  });
  return { got, stop: () => sub.unsubscribe() };
}

// axe-core's findings on the page as it is, as "rule: target" lines.
const axeSource = fs.readFileSync(path.join(devModules, "axe-core", "axe.min.js"), "utf8");
async function axeViolations(p = page) {
  if (!(await p.evaluate(() => typeof window.axe === "object"))) await p.evaluate(axeSource);
  const found = await p.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).slice(0, 4).join(", ")}`);
  });
  return found;
}

// The body's size and encoding of GET `url` with the request headers `headers`.
function fetchRaw(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(url, { headers, timeout: 5000 }, (res) => {
        const parts = [];
        res.on("data", (d) => parts.push(d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, bytes: Buffer.concat(parts).length }));
      })
      .on("error", reject);
  });
}

// The bytes the page downloads when it starts (its own files and the vendor
// files it loads), summed over what went over the wire.
async function pageWeight(url) {
  const p = await browser.newPage();
  await p.setCacheEnabled(false);
  const cdp = await p.createCDPSession();
  await cdp.send("Network.enable");
  const sizes = new Map();
  cdp.on("Network.responseReceived", (e) => sizes.set(e.requestId, { url: e.response.url, bytes: 0 }));
  cdp.on("Network.loadingFinished", (e) => {
    const s = sizes.get(e.requestId);
    if (s) s.bytes = e.encodedDataLength;
  });
  await p.goto(url, { waitUntil: "networkidle0" });
  await p.waitForSelector("body[data-ready=yes]", wait);
  await p.close();
  const files = [...sizes.values()].filter((s) => /\/(app|vendor)\/|\/$/.test(new URL(s.url).pathname));
  return { bytes: files.reduce((a, s) => a + s.bytes, 0), files: files.length };
}

// Whether nats-server's WebSocket listener upgrades a request from `origin`.
function websocketAccepted(port, origin) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: "127.0.0.1",
      port,
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": Buffer.from("0123456789abcdef").toString("base64"),
        Origin: origin,
      },
      timeout: 5000,
    });
    req.on("upgrade", (_res, socket) => {
      socket.destroy();
      resolve(true);
    });
    req.on("response", (res) => {
      res.resume();
      resolve(false);
    });
    req.on("timeout", () => req.destroy(new Error("no answer from the WebSocket listener")));
    req.on("error", reject);
    req.end();
  });
}

// The status of GET /session with the given Host header.
function sessionStatus(port, host) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: "/session", headers: { Host: host }, timeout: 5000 }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("timeout", () => req.destroy(new Error("no answer from the page's server")));
    req.on("error", reject);
  });
}

describe("web client", { timeout: 900000 }, () => {
  before(async () => {
    await startStack();
    browser = await launchBrowser();
    const res = await openPage();
    const csp = res.headers()["content-security-policy"] ?? "";
    assert.match(csp, /script-src 'self'(;|$)/, "the page forbids inline and foreign scripts");
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
  });

  after(async () => {
    await page?.close().catch(() => {});
    if (failed) printLogs();
    await stopStack();
    if (failed) console.error(`(kept ${work})`);
    else fs.rmSync(work, { recursive: true, force: true });
  });

  check("lists the bridges that answer discovery, with their profiles, and pings one", async () => {
    await page.waitForSelector('.bridge[data-bridge="webtest"] .badge.online', wait);
    const bridge = await page.$eval('.bridge[data-bridge="demo"]', (e) => e.innerText);
    assert.match(bridge, /profile demo/);
    assert.match(bridge, /online/);
    assert.ok(bridge.includes(workspace), bridge);
    await click('.bridge[data-bridge="demo"] .ping-button');
    const ping = '.bridge[data-bridge="demo"] .ping';
    await page.waitForFunction((sel) => document.querySelector(sel).textContent.startsWith("up"), wait, ping);
    assert.match(await page.$eval(ping, (e) => e.textContent), /^up \(profile demo, \d+ ms\)$/);
  });

  check("a prompt streams a rendered answer; allowing the write writes the agent's file", async () => {
    const conv = await newConversation();
    assert.ok(await page.$(`.conversation[data-conversation="${conv}"]`), "the new conversation is listed");
    await sendPrompt("Please say **hello** in a file");
    await openPermission();
    // Streamed before the turn ends, and rendered as Markdown.
    assert.equal(await page.$eval(".turn:last-of-type .answer strong", (e) => e.textContent), "hello");
    assert.equal(await count(".turn:last-of-type :is(.turn-end, .turn-error)"), 0);
    assert.equal(await page.$eval(".turn:last-of-type .tool", (e) => e.dataset.state), "running");
    await page.waitForSelector(".turn:last-of-type .permission .diff-table", wait);
    const card = await page.$eval(".turn:last-of-type .permission", (e) => e.innerText);
    assert.match(card, /Permission: Write hello.txt \(edit\)/);
    assert.ok(card.includes("You asked: Please say **hello** in a file"), "the diff shows the new text");
    assert.deepEqual(await page.$$eval(".turn:last-of-type .permission .options button", (bs) => bs.map((b) => b.textContent)), [
      "Allow this write",
      "Skip this write",
      "Dismiss",
    ]);
    await click('.turn:last-of-type .permission button[data-option="allow"]');
    await turnEnded();
    await toolSettled("completed");
    const text = await transcriptText();
    assert.match(text, /Turn ended: end_turn/);
    assert.match(text, /Done: hello.txt now says hello/);
    assert.match(text, /context [\d,]+ \/ 200,000 tokens · cost \$0\.0042/);
    assert.equal(await page.$eval(".turn:last-of-type .tool", (e) => e.dataset.state), "completed");
    assert.equal(await page.$eval(".turn:last-of-type .tool-kind", (e) => e.textContent), "edit", "a finished call keeps its kind");
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), true, "no stop button once the turn is over");
    assert.match(fs.readFileSync(path.join(workspace, "hello.txt"), "utf8"), /You asked: Please say \*\*hello\*\* in a file/);
    // The list names the conversation after its first prompt.
    assert.equal(await page.$eval(`.conversation[data-conversation="${conv}"] .title`, (e) => e.textContent), "Please say **hello** in a file");
    assert.equal(await page.$eval("#conv-title", (e) => e.textContent), "Please say **hello** in a file");
    if (shotDir) await page.screenshot({ path: path.join(shotDir, "web-client.png") });
  });

  check("refusing or dismissing the request leaves the file alone, and the card folds to its outcome", async () => {
    const cases = [
      { option: "reject", outcome: "Refused: Write hello.txt" },
      { option: null, outcome: "Dismissed: Write hello.txt" },
    ];
    for (const c of cases) {
      const file = path.join(workspace, "hello.txt");
      const beforeText = fs.readFileSync(file, "utf8");
      await sendPrompt(`${c.option ?? "dismiss"} please`);
      await openPermission();
      await click(`.turn:last-of-type .permission ${c.option ? `button[data-option="${c.option}"]` : "button.dismiss"}`);
      await turnEnded();
      await toolSettled("failed");
      assert.equal(await page.$eval(".turn:last-of-type .permission .outcome", (e) => e.textContent), c.outcome, c.outcome);
      assert.equal(await page.$eval(".turn:last-of-type .permission .options", (e) => e.offsetParent === null), true, "the answered card is folded");
      assert.equal(await page.$eval(".turn:last-of-type .tool", (e) => e.dataset.state), "failed", c.outcome);
      assert.match(await answerText(".turn:last-of-type"), /I left hello.txt alone/, c.outcome);
      assert.equal(fs.readFileSync(file, "utf8"), beforeText, c.outcome);
    }
  });

  check("the stop button ends a running turn", async () => {
    await sendPrompt("a turn to cancel");
    await openPermission();
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), false);
    await click("#cancel");
    await turnEnded();
    assert.equal(await page.$eval(".turn:last-of-type .turn-end", (e) => e.textContent), "Turn cancelled");
    assert.equal(await page.$eval(".turn:last-of-type .permission .outcome", (e) => e.textContent), "Dismissed: Write hello.txt");
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), true);
  });

  for (const size of sizes) {
    check(`on the ${size.name} size, Allow of a permission with a long diff is what a click at its centre hits`, async () => {
      await page.setViewport(size.viewport);
      try {
        await newConversation("webtest");
        await sendPrompt("edit 60");
        await openPermission();
        await page.waitForFunction(() => document.querySelector(".turn:last-of-type .permission").innerText.includes("value_59 = 590"), wait);
        // The reader scrolls the transcript up and down the long card.
        await page.$eval("#transcript", (t) => {
          t.scrollTop = 0;
        });
        await page.$eval("#transcript", (t) => {
          t.scrollTop = t.scrollHeight / 3;
        });
        // Every line number stays in its row.
        const strays = await page.$$eval(".turn:last-of-type .diff-table td.ln", (cells) =>
          cells.filter((c) => {
            const a = c.getBoundingClientRect();
            const b = c.parentElement.getBoundingClientRect();
            return a.top < b.top - 0.5 || a.bottom > b.bottom + 0.5;
          }).length,
        );
        assert.equal(strays, 0, "line numbers outside their rows");
        if (shotDir && size.name === "phone") await page.screenshot({ path: path.join(shotDir, "web-client-phone.png") });
        await click('.turn:last-of-type .permission button[data-option="allow"]');
        await turnEnded();
        assert.equal(await page.$eval(".turn:last-of-type .permission .outcome", (e) => e.textContent), "Allowed: Edit notes.py");
        assert.match(await answerText(".turn:last-of-type"), /allowed/);
        // The focus stays in the card's place, not on the page's body.
        assert.notEqual(await page.evaluate(() => document.activeElement?.tagName), "BODY");
      } finally {
        await page.setViewport(desktop);
      }
    });
  }

  check("the view follows a long answer to its end", async () => {
    await newConversation("webtest");
    await sendPrompt("long 3000");
    await turnEnded();
    await page.waitForFunction(() => document.querySelector(".turn:last-of-type .answer").textContent.includes("w2999"), wait);
    await pause(300); // the last render
    assert.ok((await distanceToEnd()) < 60, `the view is ${await distanceToEnd()} px above the end`);
  });

  check("showing a 10,000-chunk answer (figures)", async (t) => {
    await newConversation("webtest");
    const t0 = performance.now();
    await sendPrompt("long 10000");
    await page.waitForFunction(() => document.querySelector(".turn:last-of-type .answer")?.textContent.includes("w9999"), { timeout: 120000 });
    const shown = performance.now() - t0;
    await turnEnded();
    t.diagnostic(`10,000-chunk answer shown whole ${Math.round(shown)} ms after Send`);
  });

  check("a reload after a 2,000-chunk turn keeps its prompt and answer; the streaming costs a handful of storage writes", async () => {
    await newConversation("webtest");
    await page.evaluate(() => {
      window.__writes = 0;
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (...args) {
        window.__writes++;
        return set.apply(this, args);
      };
    });
    await sendPrompt("long 2000");
    await turnEnded();
    const writes = await page.evaluate(() => window.__writes);
    assert.ok(writes < 40, `${writes} storage writes for one 2,000-chunk turn`);
    await pause(1200); // the gathered write
    await page.reload({ waitUntil: "domcontentloaded" });
    await page.waitForSelector("body[data-ready=yes]", wait);
    await turnEnded();
    assert.equal(await page.$eval(".turn:last-of-type .prompt", (e) => e.textContent), "long 2000");
    const answer = await answerText(".turn:last-of-type");
    assert.ok(answer.includes("w0 ") && answer.includes("w1999"), "the whole answer");
  });

  // The second prompt waits in the page while the running turn has not said
  // its agent session yet, and at the bridge when the session is known.
  for (const c of [
    { name: "a new conversation", first: null, queued: "Queued: waits for the agent session of the turn before it" },
    { name: "a conversation with a session", first: "say first", queued: "Queued behind the running turn" },
  ]) {
    check(`a prompt sent during a turn of ${c.name} is queued on its agent session, and Stop stops the running turn`, async () => {
      const conv = await newConversation("webtest");
      const nc = await busClient();
      const bus = record(nc, `mirn.acp.${state.user_id}.webtest.${conv}.*`);
      try {
        if (c.first) {
          await sendPrompt(c.first);
          await turnEnded();
        }
        await sendPrompt("wait");
        const running = await page.waitForSelector('.turn[data-place="running"]', wait);
        const runningId = await running.evaluate((e) => e.dataset.turn);
        await sendPrompt("say second");
        await page.waitForSelector(".turn:last-of-type .turn-badge:not([hidden]) .queued", wait);
        assert.equal(await page.$eval(".turn:last-of-type .queued", (e) => e.textContent), c.queued);
        await click("#cancel");
        await turnEnded(page, `.turn[data-turn="${runningId}"]`);
        assert.equal(await page.$eval(`.turn[data-turn="${runningId}"] .turn-end`, (e) => e.textContent), "Turn cancelled");
        await turnEnded(page, ".turn:last-of-type");
        assert.equal(await page.$eval(".turn:last-of-type .turn-end", (e) => e.textContent), "Turn ended: end_turn");
        assert.equal(await answerText(".turn:last-of-type"), "second");
        const started = bus.got.filter((e) => e.type === "session_started");
        assert.equal(started.length, 1, "one agent session for every turn");
        const prompts = bus.got.filter((e) => e.type === "prompt");
        assert.equal(prompts.at(-1).payload.acp_session_id, started[0].payload.acp_session_id);
        const cancels = bus.got.filter((e) => e.type === "cancel");
        assert.deepEqual(cancels.map((e) => e.turn_id), [runningId], "the cancel names the running turn");
      } finally {
        bus.stop();
        await nc.close();
      }
    });
  }

  check("a second browser continues the conversation's agent session", async () => {
    const conv = await newConversation("webtest");
    await sendPrompt("say first");
    await turnEnded();
    const other = await browser.createBrowserContext(); // its own storage: another browser
    const p2 = await other.newPage();
    const nc = await busClient();
    const bus = record(nc, `mirn.acp.${state.user_id}.webtest.${conv}.*`);
    try {
      await p2.setViewport(desktop);
      await p2.goto(state.web.url, { waitUntil: "domcontentloaded" });
      await p2.waitForSelector("body[data-ready=yes]", wait);
      await openConversationItem(conv, p2);
      assert.match(await p2.$eval(".away-notice", (e) => e.textContent), /not seen the earlier messages .* continue its agent session web-/);
      await sendPrompt("say from the other browser", p2);
      await turnEnded(p2);
      assert.equal(await answerText(".turn:last-of-type", p2), "from the other browser");
      const started = bus.got.filter((e) => e.type === "session_started");
      assert.equal(started.length, 0, "no new agent session");
      const first = await page.$eval(".turn:first-of-type .session", (e) => /Agent session (\S+)/.exec(e.textContent)[1]);
      assert.equal(bus.got.find((e) => e.type === "prompt").payload.acp_session_id, first);
      // The first page sees the other browser's turn as it runs.
      await page.waitForFunction(() => document.querySelector(".turn:last-of-type .answer")?.textContent.includes("from the other browser"), wait);
    } finally {
      bus.stop();
      await nc.close();
      await other.close();
    }
  });

  check("a prompt to a stopped bridge is refused with a clear line and stays in the box", async () => {
    await newConversation("webtest");
    await stopServe(webServe);
    webServe = null;
    try {
      // The page looks for its bridges again on a timer: the list says so without a click.
      await page.waitForSelector('.bridge[data-bridge="webtest"] .badge.offline', { timeout: 25000 });
      await sendPrompt("say anyone there?");
      await page.waitForSelector("#composer-note:not([hidden])", wait);
      assert.match(await page.$eval("#composer-note", (e) => e.textContent), /^Not sent: the bridge webtest is not answering/);
      assert.equal(await page.$eval("#prompt", (e) => e.value), "say anyone there?");
      assert.equal(await count(".turn"), 0, "no turn was started");
      await page.waitForSelector('.bridge[data-bridge="webtest"] .badge.offline', wait);
      assert.match(await page.$eval("#conv-meta", (e) => e.textContent), /offline/);
    } finally {
      webServe = await startServe(cfg, "web");
    }
    await showSide();
    await click("#refresh-bridges");
    await page.waitForSelector('.bridge[data-bridge="webtest"] .badge.online', wait);
    await click("#send");
    await page.waitForSelector(".turn", wait);
    await turnEnded();
    assert.equal(await answerText(".turn:last-of-type"), "anyone there?");
  });

  check("links open a new tab, and the answer shows highlighted code, a table and a task list", async () => {
    await page.reload({ waitUntil: "domcontentloaded" });
    await page.waitForSelector("body[data-ready=yes]", wait);
    const loaded = () => page.evaluate(() => performance.getEntriesByType("resource").some((e) => e.name.includes("/vendor/hljs")));
    await newConversation("webtest");
    assert.equal(await loaded(), false, "the highlighter waits for code");
    await sendPrompt("markdown");
    await turnEnded();
    await page.waitForSelector('.turn:last-of-type code[data-highlighted="yes"]', wait);
    assert.equal(await loaded(), true);
    const shown = await page.$eval(".turn:last-of-type .answer", (a) => ({
      lang: a.querySelector(".code-lang")?.textContent,
      copy: Boolean(a.querySelector(".code-bar button.copy")),
      keyword: a.querySelector("code .hljs-keyword")?.textContent,
      cells: a.querySelectorAll("table td").length,
      border: getComputedStyle(a.querySelector("td")).borderTopStyle,
      tasks: [...a.querySelectorAll(".task-mark")].map((m) => m.getAttribute("aria-label")),
      target: a.querySelector("a").getAttribute("target"),
    }));
    assert.deepEqual(shown, { lang: "python", copy: true, keyword: "def", cells: 4, border: "solid", tasks: ["done", "to do"], target: "_blank" });
    const url = page.url();
    const opened = new Promise((resolve) => browser.once("targetcreated", resolve));
    await click(".turn:last-of-type .answer a");
    const tab = await opened;
    assert.equal(page.url(), url, "the app's own tab stays");
    (await tab.page())?.close();
  });

  check("a finished tool call keeps its kind", async () => {
    await sendPrompt("tool");
    await turnEnded();
    await page.waitForSelector('.turn:last-of-type .tool[data-state="completed"]', wait);
    assert.equal(await page.$eval(".turn:last-of-type .tool-kind", (e) => e.textContent), "read");
  });

  check("text that follows Cancelling goes on in the same answer and code block", async () => {
    const conv = await newConversation("webtest");
    const nc = await busClient();
    try {
      const sc = StringCodec();
      const result = `mirn.acp.${state.user_id}.webtest.${conv}.result`;
      const input = `mirn.acp.${state.user_id}.webtest.${conv}.input`;
      const send = (subject, env) => nc.publish(subject, sc.encode(JSON.stringify(env)));
      const turn = "01JCANCELSPLIT000000000000";
      send(result, { message_id: "01JCANCELSPLIT00000000000A", turn_id: turn, type: "update", payload: { kind: "message_chunk", text: "```js\nlet a" } });
      send(input, { message_id: "01JCANCELSPLIT00000000000C", turn_id: turn, type: "cancel" });
      send(result, { message_id: "01JCANCELSPLIT00000000000B", turn_id: turn, type: "update", payload: { kind: "message_chunk", text: " = 1;\n```\n" } });
      await nc.flush();
      await page.waitForFunction(() => document.querySelector(".turn:last-of-type .answer code")?.textContent.includes("= 1;"), wait);
      assert.equal(await count(".turn:last-of-type .answer"), 1);
      assert.equal(await count(".turn:last-of-type .answer pre"), 1);
      assert.match(await page.$eval(".turn:last-of-type .turn-foot", (e) => e.textContent), /Cancelling/);
      send(result, { message_id: "01JCANCELSPLIT00000000000R", turn_id: turn, type: "result", payload: { answer: "```js\nlet a = 1;\n```\n", stop_reason: "cancelled" } });
      await nc.flush();
      await turnEnded();
      assert.equal(await count(".turn:last-of-type .answer pre"), 1);
    } finally {
      await nc.close();
    }
  });

  check("agent text holding markup runs nothing", async () => {
    await newConversation();
    const payloads = [
      `<script>window.__pwned="script"</script>`,
      `<img src=x onerror="window.__pwned='img'">`,
      `<svg onload="window.__pwned='svg'"></svg>`,
      `[link](javascript:window.__pwned='link')`,
    ];
    for (const p of payloads) {
      await sendPrompt(p);
      await openPermission();
      await click('.turn:last-of-type .permission button[data-option="reject"]');
      await turnEnded();
    }
    await page.$eval(".turn:last-of-type .answer a", (a) => a.click()).catch(() => {}); // a javascript: link must not survive to be clicked
    const found = await page.evaluate(() => ({
      pwned: window.__pwned ?? null,
      scripts: document.querySelectorAll("#transcript script").length,
      handlers: [...document.querySelectorAll("#transcript *")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on"))).length,
      jsLinks: [...document.querySelectorAll("#transcript a")].filter((a) => /^\s*javascript:/i.test(a.getAttribute("href") ?? "")).length,
    }));
    assert.deepEqual(found, { pwned: null, scripts: 0, handlers: 0, jsLinks: 0 });
    // The user's own words are shown as they were typed.
    assert.equal(await page.$eval(".turn:first-of-type .prompt", (e) => e.textContent), payloads[0]);
  });

  check("a turn that fails ends with a readable error line and a Retry", async () => {
    await newConversation("webtest");
    await sendPrompt("fail");
    await turnEnded();
    const line = await page.$eval(".turn:last-of-type .turn-error", (e) => e.textContent);
    assert.equal(line, "Turn failed: acp prompt: Internal error: the agent failed on purpose Retry", "the agent's details, not its JSON");
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), true);
    await click(".turn:last-of-type .turn-error .retry");
    await page.waitForFunction(() => document.querySelectorAll(".turn").length === 2, wait);
    await turnEnded();
    assert.equal(await page.$eval(".turn:last-of-type .prompt", (e) => e.textContent), "fail");
  });

  check("a turn that cannot start ends with a clear error line", async () => {
    await newConversation();
    await click("#session-details summary");
    await page.$eval("#cwd", (e) => {
      e.value = "/proc/no-such-dir/ws";
    });
    await sendPrompt("this turn cannot start");
    await turnEnded();
    const line = await page.$eval(".turn:last-of-type .turn-error", (e) => e.textContent);
    assert.match(line, /^Turn failed: .*working directory \/proc\/no-such-dir\/ws/);
    await page.$eval("#cwd", (e) => {
      e.value = "";
    });
    await click("#session-details summary");
  });

  check("a message that arrives twice is shown once", async () => {
    const conv = await newConversation();
    const nc = await busClient();
    try {
      const sc = StringCodec();
      const subject = `mirn.acp.${state.user_id}.demo.${conv}.result`;
      const chunk = { message_id: "01JDUPL1CATE0000000000000A", turn_id: "turn-dup", type: "update", payload: { kind: "message_chunk", text: "once-only " } };
      const end = { message_id: "01JDUPL1CATE0000000000000B", turn_id: "turn-dup", type: "result", payload: { answer: "once-only ", stop_reason: "end_turn" } };
      for (const env of [chunk, chunk, end, end]) nc.publish(subject, sc.encode(JSON.stringify(env)));
      await nc.flush();
    } finally {
      await nc.close();
    }
    await turnEnded();
    const text = await transcriptText();
    assert.equal(occurrences(text, "once-only"), 1, text);
    assert.equal(occurrences(text, "Turn ended"), 1, text);
  });

  check("messages of the wrong shape are passed over or shown plainly, and what follows them still shows", async () => {
    const conv = await newConversation("webtest");
    const nc = await busClient();
    const errorsBefore = pageErrors.length;
    try {
      const sc = StringCodec();
      const subject = `mirn.acp.${state.user_id}.webtest.${conv}.result`;
      const t = "01JHOST1LE0000000000000000";
      let n = 0;
      const env = (type, payload) => ({ message_id: `01JHOST1LE00000000000000${String(++n).padStart(2, "0")}`, turn_id: t, type, payload });
      const bad = [
        "not json at all",
        "[1,2,3]",
        JSON.stringify({ type: "update", payload: { kind: "message_chunk", text: "no ids" } }),
        JSON.stringify(env("update", "a string payload")),
        JSON.stringify(env("update", { kind: "message_chunk", text: { not: "text" } })),
        JSON.stringify(env("update", { kind: "plan", entries: "not a list" })),
        JSON.stringify(env("update", { kind: "plan", entries: [null, 5, { content: { x: 1 }, status: 7 }] })),
        JSON.stringify(env("update", { kind: "tool_start", tool_call_id: 5, content: "x", locations: [null, 3], raw_input: { a: [1, { b: 2 }] } })),
        JSON.stringify(env("update", { kind: "tool_update", tool_call_id: "5", content: [{ type: "diff", path: 9, old_text: null, new_text: ["x"] }] })),
        JSON.stringify(env("update", { kind: "mode", modes: "x", current_mode_id: 3 })),
        JSON.stringify(env("update", { kind: "config_options", config_options: [{ id: "m", type: "select", options: "x" }, null, 4] })),
        JSON.stringify(env("update", { kind: "commands", commands: [null, { name: 5 }, { name: "ok" }] })),
        JSON.stringify(env("update", { kind: "usage", context_used: "lots", context_size: -1, cost_usd: "free" })),
        JSON.stringify(env("update", { kind: "no_such_kind" })),
        JSON.stringify(env("permission_request", { permission_id: "p1", options: "x", diffs: [{ path: 1, new_text: 2 }], locations: "y" })),
        JSON.stringify(env("no_such_type", {})),
        `{"message_id":"01JHOST1LE0000000000000DEEP","turn_id":"${t}","type":"update","payload":${"[".repeat(5000)}${"]".repeat(5000)}}`,
      ];
      for (const b of bad) nc.publish(subject, sc.encode(b));
      nc.publish(subject, sc.encode(JSON.stringify(env("update", { kind: "message_chunk", text: "still here" }))));
      nc.publish(subject, sc.encode(JSON.stringify(env("result", { answer: "still here", stop_reason: "end_turn" }))));
      await nc.flush();
    } finally {
      await nc.close();
    }
    await page.waitForFunction(() => /still here/.test(document.querySelector("#transcript").innerText), wait).catch(() => {});
    assert.deepEqual(pageErrors.slice(errorsBefore), [], "no script error");
    await turnEnded();
    assert.match(await transcriptText(), /Turn ended: end_turn/);
  });

  check("a reload during a turn says once, inside the turn, what was missed, and shows nothing twice", async () => {
    await newConversation();
    await sendPrompt("reload while I wait");
    await openPermission();
    for (let i = 0; i < 2; i++) {
      await page.reload({ waitUntil: "domcontentloaded" });
      await page.waitForSelector("body[data-ready=yes]", wait);
      await page.waitForSelector(".away-notice", wait);
    }
    assert.equal(await count(".away-notice"), 1, "one gap, one notice");
    assert.equal(await count(".turn .away-notice"), 1, "the notice is in the turn it interrupted");
    assert.match(await page.$eval(".away-notice", (e) => e.textContent), /published while this page was away are not shown/);
    // The restored turn is still running and its question can still be answered.
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), false);
    await openPermission();
    await click('.turn:last-of-type .permission button[data-option="allow"]');
    await turnEnded();
    await toolSettled("completed");
    const answer = await answerText(".turn");
    assert.equal(occurrences(answer, "Hello!"), 1, answer);
    assert.equal(occurrences(answer, "you asked"), 1, answer);
    const shown = {};
    for (const sel of [".turn", ".prompt", ".tool", ".permission", ".usage", ".session", ".turn-end"]) shown[sel] = await count(sel);
    assert.deepEqual(shown, { ".turn": 1, ".prompt": 1, ".tool": 1, ".permission": 1, ".usage": 1, ".session": 1, ".turn-end": 1 });
  });

  check("a turn whose end went by while the page was away stops waiting after a cancel", async () => {
    const conv = await newConversation();
    await sendPrompt("end this while the page is away");
    await openPermission();
    const turnId = await page.$eval(".turn:last-of-type", (e) => e.dataset.turn);
    await page.goto("about:blank");
    // Another client cancels the turn meanwhile; its result goes by unseen.
    const nc = await busClient();
    try {
      const sc = StringCodec();
      const input = `mirn.acp.${state.user_id}.demo.${conv}.input`;
      const result = nc.subscribe(`mirn.acp.${state.user_id}.demo.${conv}.result`, { max: 10, timeout: 15000 });
      nc.publish(input, sc.encode(JSON.stringify({ message_id: "01JCANCELFROMELSEWHERE0000", turn_id: turnId, type: "cancel" })));
      for await (const m of result) {
        if (JSON.parse(sc.decode(m.data)).type === "result") break;
      }
    } finally {
      await nc.close();
    }
    await page.goto(state.web.url, { waitUntil: "domcontentloaded" });
    await page.waitForSelector("body[data-ready=yes]", wait);
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), false, "the page cannot know the turn ended");
    await click("#cancel");
    await page.waitForSelector(".turn:last-of-type .turn-end.unseen", { timeout: 20000 });
    assert.match(await page.$eval(".turn:last-of-type .turn-end.unseen", (e) => e.textContent), /ended while this page was away/);
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), true);
    await page.waitForSelector(`.conversation[data-conversation="${conv}"]:not(:has(.badge.running))`, wait);
  });

  for (const size of sizes) {
    check(`the composer on the ${size.name} size: the keys, the focus, the hint`, async () => {
      await page.setViewport(size.viewport);
      try {
        await newConversation("webtest");
        await click("#prompt");
        await page.keyboard.type("say one");
        await page.keyboard.down("Shift");
        await page.keyboard.press("Enter");
        await page.keyboard.up("Shift");
        await page.keyboard.type("say two");
        assert.equal(await page.$eval("#prompt", (e) => e.value), "say one\nsay two", "Shift+Enter adds a line");
        const turns = await count(".turn");
        if (size.viewport.hasTouch) {
          await page.keyboard.press("Enter");
          assert.equal(await page.$eval("#prompt", (e) => e.value), "say one\nsay two\n", "the phone's return adds a line");
          await click("#send");
        } else {
          await page.keyboard.press("Enter");
        }
        await shownAsTurn(page, turns);
        await turnEnded();
        assert.equal(await answerText(".turn:last-of-type"), "onetwo");
        assert.equal(await page.$eval("#prompt", (e) => e.value), "");
        assert.equal(await page.evaluate(() => document.activeElement?.id), "prompt", "the focus stays in the box");
        assert.match(await page.$eval("#composer-hint", (e) => e.textContent), size.viewport.hasTouch ? /Send sends/ : /Enter sends/);
      } finally {
        await page.setViewport(desktop);
      }
    });
  }

  check("while the page is hidden, a permission request and a turn's end show in the tab's title and as notifications", async () => {
    await page.browserContext().overridePermissions(new URL(state.web.url).origin, ["notifications"]);
    await newConversation("webtest");
    const title = await page.title();
    await page.evaluate(() => {
      window.__notes = [];
      const Real = window.Notification;
      window.Notification = class extends Real {
        constructor(head, options) {
          super(head, options);
          window.__notes.push(`${head}: ${options?.body}`);
        }
      };
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await sendPrompt("edit 3");
    await openPermission();
    await page.waitForFunction(() => document.title.startsWith("(1) Permission needed"), wait);
    await click('.turn:last-of-type .permission button[data-option="allow"]');
    await turnEnded();
    await page.waitForFunction(() => document.title.startsWith("(2) Turn ended"), wait);
    assert.deepEqual(await page.evaluate(() => window.__notes), [
      "The agent asks for permission: The agent asks: Edit notes.py (edit)",
      "The agent's turn ended: The agent answered: allowed",
    ]);
    await page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event("visibilitychange"));
    });
    assert.equal(await page.title(), title, "the title is the page's own again once it is seen");
  });

  for (const size of sizes) {
    check(`on the ${size.name} size, conversations are titled, badged while running, searchable and reached with Tab`, async () => {
      await page.setViewport(size.viewport);
      try {
        const conv = await newConversation("webtest");
        await sendPrompt("wait\nthe search finds this");
        const item = `.conversation[data-conversation="${conv}"]`;
        await showSide();
        await page.waitForSelector(`${item} .badge.running`, wait);
        assert.equal(await page.$eval(`${item} .title`, (e) => e.textContent), "wait");
        await click("#search");
        await page.keyboard.type(conv.slice(-8).toLowerCase());
        assert.deepEqual(await page.$$eval("#conversations .conversation", (els) => els.map((e) => e.dataset.conversation)), [conv]);
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement?.closest(".conversation")?.dataset.conversation), conv);
        await page.$eval("#search", (e) => {
          e.value = "";
          e.dispatchEvent(new Event("input"));
        });
        await openConversationItem(conv);
        await click("#cancel");
        await turnEnded();
        await page.waitForSelector(`${item}:not(:has(.badge.running))`, wait);
      } finally {
        await page.setViewport(desktop);
      }
    });
  }

  check("the page and its libraries are compressed and cached with validators", async (t) => {
    const base = state.web.url;
    const first = await fetchRaw(new URL("/app/app.js", base), { "Accept-Encoding": "br, gzip" });
    assert.equal(first.status, 200);
    assert.equal(first.headers["content-encoding"], "br");
    assert.ok(first.headers.etag, "an ETag");
    const again = await fetchRaw(new URL("/app/app.js", base), { "Accept-Encoding": "br, gzip", "If-None-Match": first.headers.etag });
    assert.equal(again.status, 304);
    assert.equal(again.bytes, 0);
    const plain = await fetchRaw(new URL("/vendor/marked.js", base), {});
    assert.equal(plain.headers["content-encoding"], undefined, "no encoding the browser did not ask for");
    const weight = await pageWeight(base);
    t.diagnostic(`the page's start downloads ${weight.files} files, ${Math.round(weight.bytes / 1024)} KB over the wire`);
  });

  for (const [name, dark] of [
    ["light", false],
    ["dark", true],
  ]) {
    for (const size of sizes) {
      check(`axe finds nothing on the ${name} page at the ${size.name} size`, async () => {
        await page.setViewport(size.viewport);
        await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: dark ? "dark" : "light" }]);
        try {
          await newConversation("webtest");
          await sendPrompt("markdown\nedit 4\ntool");
          await openPermission();
          await page.waitForSelector(".turn:last-of-type .permission .diff-table", wait);
          assert.deepEqual(await axeViolations(), [], "with a permission waiting");
          await click('.turn:last-of-type .permission button[data-option="allow"]');
          await turnEnded();
          await page.waitForSelector('.turn:last-of-type code[data-highlighted="yes"]', wait);
          const background = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
          const level = background.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0) / 3;
          assert.ok(dark ? level < 60 : level > 200, `the ${name} palette: ${background}`);
          assert.deepEqual(await axeViolations(), [], "after the turn");
          if (shotDir && dark && size.name === "desktop") await page.screenshot({ path: path.join(shotDir, "web-client-dark.png") });
        } finally {
          await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
          await page.setViewport(desktop);
        }
      });
    }
  }

  check("fits a phone-sized screen", async () => {
    await page.setViewport(phone);
    const layout = await page.evaluate(() => ({
      overflow: document.documentElement.scrollWidth - window.innerWidth,
      menu: getComputedStyle(document.getElementById("menu")).display !== "none",
      side: getComputedStyle(document.getElementById("side")).display,
    }));
    assert.deepEqual(layout, { overflow: 0, menu: true, side: "none" });
    await click("#menu");
    assert.notEqual(await page.$eval("#side", (e) => getComputedStyle(e).display), "none");
    await page.setViewport(desktop);
  });

  check("only the page's own origin reaches the bus listener and the page's server", async () => {
    const wsPort = state.nats.ws_port;
    const webPort = state.web.port;
    const cases = [
      { origin: `http://127.0.0.1:${webPort}`, accepted: true },
      { origin: `http://localhost:${webPort}`, accepted: true },
      { origin: "http://evil.example", accepted: false },
      { origin: `http://127.0.0.1:${webPort + 1}`, accepted: false },
    ];
    for (const c of cases) assert.equal(await websocketAccepted(wsPort, c.origin), c.accepted, c.origin);
    const hosts = [
      { host: `127.0.0.1:${webPort}`, status: 200 },
      { host: `localhost:${webPort}`, status: 200 },
      { host: `evil.example:${webPort}`, status: 421 },
      { host: "evil.example", status: 421 },
    ];
    for (const h of hosts) assert.equal(await sessionStatus(webPort, h.host), h.status, h.host);
  });

  check("the page raised no script error and kept its sign-in fresh", async () => {
    assert.deepEqual(pageErrors, []);
    assert.match(await page.$eval("#status", (e) => e.textContent), /^connected as /);
    await newConversation(); // the backend still takes the page's refreshed token
  });
});

describe("the page with the demo agent's session state (protocol 2)", { timeout: 600000 }, () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mirn-web-p2-"));
  const dir = path.join(scratch, "cfg");
  let p2State = null;
  let bridge = null;
  let nc = null;
  let bus = null;
  let broke = false;
  const check2 = (name, fn) =>
    test(name, async (t) => {
      try {
        await fn(t);
      } catch (err) {
        broke = true;
        throw err;
      }
    });

  before(async () => {
    mirnDev("up", "--dir", dir, "--detach");
    p2State = JSON.parse(fs.readFileSync(path.join(dir, "platform", "state.json"), "utf8"));
    bridge = await startServe(dir, "demo", { DEMO_AGENT_DELAY_MS: "10" });
    browser = await launchBrowser();
    nc = await busClient(p2State);
    bus = record(nc, `mirn.acp.${p2State.user_id}.demo.*.input`);
    page = await browser.newPage();
    page.on("pageerror", (e) => pageErrors.push(e.message));
    pageErrors = [];
    await page.setViewport(desktop);
    await page.goto(p2State.web.url, { waitUntil: "domcontentloaded" });
    await page.waitForSelector('body[data-ready=yes] .bridge[data-bridge="demo"] .badge.online', wait);
  });

  after(async () => {
    bus?.stop();
    await nc?.close();
    await page?.close().catch(() => {});
    if (broke) printLogs(dir);
    await stopServe(bridge);
    if (p2State) mirnDev("down", "--dir", dir);
    if (broke) console.error(`(kept ${scratch})`);
    else fs.rmSync(scratch, { recursive: true, force: true });
  });

  const sent = (type) => bus.got.filter((e) => e.type === type);
  const allow = async () => {
    await openPermission();
    await click('.turn:last-of-type .permission button[data-option="allow"]');
    await turnEnded();
  };

  for (const size of sizes) {
    check2(`on the ${size.name} size: the agent's thought folded, its plan updated in place, a tool card opened to its diff, the meter, the title, and the model and mode pickers steering the agent`, async () => {
      await page.setViewport(size.viewport);
      try {
        await newConversation("demo");
        await sendPrompt("Greet the reviewers");
        await allow();
        assert.equal(sent("prompt").at(-1).payload.protocol, 2, "the page asks for protocol 2");
        await page.waitForSelector(".turn:last-of-type .usage", wait);
        assert.equal(await count(".turn:last-of-type .plan"), 1, "one plan, updated in place");
        assert.deepEqual(await page.$$eval(".turn:last-of-type .plan-entry", (es) => es.map((e) => `${e.dataset.status} ${e.textContent}`)), [
          "completed ☑Read hello.txt",
          "completed ☑Write hello.txt",
        ]);
        assert.equal(await page.$eval(".turn:last-of-type .thought", (e) => e.open), false, "the thought is folded");
        assert.match(await page.$eval(".turn:last-of-type .thought-text", (e) => e.textContent), /The user asked "Greet the reviewers"/);
        assert.equal(await page.$eval(".turn:last-of-type .tool", (e) => e.open), false);
        await click(".turn:last-of-type .tool-line");
        await page.waitForSelector(".turn:last-of-type .tool[open] .diff-table .diff-add", wait);
        const card = await page.$eval(".turn:last-of-type .tool[open]", (e) => e.innerText);
        assert.match(card, /You asked: Greet the reviewers/, "the diff");
        assert.match(card, /"written":/, "the tool's output");
        assert.equal(await page.$eval(".turn:last-of-type .tool-kind", (e) => e.textContent), "edit");
        assert.match(await page.$eval("#meter-text", (e) => e.textContent), /^1% of 200,000 tokens · \$0\.0042$/);
        await page.waitForFunction(() => document.querySelector("#conv-title").textContent === "Greet the reviewers", wait);
        if (shotDir && size.name === "desktop") await page.screenshot({ path: path.join(shotDir, "web-client-plan.png") });

        assert.equal(await page.$eval("#mode-picker", (e) => e.value), "default");
        const model = 'select[data-config="model"]';
        assert.equal(await page.$eval(model, (e) => e.value), "demo-small");
        const session = await page.$eval(".turn:last-of-type .session", (e) => /Agent session (\S+)/.exec(e.textContent)[1]);
        // A select's list is the browser's own window, out of the page's reach:
        // the test checks that the picker is where a click would hit it, and picks.
        const options = sent("set_config_option").length;
        await hit(page, model);
        await page.select(model, "demo-large");
        await waitFor("set_config_option", () => sent("set_config_option").length === options + 1);
        assert.deepEqual(sent("set_config_option").at(-1).payload, { acp_session_id: session, config_id: "model", value: "demo-large" });
        await page.waitForFunction((sel) => !document.querySelector(sel).disabled, wait, model);
        assert.equal(await page.$eval(model, (e) => e.value), "demo-large");
        await sendPrompt("once more");
        await allow();
        assert.match(await answerText(".turn:last-of-type"), /Speaking as the large demo model/);

        const modes = sent("set_mode").length;
        await hit(page, "#mode-picker");
        await page.select("#mode-picker", "plan");
        await waitFor("set_mode", () => sent("set_mode").length === modes + 1);
        assert.deepEqual(sent("set_mode").at(-1).payload, { acp_session_id: session, mode_id: "plan" });
        await page.waitForFunction(() => !document.querySelector("#mode-picker").disabled, wait);
        assert.equal(await page.$eval("#mode-picker", (e) => e.value), "plan");
        assert.equal(await page.$eval("#control-note", (e) => e.textContent), "");
        await sendPrompt("and now?");
        await turnEnded();
        assert.match(await answerText(".turn:last-of-type"), /In plan mode I only say what I would do/);
        if (shotDir && size.name === "phone") await page.screenshot({ path: path.join(shotDir, "web-client-phone-plan.png") });
      } finally {
        await page.setViewport(desktop);
      }
    });
  }

  check2("a second browser of a conversation shows the agent session's history on request", async () => {
    await newConversation("demo");
    await sendPrompt("Remember the parser");
    await allow();
    const conv = await page.$eval("#conv-meta", (e) => /Conversation (\S+)/.exec(e.textContent)[1]);
    const other = await browser.createBrowserContext(); // its own storage: another browser
    try {
      const p2 = await other.newPage();
      await p2.setViewport(desktop);
      await p2.goto(p2State.web.url, { waitUntil: "domcontentloaded" });
      await p2.waitForSelector('body[data-ready=yes] .bridge[data-bridge="demo"] .badge.online', wait);
      await openConversationItem(conv, p2);
      assert.match(await p2.$eval(".away-notice", (e) => e.textContent), /not seen the earlier messages/);
      await click(".away-notice .show-history", p2);
      await p2.waitForFunction(() => /Session opened/.test(document.querySelector("#transcript").innerText), wait);
      const text = await transcriptText(p2);
      assert.match(text, /Remember the parser/, "the user's message, replayed");
      assert.match(text, /you asked: "Remember the parser"/, "the agent's answer, replayed");
      assert.equal(await count(".show-history", p2), 0);
    } finally {
      await other.close();
    }
  });

  check2("offers the agent's slash commands as the user types /", async () => {
    await click("#prompt");
    await page.keyboard.type("/");
    await page.waitForSelector("#slash:not([hidden])", wait);
    assert.deepEqual(await page.$$eval("#slash .slash-name", (es) => es.map((e) => e.textContent)), ["/hello", "/explain"]);
    await page.keyboard.type("e");
    assert.deepEqual(await page.$$eval("#slash .slash-name", (es) => es.map((e) => e.textContent)), ["/explain"]);
    await page.keyboard.press("Enter");
    assert.equal(await page.$eval("#prompt", (e) => e.value), "/explain ");
    assert.equal(await page.$eval("#slash", (e) => e.hidden), true);
    await page.$eval("#prompt", (e) => {
      e.value = "";
    });
  });

  for (const size of sizes) {
    check2(`on the ${size.name} size, an image goes with the prompt`, async () => {
      await page.setViewport(size.viewport);
      try {
        await newConversation("demo");
        const png = path.join(scratch, "dot.png");
        fs.writeFileSync(png, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64"));
        const [chooser] = await Promise.all([page.waitForFileChooser(wait), click("#attach")]);
        await chooser.accept([png]);
        await page.waitForSelector("#attachments .chip", wait);
        assert.match(await page.$eval("#attachments", (e) => e.textContent), /dot\.png/);
        await sendPrompt("what is in this picture?");
        await openPermission();
        const prompt = sent("prompt").at(-1).payload;
        assert.equal(prompt.attachments.length, 1);
        assert.equal(prompt.attachments[0].type, "image");
        assert.equal(prompt.attachments[0].mime_type, "image/png");
        assert.equal(Buffer.from(prompt.attachments[0].data, "base64").subarray(1, 4).toString(), "PNG");
        assert.equal(await page.$eval(".turn:last-of-type .attachment-image", (e) => e.naturalWidth), 1, "the prompt shows the image");
        assert.match(await answerText(".turn:last-of-type"), /I got 1 attachment/);
        assert.equal(await count("#attachments .chip"), 0, "sent attachments leave the composer");
        await click('.turn:last-of-type .permission button[data-option="reject"]');
        await turnEnded();
      } finally {
        await page.setViewport(desktop);
      }
    });
  }

  check2("an attachment larger than the bus takes is refused with the reason, and the prompt stays", async () => {
    await newConversation("demo");
    const big = path.join(scratch, "big.png");
    fs.writeFileSync(big, Buffer.alloc(1200 * 1024, 7));
    const [chooser] = await Promise.all([page.waitForFileChooser(wait), click("#attach")]);
    await chooser.accept([big]);
    await page.waitForSelector("#attachments .chip", wait);
    const prompts = sent("prompt").length;
    await sendPrompt("look at this big one");
    assert.match(await page.$eval("#composer-note", (e) => e.textContent), /^Not sent: the message is \d+ bytes, more than the bus's maximum of \d+ bytes\.$/);
    assert.equal(await page.$eval("#prompt", (e) => e.value), "look at this big one");
    assert.equal(await count("#attachments .chip"), 1, "the attachment stays to be removed");
    assert.equal(await count(".turn"), 0);
    await pause(300);
    assert.equal(sent("prompt").length, prompts, "nothing went on the bus");
    await click("#attachments .chip-remove");
    assert.equal(await count("#attachments .chip"), 0);
  });

  check2("opens an agent session started in a terminal, with its history; the next prompt continues it", async () => {
    const made = spawnSync(bin, ["new", "--config-dir", dir, "--profile", "demo"], { encoding: "utf8", timeout: 30000 });
    const elsewhere = /conversation (\S+)/.exec(made.stdout)?.[1];
    assert.ok(elsewhere, made.stdout + made.stderr);
    const asked = spawnSync(
      process.execPath,
      [path.join(root, "dev", "mirn-dev.mjs"), "client", "--dir", dir, "prompt", "--bridge", "demo", "--conversation", elsewhere, "--auto-allow", "Fix the parser"],
      { encoding: "utf8", timeout: 60000 },
    );
    assert.equal(asked.status, 0, asked.stdout + asked.stderr);
    await newConversation("demo");
    await click("#session-details summary");
    await click("#list-sessions");
    await page.waitForFunction(() => [...document.querySelectorAll(".agent-session")].some((e) => e.innerText.includes("Fix the parser")), wait);
    const id = await page.$$eval(".agent-session", (es) => es.find((e) => e.innerText.includes("Fix the parser")).dataset.session);
    await click(`.agent-session[data-session="${id}"] .open-session`);
    await page.waitForFunction(() => /Session opened/.test(document.querySelector("#transcript").innerText), wait);
    const text = await transcriptText();
    assert.match(text, /Fix the parser/, "the user's message of the terminal's turn");
    assert.match(text, /you asked: "Fix the parser"/, "the agent's answer in the terminal's turn");
    assert.equal(sent("open_session").at(-1).payload.acp_session_id, id);
    await sendPrompt("and now the tests");
    await allow();
    assert.equal(sent("prompt").at(-1).payload.acp_session_id, id);
    assert.match(await answerText(".turn:last-of-type"), /Turn 2 of session|you asked: "and now the tests"/);
  });

  for (const size of sizes) {
    check2(`axe finds nothing on the page with plan, thought, tool card and pickers at the ${size.name} size`, async () => {
      await page.setViewport(size.viewport);
      try {
        await newConversation("demo");
        await sendPrompt("strip the spaces");
        await allow();
        await click(".turn:last-of-type .tool-line");
        await page.waitForSelector(".turn:last-of-type .tool[open] .diff-table", wait);
        await page.$eval(".turn:last-of-type .thought", (e) => {
          e.open = true;
        });
        assert.deepEqual(await axeViolations(), []);
      } finally {
        await page.setViewport(desktop);
      }
    });
  }

  check2("the page raised no script error", () => {
    assert.deepEqual(pageErrors, []);
  });
});

describe("the page over a stream that keeps the conversation", { timeout: 600000 }, () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mirn-web-durable-"));
  const dir = path.join(scratch, "cfg");
  const agent = path.join(root, "tests", "agent", "agent.mjs");
  let bridge = null;
  let durableState = null;
  let broke = false;

  before(async () => {
    // The test agent streams as many updates as it is told, as fast as the
    // bridge takes them; the platform keeps this profile as written.
    fs.mkdirSync(path.join(dir, "workspace"), { recursive: true });
    const q = JSON.stringify;
    fs.writeFileSync(
      path.join(dir, "mirn-acp.yaml"),
      ["profiles:", "  flood:", "    command: node", `    args: [${q(agent)}]`, `    default_cwd: ${q(path.join(dir, "workspace"))}`,
        "    bridge_id: flood", "    delivery: durable", ""].join("\n"),
    );
    mirnDev("up", "--dir", dir, "--detach", "--durable");
    durableState = JSON.parse(fs.readFileSync(path.join(dir, "platform", "state.json"), "utf8"));
    bridge = await startServe(dir, "flood");
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.setViewport(desktop);
    page.on("pageerror", (e) => pageErrors.push(e.message));
    pageErrors = [];
    await page.goto(durableState.web.url, { waitUntil: "domcontentloaded" });
    await page.waitForSelector("body[data-ready=yes]", wait);
  });

  after(async () => {
    await page?.close().catch(() => {});
    if (broke) printLogs(dir);
    await stopServe(bridge);
    if (durableState) mirnDev("down", "--dir", dir);
    if (broke) console.error(`(kept ${scratch})`);
    else fs.rmSync(scratch, { recursive: true, force: true });
  });

  const ready = async () => {
    await page.goto(durableState.web.url, { waitUntil: "domcontentloaded" });
    await page.waitForSelector("body[data-ready=yes]", wait);
  };
  const answer = async () => (await answerText(".turn")).replace(/\s+/g, "");
  const flood = Array.from({ length: 1000 }, (_, i) => `c${i},`).join("");
  const allowed = "permission:selected:allow";

  test("a reload in the middle of a 2,000-update turn shows every update once, and the result", async (t) => {
    try {
      const conv = await newConversation("flood");
      assert.match(await page.$eval("#conv-head", (e) => e.textContent), /history from stream MIRN/);
      await sendPrompt("stream 1000\npermission\nstream 1000\npermission");
      // A reload while the first thousand updates stream in.
      await page.waitForFunction(() => [...document.querySelectorAll(".turn .answer")].some((e) => e.textContent.includes("c100,")), wait);
      await page.reload({ waitUntil: "domcontentloaded" });
      await page.waitForSelector("body[data-ready=yes]", wait);
      await openPermission();
      assert.equal(await answer(), flood, "the first thousand updates, each once");
      assert.equal(await count(".away-notice"), 0, "nothing is announced as missed");

      // Away from the page, another client answers the request and the second
      // thousand updates go by, up to the next request.
      const first = await page.$eval(".turn:last-of-type .permission", (e) => e.dataset.permission);
      const turnId = await page.$eval(".turn:last-of-type", (e) => e.dataset.turn);
      await page.goto("about:blank");
      const nc = await connect({ servers: durableState.nats.url, timeout: 5000 });
      try {
        const sc = StringCodec();
        const base = `mirn.acp.${durableState.user_id}.flood.${conv}`;
        const results = nc.subscribe(`${base}.result`, { timeout: 30000 });
        const answerIt = { message_id: "01JANSWERFROMELSEWHERE0000", turn_id: turnId, type: "permission_response", payload: { permission_id: first, option_id: "allow" } };
        nc.publish(`${base}.input`, sc.encode(JSON.stringify(answerIt)));
        for await (const m of results) {
          const env = JSON.parse(sc.decode(m.data));
          if (env.type === "permission_request" && env.payload.permission_id !== first) break;
        }
      } finally {
        await nc.close();
      }
      await ready();
      await openPermission();
      assert.equal(await answer(), flood + allowed + flood, "the updates published while the page was away, each once");
      assert.equal(await page.$eval(".turn .permission .outcome", (e) => e.textContent), "Allowed: Edit files");

      await click('.turn:last-of-type .permission:not(.answered) button[data-option="allow"]');
      await turnEnded();
      assert.equal(await answer(), flood + allowed + flood + allowed);
      const shown = {};
      for (const sel of [".turn", ".prompt", ".permission", ".session", ".turn-end", ".turn-error"]) shown[sel] = await count(sel);
      assert.deepEqual(shown, { ".turn": 1, ".prompt": 1, ".permission": 2, ".session": 1, ".turn-end": 1, ".turn-error": 0 });
      assert.equal(await page.$eval(".turn-end", (e) => e.textContent), "Turn ended: end_turn");

      // A reload after the turn shows it the same, read again from the stream.
      const whole = await transcriptText();
      const t0 = performance.now();
      await page.reload({ waitUntil: "domcontentloaded" });
      await page.waitForSelector("body[data-ready=yes]", wait);
      await turnEnded();
      t.diagnostic(`the finished turn shown again from the stream ${Math.round(performance.now() - t0)} ms after the reload`);
      assert.equal(await transcriptText(), whole);
      assert.deepEqual(pageErrors, []);
    } catch (err) {
      broke = true;
      throw err;
    }
  });

  test("with the bridge stopped, Ping and the terminal client's discover say that no bridge answers", async () => {
    try {
      await stopServe(bridge);
      bridge = null;
      await click('.bridge[data-bridge="flood"] .ping-button');
      await page.waitForFunction(() => !/^…?$/.test(document.querySelector('.bridge[data-bridge="flood"] .ping').textContent), wait);
      assert.match(await page.$eval('.bridge[data-bridge="flood"] .ping', (e) => e.textContent), /^no answer: /);
      await page.waitForSelector('.bridge[data-bridge="flood"] .badge.offline', wait);
      const client = (...args) => spawnSync(process.execPath, [path.join(root, "dev", "mirn-dev.mjs"), "client", "--dir", dir, ...args], { encoding: "utf8", timeout: 20000 });
      const discovered = client("discover");
      assert.doesNotMatch(discovered.stdout, /undefined/, discovered.stdout);
      assert.match(discovered.stdout, /no bridge answered/);
      const pinged = client("ping", "flood");
      assert.doesNotMatch(pinged.stdout + pinged.stderr, /stream|seq/, pinged.stdout + pinged.stderr);
      assert.notEqual(pinged.status, 0, pinged.stdout + pinged.stderr);
    } catch (err) {
      broke = true;
      throw err;
    }
  });
});

describe("the page with TLS and a token", { timeout: 300000 }, () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mirn-web-tls-"));
  const dir = path.join(scratch, "cfg");
  const token = "web-token-0123456789abcdef";
  let tlsBrowser = null;
  let tlsState = null;

  before(async () => {
    const made = spawnSync(
      "openssl",
      ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
        "-keyout", path.join(scratch, "key.pem"), "-out", path.join(scratch, "cert.pem")],
      { encoding: "utf8", timeout: 30000 },
    );
    assert.equal(made.status, 0, made.stderr);
    const r = spawnSync(
      process.execPath,
      [path.join(root, "dev", "mirn-dev.mjs"), "up", "--dir", dir, "--detach", "--web-listen", "127.0.0.1:0",
        "--web-tls-cert", path.join(scratch, "cert.pem"), "--web-tls-key", path.join(scratch, "key.pem")],
      { encoding: "utf8", timeout: 30000, env: { ...process.env, MIRN_WEB_TOKEN: token } },
    );
    assert.equal(r.status, 0, r.stdout + r.stderr);
    tlsState = JSON.parse(fs.readFileSync(path.join(dir, "platform", "state.json"), "utf8"));
    tlsBrowser = await launchBrowser();
  });

  after(async () => {
    if (tlsState) spawnSync(process.execPath, [path.join(root, "dev", "mirn-dev.mjs"), "down", "--dir", dir], { timeout: 30000 });
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  test("asks for the token, then speaks to the bus over wss with it", async () => {
    assert.match(tlsState.web.url, /^https:\/\/127\.0\.0\.1:\d+\/$/);
    const p = await tlsBrowser.newPage();
    await p.goto(tlsState.web.url, { waitUntil: "domcontentloaded" });
    await p.waitForSelector("#signin:not([hidden])", wait);
    assert.equal(await p.$eval("#status", (e) => e.textContent), "needs the web token");
    // Without the token the bus listener refuses the page's connection.
    const refused = await p.evaluate(async (url) => {
      const { connect } = await import("/vendor/nats.js");
      try {
        const nc = await connect({ servers: url, reconnect: false, timeout: 5000 });
        await nc.close();
        return "connected";
      } catch (err) {
        return String(err.message ?? err);
      }
    }, tlsState.web.url.replace(/^https:(.*):\d+\/$/, `wss:$1:${tlsState.nats.ws_port}`));
    assert.match(refused, /authorization/i);
    await p.type("#signin-token", token);
    await p.$eval("#signin-form button", (b) => b.click());
    await p.waitForSelector("body[data-ready=yes]", wait);
    assert.equal(await p.$eval("#status", (e) => e.textContent), "connected as dev-user");
    await p.waitForFunction(() => /No bridge answered/.test(document.querySelector("#bridges").innerText), wait);
  });
});

describe("the page's server outside loopback", () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mirn-web-options-"));
  const pem = path.join(scratch, "cert.pem");
  after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const cases = [
    { args: ["--web-listen", "0.0.0.0:0"], error: /not a loopback address; it also needs --web-tls-cert\/--web-tls-key and --web-token/ },
    { args: ["--web-listen", "192.0.2.1:8443", "--web-token", "0123456789abcdef"], error: /needs --web-tls-cert\/--web-tls-key$/m },
    { args: ["--web-listen", "192.0.2.1:8443", "--web-tls-cert", pem, "--web-tls-key", pem], error: /needs --web-token/ },
    { args: ["--web-listen", "192.0.2.1:8443", "--web-tls-cert", pem, "--web-tls-key", pem, "--web-token", "short"], error: /at least 16 characters/ },
    { args: ["--web-listen", "0.0.0.0:8443", "--web-tls-cert", pem, "--web-tls-key", pem, "--web-token", "0123456789abcdef"], error: /name the page's address with --web-origin/ },
    { args: ["--web-listen", "127.0.0.1:8443", "--web-tls-cert", pem], error: /--web-tls-cert and --web-tls-key go together/ },
  ];
  test("is refused without TLS and a token, with the reason", () => {
    fs.writeFileSync(pem, "not used: the options are refused before it is read\n");
    for (const c of cases) {
      const dir = path.join(scratch, "refused");
      const r = spawnSync(process.execPath, [path.join(root, "dev", "mirn-dev.mjs"), "up", "--dir", dir, ...c.args], {
        encoding: "utf8",
        timeout: 20000,
        env: { ...process.env, MIRN_WEB_TOKEN: "" },
      });
      assert.equal(r.status, 2, `${c.args.join(" ")}: ${r.stdout}${r.stderr}`);
      assert.match(r.stderr, c.error, c.args.join(" "));
      assert.equal(fs.existsSync(path.join(dir, "platform", "state.json")), false, "nothing was started");
    }
  });
});
