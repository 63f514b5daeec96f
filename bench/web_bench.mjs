// Figures of the web client in Debian's chromium against the local platform
// and `mirn-acp serve` running the browser tests' agent: what the page
// downloads when it starts (cold and with the browser's cache), and how long
// a 10,000-chunk answer takes to show whole after Send, with the page's main
// thread time and its storage writes meanwhile. Prints the figures; checks
// nothing.
//
//   node bench/web_bench.mjs [--dev DIR] [--chunks N]
//
// --dev names the dev directory whose platform and page are measured
// (default: this checkout's dev/), so an older page can be measured the same
// way. MIRN_ACP_BIN names the binary (default build/default/mirn-acp);
// WEB_BENCH_LIST=1 lists each file of the start with its status and size.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { values: opts } = parseArgs({ options: { dev: { type: "string" }, chunks: { type: "string" } } });
const devDir = path.resolve(opts.dev ?? path.join(root, "dev"));
const chunks = Number(opts.chunks ?? 10000);
const bin = process.env.MIRN_ACP_BIN ?? path.join(root, "build", "default", "mirn-acp");
const { default: puppeteer } = await import(path.join(root, "dev", "node_modules", "puppeteer-core", "lib", "esm", "puppeteer", "puppeteer-core.js"));

const work = fs.mkdtempSync(path.join(os.tmpdir(), "mirn-web-bench-"));
const cfg = path.join(work, "cfg");
const mirnDev = (...args) => {
  const r = spawnSync(process.execPath, [path.join(devDir, "mirn-dev.mjs"), ...args], { encoding: "utf8", timeout: 30000 });
  if (r.status !== 0) throw new Error(`mirn-dev ${args.join(" ")}: ${r.stdout}${r.stderr}`);
};

async function startServe() {
  const q = JSON.stringify;
  fs.appendFileSync(
    path.join(cfg, "mirn-acp.yaml"),
    ["  web:", "    command: node", `    args: [${q(path.join(root, "tests", "web", "agent.mjs"))}]`, `    default_cwd: ${q(path.join(cfg, "workspace"))}`,
      "    bridge_id: webtest", ""].join("\n"),
  );
  fs.mkdirSync(path.join(cfg, "logs"), { recursive: true });
  const out = fs.openSync(path.join(cfg, "logs", "serve.out"), "a");
  const child = spawn(bin, ["serve", "--config-dir", cfg, "--profile", "web"], { stdio: ["ignore", out, out] });
  fs.closeSync(out);
  const log = path.join(cfg, "logs", "mirn-acp.log");
  for (let i = 0; i < 600; i++) {
    if (fs.existsSync(log) && fs.readFileSync(log, "utf8").includes("mirn-acp ready")) return child;
    if (child.exitCode !== null) throw new Error("serve ended");
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("serve was not ready");
}

// Bytes and files that went over the wire for the page's start.
async function load(page, url) {
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  const seen = new Map();
  cdp.on("Network.responseReceived", (e) => seen.set(e.requestId, { url: e.response.url, status: e.response.status, bytes: 0 }));
  cdp.on("Network.loadingFinished", (e) => {
    const s = seen.get(e.requestId);
    if (s) s.bytes = e.encodedDataLength;
  });
  await page.goto(url, { waitUntil: "networkidle0" });
  await page.waitForSelector("body[data-ready=yes]", { timeout: 15000 });
  await cdp.detach();
  const files = [...seen.values()].filter((s) => /^\/(app|vendor)\/|^\/$/.test(new URL(s.url).pathname));
  if (process.env.WEB_BENCH_LIST) for (const f of files) console.log(`  ${f.status} ${f.bytes} ${new URL(f.url).pathname}`);
  return { files: files.length, bytes: files.reduce((a, s) => a + s.bytes, 0), bodies: files.filter((s) => s.status === 200).length };
}

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
let serve = null;
let browser = null;
try {
  mirnDev("up", "--dir", cfg, "--detach");
  const state = JSON.parse(fs.readFileSync(path.join(cfg, "platform", "state.json"), "utf8"));
  serve = await startServe();
  const session = await (await fetch(new URL("/session", state.web.url))).json();
  const created = await (
    await fetch(new URL("/api/conversations", state.web.url), {
      method: "POST",
      headers: { Authorization: `Bearer ${session.access_token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ type: "acp", acp_bridge: "webtest" }),
    })
  ).json();
  const args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", args });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 860 });
  await page.evaluateOnNewDocument((current) => {
    localStorage.setItem("mirn-acp:current", current);
    window.__writes = 0;
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (...a) {
      window.__writes++;
      return set.apply(this, a);
    };
  }, JSON.stringify({ user: session.user_id, id: created.id, bridge: "webtest" }));

  const cold = await load(page, state.web.url);
  const warm = await load(page, state.web.url);
  console.log(`page start, cold cache: ${cold.files} files, ${kb(cold.bytes)} over the wire`);
  console.log(`page start, warm cache: ${warm.files} files, ${kb(warm.bytes)} over the wire, ${warm.bodies} sent again whole`);

  await page.waitForFunction(() => document.querySelector("#send") && !document.querySelector("#send").disabled, { timeout: 15000 });
  const before = await page.metrics();
  const writes0 = await page.evaluate(() => window.__writes);
  const t0 = performance.now();
  await page.$eval("#prompt", (e, t) => {
    e.value = t;
  }, `long ${chunks}`);
  await page.$eval("#send", (b) => b.click());
  const last = `w${chunks - 1}`;
  await page.waitForFunction((w) => document.querySelector("#transcript").textContent.includes(w), { timeout: 300000, polling: 50 }, last);
  const shown = performance.now() - t0;
  await page.waitForFunction(() => /Turn ended/.test(document.querySelector("#transcript").textContent), { timeout: 60000 });
  const after = await page.metrics();
  await new Promise((r) => setTimeout(r, 1500)); // the page gathers its writes for up to a second
  const writes = (await page.evaluate(() => window.__writes)) - writes0;
  const busy = after.TaskDuration - before.TaskDuration;
  console.log(`${chunks}-chunk answer shown whole after ${Math.round(shown)} ms`);
  console.log(`main thread busy ${Math.round(busy * 1000)} ms meanwhile (${Math.round((100 * busy * 1000) / shown)} % of one core)`);
  console.log(`storage writes for the turn (up to 1.5 s after its end): ${writes}`);
  const distance = await page.$eval("#transcript", (e) => e.scrollHeight - e.scrollTop - e.clientHeight);
  console.log(`view ends ${Math.round(distance)} px above the answer's end`);
} finally {
  await browser?.close();
  if (serve) {
    serve.kill("SIGTERM");
    await new Promise((r) => serve.once("exit", r));
  }
  try {
    mirnDev("down", "--dir", cfg);
  } catch (err) {
    console.error(err.message);
  }
  fs.rmSync(work, { recursive: true, force: true });
}
