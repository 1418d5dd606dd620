#!/bin/bash
# Throughput of a real stage: runs `korvex -tf 66362159 70 71` for a while in
# a temporary folder with the repository's korvex.ini (SieveOnGPU as given,
# no checkpoints) on the given CPUs, and prints the median GHz-d/day of its
# progress lines (the first two left out: the sieve settings adapt there),
# their median sieve depth (median_sieve), and the share of the CPUs the run actually got (user + system time over
# wall time and CPUs; below 1 on a busy machine or where threads wait): over
# the whole run (cpu_share, the start-up self-test included) and from the
# second progress line on (cpu_share_lines: the classes of the lines the
# median is taken of).
#
#   bench/tf_rate.sh KORVEX SIEVEONGPU WORKERS CPULIST SECONDS
#
# TF_RATE_INI="Key=Value ..." sets further korvex.ini lines, e.g.
# TF_RATE_INI="SievePrimes=10000 SievePrimesAdjust=0" for a fixed sieve.
# TF_RATE_PERF=FILE samples the run's threads from the second progress line
# on (perf record -e cpu-clock) into FILE.
set -u
bin=$(realpath "$1"); gs=$2; workers=$3; cpus=$4; seconds=$5
ini=$(dirname "$(realpath "$0")")/../korvex.ini
dir=$(mktemp -d)
edits=(-e "s/^SieveOnGPU=.*/SieveOnGPU=$gs/" -e "s/^Checkpoints=.*/Checkpoints=0/")
for kv in ${TF_RATE_INI:-}; do edits+=(-e "s/^${kv%%=*}=.*/$kv/"); done
sed "${edits[@]}" "$ini" > "$dir/korvex.ini"
cd "$dir"
: > out.txt  # read below before the run's own redirection may have made it
KORVEX_CPU_DEVICE="${KORVEX_CPU_DEVICE:+$KORVEX_CPU_DEVICE,}workers=$workers" /usr/bin/time -o time.txt -f "%e %U %S" \
  timeout -s INT "$seconds" taskset -c "$cpus" "$bin" -tf 66362159 70 71 > out.txt 2>&1 &
run=$!
# seconds since boot and korvex's user + system ticks
sample() { awk -v up="$(cut -d' ' -f1 /proc/uptime)" '{sub(/.*\) /, ""); print up, $12 + $13}' "/proc/$1/stat"; }
korvex=""; first=""; last=""
while kill -0 "$run" 2>/dev/null; do
  if [ -z "$first" ] && [ "$(grep -cE '^[A-Z][a-z]{2} [0-9]+ ' out.txt)" -ge 2 ]; then
    korvex=$(pgrep -P "$(pgrep -P "$run")")
    first=$(sample "$korvex" 2>/dev/null)
    [ -n "${TF_RATE_PERF:-}" ] && perf record -q -e cpu-clock -F 997 -p "$korvex" -o "$TF_RATE_PERF" \
      > /dev/null 2>&1 &
  fi
  [ -n "$first" ] && now=$(sample "$korvex" 2>/dev/null) && last=$now
  sleep 0.5
done
wait
# the progress lines' GHz-d/day and sieve depth, the first two left out
grep -E '^[A-Z][a-z]{2} [0-9]+ ' out.txt | awk -F'|' '{split($3, a, " "); print a[1], a[2]}' |
  tail -n +3 > lines.txt
lines=$(wc -l < lines.txt)
median_of() { sort -n -k"$1" lines.txt | awk -v c="$1" -v n="$lines" 'NR == int((n + 1) / 2) {print $c}'; }
median=$(median_of 1); sieve=$(median_of 2)
share=$(tail -n 1 time.txt | awk -v c="$(taskset -c "$cpus" nproc)" '{printf "%.2f", ($2 + $3) / ($1 * c)}')
share_lines=$(echo "$first $last" | awk -v c="$(taskset -c "$cpus" nproc)" -v hz="$(getconf CLK_TCK)" \
  'NF == 4 && $3 > $1 {printf "%.2f", ($4 - $2) / hz / (($3 - $1) * c)}')
echo "${TF_RATE_INI:+$TF_RATE_INI }SieveOnGPU=$gs workers=$workers cpus=$cpus lines=$lines median_GHz-d/day=$median median_sieve=$sieve cpu_share=$share cpu_share_lines=${share_lines:-?} ($dir)"
