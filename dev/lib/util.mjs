// Small helpers shared by the local platform and the terminal client.

import { randomBytes } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";

const crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// A ULID: 48-bit millisecond time and 80 random bits in Crockford base 32.
export function ulid() {
  let t = Date.now();
  let timePart = "";
  for (let i = 0; i < 10; i++) {
    timePart = crockford[t % 32] + timePart;
    t = Math.floor(t / 32);
  }
  const rnd = randomBytes(10);
  let bits = 0n;
  for (const b of rnd) bits = (bits << 8n) | BigInt(b);
  let randPart = "";
  for (let i = 0; i < 16; i++) {
    randPart = crockford[Number(bits & 31n)] + randPart;
    bits >>= 5n;
  }
  return timePart + randPart;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// RFC 3339 in UTC without fractional seconds, e.g. 2025-01-02T03:04:05Z.
export function rfc3339(date) {
  return date.toISOString().replace(/\.\d{3}Z$/, "Z");
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Resolves true once something accepts TCP connections on host:port, false after timeoutMs.
export async function waitForPort(port, timeoutMs, host = "127.0.0.1") {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const sock = net.connect({ port, host });
      sock.once("connect", () => {
        sock.destroy();
        resolve(true);
      });
      sock.once("error", () => resolve(false));
    });
    if (ok) return true;
    await sleep(50);
  }
  return false;
}

// Writes `text` to `file` through a temporary file and a rename, with the given mode.
export function writeFileAtomic(file, text, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const tmp = `${file}.tmp-${process.pid}-${randomBytes(4).toString("hex")}`;
  try {
    fs.writeFileSync(tmp, text, { mode, flag: "wx" });
    fs.chmodSync(tmp, mode);
    fs.renameSync(tmp, file);
  } finally {
    fs.rmSync(tmp, { force: true });
  }
}

export function readJSON(file) {
  return JSON.parse(fs.readFileSync(file, "utf8"));
}

export function pidAlive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === "EPERM";
  }
}

// Waits until the process is gone; false when it is still there after timeoutMs.
export async function waitForExit(pid, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (pidAlive(pid)) {
    if (Date.now() >= deadline) return false;
    await sleep(50);
  }
  return true;
}

export class UsageError extends Error {}
