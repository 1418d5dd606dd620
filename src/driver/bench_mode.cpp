// korvex -bench: the device prepared as for work (without the start-up
// self-test), then the grid of sieve settings (engine/tuning).
#include "driver/bench_mode.h"

#include "core/settings_table.h"
#include "engine/tuning.h"
#include "output/output.h"
#include "platform/signals.h"

namespace {

// the stage measured when no -tf is given
constexpr unsigned kBenchExponent = 66362159;
constexpr int kBenchBitMin = 70, kBenchBitMax = 71;

}  // namespace

int run_bench_mode(run_record* m, const run_parameters& run, rt_device_prop* deviceinfo) {
  m->stage.exponent = run.use_worktodo ? kBenchExponent : run.tf_exponent;
  m->stage.bit_min = run.use_worktodo ? kBenchBitMin : run.tf_bit_min;
  m->stage.bit_max_total = run.use_worktodo ? kBenchBitMax : run.tf_bit_max;
  m->stage.bit_max_current = first_stage_upper_level(m->stage, m->settings.stages);

  // quiet class runs: no progress lines, nothing written; no start-up self-test
  m->stage.mode = run_mode::quiet_selftest;
  // the CPU sieve's grid tries up to 8 streams and GridSize 3: buffers for them
  const int num_streams = m->settings.num_streams,
            threads_per_grid_max = m->settings.threads_per_grid_max;
  m->settings.num_streams = kNumStreamsMax;
  m->settings.threads_per_grid_max = 131072 << setting("GridSize").hi;
  if (const phase_end end = prepare_device(m, run, deviceinfo)) return *end;
  const int allocated_streams = m->settings.num_streams;
  m->settings.num_streams = num_streams;
  m->settings.threads_per_grid_max = threads_per_grid_max;
  install_signal_handlers(&m->quit, m->settings.print_mode);

  bench_plan plan;
  plan.quick = run.bench == 2;
  // six parts each (one untimed, five timed), of 0.5 s with quick, else 1 s
  plan.seconds_per_setting = plan.quick ? 3.0 : 6.0;
  plan.multiprocessors = deviceinfo->multiProcessorCount;
  const int result = bench_run(m, plan);

  m->settings.num_streams = allocated_streams;
  release_resources(m);
  return result;
}
