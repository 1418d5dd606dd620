#!/bin/bash
# Throughput of a real stage: runs `korvex -tf 66362159 70 71` for a while in
# a temporary folder with the repository's korvex.ini (SieveOnGPU as given,
# no checkpoints) on the given CPUs, and prints the median GHz-d/day of its
# progress lines (the first two left out: the sieve settings adapt there)
# and the share of the CPUs the run actually got (user + system time over
# wall time and CPUs; below 1 on a busy machine).
#
#   bench/tf_rate.sh KORVEX SIEVEONGPU WORKERS CPULIST SECONDS
#
# TF_RATE_INI="Key=Value ..." sets further korvex.ini lines, e.g.
# TF_RATE_INI="SievePrimes=10000 SievePrimesAdjust=0" for a fixed sieve.
set -u
bin=$(realpath "$1"); gs=$2; workers=$3; cpus=$4; seconds=$5
ini=$(dirname "$(realpath "$0")")/../korvex.ini
dir=$(mktemp -d)
edits=(-e "s/^SieveOnGPU=.*/SieveOnGPU=$gs/" -e "s/^Checkpoints=.*/Checkpoints=0/")
for kv in ${TF_RATE_INI:-}; do edits+=(-e "s/^${kv%%=*}=.*/$kv/"); done
sed "${edits[@]}" "$ini" > "$dir/korvex.ini"
cd "$dir"
KORVEX_CPU_DEVICE="${KORVEX_CPU_DEVICE:+$KORVEX_CPU_DEVICE,}workers=$workers" /usr/bin/time -o time.txt -f "%e %U %S" \
  timeout -s INT "$seconds" taskset -c "$cpus" "$bin" -tf 66362159 70 71 > out.txt 2>&1
grep -E '^[A-Z][a-z]{2} [0-9]+ ' out.txt | awk -F'|' '{split($3, a, " "); print a[1]}' |
  tail -n +3 | sort -n > rates.txt
lines=$(wc -l < rates.txt)
median=$(awk -v n="$lines" 'NR == int((n + 1) / 2)' rates.txt)
share=$(tail -n 1 time.txt | awk -v c="$(taskset -c "$cpus" nproc)" '{printf "%.2f", ($2 + $3) / ($1 * c)}')
echo "${TF_RATE_INI:+$TF_RATE_INI }SieveOnGPU=$gs workers=$workers cpus=$cpus lines=$lines median_GHz-d/day=$median cpu_share=$share ($dir)"
