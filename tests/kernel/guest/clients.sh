# The GPU's clients on the real kernel, sourced by scenarios.sh for the
# layouts on a mainline driver: the test driver's render node with fdinfo in
# the form of $FORM (panthor or panfrost), guest programs (gpu_client) that
# state their busy share through the driver's ioctl, and the tool's -p.
# Shares are per mille of the wall time; the figures the tool reports must
# come within 2 points of them.

PROF=/sys/devices/platform/$D/profiling
NODE=/dev/dri/renderD128
CLIENT_OUT=/tmp/client
if [ "$FORM" = panthor ]; then
	ENGINE=panthor
	# Cycles on, timestamps off: the tool turns on the timestamps alone.
	PROF_BEFORE=1
	PROF_ON=3
else
	ENGINE=fragment
	PROF_BEFORE=0
	PROF_ON=1
fi
TRACE=/tmp/clients.jsonl
PROM=/tmp/clients.prom
SUMMARY=/tmp/clients.summary

# Starts a client with gpu_client's arguments; CLIENT is its pid once it
# says it is ready.
start_client() {
	out=$CLIENT_OUT.$CLIENTS
	CLIENTS=$((CLIENTS + 1))
	: >"$out"
	gpu_client "$@" >"$out" 2>&1 &
	CLIENT=$!
	ALL_CLIENTS="$ALL_CLIENTS $CLIENT"
	wait_until grep -q '^ready$' "$out" || { echo "client $*: $(cat "$out")"; return 1; }
}

# Ends every client started, so that the driver can be unloaded.
stop_clients() {
	for c in $ALL_CLIENTS; do
		kill -9 "$c" 2>/dev/null
		wait "$c" 2>/dev/null
	done
	ALL_CLIENTS=
	CLIENTS=0
	# A forked child goes with its parent's death signal, a moment later.
	wait_until node_unheld
}

# True when no process holds the render node open (the driver cannot go before).
node_unheld() {
	for f in /proc/[0-9]*/fd/*; do
		[ "$(readlink "$f" 2>/dev/null)" = $NODE ] && return 1
	done
	return 0
}

# A fresh driver with a DRM device; the profiling switch as the tool finds it.
load_clients() {
	stop_clients
	load fdinfo=$FORM "$@" || return 1
	echo $PROF_BEFORE >$PROF
	before=$(settings)
}

profiling_is() { [ "$(cat $PROF)" = "$1" ]; }

# The fdinfo of process $1's descriptor of the render node.
fdinfo_of() {
	for f in /proc/$1/fd/*; do
		if [ "$(readlink "$f")" = $NODE ]; then
			cat "/proc/$1/fdinfo/${f##*/}"
			return
		fi
	done
}

# The value of key $2 in fdinfo text $1, without its unit.
key() { echo "$1" | sed -n "s/^$2:[[:space:]]*\([0-9A-Za-z-]*\).*/\1/p"; }
has_key() { echo "$1" | grep -q "^$2:"; }
uptime_ns() { awk '{ printf "%.0f\n", $1 * 1e9 }' /proc/uptime; }

# The clients of each record: "RECORD MONO_NS PID BUSY_NS BUSY_PCT RESIDENT IDS" a line,
# IDS the client ids joined by "+".
client_rows() {
	awk '
		function val(s, k) {
			if (!match(s, "\"" k "\":[^,}]*")) return "-"
			return substr(s, RSTART + length(k) + 3, RLENGTH - length(k) - 3)
		}
		{
			n++
			mono = val($0, "mono_ns")
			i = index($0, "\"clients\":[")
			if (!i) next
			rest = substr($0, i + 11)
			e = index(rest, "}]")
			if (!e) next
			rest = substr(rest, 1, e)
			k = split(rest, objs, "}")
			for (j = 1; j <= k; j++) {
				o = objs[j]
				if (!index(o, "\"pid\":")) continue
				ids = "-"
				if (match(o, "\"client_ids\":\\[[^]]*\\]")) {
					ids = substr(o, RSTART + 14, RLENGTH - 15)
					gsub(",", "+", ids)
				}
				print n, mono, val(o, "pid"), val(o, "busy_ns"), val(o, "busy_pct"), val(o, "resident_bytes"), ids
			}
		}' "$1"
}

# Process $2's share of the GPU over the records of $1 that show it, in per
# cent: its busy_ns after its first record over the span from that record to
# its last ("busy"), or the mean of its busy_pct after its first ("pct").
records_share() {
	client_rows "$1" | awk -v pid="$2" -v how="$3" '
		$3 != pid { next }
		!seen++ { start = $2; next }
		{ busy += $4; pct += $5; n++; end = $2 }
		END {
			if (!n) print "none"
			else if (how == "pct") printf "%.2f\n", pct / n
			else printf "%.2f\n", 100 * busy / (end - start)
		}'
}

# Process $2's run_share_pct in the summary $1, or "none".
summary_share() {
	sed -n 's/.*"clients":\[\(.*\)\].*/\1/p' "$1" | tr '}' '\n' | grep "\"pid\":$2[,}]" |
		sed -n 's/.*"run_share_pct":\([0-9.]*\).*/\1/p' | grep . || echo none
}

# Process $2's busy seconds in the metrics $1 over the summary's length, in per cent.
metrics_share() {
	busy=$(sed -n "s/^mali_gpu_client_busy_seconds_total{.*pid=\"$2\".*} \([0-9.e+-]*\)$/\1/p" "$1")
	length=$(sed -n 's/.*"length_s":\([0-9.]*\).*/\1/p' "$3")
	if [ -z "$busy" ] || [ -z "$length" ]; then
		echo none
	else
		awk -v b="$busy" -v l="$length" 'BEGIN { printf "%.2f\n", 100 * b / l }'
	fi
}

# True when $1 is within 2 points of $2.
near() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; exit !(a != "none" && d <= 2 && d >= -2) }'; }

# Waits until file $1 has $2 lines, as long as the tool ($PID) runs.
lines() { cat "$1" 2>/dev/null | wc -l; }
wait_lines() {
	i=0
	while [ "$(lines "$1")" -lt "$2" ] && running $PID && [ $i -lt 600 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	[ "$(lines "$1")" -ge "$2" ]
}

# The resident bytes the records give the 8 MiB client, each value once: its
# buffers, with or without the memory panthor holds for it in the kernel.
resident_is() {
	case "$FORM $1" in
	"panfrost 8388608 " | "panthor 8388608 " | "panthor 8519680 ") return 0 ;;
	esac
	return 1
}

# Runs the tool with -p and every output: records, metrics and a JSON summary.
start_processes() {
	rm -f $TRACE $PROM $SUMMARY
	: >$OUT
	$TOOL -p -q -f json -o $TRACE -m $PROM --summary=json "$@" >$OUT 2>$SUMMARY &
	PID=$!
}

# -- the render node's fdinfo itself: the driver's and client's keys, memory
#    in the largest whole unit, engine and cycle keys only while profiling is
#    on, engine time that share of the wall time and counted only while on
scenario_clients_fdinfo() {
	n=clients_fdinfo_$FORM
	load_clients || return
	echo 0 >$PROF
	start_client -s 300 -m 8388608 || { fail $n "no client"; stop_clients; return; }
	off=$(fdinfo_of $CLIENT)
	on_bits=1
	[ "$FORM" = panthor ] && on_bits=2
	echo $on_bits >$PROF
	t1=$(uptime_ns)
	on1=$(fdinfo_of $CLIENT)
	sleep 1
	on2=$(fdinfo_of $CLIENT)
	t2=$(uptime_ns)
	echo 0 >$PROF
	sleep 1
	echo $on_bits >$PROF
	on3=$(fdinfo_of $CLIENT)
	echo 3 >$PROF 2>/dev/null
	all=$(fdinfo_of $CLIENT)
	refused=yes
	echo 4 >$PROF 2>/dev/null && refused=no
	after_refused=$(cat $PROF)
	stop_clients
	e1=$(key "$on1" drm-engine-$ENGINE)
	e2=$(key "$on2" drm-engine-$ENGINE)
	e3=$(key "$on3" drm-engine-$ENGINE)
	share=$(awk -v a="$e1" -v b="$e2" -v t1="$t1" -v t2="$t2" 'BEGIN { printf "%.2f", 100 * (b - a) / (t2 - t1) }')
	echo "FDINFO $FORM (profiling off): $(echo "$off" | tr '\t\n' ' ;')"
	if [ "$(key "$off" drm-driver)" != "$FORM" ] || [ -z "$(key "$off" drm-client-id)" ]; then
		fail $n "driver or client id: $(echo "$off" | head -n 2 | tr '\t\n' ' ;')"
	elif has_key "$off" "drm-engine-$ENGINE" || has_key "$off" "drm-cycles-$ENGINE"; then
		fail $n "engine or cycle keys while profiling is off"
	elif [ "$(key "$off" drm-maxfreq-$ENGINE)" != 800000000 ] || ! has_key "$off" "drm-curfreq-$ENGINE"; then
		fail $n "frequencies: $(echo "$off" | grep freq | tr '\t\n' ' ;')"
	elif ! echo "$off" | grep -q "^drm-resident-memory:	8 MiB$" || ! echo "$off" | grep -q "^drm-total-memory:	8 MiB$" ||
		! has_key "$off" drm-active-memory; then
		fail $n "memory keys: $(echo "$off" | grep memory | tr '\t\n' ' ;')"
	elif [ "$FORM" = panthor ] && ! echo "$off" | grep -q "^panthor-resident-memory:	128 KiB$"; then
		fail $n "no panthor-resident-memory: $(echo "$off" | grep memory | tr '\t\n' ' ;')"
	elif [ -z "$e1" ] || [ -z "$e2" ] || [ -z "$e3" ]; then
		fail $n "no engine time while profiling is on: $(echo "$on1" | tr '\t\n' ' ;')"
	elif ! awk -v s="$share" 'BEGIN { exit !(s >= 20 && s <= 40) }'; then
		fail $n "engine time over a second: $share % of the wall time, set 30 %"
	elif [ $((e3 - e2)) -ge 150000000 ]; then
		fail $n "engine time counted while profiling was off: $e2 ns, then $e3 ns"
	elif [ "$FORM" = panthor ] && has_key "$on2" drm-cycles-panthor; then
		fail $n "cycles with the timestamps bit alone"
	elif [ "$FORM" = panthor ] && { [ $refused != yes ] || [ "$after_refused" != 3 ]; }; then
		fail $n "mask 4: refused $refused, reads $after_refused"
	elif ! has_key "$all" "drm-cycles-$ENGINE" || ! has_key "$all" "drm-engine-$ENGINE"; then
		fail $n "profiling fully on: $(echo "$all" | tr '\t\n' ' ;')"
	else
		pass $n
	fi
}

# -- two clients at 30 % and 10 %: those shares in the records, the summary's
#    run_share_pct and the metrics' busy seconds over the run, within 2
#    points; profiling on while the tool runs, as it was once it ends
scenario_clients_shares() {
	n=clients_shares_$FORM
	load_clients || return
	start_client -s 300 -m 8388608 || { fail $n "no client"; stop_clients; return; }
	a=$CLIENT
	start_client -s 100 -m 1572864 || { fail $n "no client"; stop_clients; return; }
	b=$CLIENT
	start_processes -i 250 -n 20
	wait_lines $TRACE 2
	during=$(cat $PROF)
	wait $PID
	STATUS=$?
	after=$(cat $PROF)
	stop_clients
	ra=$(records_share $TRACE $a busy)
	rb=$(records_share $TRACE $b busy)
	pa=$(records_share $TRACE $a pct)
	pb=$(records_share $TRACE $b pct)
	sa=$(summary_share $SUMMARY $a)
	sb=$(summary_share $SUMMARY $b)
	ma=$(metrics_share $PROM $a $SUMMARY)
	mb=$(metrics_share $PROM $b $SUMMARY)
	figures="records $ra/$rb (busy_pct $pa/$pb), summary $sa/$sb, metrics $ma/$mb"
	echo "CLIENTS $FORM: 30 % and 10 %: $figures"
	if [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	elif [ "$during" != $PROF_ON ] || [ "$after" != $PROF_BEFORE ]; then
		fail $n "profiling $PROF_BEFORE before, $during while running, $after after"
	elif ! near "$ra" 30 || ! near "$rb" 10 || ! near "$pa" 30 || ! near "$pb" 10; then
		fail $n "$figures; first records: $(head -n 2 $TRACE | cut -c1-400)"
	elif ! near "$sa" 30 || ! near "$sb" 10; then
		fail $n "$figures" $SUMMARY
	elif ! near "$ma" 30 || ! near "$mb" 10; then
		fail $n "$figures; metrics: $(grep '^mali_gpu_client' $PROM | tr '\n' '|')"
	elif ! resident_is "$(client_rows $TRACE | awk -v p=$a '$3 == p { print $6 }' | sort -u | tr '\n' ' ')"; then
		fail $n "resident bytes of the 8 MiB client: $(client_rows $TRACE | awk -v p=$a '$3 == p { print $6 }' | sort -u | tr '\n' ' ')"
	else
		pass $n
	fi
}

# -- kill -9 of the monitor: its guardian puts profiling back with the rest
#    and empties the record, on a board where the monitor switches the
#    governor too, or where profiling is all it changes ($1 "alone")
scenario_clients_profiling_guardian() {
	n=clients_profiling_guardian_$FORM
	load_clients || return
	if [ "$1" != alone ]; then
		echo performance >$GOV
		before=$(settings)
	else
		n=clients_profiling_alone_guardian_$FORM
	fi
	start_client -s 300 || { fail $n "no client"; stop_clients; return; }
	start_processes -i 250
	killed=$PID
	wait_lines $TRACE 2
	during=$(cat $PROF)
	guardian=$(children $killed)
	stop KILL $killed
	wait_until profiling_is $PROF_BEFORE
	after=$(cat $PROF)
	wait_until settings_are "$before"
	wait_until ended "$guardian"
	stop_clients
	if [ -z "$guardian" ] || [ "$during" != $PROF_ON ]; then
		fail $n "guardian '$guardian', profiling while running: $during"
	elif ! ended "$guardian" || [ "$after" != $PROF_BEFORE ] || [ "$(settings)" != "$before" ] || [ -s $STATE ]; then
		fail $n "guardian $(ended "$guardian" && echo ended || echo still there); after it: profiling $after (was $PROF_BEFORE), $(settings) (was $before), record: $(tr '\n' '|' <$STATE 2>/dev/null)"
	else
		pass $n
	fi
}

scenario_clients_profiling_alone_guardian() {
	scenario_clients_profiling_guardian alone
}

# -- kill -9 of the monitor and its guardian leaves profiling on; the next
#    start puts it back with the rest
scenario_clients_profiling_next_start() {
	n=clients_profiling_next_start_$FORM
	load_clients || return
	start_client -s 300 || { fail $n "no client"; stop_clients; return; }
	start_processes -i 250
	killed=$PID
	wait_lines $TRACE 2
	kill_with_guardian $killed
	left=$(cat $PROF)
	start_with $OUT -n 2 -i 100
	wait $PID
	STATUS=$?
	after=$(cat $PROF)
	stop_clients
	if [ "$left" != $PROF_ON ]; then
		fail $n "profiling after the kill: $left"
	elif ! grep "earlier run (pid $killed)" $OUT | grep -q "put back"; then
		fail $n "no notice"
	elif [ "$STATUS" != 0 ] || [ "$after" != $PROF_BEFORE ] || [ "$(settings)" != "$before" ] || [ -s $STATE ]; then
		fail $n "status $STATUS, profiling $after (was $PROF_BEFORE), $(settings) (was $before)"
	else
		pass $n
	fi
}

# -- one process with two descriptors of the node and a forked child sharing
#    the busy one: one DRM client at 30 %, counted once
scenario_clients_shared_once() {
	n=clients_shared_once_$FORM
	load_clients || return
	start_client -s 300 -2 -f || { fail $n "no client"; stop_clients; return; }
	parent=$CLIENT
	start_processes -i 250 -n 12
	wait $PID
	STATUS=$?
	stop_clients
	client_rows $TRACE >/tmp/rows
	# Every record after the first: the GPU time of all processes together,
	# and how many entries name the busy client's id.
	verdict=$(awk -v parent=$parent '
		$1 > 1 { busy[$1] += $4; pct[$1] += $5; n = split($7, ids, "+"); for (i = 1; i <= n; i++) seen[$1 " " ids[i]]++; if ($3 == parent) mine[$1]++ }
		END {
			for (k in seen) if (seen[k] > 1) { printf "client %s in %d processes; ", k, seen[k]; bad = 1 }
			for (r in mine) if (mine[r] > 1) { printf "record %s: the parent twice; ", r; bad = 1 }
			for (r in pct) { total += pct[r]; records++ }
			if (!records) { printf "no clients in the records"; bad = 1 }
			else if (total / records > 32 || total / records < 28) { printf "all processes together at %.2f %%; ", total / records; bad = 1 }
			if (!bad) printf "ok"
		}' /tmp/rows)
	if [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before"
	elif [ "$verdict" != ok ]; then
		fail $n "$verdict; rows: $(head -n 6 /tmp/rows | tr '\n' '|')"
	else
		pass $n
	fi
}

# -- a client that exits in the middle of the run: the run goes on and ends
#    well, the client leaves the records, and the summary keeps its time
scenario_clients_exit_mid_run() {
	n=clients_exit_mid_run_$FORM
	load_clients || return
	start_client -s 300 || { fail $n "no client"; stop_clients; return; }
	stays=$CLIENT
	start_client -s 200 -t 2 || { fail $n "no client"; stop_clients; return; }
	leaves=$CLIENT
	start_processes -i 250 -n 20
	wait $PID
	STATUS=$?
	stop_clients
	client_rows $TRACE >/tmp/rows
	last=$(awk 'END { print $1 }' /tmp/rows)
	in_last=$(awk -v r="$last" '$1 == r { print $3 }' /tmp/rows | tr '\n' ' ')
	was_there=$(awk -v p=$leaves '$3 == p' /tmp/rows | wc -l)
	if [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ] || [ "$(cat $PROF)" != $PROF_BEFORE ]; then
		fail $n "status $STATUS, after: $(settings), before: $before, profiling $(cat $PROF)" $SUMMARY
	elif [ "$was_there" = 0 ] || [ "$in_last" != "$stays " ]; then
		fail $n "the leaving client in $was_there records; the last record's: $in_last"
	elif [ "$(summary_share $SUMMARY $leaves)" = none ] || [ "$(summary_share $SUMMARY $stays)" = none ]; then
		fail $n "summary without both clients" $SUMMARY
	else
		pass $n
	fi
}

# Process $2's busy time on engine $3 over the records of $1 after its
# first, in per cent of the span they cover; "none" where a record shows it
# without that engine.
engine_share() {
	awk -v pid="$2" -v eng="$3" '
		!match($0, "\"mono_ns\":[0-9]+") { next }
		{
			mono = substr($0, RSTART + 10, RLENGTH - 10)
			i = index($0, "{\"pid\":" pid ",")
			if (!i) next
			if (!seen++) { start = mono; next }
			o = substr($0, i)
			k = index(o, "\"" eng "\":{\"busy_ns\":")
			if (!k) { missing++; next }
			busy += substr(o, k + length(eng) + 14) + 0
			end = mono
		}
		END { if (!end || missing) print "none"; else printf "%.2f\n", 100 * busy / (end - start) }' "$1"
}

# -- a client busy on two engines (panfrost's fragment at 20 % and
#    vertex-tiler at 10 %): each engine's share in the records beside their
#    sum, within 2 points, and in the summary; panthor's one engine gives
#    no engine by engine figures
scenario_clients_engines() {
	n=clients_engines_$FORM
	load_clients || return
	start_client -s 200,100 || { fail $n "no client"; stop_clients; return; }
	c=$CLIENT
	start_processes -i 250 -n 16
	wait $PID
	STATUS=$?
	stop_clients
	total=$(records_share $TRACE $c busy)
	fragment=$(engine_share $TRACE $c fragment)
	tiler=$(engine_share $TRACE $c vertex-tiler)
	echo "ENGINES $FORM: 20 % and 10 %: records $fragment/$tiler, all $total"
	if [ "$STATUS" != 0 ] || [ "$(settings)" != "$before" ]; then
		fail $n "status $STATUS, after: $(settings), before: $before" $SUMMARY
	elif [ "$FORM" = panthor ]; then
		if grep -q '"engines"\|"engine_busy_s"' $TRACE $SUMMARY || ! near "$total" 20; then
			fail $n "one engine: all $total %; $(grep -o '"engines.\{60\}' $TRACE $SUMMARY | head -n 1)"
		else
			pass $n
		fi
	elif ! near "$fragment" 20 || ! near "$tiler" 10 || ! near "$total" 30; then
		fail $n "records: fragment $fragment, vertex-tiler $tiler, all $total; $(sed -n 3p $TRACE | cut -c1-400)"
	elif ! grep -q "\"pid\":$c,[^}]*\"engine_busy_s\":{\"fragment\":[0-9.]*,\"vertex-tiler\":[0-9.]*}" $SUMMARY; then
		fail $n "summary without the engines" $SUMMARY
	else
		pass $n
	fi
}

# -- panfrost from 6.7 to 6.9: the switch is debugfs's dri/<minor>/profile,
#    turned on while the tool runs and put back after a normal end and,
#    by the guardian, after kill -9 of the monitor
DBG_PROFILE=/sys/kernel/debug/dri/0/profile
debugfs_profile_is() { [ "$(cat $DBG_PROFILE)" = "$1" ]; }
scenario_clients_profile_debugfs() {
	n=clients_profile_debugfs_$FORM
	stop_clients
	load fdinfo=$FORM profile_in_debugfs=1 || return
	if [ -e "$PROF" ] || [ ! -e $DBG_PROFILE ]; then
		fail $n "the switch: $(ls "$PROF" $DBG_PROFILE 2>&1 | tr '\n' ' ')"
		return
	fi
	echo 0 >$DBG_PROFILE
	before=$(settings)
	start_client -s 300 || { fail $n "no client"; stop_clients; return; }
	c=$CLIENT
	start_processes -i 250 -n 12
	wait_lines $TRACE 2
	during=$(cat $DBG_PROFILE)
	wait $PID
	ended_with=$?
	after=$(cat $DBG_PROFILE)
	share=$(records_share $TRACE $c busy)
	start_processes -i 250
	killed=$PID
	wait_lines $TRACE 2
	killed_during=$(cat $DBG_PROFILE)
	guardian=$(children $killed)
	stop KILL $killed
	wait_until debugfs_profile_is 0
	killed_after=$(cat $DBG_PROFILE)
	wait_until settings_are "$before"
	# The guardian empties the record after its last write to the board.
	wait_until ended "$guardian"
	stop_clients
	echo "PROFILE IN DEBUGFS $FORM: $during while running, $after after; share $share"
	if [ "$ended_with" != 0 ] || [ "$during" != 1 ] || [ "$after" != 0 ] || ! near "$share" 30; then
		fail $n "status $ended_with, profile $during while running, $after after, share $share" $SUMMARY
	elif [ "$killed_during" != 1 ] || [ "$killed_after" != 0 ] || [ "$(settings)" != "$before" ] || [ -s $STATE ]; then
		fail $n "kill -9: profile $killed_during, then $killed_after; $(settings) (was $before); record: $(tr '\n' '|' <$STATE 2>/dev/null)"
	else
		pass $n
	fi
}

# -- a monitor without root's rights: another user's client cannot be
#    looked at, and it says how many such processes there were; its own
#    user's client is shown
scenario_clients_other_user() {
	n=clients_other_user_$FORM
	load_clients || return
	echo 1 >$PROF
	[ "$FORM" = panthor ] && echo 3 >$PROF
	chmod 666 $NODE
	start_client -s 300 || { fail $n "no client"; stop_clients; return; }
	root_client=$CLIENT
	mkdir -p /tmp/tester
	chmod 777 /tmp/tester
	: >/tmp/tester/client
	su -s /bin/sh tester -c "exec gpu_client -s 100" >/tmp/tester/client 2>&1 &
	mine=$!
	ALL_CLIENTS="$ALL_CLIENTS $mine"
	wait_until grep -q '^ready$' /tmp/tester/client || { fail $n "no client of tester: $(cat /tmp/tester/client)"; stop_clients; return; }
	rm -f /tmp/tester/trace /tmp/tester/summary
	# Processes with a command line: kernel threads have none, hold no
	# descriptor of anyone's and are not counted as not looked at.
	with_cmdline=0
	for p in /proc/[0-9]*; do
		[ -n "$(head -c 1 $p/cmdline 2>/dev/null | tr -d '\0')" ] && with_cmdline=$((with_cmdline + 1))
	done
	su -s /bin/sh tester -c "$TOOL -w -p -q -f json -o /tmp/tester/trace -n 8 -i 250 --summary=json" \
		>$OUT 2>/tmp/tester/summary
	STATUS=$?
	stop_clients
	unreadable=$(sed -n 's/.*"processes_unreadable":\([0-9]*\).*/\1/p' /tmp/tester/summary)
	if [ "$STATUS" != 0 ]; then
		fail $n "status $STATUS" /tmp/tester/summary
	elif ! grep -q "processes of other users cannot be looked at" /tmp/tester/summary || [ "${unreadable:-0}" -lt 1 ] ||
		[ "$unreadable" -gt "$with_cmdline" ]; then
		fail $n "processes not looked at: $unreadable in the summary, $with_cmdline with a command line in all" /tmp/tester/summary
	elif ! grep -q "{\"pid\":$mine," /tmp/tester/trace || grep -q "{\"pid\":$root_client," /tmp/tester/trace; then
		fail $n "tester's client $mine, root's $root_client: $(sed -n 3p /tmp/tester/trace | cut -c1-300)"
	else
		pass $n
	fi
}

CLIENT_SCENARIOS="clients_fdinfo clients_shares clients_profiling_guardian clients_profiling_alone_guardian clients_profiling_next_start clients_shared_once clients_exit_mid_run clients_engines clients_other_user"
[ "$FORM" = panfrost ] && CLIENT_SCENARIOS="$CLIENT_SCENARIOS clients_profile_debugfs"
CLIENTS=0
ALL_CLIENTS=
