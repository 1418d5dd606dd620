#!/bin/bash
# A real stage's rate beside what the same CPUs give the arithmetic alone at
# the same time: on a machine whose CPUs do not run at one speed (a VM's
# vCPUs under host contention), this tells the program's losses from the
# machine's. Each run of tf_rate.sh (same arguments) is bracketed by the
# test alone on each of its CPUs at once (`bench_sieve S N kernel`, the
# build's own, one per CPU), and the candidates the run's sieve leaves
# (`bench_sieve 0 N left` / `left-gpu` at the depth of the run's progress
# lines) turn those ns per candidate into the GHz-d/day the CPUs would give
# if they did nothing but test: kernel_alone, the mean of before and after.
# share = the run's median GHz-d/day / kernel_alone. Where perf runs, also
# what the run spends in the arithmetic at the same time (its cpu-clock
# samples in cpu_pow2.cpp and pow2_*.cpp, from the second progress line on):
# arith = that share of the run's CPU time, arith_cpus = arith times
# cpu_share_lines, the share of the CPUs' time. The bracket only samples the
# CPUs' speed around the run: where a vCPU changes speed within seconds it
# can read above 1 (take the median of rounds); arith is measured within
# the run, but does not see the arithmetic running slower in the program
# than alone (the sieve's use of the caches).
# A figure that the CPUs' momentary speed does not enter: the test's cycles
# per candidate from k at the run's exponent (bench_cpu_pow2 of the
# binary's own build where it has one, in the run's form at 70 bits: its
# steps and the rest of a candidate, each timed against the core's clock in
# the same slices; the rounds it keeps of all, fewer where the core was
# shared with other work) over arith_cpus gives the run's cycles per candidate of
# the CPUs (cycles_per_candidate), and at a clock of TF_SHARE_GHZ (default
# 3.3) the GHz-d/day per CPU (per_core_at_GHZ; "-" where the build's
# bench_cpu_pow2 does not print that cycles figure). It assumes that the
# arithmetic costs as many cycles per candidate in the run as alone (the
# caches' share with the sieve not counted), that perf's cpu-clock samples
# fall on the functions in proportion to their time, and that the rest of
# the run scales with the clock as the arithmetic does; cycles of one core
# type are not those of another. arith_cpus also falls where the host takes
# a vCPU away (steal time, cpu_share_lines below 1 at one worker): the
# figure counts that against the run.
#
#   bench/tf_share.sh KORVEX[,KORVEX...] SIEVEONGPU WORKERS CPULIST SECONDS [ROUNDS]
#
# Several binaries run in turn, the order rotated each round (alternated
# runs); the last lines are each binary's medians over the rounds.
# The figures come from the first binary's build (its bench_sieve and
# arithmetic objects), or from TF_SHARE_BUILD, a build of this tree.
# TF_SHARE_PROBE=seconds of each kernel figure (default 3), TF_SHARE_CYCLES
# of each of bench_cpu_pow2's figures (default 1); KORVEX_CPU_DEVICE
# and TF_RATE_INI go to every run and probe, e.g. KORVEX_CPU_DEVICE=isa=avx2-adx.
set -u
IFS=, read -r -a bins <<< "$1"
gs=$2; workers=$3; cpus=$4; seconds=$5; rounds=${6:-1}
here=$(dirname "$(realpath "$0")")
build=$(realpath "${TF_SHARE_BUILD:-$(dirname "${bins[0]}")}")
probe=$build/bench/bench_sieve
probe_s=${TF_SHARE_PROBE:-3}
cpu_list=$(taskset -c "$cpus" sh -c 'grep Cpus_allowed_list /proc/self/status' | awk '{print $2}')
cpu_ids=$(echo "$cpu_list" | awk -F, '{for (i = 1; i <= NF; ++i) {n = split($i, r, "-");
  for (c = r[1]; c <= r[n]; ++c) print c}}')
first_cpu=$(echo "$cpu_ids" | head -n 1)
results=$(mktemp)
objs=$build/CMakeFiles/korvex_kernels_cpu.dir/src/kernels/cpu
perf_data=""
if perf --version > /dev/null 2>&1; then
  perf_data=$results.perf
  # the arithmetic's functions, as perf names them
  for o in "$objs"/cpu_pow2.cpp.o "$objs"/pow2_*.cpp.o; do
    nm --defined-only "$o" | awk '$2 ~ /^[TtWw]$/ {sub(/^[^ ]+ [^ ]+ /, ""); print}'
  done | sort -u > "$results.syms"
fi

# the form the runs test with, as bench_sieve's kernel line names it
form=$(taskset -c "$first_cpu" "$probe" 0.1 25000 kernel | awk '{print $2}')
ghz=${TF_SHARE_GHZ:-3.3}

# cycles per candidate from k of the form at 70 bits, by the binary's build
cycles() {
  local b
  b=$(dirname "$(realpath "$1")")/bench/bench_cpu_pow2
  [ -x "$b" ] || b=$build/bench/bench_cpu_pow2
  taskset -c "$first_cpu" "$b" "${TF_SHARE_CYCLES:-1}" 66362159 "$form" 70 |
    awk '/q of 70 bits/ {for (i = 3; i <= NF; ++i)
      if ($i == "candidate" && $(i - 1) == "per" && $(i - 2) == "cycles") c = $(i - 3)
      kept = $(NF - 3) "/" $(NF - 1); sub(/\(/, "", kept)} END {if (c != "") print c, kept}'
}

# ns per candidate of the test alone, one figure per CPU, all CPUs at once
kernel_ns() {
  local c
  for c in $cpu_ids; do
    taskset -c "$c" "$probe" "$probe_s" 25000 kernel | awk '{print $7}' &
  done
  wait
}

# candidates of the stage and its credit at a depth: "candidates credit"
left() {
  taskset -c "$first_cpu" env KORVEX_CPU_DEVICE="${KORVEX_CPU_DEVICE:+$KORVEX_CPU_DEVICE,}workers=1" \
    "$probe" 0 "$2" "$1" | awk '{print $(NF - 3), $(NF - 1)}'
}

for ((round = 0; round < rounds; ++round)); do
  for ((j = 0; j < ${#bins[@]}; ++j)); do
    bin=${bins[(j + round) % ${#bins[@]}]}
    before=$(kernel_ns)
    line=$(TF_RATE_PERF=$perf_data "$here/tf_rate.sh" "$bin" "$gs" "$workers" "$cpus" "$seconds")
    after=$(kernel_ns)
    read -r c kept <<< "$(cycles "$bin")"
    dir=$(echo "$line" | sed 's/.*(\(.*\))$/\1/')
    rate=$(echo "$line" | sed 's/.*median_GHz-d\/day=\([^ ]*\).*/\1/')
    share_lines=$(echo "$line" | sed 's/.*cpu_share_lines=\([^ ]*\).*/\1/')
    if [ "$gs" = 1 ]; then
      depth=$(awk '/GPUSievePrimes \(adjusted\)/ {print $NF}' "$dir/out.txt")
      stage=$(left left-gpu "$depth")
    else
      depth=$(echo "$line" | sed 's/.*median_sieve=\([^ ]*\).*/\1/')
      stage=$(left left "$depth")
    fi
    # GHz-d/day of the CPUs at the ns per candidate given, one per line
    alone() { echo "$1" | awk -v s="$stage" '{split(s, a, " "); g += a[2] * 86400 / (a[1] * $1 * 1e-9)}
      END {printf "%.1f", g}'; }
    kb=$(alone "$before"); ka=$(alone "$after")
    spread=$(echo "$before $after" | tr ' ' '\n' | sort -n | awk '{v[NR] = $1} END {printf "%.1f-%.1f", v[1], v[NR]}')
    k=$(echo "$kb $ka" | awk '{printf "%.1f", ($1 + $2) / 2}')
    n=$(echo "$cpu_ids" | wc -l)
    arith=""; at=""; at_f="-"
    if [ -n "$perf_data" ] && [ -s "$perf_data" ]; then
      a=$(perf report -i "$perf_data" --stdio --no-children --no-demangle --sort sym -q 2>/dev/null |
        awk -v syms="$results.syms" 'BEGIN {while ((getline s < syms) > 0) in_arith[s] = 1}
          {pct = $1; sub(/%/, "", pct); name = $0; sub(/^[^]]*\] /, "", name); sub(/ +$/, "", name)
           if (name in in_arith) a += pct} END {printf "%.3f", a / 100}')
      ac=$(awk -v a="$a" -v s="$share_lines" 'BEGIN {printf "%.3f", a * s}')
      arith=" arith=$a arith_cpus=$ac"
      if [ -n "$c" ]; then
        run_c=$(awk -v c="$c" -v a="$ac" 'BEGIN {printf "%.1f", c / a}')
        at_f=$(alone "$(awk -v c="$run_c" -v f="$ghz" 'BEGIN {print c / f}')")
        at=" $form cycles_alone=$c (rounds kept $kept) cycles_per_candidate=$run_c per_core_at_${ghz}GHz=$at_f"
      fi
      rm -f "$perf_data"
    fi
    echo "$bin $rate $k $at_f" >> "$results"
    echo "$bin SieveOnGPU=$gs workers=$workers cpus=$cpus sieve=$depth GHz-d/day=$rate" \
      "per_core=$(awk -v r="$rate" -v n="$n" 'BEGIN {printf "%.1f", r / n}')" \
      "kernel_alone=$k (before $kb, after $ka; $spread ns per candidate)" \
      "share=$(awk -v r="$rate" -v k="$k" 'BEGIN {printf "%.3f", r / k}') cpu_share_lines=$share_lines$arith$at"
    rm -rf "$dir"
  done
done
# each binary's medians over the rounds: rate, kernel alone, share (of each round's pair)
for bin in "${bins[@]}"; do
  awk -v b="$bin" '$1 == b {print $2, $3, $2 / $3, $4}' "$results" | sort -n -k3 > "$results.b"
  med() { sort -n -k"$1" "$results.b" | awk -v c="$1" '{v[NR] = $c} END {print v[int((NR + 1) / 2)]}'; }
  echo "median $bin over $rounds: GHz-d/day=$(med 1) kernel_alone=$(med 2)" \
    "share=$(printf %.3f "$(med 3)") per_core_at_${ghz}GHz=$(med 4)"
done
rm -f "$results" "$results.b" "$results.syms"
