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
const wait = { timeout: 15000 };

if (!fs.existsSync(path.join(devModules, "puppeteer-core")) || !fs.existsSync(path.join(devModules, "nats.ws"))) {
  throw new Error("dev/node_modules lacks puppeteer-core or nats.ws; run scripts/setup.sh (or: cd dev && npm ci)");
}
const { default: puppeteer } = await import(path.join(devModules, "puppeteer-core", "lib", "esm", "puppeteer", "puppeteer-core.js"));
const { connect, StringCodec } = createRequire(path.join(root, "dev", "package.json"))("nats");

const work = fs.mkdtempSync(path.join(os.tmpdir(), "mirn-web-test-"));
const cfg = path.join(work, "cfg");
const workspace = path.join(cfg, "workspace");
let serve = null;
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

// `mirn-acp serve` for `profile` of the configuration directory `dir`, once it is ready.
async function startServe(dir, profile, env = {}) {
  fs.mkdirSync(path.join(dir, "logs"), { recursive: true });
  const out = fs.openSync(path.join(dir, "logs", "serve.out"), "a");
  const child = spawn(bin, ["serve", "--config-dir", dir, "--profile", profile], {
    stdio: ["ignore", out, out],
    env: { ...process.env, ...env },
  });
  fs.closeSync(out);
  const log = path.join(dir, "logs", "mirn-acp.log");
  await waitFor("mirn-acp ready", () => {
    if (child.exitCode !== null) throw new Error(`serve ended: ${fs.readFileSync(path.join(dir, "logs", "serve.out"), "utf8")}`);
    return fs.existsSync(log) && fs.readFileSync(log, "utf8").includes("mirn-acp ready");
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
  await stopServe(serve);
  if (state) mirnDev("down", "--dir", cfg);
}

async function openPage() {
  page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 860 });
  page.on("pageerror", (e) => pageErrors.push(e.message));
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

const transcriptText = () => page.$eval("#transcript", (e) => e.innerText);
const answerText = (turn) => page.$$eval(`${turn} .answer`, (els) => els.map((e) => e.innerText).join(""));
const count = (sel) => page.$$eval(sel, (els) => els.length);
const occurrences = (text, needle) => text.split(needle).length - 1;

async function newConversation() {
  const before = await page.$eval("#conv-head", (e) => e.textContent);
  await press("#new-conversation");
  await page.waitForFunction(
    (b) => document.querySelector("#conv-head").textContent !== b && !document.querySelector("#send").disabled,
    wait,
    before,
  );
  return page.$eval("#conv-head", (e) => /Conversation (\S+)/.exec(e.textContent)[1]);
}

// Presses a button through the DOM: the transcript scrolls as messages arrive,
// so a click at screen coordinates could land on whatever moved under them.
async function press(selector) {
  await page.$eval(selector, (b) => b.click());
}

async function sendPrompt(text) {
  await page.$eval("#prompt", (e, t) => {
    e.value = t;
  }, text);
  await press("#send");
}

// The newest turn's open permission card.
async function openPermission() {
  await page.waitForSelector(".turn:last-of-type .permission:not(.answered) .option", wait);
}

async function turnEnded() {
  await page.waitForSelector(".turn:last-of-type :is(.turn-end, .turn-error)", wait);
}

// Waits for the newest turn's tool call to reach `state` and its usage to show.
// The bridge may publish the agent's last updates after the turn's result.
async function toolSettled(state) {
  await page.waitForSelector(`.turn:last-of-type .tool[data-state="${state}"]`, wait);
  await page.waitForSelector(".turn:last-of-type .usage", wait);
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

describe("web client", { timeout: 120000 }, () => {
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

  check("lists the bridge that answers discovery, with its profile, and pings it", async () => {
    const bridge = await page.$eval('.bridge[data-bridge="demo"]', (e) => e.innerText);
    assert.match(bridge, /profile demo/);
    assert.ok(bridge.includes(workspace), bridge);
    await press('.bridge[data-bridge="demo"] button');
    await page.waitForFunction(() => document.querySelector(".bridge .ping").textContent.startsWith("up"), wait);
    assert.match(await page.$eval(".bridge .ping", (e) => e.textContent), /^up \(profile demo, \d+ ms\)$/);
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
    const card = await page.$eval(".turn:last-of-type .permission", (e) => e.innerText);
    assert.match(card, /Permission: Write hello.txt \(edit\)/);
    assert.ok(card.includes("You asked: Please say **hello** in a file"), "the diff shows the new text");
    assert.deepEqual(await page.$$eval(".turn:last-of-type .permission button", (bs) => bs.map((b) => b.textContent)), [
      "Allow this write",
      "Skip this write",
      "Dismiss",
    ]);
    if (shotDir) {
      await page.setViewport({ width: 390, height: 844 });
      await page.screenshot({ path: path.join(shotDir, "web-client-phone.png") });
      await page.setViewport({ width: 1100, height: 860 });
    }
    await press('.turn:last-of-type .permission button[data-option="allow"]');
    await turnEnded();
    await toolSettled("completed");
    const text = await transcriptText();
    assert.match(text, /Turn ended: end_turn/);
    assert.match(text, /Done: hello.txt now says hello/);
    assert.match(text, /context [\d,]+ \/ 200,000 tokens · cost \$0\.0042/);
    assert.equal(await page.$eval(".turn:last-of-type .tool", (e) => e.dataset.state), "completed");
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), true, "no cancel button once the turn is over");
    assert.match(fs.readFileSync(path.join(workspace, "hello.txt"), "utf8"), /You asked: Please say \*\*hello\*\* in a file/);
    if (shotDir) await page.screenshot({ path: path.join(shotDir, "web-client.png") });
  });

  check("refusing or dismissing the request leaves the file alone", async () => {
    const cases = [
      { button: "Skip this write", option: "reject", outcome: "Answered: Skip this write" },
      { button: "Dismiss", option: null, outcome: "Dismissed" },
    ];
    for (const c of cases) {
      const file = path.join(workspace, "hello.txt");
      const beforeText = fs.readFileSync(file, "utf8");
      await sendPrompt(`${c.button} please`);
      await openPermission();
      await press(`.turn:last-of-type .permission button${c.option ? `[data-option="${c.option}"]` : ".dismiss"}`);
      await turnEnded();
      await toolSettled("failed");
      assert.equal(await page.$eval(".turn:last-of-type .permission .outcome", (e) => e.textContent), c.outcome, c.button);
      assert.equal(await page.$eval(".turn:last-of-type .tool", (e) => e.dataset.state), "failed", c.button);
      assert.match(await answerText(".turn:last-of-type"), /I left hello.txt alone/, c.button);
      assert.equal(fs.readFileSync(file, "utf8"), beforeText, c.button);
    }
  });

  check("the cancel button ends a running turn", async () => {
    await sendPrompt("a turn to cancel");
    await openPermission();
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), false);
    await press("#cancel");
    await turnEnded();
    assert.equal(await page.$eval(".turn:last-of-type .turn-end", (e) => e.textContent), "Turn cancelled");
    assert.equal(await page.$eval(".turn:last-of-type .permission .outcome", (e) => e.textContent), "Dismissed");
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), true);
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
      await press('.turn:last-of-type .permission button[data-option="reject"]');
      await turnEnded();
    }
    await page.click(".turn:last-of-type a").catch(() => {}); // a javascript: link must not survive to be clicked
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

  check("a turn that fails ends with a clear error line", async () => {
    await newConversation();
    await page.click("#session-details summary");
    await page.$eval("#cwd", (e) => {
      e.value = "/proc/no-such-dir/ws";
    });
    await sendPrompt("this turn cannot start");
    await turnEnded();
    const line = await page.$eval(".turn:last-of-type .turn-error", (e) => e.textContent);
    assert.match(line, /^Turn failed: .*working directory \/proc\/no-such-dir\/ws/);
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), true);
    await page.$eval("#cwd", (e) => {
      e.value = "";
    });
  });

  check("a message that arrives twice is shown once", async () => {
    const conv = await newConversation();
    const nc = await connect({ servers: state.nats.url, timeout: 5000 });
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

  check("a reload during a turn says what was missed and shows nothing twice", async () => {
    await newConversation();
    await sendPrompt("reload while I wait");
    await openPermission();
    await page.reload({ waitUntil: "domcontentloaded" });
    await page.waitForSelector("body[data-ready=yes]", wait);
    const notice = await page.$eval(".away-notice", (e) => e.textContent);
    assert.match(notice, /published while this page was away are not shown/);
    // The restored turn is still running and its question can still be answered.
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), false);
    await openPermission();
    await press('.turn:last-of-type .permission button[data-option="allow"]');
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
    const nc = await connect({ servers: state.nats.url, timeout: 5000 });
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
    await press("#cancel");
    await page.waitForSelector(".turn:last-of-type .turn-end.unseen", { timeout: 20000 });
    assert.match(await page.$eval(".turn:last-of-type .turn-end.unseen", (e) => e.textContent), /ended while this page was away/);
    assert.equal(await page.$eval("#cancel", (e) => e.hidden), true);
  });

  check("fits a phone-sized screen", async () => {
    await page.setViewport({ width: 390, height: 844 });
    const layout = await page.evaluate(() => ({
      overflow: document.documentElement.scrollWidth - window.innerWidth,
      menu: getComputedStyle(document.getElementById("menu")).display !== "none",
      side: getComputedStyle(document.getElementById("side")).display,
    }));
    assert.deepEqual(layout, { overflow: 0, menu: true, side: "none" });
    await page.click("#menu");
    assert.notEqual(await page.$eval("#side", (e) => getComputedStyle(e).display), "none");
    await page.setViewport({ width: 1100, height: 860 });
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

describe("the page over a stream that keeps the conversation", { timeout: 180000 }, () => {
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
    await page.setViewport({ width: 1100, height: 860 });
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
      const conv = await newConversation();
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
      assert.equal(await page.$eval(".turn .permission .outcome", (e) => e.textContent), "Answered: Allow");

      await press('.turn:last-of-type .permission:not(.answered) button[data-option="allow"]');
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
});

describe("the page with TLS and a token", { timeout: 90000 }, () => {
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
    assert.match(await p.$eval("#bridges", (e) => e.innerText), /No bridge answered/);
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
