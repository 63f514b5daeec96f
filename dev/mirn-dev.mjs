#!/usr/bin/env node
// mirn-dev: run mirn-acp against a local platform, without an account.
//
//   mirn-dev up --dir DIR [--detach]     start nats-server, identity provider and backend
//   mirn-dev down --dir DIR              stop a platform started with --detach
//   mirn-dev status --dir DIR            show what runs for DIR
//   mirn-dev client --dir DIR <command>  talk to bridges over the bus (see `client --help`)

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import {
  cmdChat,
  cmdConversations,
  cmdDiscover,
  cmdPing,
  cmdPrompt,
  cmdResume,
} from "./lib/client.mjs";
import { describePlatform, platformPaths, startPlatform, stopPlatform } from "./lib/platform.mjs";
import { parseWebOptions } from "./lib/web.mjs";
import { pidAlive, readJSON, sleep, UsageError } from "./lib/util.mjs";

const self = fileURLToPath(import.meta.url);

const usage = `usage:
  mirn-dev up --dir DIR [--detach] [--durable [--cluster]] [--user ID] [--client-id ID] [--token-ttl SECONDS]
              [--web-listen HOST:PORT [--web-ws-port PORT] [--web-tls-cert PEM --web-tls-key PEM]
               [--web-token TOKEN] [--web-origin URL]]
      Starts nats-server, a local OpenID Connect identity provider, a local
      conversation backend and the web client on loopback, writes
      DIR/config.json (the session file) and DIR/mirn-acp.yaml (profile "demo"
      running the demo agent), and runs until SIGINT/SIGTERM. With --detach it
      starts in the background, logging to DIR/platform/platform.log, and
      returns once it is ready. The web client listens on 127.0.0.1 (a free
      port unless --web-listen names one); another address needs
      --web-tls-cert/--web-tls-key and --web-token (or MIRN_WEB_TOKEN), and an
      address that listens everywhere (0.0.0.0) needs --web-origin too.
      With --durable nats-server runs JetStream (store DIR/platform/jetstream),
      the stream MIRN keeps every mirn.acp.<user> subject, and the profile
      says delivery: durable (see docs/DURABLE.md). With --cluster too, three
      nats-servers form a JetStream cluster on loopback (stores
      DIR/platform/jetstream, jetstream-2, jetstream-3; logs nats.log,
      nats-2.log, nats-3.log), the stream keeps 3 replicas, and the session's
      nats_url lists all three servers; the platform keeps running while any
      of them does, so one can be killed to watch the bridge ride it out.
  mirn-dev down --dir DIR
      Stops the platform of DIR and its nats-server.
  mirn-dev status --dir DIR
  mirn-dev client --dir DIR discover
  mirn-dev client --dir DIR ping BRIDGE
  mirn-dev client --dir DIR prompt --bridge B --conversation C [--session S] [--cwd D]
                  [--answers FILE | --auto-allow] [--timeout SECONDS] [--session-file F] "question"
  mirn-dev client --dir DIR chat --bridge B --conversation C [--session S] [--cwd D] [--auto-allow]
  mirn-dev client --dir DIR resume --bridge B --conversation C [--answers FILE | --auto-allow]
                  [--timeout SECONDS] [--session-file F]
  mirn-dev client --dir DIR conversations

When a JetStream stream keeps the conversation (mirn-dev up --durable),
prompt and chat read the turn from the stream and record in
DIR/platform/client/ the stream sequence of the last message they handled;
resume (and chat, when it starts) follows an unfinished turn on from there.

Scripted answers (--answers FILE): one line per permission request, in order:
an option id, an option kind (allow_once, or just "allow"/"reject"), the
option's number, or "cancel". Blank lines and lines starting with # are skipped.`;

function requireDir(values) {
  if (!values.dir) throw new UsageError("--dir is required");
  return path.resolve(values.dir);
}

async function cmdUp(argv) {
  const { values } = parseArgs({
    args: argv,
    options: {
      dir: { type: "string" },
      detach: { type: "boolean" },
      user: { type: "string", default: "dev-user" },
      "client-id": { type: "string", default: "mirn-dev-cli" },
      "token-ttl": { type: "string", default: "3600" },
      "web-listen": { type: "string" },
      "web-ws-port": { type: "string" },
      "web-tls-cert": { type: "string" },
      "web-tls-key": { type: "string" },
      "web-token": { type: "string" },
      "web-origin": { type: "string" },
      durable: { type: "boolean" },
      cluster: { type: "boolean" },
    },
  });
  const dir = requireDir(values);
  const tokenTtl = Number.parseInt(values["token-ttl"], 10);
  if (!(tokenTtl > 0)) throw new UsageError("--token-ttl must be a positive number of seconds");
  if (!/^[^.\s*>]+$/.test(values.user)) throw new UsageError("--user must be usable as a NATS subject token");
  if (values.cluster && !values.durable) throw new UsageError("--cluster needs --durable");

  const web = parseWebOptions(values);
  if (values.detach) return upDetached(dir, argv.filter((a) => a !== "--detach"));

  const log = (msg) => console.log(msg);
  const platform = await startPlatform({
    dir,
    userId: values.user,
    clientId: values["client-id"],
    tokenTtl,
    log,
    web,
    durable: Boolean(values.durable),
    cluster: Boolean(values.cluster),
  });
  console.log(describePlatform(platform.state, { yamlWritten: platform.yamlWritten }));
  console.log("ready; Ctrl-C (or `mirn-dev down --dir DIR`) stops it");

  let stopping = false;
  const shutdown = async (sig, code = 0) => {
    if (stopping) return;
    stopping = true;
    console.log(`${sig}: stopping the local platform`);
    await platform.stop();
    console.log("stopped");
    process.exit(code);
  };
  process.on("SIGINT", () => shutdown("SIGINT"));
  process.on("SIGTERM", () => shutdown("SIGTERM"));
  process.on("SIGHUP", () => shutdown("SIGHUP"));
  // One server of a cluster may go away (a failover demo); the platform
  // stops when no server is left.
  let running = platform.natsChildren.length;
  for (const [i, child] of platform.natsChildren.entries()) {
    child.once("exit", (code, signal) => {
      if (stopping) return;
      const how = signal ?? `exit ${code}`;
      if (--running > 0) {
        console.log(`nats-server ${i + 1} ended (${how}); ${running} of the cluster still run`);
        return;
      }
      console.log(`nats-server ended unexpectedly (${how}); stopping`);
      shutdown("nats-server exit", 1);
    });
  }
  // The HTTP servers keep the event loop alive until shutdown.
  return null;
}

async function upDetached(dir, argv) {
  const paths = platformPaths(dir);
  fs.mkdirSync(paths.platform, { recursive: true, mode: 0o700 });
  if (fs.existsSync(paths.state)) {
    const st = readJSON(paths.state);
    if (pidAlive(st.pid)) throw new Error(`a platform already runs for ${dir} (pid ${st.pid})`);
    fs.rmSync(paths.state, { force: true });
  }
  const logFd = fs.openSync(paths.log, "a");
  const child = spawn(process.execPath, [self, "up", ...argv], {
    detached: true,
    stdio: ["ignore", logFd, logFd],
  });
  fs.closeSync(logFd);
  let exited = null;
  child.once("exit", (code, signal) => {
    exited = signal ?? `exit ${code}`;
  });
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline && exited === null) {
    if (fs.existsSync(paths.state)) {
      try {
        const st = readJSON(paths.state);
        if (st.pid === child.pid && st.ready) {
          child.unref();
          console.log(describePlatform(st));
          console.log(`running in the background; log ${paths.log}; stop with: mirn-dev down --dir ${dir}`);
          return 0;
        }
      } catch {
        // being written; look again
      }
    }
    await sleep(50);
  }
  if (exited === null) child.kill("SIGTERM");
  const tail = fs.existsSync(paths.log) ? fs.readFileSync(paths.log, "utf8").split("\n").slice(-15).join("\n") : "";
  console.error(`the platform did not come up (${exited ?? "not ready within 20 s"}); ${paths.log}:\n${tail}`);
  return 1;
}

async function cmdDown(argv) {
  const { values } = parseArgs({ args: argv, options: { dir: { type: "string" } } });
  const dir = requireDir(values);
  const r = await stopPlatform(dir);
  if (r.running) console.log(`stopped the local platform of ${dir} (pid ${r.pid})`);
  else console.log(`no local platform runs for ${dir}${r.stale ? " (cleaned up a stale state file)" : ""}`);
  return 0;
}

async function cmdStatus(argv) {
  const { values } = parseArgs({ args: argv, options: { dir: { type: "string" } } });
  const dir = requireDir(values);
  const paths = platformPaths(dir);
  if (!fs.existsSync(paths.state) || !pidAlive(readJSON(paths.state).pid)) {
    console.log(`no local platform runs for ${dir}`);
    return 1;
  }
  console.log(describePlatform(readJSON(paths.state)));
  return 0;
}

async function cmdClient(argv) {
  const { values, positionals } = parseArgs({
    args: argv,
    allowPositionals: true,
    options: {
      dir: { type: "string" },
      bridge: { type: "string" },
      conversation: { type: "string" },
      session: { type: "string" },
      cwd: { type: "string" },
      answers: { type: "string" },
      "auto-allow": { type: "boolean" },
      timeout: { type: "string" },
      "session-file": { type: "string" },
      "no-ping": { type: "boolean" },
      help: { type: "boolean", short: "h" },
    },
  });
  if (values.help || positionals.length === 0) {
    console.log(usage);
    return values.help ? 0 : 2;
  }
  const dir = requireDir(values);
  if (values.answers && values["auto-allow"]) throw new UsageError("--answers and --auto-allow exclude each other");
  if (values.timeout !== undefined && !(Number(values.timeout) >= 0)) throw new UsageError("--timeout takes seconds");
  const [sub, ...rest] = positionals;
  switch (sub) {
    case "discover":
      return cmdDiscover(dir);
    case "ping":
      return cmdPing(dir, rest[0]);
    case "prompt":
      return cmdPrompt(dir, values, rest.join(" "));
    case "chat":
      return cmdChat(dir, values);
    case "resume":
      return cmdResume(dir, values);
    case "conversations":
      return cmdConversations(dir);
    default:
      throw new UsageError(`unknown client command ${JSON.stringify(sub)}`);
  }
}

async function main(argv) {
  const [cmd, ...rest] = argv;
  switch (cmd) {
    case "up":
      return cmdUp(rest);
    case "down":
      return cmdDown(rest);
    case "status":
      return cmdStatus(rest);
    case "client":
      return cmdClient(rest);
    case undefined:
    case "help":
    case "--help":
    case "-h":
      console.log(usage);
      return cmd === undefined ? 2 : 0;
    default:
      throw new UsageError(`unknown command ${JSON.stringify(cmd)}`);
  }
}

main(process.argv.slice(2)).then(
  (code) => {
    if (code !== null) process.exit(code);
  },
  (err) => {
    if (err instanceof UsageError || err?.code?.startsWith?.("ERR_PARSE_ARGS")) {
      console.error(`mirn-dev: ${err.message}\n\n${usage}`);
      process.exit(2);
    }
    console.error(`mirn-dev: ${err?.message ?? err}`);
    process.exit(1);
  },
);
