#!/usr/bin/env bash
# The Debian package: made with cpack from a build folder, unpacked into a scratch root with
# dpkg -x, and checked: its fields, exactly the expected files, the program and the window's
# launcher run from there (the launcher's data folder is filled, nothing is written beside
# the program), the desktop entry and the systemd units pass their validators.
#   scripts/test-package.sh BUILD_DIR VERSION
# Exit 77 (a skip) when everything else passed but systemd-analyze is missing.
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
tmp=$(mktemp -d)
launched=""
cleanup() {
  if [ -n "$launched" ]; then kill -KILL "$launched" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

start=$(date +%s%N)
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack could not make the package" >&2
  exit 1
fi
echo "package made in $((($(date +%s%N) - start) / 1000000)) ms"
deb="$tmp/out/orvinex_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { ls -R "$tmp/out" >&2; echo "FAIL: no $deb" >&2; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "orvinex" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
depends=$(field Depends)
recommends=$(field Recommends)
for lib in libc6 libstdc++6 libssl3 libcurl4 libre2-9 libsqlite3-0; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
# The window's libraries are recommended only: a server without a desktop does without them.
[[ "$depends" != *webkit* && "$depends" != *gtk* ]] || fail "Depends names the window's libraries: $depends"
if [ -f "$build/liborvinex-desktop.so" ]; then
  [[ "$recommends" == *libwebkit2gtk-4.1-0* ]] || fail "Recommends lacks WebKitGTK: $recommends"
fi
[[ "$recommends" == *fonts-wqy-microhei* ]] || fail "Recommends lacks the cards' font fonts-wqy-microhei: $recommends"

# Exactly these files, no more.
root="$tmp/root"
dpkg -x "$deb" "$root"
expected=(
  usr/bin/orvinex
  usr/bin/orvinex-window
  usr/lib/orvinex/orvinex
  usr/lib/systemd/system/orvinex.service
  usr/lib/systemd/system/orvinex@.service
  usr/share/applications/orvinex.desktop
  usr/share/doc/orvinex/README.md
  usr/share/doc/orvinex/copyright
  usr/share/orvinex/违禁词.txt
)
[ -f "$build/liborvinex-desktop.so" ] && expected+=(usr/lib/orvinex/liborvinex-desktop.so)
want=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
have=$(cd "$root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$want" != "$have" ]; then
  fail "the files differ from the expected ones:"
  diff <(echo "$want") <(echo "$have") >&2 || true
fi
[ "$(readlink "$root/usr/bin/orvinex")" = "../lib/orvinex/orvinex" ] || fail "usr/bin/orvinex does not point to ../lib/orvinex/orvinex"
for f in usr/lib/orvinex/orvinex usr/bin/orvinex-window; do
  [ "$(stat -c %a "$root/$f")" = "755" ] || fail "$f is not mode 755"
done
cmp -s "$root/usr/share/orvinex/违禁词.txt" "$(dirname "$0")/../data/违禁词.txt" || fail "the word list is not data/违禁词.txt"
for script in postinst postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" >"$tmp/$script" || fail "no $script"
  sh -n "$tmp/$script" || fail "$script is not a valid shell script"
done

# The installed program answers, and the launcher runs it with the user's data folder.
out=$("$root/usr/bin/orvinex" --version) || fail "orvinex --version failed"
[ "$out" = "orvinex v$version" ] || fail "orvinex --version says '$out'"
home="$tmp/home"
mkdir -p "$home"
before=$(ls -A "$root/usr/lib/orvinex")
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME HOME="$home" \
  "$root/usr/bin/orvinex-window" --headless >"$tmp/window.out" 2>&1 &
launched=$!
data="$home/.local/share/orvinex"
for _ in $(seq 1 200); do
  [ -f "$data/accounts.json" ] && [ -f "$data/config.json" ] && break
  kill -0 "$launched" 2>/dev/null || break
  sleep 0.1
done
if [ -f "$data/accounts.json" ] && [ -f "$data/config.json" ]; then
  kill -TERM "$launched"
  code=0
  wait "$launched" || code=$?
  [ "$code" = 0 ] || fail "the program ended with $code after SIGTERM"
else
  fail "the launcher's program wrote nothing into $data"
  cat "$tmp/window.out" >&2
fi
launched=""
[ "$(ls -A "$root/usr/lib/orvinex")" = "$before" ] || fail "files were written beside the program"

# The desktop entry.
desktop="$root/usr/share/applications/orvinex.desktop"
grep -qx 'Exec=orvinex-window' "$desktop" || fail "the desktop entry does not start orvinex-window"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
else
  echo "note: desktop-file-validate not installed (Debian package desktop-file-utils): entry not validated"
fi

# The units: what they run, and whether systemd accepts them.
units="$root/usr/lib/systemd/system"
grep -qx 'ExecStart=/usr/bin/orvinex --headless --data /var/lib/orvinex' "$units/orvinex.service" ||
  fail "orvinex.service does not run orvinex --headless --data /var/lib/orvinex"
grep -qx 'ExecStart=/usr/bin/orvinex --headless --data /var/lib/orvinex-%i' "$units/orvinex@.service" ||
  fail "orvinex@.service does not run orvinex --headless --data /var/lib/orvinex-%i"
for unit in orvinex.service orvinex@.service; do
  grep -qx 'DynamicUser=yes' "$units/$unit" || fail "$unit does not run as a user of its own"
  for option in SystemCallFilter=@system-service SystemCallArchitectures=native MemoryDenyWriteExecute=yes \
    ProtectProc=invisible RestartPreventExitStatus=2; do
    grep -qx "$option" "$units/$unit" || fail "$unit lacks $option"
  done
done
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/orvinex/copyright" || fail "the copyright file is not in the machine-readable format"
grep -qx 'StateDirectory=orvinex' "$units/orvinex.service" || fail "orvinex.service has no StateDirectory=orvinex"
grep -qx 'StateDirectory=orvinex-%i' "$units/orvinex@.service" || fail "orvinex@.service has no StateDirectory=orvinex-%i"
skipped=0
if command -v systemd-analyze >/dev/null; then
  # Inside the scratch root: the units' commands are looked up there. Dependencies such as
  # sysinit.target are not part of the package and are not checked.
  for unit in orvinex.service orvinex@.service orvinex@second.service; do
    if ! systemd-analyze verify --man=no --recursive-errors=no --root="$root" "$units/$unit" >"$tmp/verify.log" 2>&1; then
      fail "systemd-analyze verify rejects $unit:"
      cat "$tmp/verify.log" >&2
    elif [ -s "$tmp/verify.log" ]; then
      fail "systemd-analyze verify warns about $unit:"
      cat "$tmp/verify.log" >&2
    fi
  done
  [ "$failures" = 0 ] && echo "systemd-analyze verify accepts orvinex.service and orvinex@.service"
else
  echo "SKIP: systemd-analyze not installed (Debian package systemd): the units were not verified"
  skipped=1
fi

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
[ "$skipped" = 1 ] && exit 77
echo "the package holds what it should"
