#!/bin/sh
# plot-trace as a command: a known trace drawn in each format, where the
# picture goes and what the command says, and files that are no trace
# refused with one line on standard error, a non-zero status and nothing
# drawn, never a traceback.
#   tests/plot/plot_test.sh PLOT_TRACE   (scripts/plot-trace, or the installed gpu-trace-plot)
plot=$1
name=$(basename "$plot")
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
  [ "$(cat "$work/out")" = "Drew 3 samples into $work/$format.png." ] || fail "$format: said $(cat "$work/out")"
done

# Without -o, beside the trace; a second run replaces it and says so.
"$plot" "$work/t.csv" >"$work/out" 2>&1 && is_png "$work/t.png" || fail "no picture beside the trace"
[ "$(cat "$work/out")" = "Drew 3 samples into $work/t.png." ] || fail "beside: said $(cat "$work/out")"
"$plot" "$work/t.csv" >"$work/out" 2>&1
[ "$(cat "$work/out")" = "Drew 3 samples into $work/t.png, replacing the file that was there." ] ||
  fail "replaced: said $(cat "$work/out")"
"$plot" --help | tr '\n' ' ' | grep -q 'replaced without asking' || fail "--help does not say a picture is replaced"

# -o DIR: inside it; never DIR.png.
mkdir "$work/pictures"
"$plot" "$work/t.json" -o "$work/pictures" >"$work/out" 2>&1 && is_png "$work/pictures/t.png" ||
  fail "-o DIR: $(cat "$work/out")"
[ "$(cat "$work/out")" = "Drew 3 samples into $work/pictures/t.png." ] || fail "-o DIR: said $(cat "$work/out")"
[ ! -e "$work/pictures.png" ] || fail "-o DIR wrote DIR.png"
for where in "$work/gone/" "$work/gone/x.png" "$work/noext"; do
  if "$plot" "$work/t.csv" -o "$where" >"$work/out" 2>&1; then
    fail "-o $where: drawn"
  fi
  [ "$(wc -l <"$work/out")" = 1 ] && grep -q "^$name: " "$work/out" || fail "-o $where: $(cat "$work/out")"
done
[ ! -e "$work/gone" ] && [ ! -e "$work/noext" ] && [ ! -e "$work/noext.png" ] || fail "-o: wrote what it refused"
# Another kind of picture is a wrong command line: status 2.
for where in "$work/noext" "$work/out.jpg"; do
  status=0
  "$plot" "$work/t.csv" -o "$where" >"$work/out" 2>&1 || status=$?
  [ "$status" = 2 ] || fail "-o $where: status $status, not 2"
done
[ ! -e "$work/out.jpg" ] || fail "-o out.jpg: wrote it"

# A trace named like its picture is never drawn over.
cp "$work/t.csv" "$work/same.png"
"$plot" "$work/same.png" >"$work/out" 2>&1 && fail "drew over the trace"
cmp -s "$work/t.csv" "$work/same.png" || fail "the trace was changed"

# Not traces: each refused with one line naming it, and nothing drawn.
printf '' >"$work/empty"
printf 'utc,mono_ns\n1,2\n' >"$work/other.csv"
head -n 1 "$work/t.csv" >"$work/header-only.csv"
sed '3s/,0x3f$//' "$work/t.csv" >"$work/short-row.csv"
sed '2s/37.50/high/' "$work/t.csv" >"$work/word.csv"
sed '1s/"util_pct":37.50,//' "$work/t.json" >"$work/missing-key.json"
sed '3s/}$//' "$work/t.json" >"$work/cut.json"
printf '[1, 2]\n' >"$work/array.json"
printf '\377\376\n' >"$work/binary"
sed '4s/1200000000/1100000000/' "$work/t.csv" >"$work/backwards.csv"
sed '2s/"util_pct":50.00/"util_pct":NaN/' "$work/t.json" >"$work/nan.json"
sed '3s/^2026-12-16T18:04:05.200Z,/$\\frac{$,/' "$work/t.csv" >"$work/formula.csv"
/usr/bin/python3 -c 'print("{\"a\":" + "[" * 100000)' >"$work/nested.json"
/usr/bin/python3 -c 'print("{\"mono_ns\":" + "1" * 5000 + "}")' >"$work/digits.json"
head -c 3000000 /dev/zero >"$work/zeros"
bad="empty other.csv header-only.csv short-row.csv word.csv missing-key.json cut.json array.json binary
     backwards.csv nan.json formula.csv nested.json digits.json zeros absent"
count=0
for b in $bad; do
  count=$((count + 1))
  if "$plot" "$work/$b" -o "$work/bad.png" >"$work/out" 2>"$work/err"; then
    fail "$b: drawn"
  elif [ -s "$work/out" ] || [ "$(wc -l <"$work/err")" != 1 ] || ! grep -q "^$name: $work/$b: " "$work/err"; then
    fail "$b: not one clear line: $(cat "$work/out" "$work/err")"
  fi
  [ ! -e "$work/bad.png" ] || fail "$b: a picture was drawn"
  rm -f "$work/bad.png"
done
[ $failed = 0 ] && echo "$name: both formats drawn, pictures where they belong, $count files that are no trace refused"
exit $failed
