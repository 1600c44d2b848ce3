#!/usr/bin/env bash
# A line of two stations on the loopback: the records go through rsyslog into
# PostgreSQL with the configuration of packaging/line/, the figures through
# the stations' metrics files to a node exporter and on to Prometheus. Every
# server runs as an ordinary process in a scratch directory, listening only on
# 127.0.0.1 or a Unix socket, as an ordinary user (nobody, when run as root).
#
# Two stations with three simulated chips each, one of them faulty, run
# -continuous for about 20 s; one is stopped and started again, the other's
# records file is rotated by renaming it. Then:
#   - every record line of both stations is in the table exactly once;
#   - the views' yields and first passes equal those worked out from the files;
#   - the metrics the node exporter serves agree with the records (attempts by
#     row and result), and promtool check metrics accepts each file;
#   - the README's two SQL queries and two PromQL expressions, run as printed,
#     give what the files say;
#   - the alerting rules pass their promtool unit tests, and the worn-socket
#     alert fires in Prometheus for exactly the rows the files mark.
# Everything it started is ended, also on failure.
#
#   scripts/line_test.sh            (QV_LINE_BUILD: the build tree, default build-check)
set -euo pipefail
cd "$(dirname "$0")/.."
started_at=$SECONDS

scripts/setup.sh line
build=${QV_LINE_BUILD:-build-check}
if [[ ! -f $build/CMakeCache.txt ]]; then
  nice cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=ON > /dev/null
fi
nice cmake --build "$build" --target quorvel_batch_download_tool quorvel_chip_sim > /dev/null

fail() { echo "line test: FAILED: $*" >&2; exit 1; }
say() { echo "== $*"; }

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
[[ -x $pg_bin/initdb ]] || fail "no PostgreSQL server programs in /usr/lib/postgresql"

scratch=$(mktemp -d /tmp/quorvel-line.XXXXXX)
pids=()
pg_started=0
stop_all() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  if ((pg_started)); then
    as_user "$pg_bin/pg_ctl" -D "$scratch/pg" -m immediate -w stop > /dev/null 2>&1 || true
    pg_started=0
  fi
}
# Processes still running that name the scratch directory: left behind.
left_behind() {
  local p command
  for p in /proc/[0-9]*; do
    command=$({ tr '\0' ' ' < "$p/cmdline"; } 2>/dev/null) || continue
    [[ $command == *"$scratch/"* ]] && echo "${p#/proc/}: $command"
  done
  return 0
}
cleanup() {
  local status=$?
  set +e
  stop_all
  if ((status != 0)); then
    for f in "$scratch"/*.log "$scratch"/st*/out.txt; do
      [[ -s $f ]] && { echo "--- $f (last lines)"; tail -n 15 "$f"; }
    done
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The servers refuse to run as root, and root hides permission faults: run
# everything as an ordinary user. setpriv and env exec the program, so $!
# names the program itself when started from the words of as_user_cmd (a
# function run in the background would be a subshell around it).
if (($(id -u) == 0)); then
  as_user_cmd=(setpriv --reuid=65534 --regid=65534 --clear-groups -- env HOME="$scratch" PGTZ=UTC)
  chown 65534:65534 "$scratch"
else
  as_user_cmd=(env HOME="$scratch" PGTZ=UTC)
fi
as_user() { "${as_user_cmd[@]}" "$@"; }
chmod 755 "$scratch"
mkdir -p "$scratch/bin"
cp "$build/bin/quorvel_batch_download_tool" "$build/bin/quorvel_chip_sim" "$scratch/bin/"
cp -r packaging/line "$scratch/line"
chmod -R a+rX "$scratch/bin" "$scratch/line"
as_user mkdir -p "$scratch/textfile" "$scratch/rsyslog" "$scratch/pgsock" "$scratch/prometheus" \
  "$scratch/stA" "$scratch/stB"

# A process waited for is no longer ours to end: its number may be reused.
forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  pids=("${kept[@]}")
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # seconds, description, command...
  local seconds=$1 what=$2
  shift 2
  for ((n = 0; n < seconds * 10; n++)); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what"
}

say "promtool: the alerting rules and their unit tests"
promtool check rules "$scratch/line/quorvel.rules.yml"
(cd "$scratch/line" && promtool test rules quorvel.rules.test.yml)

say "PostgreSQL on a Unix socket"
as_user "$pg_bin/initdb" -D "$scratch/pg" -A trust -U postgres --no-sync > "$scratch/initdb.log" 2>&1 ||
  fail "initdb: $(cat "$scratch/initdb.log")"
pg_started=1  # a server that came up too late for pg_ctl is stopped all the same
as_user "$pg_bin/pg_ctl" -D "$scratch/pg" -l "$scratch/postgres.log" -w \
  -o "-c listen_addresses='' -k $scratch/pgsock -c fsync=off" start > /dev/null
sql() { as_user "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$scratch/pgsock" -U postgres "$@"; }
sql -d postgres -c 'CREATE DATABASE quorvel'
sql -d quorvel -f "$scratch/line/quorvel-records.sql" > /dev/null
sql -d quorvel -f "$scratch/line/quorvel-records.sql" > /dev/null  # safe to run again
query() { sql -d quorvel -A -t -F ' ' "$@"; }

say "rsyslog with the shipped configuration"
sed -e "s|/var/lib/quorvel-station/\*/log/records.jsonl|$scratch/st*/log/records.jsonl|" \
    -e "s|host=/var/run/postgresql|host=$scratch/pgsock|" \
    "$scratch/line/quorvel-records.rsyslog.conf" > "$scratch/quorvel-records.conf"
grep -q "$scratch/st\*/log/records.jsonl" "$scratch/quorvel-records.conf" || fail "the File pattern was not found"
cat > "$scratch/rsyslog.conf" <<EOF
global(workDirectory="$scratch/rsyslog")
include(file="$scratch/quorvel-records.conf")
EOF
chmod a+r "$scratch/rsyslog.conf" "$scratch/quorvel-records.conf"
as_user rsyslogd -N1 -f "$scratch/rsyslog.conf" > "$scratch/rsyslog-check.log" 2>&1 ||
  fail "rsyslogd -N1 rejects the configuration: $(cat "$scratch/rsyslog-check.log")"
"${as_user_cmd[@]}" rsyslogd -n -f "$scratch/rsyslog.conf" -i "$scratch/rsyslog/rsyslogd.pid" > "$scratch/rsyslog.log" 2>&1 &
pids+=($!)

say "node exporter with the textfile collector, and Prometheus scraping it"
exporter_port=$(free_port)
"${as_user_cmd[@]}" prometheus-node-exporter --web.listen-address="127.0.0.1:$exporter_port" \
  --collector.disable-defaults --collector.textfile --collector.textfile.directory="$scratch/textfile" \
  > "$scratch/node-exporter.log" 2>&1 &
pids+=($!)
prometheus_port=$(free_port)
cat > "$scratch/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $scratch/line/quorvel.rules.yml
scrape_configs:
  - job_name: stations
    static_configs:
      - targets: ['127.0.0.1:$exporter_port']
EOF
chmod a+r "$scratch/prometheus.yml"
"${as_user_cmd[@]}" prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/prometheus" \
  --web.listen-address="127.0.0.1:$prometheus_port" > "$scratch/prometheus.log" 2>&1 &
pids+=($!)
wait_for 20 "the node exporter did not answer" curl -sf "http://127.0.0.1:$exporter_port/metrics"
wait_for 30 "Prometheus did not get ready" curl -sf "http://127.0.0.1:$prometheus_port/-/ready"

say "two stations, three simulated chips each, the second chip of each faulty"
head -c 65536 /dev/urandom > "$scratch/app.bin"
chmod a+r "$scratch/app.bin"
lines_at_least() { (($(wc -l < "$2") >= $1)); }
start_sim() {  # station, first CSN
  local st=$1 csn=$2
  "${as_user_cmd[@]}" "$scratch/bin/quorvel_chip_sim" --dir "$scratch/st$st" --count 3 --usb uart --after-download wait \
    --csn "$csn" --csn-step 1 --fault "chip=1,at=step4#2,crc,always" --quiet \
    > "$scratch/st$st/sim_ports.txt" 2> "$scratch/sim$st.log" &
  pids+=($!)
  wait_for 10 "the simulator of station $st did not publish its ports" lines_at_least 3 "$scratch/st$st/sim_ports.txt"
}
start_sim A 0a0000000000
start_sim B 0b0000000000
station_pid_A=
station_pid_B=
start_station() {  # station
  local st=$1
  mapfile -t ports < "$scratch/st$st/sim_ports.txt"
  "${as_user_cmd[@]}" QV_STATION_DIR="$scratch/st$st" "$scratch/bin/quorvel_batch_download_tool" -port "${ports[@]}" \
    -f "$scratch/app.bin" -continuous -label "station=$st" -label lot=L1 \
    -metrics "$scratch/textfile/quorvel-$st.prom" >> "$scratch/st$st/out.txt" 2>&1 &
  pids+=($!)
  printf -v "station_pid_$st" '%s' "$!"
}
stop_station() {  # station: SIGTERM, and the exit status a stopped station gives
  local st=$1 pid_var=station_pid_$1 status=0
  kill -TERM "${!pid_var}"
  wait "${!pid_var}" || status=$?
  forget "${!pid_var}"
  ((status == 0)) || fail "station $st exited with $status after SIGTERM"
}
records_of() { cat "$scratch/st$1"/log/records.jsonl*; }

start_station A
start_station B
sleep 7
say "station A stopped and started again"
stop_station A
a_first=$(wc -l < "$scratch/stA/log/records.jsonl")
start_station A
sleep 5
say "station B's records file rotated by renaming it"
mv "$scratch/stB/log/records.jsonl" "$scratch/stB/log/records.jsonl.1"
sleep 8
say "both stations stopped"
stop_station A
stop_station B

records=$(cat "$scratch"/st[AB]/log/records.jsonl*)
lines=$(grep -c . <<< "$records")
echo "records: station A $(records_of A | grep -c .) ($a_first before its restart)," \
  "station B $(records_of B | grep -c .) ($(grep -c . < "$scratch/stB/log/records.jsonl.1") before the rotation)"
jq -e . <<< "$records" > /dev/null || fail "a record line is no JSON"
for st in A B; do
  for result in success failed; do
    records_of "$st" | jq -s -e --arg r "$result" 'any(.[]; .result == $r)' > /dev/null ||
      fail "station $st has no $result record"
  done
done

say "every record line in the table exactly once"
stored() { query -c 'SELECT count(*) FROM quorvel_records'; }
for ((n = 0; n < 300; n++)); do
  (($(stored) >= lines)) && break
  sleep 0.1
done
sleep 1  # anything sent twice would come now
jq -r .id <<< "$records" | sort > "$scratch/ids_files.txt"
query -c 'SELECT id FROM quorvel_records' | sort > "$scratch/ids_table.txt"
[[ $(sort -u "$scratch/ids_files.txt" | wc -l) == "$lines" ]] || fail "the files hold an id twice"
diff "$scratch/ids_files.txt" "$scratch/ids_table.txt" > "$scratch/ids.diff" ||
  fail "the table differs from the files ($lines lines, $(stored) rows): $(head -n 5 "$scratch/ids.diff")"
rejected=$(query -c 'SELECT count(*) FROM quorvel_rejected_lines')
((rejected == 0)) || fail "$rejected line(s) rejected: $(query -c 'SELECT reason FROM quorvel_rejected_lines LIMIT 3')"
query -c "SELECT count(*) FROM quorvel_inbox" | grep -qx 0 || fail "lines stay in quorvel_inbox"
echo "table: $(stored) rows for $lines record lines, 0 rejected"
# The shipper's role may only insert lines: one sent again is stored once,
# one that is no record is kept aside.
shipper() { as_user "$pg_bin/psql" -X -q -h "$scratch/pgsock" -U quorvel_shipper -d quorvel "$@"; }
head -n 1 "$scratch/stA/log/records.jsonl" | sed "s/'/''/g" | sed "s/.*/INSERT INTO quorvel_inbox (line) VALUES ('&');/" |
  shipper -v ON_ERROR_STOP=1 > /dev/null || fail "the shipper's role cannot insert a line"
shipper -v ON_ERROR_STOP=1 -c "INSERT INTO quorvel_inbox (line) VALUES ('{\"id\": 1')" > /dev/null
((rows_now = $(stored), rows_now == lines)) || fail "a line sent again was stored again ($rows_now rows)"
query -c 'SELECT count(*) FROM quorvel_rejected_lines' | grep -qx 1 || fail "a line that is no record was not kept aside"
shipper -c 'SELECT count(*) FROM quorvel_records' > /dev/null 2>&1 && fail "the shipper's role may read the records"

say "the views' yields equal those of the files"
chip_attempts='select(.csn != null and .result != "stopped")'
jq -r "$chip_attempts"' | "\(.labels.station // .host) \(.row) \(.ended[0:13]) \(.result)"' <<< "$records" |
  awk '{k = $1 " " $2 " " $3; n[k]++; if ($4 == "success") s[k]++} END {for (k in n) print k, n[k], s[k] + 0}' |
  sort > "$scratch/yield_files.txt"
query -c "SELECT station, row, to_char(hour AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24'), attempts, succeeded
          FROM quorvel_yield_by_hour" | sort > "$scratch/yield_view.txt"
diff "$scratch/yield_files.txt" "$scratch/yield_view.txt" ||
  fail "quorvel_yield_by_hour differs from the files"
echo "quorvel_yield_by_hour: $(wc -l < "$scratch/yield_view.txt") rows, as the files"
# A chip's first attempt is its earliest end; its first pass, that it succeeded.
jq -s -r "map($chip_attempts) | group_by(.csn)[] | sort_by(.ended, .id) |
          \"\(.[0].csn) \(.[0].result == \"success\") \(length) \(any(.result == \"success\"))\"" \
  <<< "$records" | sort > "$scratch/first_files.txt"
query -c "SELECT csn, first_pass, attempts, passed FROM quorvel_first_pass" |
  sed -e 's/ t/ true/g' -e 's/ f/ false/g' | sort > "$scratch/first_view.txt"
diff "$scratch/first_files.txt" "$scratch/first_view.txt" || fail "quorvel_first_pass differs from the files"
echo "quorvel_first_pass: $(wc -l < "$scratch/first_view.txt") chips," \
  "$(grep -c ' true [0-9]* ' "$scratch/first_view.txt") passed first time"

say "the README's SQL queries, as printed"
readme_block() {  # the indented lines after the README line that starts with the marker and ends with ':'
  awk -v m="$1" 'index($0, m) == 1 && /:$/ {on = 1; next} on && /^    / {sub(/^    /, ""); print; next}
                 on && NF {exit}' README.md
}
readme_block "Yield by station and row today, from the records" > "$scratch/q1.sql"
readme_block "Every attempt on one chip" > "$scratch/q2.sql"
[[ -s $scratch/q1.sql && -s $scratch/q2.sql ]] || fail "the README's SQL queries were not found"
chmod a+r "$scratch"/q*.sql
query -f "$scratch/q1.sql" > "$scratch/q1_out.txt"
awk '{d = $5 - $4 / $3; if (d > 0.00005 || d < -0.00005) exit 1}' "$scratch/q1_out.txt" ||
  fail "the README's yield query rounds its yield wrongly: $(cat "$scratch/q1_out.txt")"
jq -r "$chip_attempts"' | select(.ended[0:10] == (now | strftime("%Y-%m-%d"))) |
       "\(.labels.station // .host) \(.row) \(.result)"' <<< "$records" |
  awk '{k = $1 " " $2; n[k]++; if ($3 == "success") s[k]++} END {for (k in n) print k, n[k], s[k] + 0}' |
  sort > "$scratch/q1_files.txt"
diff "$scratch/q1_files.txt" <(awk '{print $1, $2, $3, $4}' "$scratch/q1_out.txt" | sort) ||
  fail "the README's yield query differs from the files"
faulty_csn=$(jq -r -n 'first(inputs | select(.result == "failed" and .csn != null) | .csn)' <<< "$records")
got=$(query -v csn="$faulty_csn" -f "$scratch/q2.sql" | grep -c .)
want=$(jq -r --arg c "$faulty_csn" 'select(.csn == $c) | .id' <<< "$records" | grep -c .)
((got == want)) || fail "the README's lookup gives $got attempt(s) of $faulty_csn, the files $want"
echo "README queries: yield of $(wc -l < "$scratch/q1_out.txt") rows as the files; chip $faulty_csn: $got attempts"

say "the metrics agree with the records"
curl -sf "http://127.0.0.1:$exporter_port/metrics" > "$scratch/scraped.txt"
# The samples of a family as the labels asked for, then the value; the
# exporter gives the labels in its own order.
samples() {  # family, label names...
  awk -v family="$1" -v names="${*:2}" '
    index($0, family "{") == 1 {
      n = split(names, want, " "); out = ""
      for (i = 1; i <= n; i++) {
        v = ""
        if (match($0, "[{,]" want[i] "=\"[^\"]*\"")) { v = substr($0, RSTART + length(want[i]) + 3, RLENGTH - length(want[i]) - 4) }
        out = out v " "
      }
      print out $NF
    }' "$scratch/scraped.txt"
}
for st in A B; do
  as_user promtool check metrics < "$scratch/textfile/quorvel-$st.prom" > "$scratch/check-$st.txt" 2>&1 ||
    fail "promtool check metrics rejects quorvel-$st.prom: $(cat "$scratch/check-$st.txt")"
  samples quorvel_station_info station label_station label_lot | grep -qx "$st $st L1 1" ||
    fail "no info series of station $st scraped"
  # Counters start at each start: station A's are those since its restart.
  if [[ $st == A ]]; then since=$((a_first + 1)); else since=1; fi
  records_of "$st" | tail -n "+$since" | jq -r '"\(.row) \(.result)"' | sort | uniq -c |
    awk '{print $2, $3, $1}' > "$scratch/attempts_files_$st.txt"
  samples quorvel_attempts_total station row result | awk -v s="$st" '$1 == s && $4 > 0 {n[$2 " " $3] += $4}
    END {for (k in n) print k, n[k]}' | sort > "$scratch/attempts_scraped_$st.txt"
  diff "$scratch/attempts_files_$st.txt" "$scratch/attempts_scraped_$st.txt" ||
    fail "station $st: the scraped attempts differ from the records"
  echo "station $st: attempts by row and result as the records ($(awk '{s += $3} END {print s}' \
    "$scratch/attempts_scraped_$st.txt") attempts)"
done
grep -q "^node_textfile_scrape_error 0" "$scratch/scraped.txt" || fail "the node exporter could not read a file"

say "the README's PromQL expressions, as printed, in Prometheus"
readme_block "Yield by station and row since each station started" > "$scratch/p1.promql"
readme_block "Rows that failed three chips or more in a row" > "$scratch/p2.promql"
[[ -s $scratch/p1.promql && -s $scratch/p2.promql ]] || fail "the README's PromQL expressions were not found"
promql() {
  curl -sf "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query@$1" |
    jq -r '.data.result[] | "\(.metric.station) \(.metric.row) \(.value[1])"' | sort
}
# Prometheus has the files as the stations left them after its next scrape.
want_yield=$(for st in A B; do
  awk -v s="$st" '{n[$1] += $3; if ($2 == "success") ok[$1] += $3; if ($2 == "stopped") n[$1] -= $3}
    END {for (r in n) if (n[r] > 0) print s, r, ok[r] / n[r]}' "$scratch/attempts_files_$st.txt"
done | sort)
for ((n = 0; n < 100; n++)); do
  got_yield=$(promql "$scratch/p1.promql" | awk '{print $1, $2, $3 + 0}')
  [[ $got_yield == "$want_yield" ]] && break
  sleep 0.2
done
[[ $got_yield == "$want_yield" ]] || fail "yield by PromQL: $got_yield; from the records: $want_yield"
worn=$(promql "$scratch/p2.promql")
want_worn=$(samples quorvel_row_consecutive_failures station row | awk '$3 >= 3' | sort)
[[ -n $worn && $worn == "$want_worn" ]] || fail "rows failing in a row by PromQL: [$worn], in the files: [$want_worn]"
# The shipped rules, loaded by Prometheus, see the same rows.
printf '%s' 'ALERTS{alertname="QuorvelRowFailsInARow",alertstate="firing"}' > "$scratch/alerts.promql"
want_alerts=$(awk '{print $1, $2}' <<< "$want_worn")
for ((n = 0; n < 50; n++)); do
  alerts=$(promql "$scratch/alerts.promql" | awk '{print $1, $2}')
  [[ $alerts == "$want_alerts" ]] && break
  sleep 0.2
done
[[ $alerts == "$want_alerts" ]] || fail "QuorvelRowFailsInARow fires for [$alerts], not for [$want_alerts]"
echo "PromQL: yield of $(grep -c . <<< "$got_yield") rows as the records; rows failing in a row, alerted too:" \
  "$(tr '\n' ';' <<< "$worn")"

say "everything started is ended"
stop_all
left=$(left_behind)
[[ -z $left ]] || fail "processes left running: $left"
echo "line test: passed in $((SECONDS - started_at)) s"
