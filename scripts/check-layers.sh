#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own, or of a sibling on
# its own level (features never include each other, nor do the front-ends).
#   base < platform < core < onebot < group < {moderation, engage, offi} < {web, desktop, update, demo} < app < main.cpp
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    base) echo 0 ;; platform) echo 1 ;; core) echo 2 ;; onebot) echo 3 ;; group) echo 4 ;;
    moderation | engage | offi) echo 5 ;; web | desktop | update | demo) echo 6 ;; app) echo 7 ;; main.cpp) echo 8 ;;
    *) echo -1 ;;
  esac
}

status=0
checked=0
while IFS= read -r hit; do
  file=${hit%%:*}
  inc=$(sed -E 's/^[^"]*"([^"]+)".*/\1/' <<<"$hit")
  from=$(cut -d/ -f2 <<<"$file")
  to=${inc%%/*}
  [ "$to" = "$inc" ] && continue  # not a project header
  rf=$(rank "$from")
  rt=$(rank "$to")
  if [ "$rf" -lt 0 ]; then
    echo "$file: lies in no known layer"
    status=1
    continue
  fi
  [ "$rt" -lt 0 ] && continue
  checked=$((checked + 1))
  if [ "$from" != "$to" ] && [ "$rt" -ge "$rf" ]; then
    echo "$file: includes \"$inc\" — $to is not below $from"
    status=1
  fi
done < <(grep -rHE --include='*.cpp' --include='*.hpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' src)

if [ "$status" -eq 0 ]; then echo "layers: $checked includes point down"; fi

# Inside a folder the concepts (a .hpp/.cpp pair) include each other one way too: no chain
# of includes leads from a concept back to itself. These includes still point back up and
# are left for now; the list may only shrink.
KNOWN_BACK=(
  "core/config core/brand"
  "core/group_settings core/setting_field"
  "onebot/event onebot/cq_code"
  "platform/ws_client platform/ws_endpoint"
  "offi/offi_hook offi/offi_bot"
  "offi/offi_hook offi/offi_mgr"
  "offi/offi_bot offi/offi_mgr"
  "demo/demo_group demo/demo_state"
  "app/app app/operations"
  "web/web_server web/panel_routes"
)
edges=$(grep -rHE --include='*.cpp' --include='*.hpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' src |
  sed -E 's#^src/(.*)/([^/:]+)\.(cpp|hpp):[^"]*"([^"]+)/([^/"]+)\.hpp".*#\1 \2 \4 \5#;t;d' |
  awk '$1 == $3 && $2 != $4 { print $1 "/" $2, $3 "/" $4 }' | sort -u)
for known in "${KNOWN_BACK[@]}"; do
  if ! grep -qxF "$known" <<<"$edges"; then
    echo "folders: \"$known\" no longer points back up: take it off KNOWN_BACK in $0"
    status=1
  fi
done
kept=$(grep -vxF -f <(printf '%s\n' "${KNOWN_BACK[@]}") <<<"$edges" || true)
if ! loop=$(tsort <<<"$kept" 2>&1 >/dev/null); then
  echo "folders: includes inside a folder go round in a circle:"
  echo "$loop" | grep -v "input contains a loop" | sed 's/^tsort: /  /'
  status=1
else
  echo "folders: $(wc -l <<<"$kept") includes inside folders point one way"
fi
exit "$status"
