#!/usr/bin/env bash
# Side-by-side benchmark of qz_tls_client, stunnel (client mode), haproxy (server ... ssl), nginx
# (stream proxy_ssl) and a direct TLS client with no tunnel, all on 127.0.0.1 against the same
# target server and load generator. See bench/README.md.
#
#   bash bench/run.sh                 full run (about 10-25 minutes), results in bench/results/
#   bash bench/run.sh --smoke         a few seconds per test, qz_tls_client, direct and plain-echo;
#                                     exits non-zero when any byte is lost or wrong
# Options: --rounds N, --tools "qz_tls_client stunnel haproxy nginx nginx-tls13 direct plain-echo",
#          --out-dir DIR,
#          --bin-dir DIR (target_server, load_generator and plain_echo already built), --program PATH,
#          --program-b PATH (a second build of the program, run as the tool "qz_tls_client-b"),
#          --tests "upload download sweep connrate rtt split-request split-response idle rotation"
#          (rotation only when named), --target-threads N (the target's threads, default 8).
set -euo pipefail

# The whole script is one function, read in full before it starts: editing the file during a run
# cannot change what the run does.
main() {
root=$(cd "$(dirname "$0")/.." && pwd)
command_line=("$@")
smoke=0
rounds=3
tools=""
out_dir=""
bin_dir=""
program=""
program_b=""
# The target's threads: with fewer, the target itself limited the bulk tests at 16 connections and
# more (bench/README.md).
target_threads=8
all_tests="upload download sweep connrate rtt split-request split-response idle rotation"
# The rotation test fills the tunnel's log to just under its limit: it runs only when asked for.
tests=${all_tests% rotation}
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    --rounds) rounds=$2; shift ;;
    --tools) tools=$2; shift ;;
    --out-dir) out_dir=$2; shift ;;
    --bin-dir) bin_dir=$2; shift ;;
    --program) program=$2; shift ;;
    --program-b) program_b=$2; shift ;;
    --target-threads) target_threads=$2; shift ;;
    --tests) tests=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

for t in $tests; do
  [[ " $all_tests " == *" $t "* ]] || { echo "unknown test: $t (known: $all_tests)" >&2; exit 2; }
done

if [[ "${BENCH_SKIP:-0}" == 1 ]]; then
  echo "SKIP: the benchmark runs only in an optimised build without sanitizers"
  exit 77
fi

if ((smoke)); then
  rounds=1
  tools=${tools:-"qz_tls_client direct plain-echo"}
  out_dir=${out_dir:-$root/build/bench-smoke}
  bulk=$((8 << 20))
  bulk_many=$bulk
  sweep_conns="64"
  sweep_bytes=$((16 << 20))
  rate_seconds=1
  rtt_count=300
  split_count=20
  split_seconds=2
  idle_counts="50"
  rotation_seconds=3
  test_timeout=30
else
  tools=${tools:-"qz_tls_client stunnel haproxy nginx nginx-tls13 direct plain-echo"}
  out_dir=${out_dir:-$root/bench/results}
  # Each bulk test moves enough to last about a second or more here: 16 connections move 1 GiB in
  # a third of a second and 1,000 move 512 MiB in a sixth, where this machine's disturbance spread
  # the rounds of one tool by a fifth or more (bench/README.md).
  bulk=$((1 << 30))
  bulk_many=$((4 << 30))
  sweep_conns="256 1000"
  sweep_bytes=$((2 << 30))
  rate_seconds=5
  rtt_count=10000
  # A tunnel that holds back the second half of a split message costs about 44 ms per exchange
  # here: the time limit keeps such a test near 10 s, where 500 exchanges of 1 ms take half a second.
  split_count=500
  split_seconds=10
  idle_counts="100 1000 10000"
  rotation_seconds=6
  test_timeout=240
fi

log() { printf '[bench %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

# The second build of the program runs as a tool of its own, right after the first in every round's
# order, so that the alternating rounds treat the two alike.
if [[ -n "$program_b" && " $tools " != *" qz_tls_client-b "* ]]; then
  if [[ " $tools " == *" qz_tls_client "* ]]; then
    tools=$(sed 's/\(^\| \)qz_tls_client\( \|$\)/\1qz_tls_client qz_tls_client-b\2/' <<<"$tools")
  else
    tools="$tools qz_tls_client-b"
  fi
fi
if [[ " $tools " == *" qz_tls_client-b "* && -z "$program_b" ]]; then
  echo "the tool qz_tls_client-b needs --program-b PATH" >&2
  exit 2
fi

# --- packages (the full run only: the smoke run needs nothing beyond the build) -----------------
if ((!smoke)); then
  needed=(openssl)
  for t in $tools; do
    case "$t" in
      stunnel) needed+=(stunnel4) ;;
      haproxy) needed+=(haproxy) ;;
      nginx|nginx-tls13) needed+=(nginx libnginx-mod-stream) ;;
    esac
  done
  needed+=(python3-matplotlib)
  missing=()
  for p in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # policy-rc.d or not, the packaged services must not start: everything here runs on its own.
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# --- build -------------------------------------------------------------------------------------
if [[ -z "$bin_dir" ]]; then
  build=$root/build/bench
  log "building (release) in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_SANITIZE= >/dev/null
  cmake --build "$build" -j 2 --target target_server load_generator plain_echo qz_tls_client >/dev/null
  bin_dir=$build/bench
  program=${program:-$build/qz_tls_client/qz_tls_client}
fi
program=${program:-$root/build/bench/qz_tls_client/qz_tls_client}
# The tunnels run in directories of their own: every path must be absolute.
program=$(realpath -m "$program")
[[ -z "$program_b" ]] || program_b=$(realpath -m "$program_b")
bin_dir=$(realpath -m "$bin_dir")
target_server=$bin_dir/target_server
gen=$bin_dir/load_generator
plain_echo=$bin_dir/plain_echo
for f in "$target_server" "$gen"; do
  [[ -x "$f" ]] || { echo "missing $f" >&2; exit 1; }
done
if [[ " $tools " == *" qz_tls_client "* && ! -x "$program" ]]; then
  echo "missing $program" >&2
  exit 1
fi
if [[ -n "$program_b" && ! -x "$program_b" ]]; then
  echo "missing $program_b" >&2
  exit 1
fi

# Every idle connection costs a tunnel two descriptors; take all that the hard limit allows.
hard=$(ulimit -Hn)
if [[ "$hard" != unlimited ]]; then ulimit -n "$hard"; fi
nofile=$(ulimit -n)
idle_list=()
for n in $idle_counts; do
  # A tunnel needs two descriptors per relayed connection plus its own few.
  if [[ "$nofile" != unlimited ]] && ((2 * n + 200 > nofile)); then
    n=$(((nofile - 200) / 2 / 100 * 100))
    if [[ " $tests " == *" idle "* ]]; then log "open-file limit $nofile: the largest idle test uses $n connections"; fi
  fi
  idle_list+=("$n")
done

# --- scratch space and cleanup ------------------------------------------------------------------
work=$(mktemp -d /tmp/qz-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$out_dir"
raw=$out_dir/raw.jsonl
: >"$raw"

# --- the target ---------------------------------------------------------------------------------
"$target_server" --port 0 --threads "$target_threads" --write-cert "$work/target.pem" --max-seconds 7200 >"$work/target.out" 2>&1 &
target_pid=$!
pids+=("$target_pid")
for _ in $(seq 100); do
  grep -q '^port ' "$work/target.out" 2>/dev/null && break
  sleep 0.05
done
target_port=$(awk '/^port /{print $2}' "$work/target.out")
[[ -n "$target_port" ]] || { echo "the target server did not start" >&2; cat "$work/target.out" >&2; exit 1; }
fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$work/target.pem" | cut -d= -f2)
log "target on 127.0.0.1:$target_port (pid $target_pid), certificate $fingerprint"

# --- the tunnels --------------------------------------------------------------------------------
tool_pid=0
tool_port=0
# The rotation test's state of the tunnel's directory before it starts: "rotation" fills its log to
# just under the program's limit (104857600 bytes) with log text that is not yet on the device, so
# that the short connections' lines make it rotate; "steady" writes the same amount beside the log,
# so that as much unwritten data waits for the device but the log starts empty and never rotates.
prefill=""
prefill_bytes=$((104857600 - 48 * 1024))
# The CPUs the tunnel may use in the rotation test: it starts one worker thread per CPU.
rotation_workers=4
rotation_cpus=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c}' | head -n "$rotation_workers" | paste -sd,)

start_tool() {  # name -> sets tool_pid, tool_port (the port to load: the target itself for direct)
  local name=$1 dir
  tool_pid=0
  if [[ "$name" == direct ]]; then
    tool_port=$target_port
    return 0
  fi
  tool_port=$("$gen" free-port)
  dir=$work/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  case "$prefill" in
    rotation) mkdir -p "$dir/log" && "$gen" prefill --file "$dir/log/qz_tls_client.log" --bytes "$prefill_bytes" ;;
    steady) "$gen" prefill --file "$dir/ballast.log" --bytes "$prefill_bytes" ;;
  esac
  case "$name" in
    qz_tls_client|qz_tls_client-b)
      # It keeps its log in ./log: run it in its own directory.
      local binary=$program
      [[ "$name" == qz_tls_client-b ]] && binary=$program_b
      # The rotation test runs it on a few CPUs, so that it has as many worker threads
      # and each relays one of the test's round-trip connections.
      local pin=()
      [[ -n "$prefill" ]] && pin=(taskset -c "$rotation_cpus")
      (cd "$dir" && exec "${pin[@]}" "$binary" -l "127.0.0.1:$tool_port" -t "127.0.0.1:$target_port" -f "$fingerprint") \
        >"$dir/stdout" 2>"$dir/stderr" &
      ;;
    stunnel)
      cat >"$dir/stunnel.conf" <<EOF
foreground = yes
pid =
syslog = no
[target]
client = yes
accept = 127.0.0.1:$tool_port
connect = 127.0.0.1:$target_port
EOF
      stunnel4 "$dir/stunnel.conf" >"$dir/stdout" 2>"$dir/stderr" &
      ;;
    haproxy)
      cat >"$dir/haproxy.cfg" <<EOF
frontend relay
    bind 127.0.0.1:$tool_port
    default_backend target
backend target
    server target 127.0.0.1:$target_port ssl verify none
EOF
      haproxy -db -f "$dir/haproxy.cfg" >"$dir/stdout" 2>"$dir/stderr" &
      ;;
    nginx|nginx-tls13)
      # Debian's nginx (1.22) offers its upstreams TLS 1.0 to 1.2 unless told otherwise, so by default
      # it resumes with TLS 1.2 session tickets, which need no key exchange. "nginx-tls13" is the
      # same server allowed TLS 1.3, which every other tool here speaks: a reference, not a peer.
      local protocols=""
      [[ "$name" == nginx-tls13 ]] && protocols="proxy_ssl_protocols TLSv1.2 TLSv1.3;"
      cat >"$dir/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log;
events {
    worker_connections 20000;
}
stream {
    server {
        listen 127.0.0.1:$tool_port;
        proxy_pass 127.0.0.1:$target_port;
        proxy_ssl on;
        proxy_half_close on;
        $protocols
    }
}
EOF
      nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout" 2>"$dir/stderr" &
      ;;
    plain-echo)
      # No TLS and no target: the plain side of a tunnel's connection alone (bench/plain_echo.cpp).
      [[ -x "$plain_echo" ]] || { echo "missing $plain_echo" >&2; return 1; }
      "$plain_echo" --port "$tool_port" >"$dir/stdout" 2>"$dir/stderr" &
      ;;
    *) echo "unknown tool $name" >&2; return 1 ;;
  esac
  tool_pid=$!
  pids+=("$tool_pid")
  if ! "$gen" wait-port --port "$tool_port" --timeout 30; then
    echo "$name did not start:" >&2
    tail -n 5 "$dir/stderr" "$dir/stdout" >&2 || true
    return 1
  fi
}

stop_tool() {  # SIGTERM, then SIGKILL after 10 s: a tunnel with thousands of threads can be slow to go
  if ((tool_pid > 0)); then
    kill "$tool_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$tool_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$tool_pid" 2>/dev/null || true
    wait "$tool_pid" 2>/dev/null || true
    tool_pid=0
  fi
}

failures=0
run_test() {  # tool round test [generator options...]
  local tool=$1 round=$2 test=$3 line
  shift 3
  local opts=(run --test "$test" --label "$tool" --target-port "$target_port" --target-pid "$target_pid"
              --timeout "$test_timeout")
  if [[ "$tool" == direct ]]; then opts+=(--tls --port "$target_port"); else opts+=(--port "$tool_port" --pid "$tool_pid"); fi
  if line=$("$gen" "${opts[@]}" "$@"); then :; else
    failures=$((failures + 1))
    log "FAILED: $tool $test $*: $line"
  fi
  [[ -n "$line" ]] || line="{\"tool\": \"$tool\", \"test\": \"$test\", \"ok\": false}"
  echo "${line%\}}, \"round\": $round}" >>"$raw"
  log "$tool r$round $test $*: $line"
}

wanted() { [[ " $tests " == *" $1 "* ]]; }

run_tool() {  # tool round
  local tool=$1 round=$2 n t
  if wanted upload || wanted download || wanted sweep || wanted connrate || wanted rtt ||
     wanted split-request || wanted split-response; then
    start_tool "$tool" || { failures=$((failures + 1)); stop_tool; return 0; }
    # The plain echo server is a floor for new connections and round trips only: it has no sink or
    # source for the bulk tests, and nothing to split.
    local relays=1
    [[ "$tool" == plain-echo ]] && relays=0
    for dir in upload download; do
      ((relays)) && wanted "$dir" || continue
      run_test "$tool" "$round" "$dir" --conns 1 --bytes "$bulk"
      run_test "$tool" "$round" "$dir" --conns 16 --bytes "$bulk_many"
    done
    if ((relays)) && wanted sweep; then
      for n in $sweep_conns; do
        for dir in upload download; do run_test "$tool" "$round" "$dir" --conns "$n" --bytes "$sweep_bytes"; done
      done
    fi
    if wanted connrate; then run_test "$tool" "$round" connrate --seconds "$rate_seconds"; fi
    if wanted rtt; then run_test "$tool" "$round" rtt --count "$rtt_count"; fi
    for t in split-request split-response; do
      if ((relays)) && wanted "$t"; then run_test "$tool" "$round" "$t" --count "$split_count" --seconds "$split_seconds"; fi
    done
    stop_tool
  fi
  # The log's rotation belongs to the program alone; its two variants alternate from round to round.
  if wanted rotation && [[ "$tool" == qz_tls_client* ]]; then
    local variants=(rotation steady)
    ((round % 2 == 0)) && variants=(steady rotation)
    for prefill in "${variants[@]}"; do
      start_tool "$tool" || { failures=$((failures + 1)); stop_tool; prefill=""; continue; }
      run_test "$tool" "$round" rotation --variant "$prefill" --count "$rotation_workers" --conns 4 \
        --seconds "$rotation_seconds" \
        --watch "$work/$tool/log/qz_tls_client_1.log"
      stop_tool
    done
    prefill=""
  fi
  # Idle memory from a fresh process each time, so that earlier tests leave nothing behind. The
  # TLS version does not change what nginx keeps per idle connection, so its reference run skips it;
  # the plain echo server relays nothing.
  if wanted idle && [[ "$tool" != direct && "$tool" != nginx-tls13 && "$tool" != plain-echo ]]; then
    for n in "${idle_list[@]}"; do
      # Memory is steady from round to round; the largest count, slow to set up, runs in round 1 only.
      if ((round > 1 && n == ${idle_list[-1]} && ${#idle_list[@]} > 1)); then continue; fi
      start_tool "$tool" || { failures=$((failures + 1)); stop_tool; continue; }
      run_test "$tool" "$round" idle --conns "$n"
      stop_tool
    done
  fi
}

read -r -a tool_list <<<"$tools"
started=$(date +%s)
for ((round = 1; round <= rounds; round++)); do
  # Alternate the order from round to round so that no tool always runs first or last.
  order=("${tool_list[@]}")
  if ((round % 2 == 0)); then
    order=()
    for ((i = ${#tool_list[@]} - 1; i >= 0; i--)); do order+=("${tool_list[$i]}"); done
  fi
  for tool in "${order[@]}"; do
    log "round $round/$rounds: $tool ($(($(date +%s) - started)) s so far)"
    run_tool "$tool" "$round"
  done
done

# --- summary ------------------------------------------------------------------------------------
python=/usr/bin/python3
[[ -x "$python" ]] || python=python3
plot_opts=()
((smoke)) && plot_opts+=(--no-plots)
"$python" "$root/bench/plot.py" "$raw" "$out_dir" --command "bash bench/run.sh ${command_line[*]}" \
  --rounds "$rounds" "${plot_opts[@]}"
log "done in $(($(date +%s) - started)) s; results in $out_dir"
if ((failures)); then
  log "$failures test(s) failed"
  exit 1
fi
}

main "$@"
