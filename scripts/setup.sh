#!/usr/bin/env bash
# Installs every build and test dependency on a fresh Debian machine. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  # libnats-dev: the NATS C client, the bus client of the program and of its tests
  libnats-dev nats-server libssl-dev openssl
  libcurl4-openssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  procps
  # scripts/check-format.sh: the C++ style check (clang-format 14 on bookworm)
  clang-format
  # the Debian package (scripts/package.sh): dpkg-shlibdeps computes its Depends
  dpkg-dev
  # compiles kept across builds and build folders (the presets use it when present)
  ccache
  # the web client's browser test (tests/web) drives Debian's chromium headless
  chromium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js, npm and Python may come from elsewhere than Debian; only a missing
# command asks for the Debian package.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v python3 >/dev/null || missing+=(python3)
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The ACP test agent is written with the official SDK.
if [ -f tests/agent/package-lock.json ] && [ ! -d tests/agent/node_modules/@agentclientprotocol/sdk ]; then
  (cd tests/agent && npm ci --no-audit --no-fund --silent)
fi

# The credentials-file tests make an operator, an account and a user with the
# official NATS JWT and nkeys libraries.
if [ -f tests/creds/package-lock.json ] && [ ! -d tests/creds/node_modules/@nats-io/jwt ]; then
  (cd tests/creds && npm ci --no-audit --no-fund --silent)
fi

# ACP agents from npm for the real-agent tests (tests/realagents), at the
# versions the lock file pins. `npm install` rather than `npm ci`: the lock
# names platform builds of opencode that the registry may not serve, and
# `npm ci` refuses a lock with optional packages it cannot fetch.
# Installed again when any pinned package is missing or at another version
# (a checkout that moved to newer pins).
realagents_installed() {
  node -e '
    const fs = require("fs");
    const pins = require("./tests/realagents/package.json").dependencies;
    for (const [name, version] of Object.entries(pins)) {
      const file = "tests/realagents/node_modules/" + name + "/package.json";
      if (!fs.existsSync(file) || JSON.parse(fs.readFileSync(file, "utf8")).version !== version) process.exit(1);
    }'
}
if ! realagents_installed; then
  (cd tests/realagents && npm install --no-audit --no-fund --silent)
fi

# The local platform, terminal client, web client and demo agent
# (dev/mirn-dev.mjs), and puppeteer-core and axe-core for the browser test;
# installed again when a package the manifest names is missing (a checkout
# that gained one).
dev_installed() {
  node -e '
    const fs = require("fs");
    const m = require("./dev/package.json");
    for (const name of Object.keys({...m.dependencies, ...m.devDependencies})) {
      if (!fs.existsSync("dev/node_modules/" + name + "/package.json")) process.exit(1);
    }'
}
if ! dev_installed; then
  (cd dev && npm ci --no-audit --no-fund --silent)
fi
