// The terminal client (dev/mirn-dev.mjs client) on a platform whose stream
// keeps the conversations (mirn-dev up --durable), against the real parts:
// nats-server with JetStream, `mirn-acp serve` and the test agent, which
// streams as many updates as it is told.
//
//   node --test tests/client/resume_test.mjs
//
// MIRN_ACP_BIN names the binary (default build/default/mirn-acp).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const bin = process.env.MIRN_ACP_BIN ?? path.join(root, "build", "default", "mirn-acp");
const mirnDevScript = path.join(root, "dev", "mirn-dev.mjs");
const agent = path.join(root, "tests", "agent", "agent.mjs");
const { connect, StringCodec } = createRequire(path.join(root, "dev", "package.json"))("nats");

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "mirn-client-resume-"));
const dir = path.join(scratch, "cfg");
let serve = null;
let platformUp = false;
let failed = false;

function mirnDev(...args) {
  const r = spawnSync(process.execPath, [mirnDevScript, ...args], { encoding: "utf8", timeout: 30000 });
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

// A TCP relay to nats-server whose connections the test can cut, and refuse
// until it restores them.
class Relay {
  constructor(port) {
    this.port = port;
    this.sockets = new Set();
    this.open = true;
    this.server = net.createServer((c) => this.accept(c));
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", () => resolve(this.server.address().port)));
  }

  accept(c) {
    if (!this.open) return c.destroy();
    const up = net.connect(this.port, "127.0.0.1");
    for (const [a, b] of [[c, up], [up, c]]) {
      this.sockets.add(a);
      a.on("error", () => {});
      a.on("close", () => {
        this.sockets.delete(a);
        b.destroy();
      });
      a.pipe(b);
    }
  }

  cut() {
    this.open = false;
    for (const s of this.sockets) s.destroy();
  }

  restore() {
    this.open = true;
  }

  close() {
    this.cut();
    this.server.close();
  }
}

// A run of the client on the platform of `runDir`; `out` collects its
// standard output as it comes.
function clientIn(runDir, ...args) {
  const child = spawn(process.execPath, [mirnDevScript, "client", "--dir", runDir, ...args], { stdio: ["pipe", "pipe", "pipe"] });
  const run = { child, out: "", err: "" };
  child.stdout.on("data", (d) => {
    run.out += d;
  });
  child.stderr.on("data", (d) => {
    run.err += d;
  });
  return run;
}

const client = (...args) => clientIn(dir, ...args);

async function finished(run, ms = 60000) {
  if (!(await exited(run.child, ms))) {
    run.child.kill("SIGKILL");
    throw new Error(`the client did not end within ${ms} ms:\n${run.out}${run.err}`);
  }
  return run.child.exitCode ?? run.child.signalCode;
}

describe("the terminal client over a stream that keeps the conversation", { timeout: 180000 }, () => {
  let conversation = null;

  before(async () => {
    assert.ok(fs.existsSync(bin), `no mirn-acp binary at ${bin}`);
    fs.mkdirSync(path.join(dir, "workspace"), { recursive: true });
    const q = JSON.stringify;
    fs.writeFileSync(
      path.join(dir, "mirn-acp.yaml"),
      ["profiles:", "  flood:", "    command: node", `    args: [${q(agent)}]`, `    default_cwd: ${q(path.join(dir, "workspace"))}`,
        "    bridge_id: flood", "    delivery: durable", ""].join("\n"),
    );
    mirnDev("up", "--dir", dir, "--detach", "--durable");
    platformUp = true;
    fs.mkdirSync(path.join(dir, "logs"), { recursive: true });
    const out = fs.openSync(path.join(dir, "logs", "serve.out"), "a");
    serve = spawn(bin, ["serve", "--config-dir", dir, "--profile", "flood"], { stdio: ["ignore", out, out] });
    fs.closeSync(out);
    const log = path.join(dir, "logs", "mirn-acp.log");
    await waitFor("mirn-acp ready", () => {
      if (serve.exitCode !== null) throw new Error(`serve ended: ${fs.readFileSync(path.join(dir, "logs", "serve.out"), "utf8")}`);
      return fs.existsSync(log) && fs.readFileSync(log, "utf8").includes("mirn-acp ready");
    });
    const made = spawnSync(bin, ["new", "--config-dir", dir, "--profile", "flood"], { encoding: "utf8", timeout: 30000 });
    assert.equal(made.status, 0, made.stdout + made.stderr);
    conversation = /conversation (\S+)/.exec(made.stdout)[1];
  });

  after(async () => {
    if (serve) {
      serve.kill("SIGTERM");
      if (!(await exited(serve, 15000))) serve.kill("SIGKILL");
    }
    if (platformUp) mirnDev("down", "--dir", dir);
    if (failed) {
      for (const f of ["logs/mirn-acp.log", "logs/serve.out"]) {
        const file = path.join(dir, f);
        if (fs.existsSync(file)) console.error(`--- ${f}\n${fs.readFileSync(file, "utf8").trimEnd().split("\n").slice(-40).join("\n")}`);
      }
      console.error(`(kept ${scratch})`);
    } else {
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  });

  test("a client stopped twice in the middle of a 2,000-update turn shows every update once", async (t) => {
    try {
      const flood = Array.from({ length: 1000 }, (_, i) => `c${i},`);
      const allowed = "permission:selected:allow";
      const answers = path.join(scratch, "answers");
      fs.writeFileSync(answers, "allow\n");
      const turnArgs = ["--bridge", "flood", "--conversation", conversation];

      // First run: stopped while it asks about the agent's request.
      const first = client("prompt", ...turnArgs, "stream 1000\npermission\nstream 1000");
      await waitFor("the permission question", () => first.out.includes("choose ["));
      first.child.kill("SIGTERM");
      assert.equal(await finished(first), 143, first.out + first.err);

      // Second run: asks again, answers from the file, and is stopped as soon
      // as the second thousand updates come in (or ends by itself first).
      const second = client("resume", ...turnArgs, "--answers", answers);
      await waitFor("the second thousand updates", () => /-> Allow[^]*c100,/.test(second.out) || second.child.exitCode !== null);
      second.child.kill("SIGTERM");
      assert.ok([0, 143].includes(await finished(second)), second.out + second.err);

      // Third run: follows the turn to its result, if the second did not.
      const third = client("resume", ...turnArgs, "--answers", answers);
      assert.equal(await finished(third), 0, third.out + third.err);
      const all = [first, second, third].map((r) => r.out).join("\n");
      t.diagnostic(`the second run ${third.out.includes("[resume]") ? "was stopped mid-turn" : "ended by itself"}`);

      assert.deepEqual(all.match(/c\d+,|permission:selected:(?:allow|deny)/g), [...flood, allowed, ...flood], "each update once, in order");
      const lines = (re) => all.split("\n").filter((l) => re.test(l)).length;
      assert.deepEqual(
        { done: lines(/^\[done\] end_turn$/), answered: lines(/-> Allow \[allow\]/), asked: lines(/^\[permission\] Edit files/) },
        { done: 1, answered: 1, asked: 2 },
        "the open question is asked again after the stop, answered once; the result is shown once",
      );
      assert.doesNotMatch(all, /warning|\[error\]/);
      assert.match(second.out, /^\[resume\] turn \S+ from stream MIRN after sequence \d+$/m);

      const again = client("resume", ...turnArgs);
      assert.equal(await finished(again), 0);
      assert.match(again.out, /no unfinished turn of conversation/);
    } catch (err) {
      failed = true;
      throw err;
    }
  });

  test("a client whose connection drops in the middle of a 2,000-update turn reads on and shows every update once", async () => {
    const relay = new Relay(Number(new URL(JSON.parse(fs.readFileSync(path.join(dir, "config.json"), "utf8")).nats_url).port));
    const nc = await connect({ servers: JSON.parse(fs.readFileSync(path.join(dir, "config.json"), "utf8")).nats_url, timeout: 5000 });
    try {
      // The client reaches nats-server through the relay: its own directory
      // holds the session file with the relay's address.
      const relayed = path.join(scratch, "relayed");
      fs.mkdirSync(relayed, { recursive: true });
      const session = JSON.parse(fs.readFileSync(path.join(dir, "config.json"), "utf8"));
      session.nats_url = `nats://127.0.0.1:${await relay.listen()}`;
      fs.writeFileSync(path.join(relayed, "config.json"), JSON.stringify(session), { mode: 0o600 });

      const run = clientIn(relayed, "prompt", "--bridge", "flood", "--conversation", conversation, "stream 1000\npermission\nstream 1000");
      await waitFor("the permission question", () => run.out.includes("choose ["));
      relay.cut();

      // While the client is cut off, the request is answered from elsewhere and
      // the rest of the turn, up to its result, goes by.
      const sc = StringCodec();
      const base = `mirn.acp.${session.user_id}.flood.${conversation}`;
      const jsm = await nc.jetstreamManager();
      const request = JSON.parse(sc.decode((await jsm.streams.getMessage("MIRN", { last_by_subj: `${base}.result` })).data));
      assert.equal(request.type, "permission_request");
      const results = nc.subscribe(`${base}.result`, { timeout: 30000 });
      const answer = { message_id: "01JANSWERWHILECUTOFF000000", turn_id: request.turn_id, type: "permission_response",
        payload: { permission_id: request.payload.permission_id, option_id: "allow" } };
      nc.publish(`${base}.input`, sc.encode(JSON.stringify(answer)));
      for await (const m of results) {
        if (JSON.parse(sc.decode(m.data)).type === "result") break;
      }

      relay.restore();
      run.child.stdin.write("1\n"); // the client's own answer comes too late; the bridge drops it
      assert.equal(await finished(run), 0, run.out + run.err);
      const flood = Array.from({ length: 1000 }, (_, i) => `c${i},`);
      assert.deepEqual(run.out.match(/c\d+,|permission:selected:(?:allow|deny)/g), [...flood, "permission:selected:allow", ...flood]);
      assert.equal(run.out.split("\n").filter((l) => l === "[done] end_turn").length, 1, run.out);
      assert.doesNotMatch(run.out, /warning|\[error\]/);
    } catch (err) {
      failed = true;
      throw err;
    } finally {
      relay.close();
      await nc.close();
    }
  });

  test("the platform's stream holds the bridges' input and results only, and a stream's acknowledgement is no bridge", async () => {
    const session = JSON.parse(fs.readFileSync(path.join(dir, "config.json"), "utf8"));
    const user = session.user_id;
    const nc = await connect({ servers: session.nats_url, timeout: 5000 });
    const jsm = await nc.jetstreamManager();
    try {
      assert.deepEqual((await jsm.streams.info("MIRN")).config.subjects, [`mirn.acp.${user}.*.*.*`]);
      assert.doesNotMatch(fs.readFileSync(path.join(dir, "logs", "mirn-acp.log"), "utf8"), /captures the bridge's ping/);

      // A stream of some other platform that stores pings and discovery
      // requests answers each with its acknowledgement.
      await jsm.streams.add({ name: "REQUESTS", subjects: [`mirn.acp.${user}.*.ping`, `mirn.acp.${user}.discover`] });
      const ghost = client("ping", "ghost");
      assert.equal(await finished(ghost), 1, ghost.out + ghost.err);
      assert.match(ghost.out, /^no answer within 2000 ms on mirn\.acp\.\S+\.ghost\.ping$/m);
      const flood = client("ping", "flood");
      assert.equal(await finished(flood), 0, flood.out + flood.err);
      assert.match(flood.out, /^bridge flood is up \(profile flood\)$/m);
      const found = client("discover");
      assert.equal(await finished(found), 0, found.out + found.err);
      assert.deepEqual(found.out.trim().split("\n").map((l) => l.split(/\s+/).slice(0, 2).join(" ")), ["bridge flood"]);
      assert.ok((await jsm.streams.info("REQUESTS")).state.messages >= 3, "the stream did store the requests");
    } catch (err) {
      failed = true;
      throw err;
    } finally {
      await jsm.streams.delete("REQUESTS").catch(() => {});
      await nc.close();
    }
  });
});
