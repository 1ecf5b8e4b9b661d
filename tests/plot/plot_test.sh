#!/bin/sh
# scripts/plot-trace draws a known trace in each format and refuses what is
# not a trace, with a message and a non-zero status.
#   tests/plot/plot_test.sh PLOT_TRACE
plot=$1
/usr/bin/python3 -c 'import matplotlib' 2>/dev/null || { echo "python3-matplotlib is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cat >"$work/t.csv" <<'END'
utc,mono_ns,busy_time,idle_time,util_pct,norm_util_pct,freq_mhz,cur_freq_hz,cores,max_cores,core_mask
2026-12-16T18:04:05.100Z,1000000000,375,625,37.50,15.00,400,400000000,4,10,0xf
2026-12-16T18:04:05.200Z,1100000000,500,500,50.00,30.00,600,600000000,6,10,0x3f
2026-12-16T18:04:05.300Z,1200000000,900,100,90.00,72.00,800,800000000,8,10,0xff
END
sed 1d "$work/t.csv" | while IFS=, read -r utc mono busy idle util norm mhz hz cores max mask; do
  printf '{"utc":"%s","mono_ns":%s,"busy_time":%s,"idle_time":%s,"util_pct":%s,"norm_util_pct":%s,"freq_mhz":%s,"cur_freq_hz":%s,"cores":%s,"max_cores":%s,"core_mask":"%s"}\n' \
    "$utc" "$mono" "$busy" "$idle" "$util" "$norm" "$mhz" "$hz" "$cores" "$max" "$mask"
done >"$work/t.json"

is_png() { [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }

for format in csv json; do
  "$plot" "$work/t.$format" -o "$work/$format.png" >"$work/out" 2>&1 || fail "$format: $(cat "$work/out")"
  is_png "$work/$format.png" || fail "$format: no PNG drawn"
done
# Without -o, beside the trace.
"$plot" "$work/t.csv" >/dev/null 2>&1 && is_png "$work/t.png" || fail "no picture beside the trace"

# Not traces: each refused, with its reason, and nothing drawn.
printf '' >"$work/empty"
printf 'utc,mono_ns\n1,2\n' >"$work/other.csv"
head -n 1 "$work/t.csv" >"$work/header-only.csv"
sed '3s/,0x3f$//' "$work/t.csv" >"$work/short-row.csv"
sed '2s/37.50/high/' "$work/t.csv" >"$work/word.csv"
sed '1s/"util_pct":37.50,//' "$work/t.json" >"$work/missing-key.json"
sed '3s/}$//' "$work/t.json" >"$work/cut.json"
printf '[1, 2]\n' >"$work/array.json"
printf '\377\376\n' >"$work/binary"
for bad in empty other.csv header-only.csv short-row.csv word.csv missing-key.json cut.json array.json binary absent; do
  if "$plot" "$work/$bad" -o "$work/bad.png" >"$work/out" 2>&1; then
    fail "$bad: drawn"
  elif ! grep -q "^plot-trace: $work/$bad: " "$work/out"; then
    fail "$bad: no clear message: $(cat "$work/out")"
  fi
  [ ! -e "$work/bad.png" ] || fail "$bad: a picture was drawn"
  rm -f "$work/bad.png"
done
[ $failed = 0 ] && echo "plot-trace: both formats drawn, 10 malformed inputs refused"
exit $failed
