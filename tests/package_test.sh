#!/usr/bin/env bash
# The installed package against the demo's local platform: --version, the
# user units through `systemd-analyze verify` (when the tool is there), and
# `doctor --agent` with the demo bridge running, every check ✓.
#
#   tests/package_test.sh [/usr/bin/mirn-acp]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-/usr/bin/mirn-acp}
version=v$(sed -n 's/^project(mirn-acp VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

fail() { echo "package_test: $*" >&2; exit 1; }

got=$("$bin" --version)
[ "$got" = "$version" ] || fail "--version printed '$got', want '$version'"
echo "package_test: $bin --version: $got"

# GnuTLS, loaded with libcurl's own dependencies, must find the release
# program's opt-out of its set-up at load (cmd/mirn-acp/main.cpp).
loaded=$(LD_DEBUG=files,bindings "$bin" --version 2>&1 >/dev/null)
if grep -q 'libgnutls\.so' <<<"$loaded"; then
  grep -qF "to $bin [0]: normal symbol \`_gnutls_global_init_skip'" <<<"$loaded" ||
    fail "GnuTLS does not see the program's _gnutls_global_init_skip"
  echo "package_test: GnuTLS skips its set-up at load"
fi

# What Debian asks of every package: a copyright file and a compressed changelog.
doc=$(dirname "$(dirname "$bin")")/share/doc/mirn-acp
[ -f "$doc/copyright" ] || fail "$doc/copyright is missing"
first=$(zcat "$doc/changelog.gz" | sed -n 1p)
[[ "$first" == "mirn-acp (${version#v}) "* ]] || fail "$doc/changelog.gz does not start with this version: $first"
echo "package_test: copyright and changelog present"

units=(/usr/lib/systemd/user/mirn-acp.service /usr/lib/systemd/user/mirn-acp@work.service)
if command -v systemd-analyze >/dev/null; then
  # The user manager's view needs a runtime directory, which CI has not.
  rt=$(mktemp -d)
  XDG_RUNTIME_DIR=$rt systemd-analyze --user verify "${units[@]}" || fail "systemd-analyze verify failed"
  rm -rf "$rt"
  echo "package_test: systemd-analyze --user verify: units fine"
else
  echo "package_test: systemd-analyze not installed; units not verified"
fi

STACK_ROOT=$root STACK_DIR=$(mktemp -d) STACK_BIN=$bin
STACK_UP_ARGS=()
# shellcheck source=../scripts/lib/stack.sh
. "$root/scripts/lib/stack.sh"
trap 'stack_stop; rm -rf "$STACK_DIR"' EXIT
stack_start || fail "the demo stack did not start"

status=0
out=$(timeout 60 "$bin" doctor --config-dir "$STACK_DIR" --profile demo --agent 2>/dev/null) || status=$?
echo "$out"
[ "$status" = 0 ] || fail "doctor exited with $status"
bad=$(echo "$out" | grep -v -e '^✓ ' -e '^all checks passed$' || true)
[ -z "$bad" ] || fail "not every check is ✓:"$'\n'"$bad"
echo "package_test: doctor: all checks ✓"
