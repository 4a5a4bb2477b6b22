#!/usr/bin/env bash
# Compares two builds of the program on the burst benchmark, interleaved so that both see the
# same machine: each round runs every case for the other build, then for this one.
#
#   bench/interleave.sh OTHER_ORVINEX [ROUNDS] [FILTER]
#
# OTHER_ORVINEX is another build's program (e.g. of the base commit, built in a folder of its
# own); this build's is the one bench_burst was built with. Prints, per case and counter, the
# median over all runs of each build.
set -euo pipefail
other=${1:?usage: bench/interleave.sh OTHER_ORVINEX [ROUNDS] [FILTER]}
rounds=${2:-3}
filter=${3:-BM_Burst|BM_CommandLatency}
build=${BUILD_DIR:-build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((r = 1; r <= rounds; r++)); do
  for who in other this; do
    bin=""
    [[ $who == other ]] && bin=$other
    ORVINEX_BENCH_BINARY=$bin "$build/bench_burst" --benchmark_filter="$filter" \
      --benchmark_out="$out/$who-$r.json" --benchmark_out_format=json >/dev/null 2>&1
    echo "round $r/$rounds: $who done" >&2
  done
done
python3 - "$out" <<'PY'
import glob, json, os, statistics, sys
runs = {}
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.json"))):
    who = os.path.basename(path).split("-")[0]
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/iterations")[0]
        for key, value in b.items():
            if isinstance(value, (int, float)) and key not in ("iterations", "repetitions", "repetition_index",
                                                                 "threads", "family_index", "per_family_instance_index"):
                runs.setdefault((name, key), {}).setdefault(who, []).append(value)
print(f"{'case':45} {'counter':20} {'other':>12} {'this':>12}  runs")
for (name, key), by in sorted(runs.items()):
    o, t = by.get("other", []), by.get("this", [])
    med = lambda v: f"{statistics.median(v):12.4g}" if v else f"{'-':>12}"
    print(f"{name:45} {key:20} {med(o)} {med(t)}  {len(o)}/{len(t)}")
PY
