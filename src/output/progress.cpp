// The progress line: the user's ProgressFormat template filled in after every class.
#include "output/progress.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/stage_progress.h"
#include "core/run_settings.h"
#include "core/stage.h"
#include "core/params.h"
#include "output/output.h"
#include "output/text.h"

namespace {

// Wraps std::time because time_source points to a function without parameters.
time_t system_time() { return std::time(nullptr); }
// Stays non-null: progress_set_time_source puts system_time in place of nullptr, so
// print_progress_line can call it unchecked.
time_t (*time_source)() = system_time;

constexpr size_t kTemplateScan = 250;  // characters of the template examined
constexpr size_t kPieceLimit = 200;    // longer output is written out in pieces

}  // namespace

// The unit changes at one hour and at one day, and the remainder is cut, not rounded: 3600 gives "
// 1h00m", 86399 gives "23h59m".
void append_duration(std::string& out, unsigned long long s) {
  if (s < 3600)
    append_format(out, "%2llum%02llus", s / 60, s % 60);
  else if (s < 86400)
    append_format(out, "%2lluh%02llum", s / 3600, (s / 60) % 60);
  else
    append_format(out, "%2llud%02lluh", s / 86400, (s / 3600) % 24);
}

namespace {

// what the line is made of
struct line_view {
  const run_settings* s;
  const assignment_stage* st;
  const stage_progress* pr;
  int threads_per_grid;
};

// The value -2.0f in cpu_wait marks a run with the GPU sieve; being negative, it also makes %W
// print n.a.
bool gpu_sieve_run(const line_view& m) { return m.pr->cpu_wait == -2.0f; }

// candidates tested in the class
uint64_t class_candidates(const line_view& m) {
  // With the GPU sieve a grid counts as gpu_sieve_process_size candidates, otherwise as one per
  // thread. The product is taken in 64 bits, since 100 grids of 67108864 already make 6710886400.
  const int64_t per_grid = gpu_sieve_run(m) ? m.s->gpu_sieve_process_size : m.threads_per_grid;
  return (uint64_t)((int64_t)m.pr->class_grids * per_grid);
}

void append_candidates(std::string& out, const line_view& m) {
  const uint64_t x = class_candidates(m);
  bool millions;
  // GPU-sieve runs pick the unit by grid count: at 67108864 per grid the quotient is 14, so 14
  // grids print as 939.52M and 15 as 1.01G. The size test keeps zero out of the division.
  if (gpu_sieve_run(m) && m.s->gpu_sieve_process_size > 0)
    millions = m.pr->class_grids < 1000000000 / m.s->gpu_sieve_process_size + 1;
  else
    millions = x < 1000000000;
  if (millions)
    append_format(out, "%6.2fM", (double)x / 1e6);
  else
    append_format(out, "%6.2fG", (double)x / 1e9);
}

void append_rate(std::string& out, const line_view& m) {
  // class_time is in milliseconds, so this quotient is in millions per second: 1200000000
  // candidates in 3000 ms give 400.00.
  const double rate = (double)class_candidates(m) / ((double)m.pr->class_time * 1000.0);
  if (rate <= 999.99f)
    append_format(out, "%6.2f", rate);
  else
    append_format(out, "%6.1f", rate);
}

// Decimals are dropped as the time grows, to hold a six-character column: 12345 ms gives 12.345,
// 123456 ms gives 123.46 and 1234567 ms gives 1234.6.
void append_class_time(std::string& out, uint64_t ms) {
  const double s = (double)ms * 0.001;
  if (ms < 100000)
    append_format(out, "%6.3f", s);
  else if (ms < 1000000)
    append_format(out, "%6.2f", s);
  else if (ms < 10000000)
    append_format(out, "%6.1f", s);
  else
    append_format(out, "%6.0f", s);
}

// Appends the expansion of placeholder `c`; false when `c` is none.
bool append_placeholder(std::string& out, char c, const line_view& m, const char* date,
                        const char* time_of_day) {
  const bool work = m.st->mode == run_mode::normal;
  switch (c) {
    case 'd':
      out += date;
      break;
    case 'T':
      out += time_of_day;
      break;
    case 'C':
      append_format(out, "%4d", m.pr->class_number);
      break;
    case 'c':
      append_format(out, "%3d", m.pr->classes_done);
      break;
    case 'p':
      append_format(out, "%5.1f", (double)m.pr->classes_done * 100.0 / NUM_CANDIDATE_CLASSES);
      break;
    case 'g':
      // Each class counts for an equal share of ghz_days, scaled to a day of 86400000 ms: a share
      // of 0.01 done in 8640 ms gives 100.00.
      if (work)
        append_format(
            out, "%8.2f",
            m.pr->ghz_days * 86400000.0 / ((double)m.pr->class_time * NUM_CANDIDATE_CLASSES));
      else
        out += "   n.a.";
      break;
    case 't':
      append_class_time(out, m.pr->class_time);
      break;
    case 'E':
      if (work)
        append_duration(out, m.pr->total_time / 1000);
      else
        out += "  n.a.";
      break;
    case 'e':
      if (work && m.pr->class_time > 250) {
        // Clamped at 0, because a negative count would turn into a huge unsigned time. The sum is
        // rounded to whole seconds: 100 classes left at 2504 ms make 250 s, shown as " 4m10s".
        const int left = m.pr->classes_done < NUM_CANDIDATE_CLASSES
                             ? NUM_CANDIDATE_CLASSES - m.pr->classes_done
                             : 0;
        append_duration(out, ((uint64_t)left * m.pr->class_time + 500) / 1000);
      } else {
        out += "  n.a.";
      }
      break;
    case 'n':
      append_candidates(out, m);
      break;
    case 'r':
      append_rate(out, m);
      break;
    case 's':
      append_format(out, "%7d", gpu_sieve_run(m) ? m.s->gpu_sieve_primes - 1 : m.pr->sieve_primes);
      break;
    case 'W':
      if (m.pr->cpu_wait >= 0.0f)
        append_format(out, "%6.2f", m.pr->cpu_wait);
      else
        out += "  n.a.";
      break;
    case 'w':
      out += "(n.a.)";
      break;
    case 'M':
      append_format(out, "%-10u", m.st->exponent);
      break;
    case 'l':
      append_format(out, "%2d", m.st->bit_min);
      break;
    case 'u':
      append_format(out, "%2d", m.st->bit_max_current);
      break;
    case 'U':
      // The length is bounded by the array, so an id that fills it without a terminating null is
      // still read correctly.
      out.append(m.s->v5_user_id, strnlen(m.s->v5_user_id, sizeof m.s->v5_user_id));
      break;
    case 'H':
      out.append(m.s->computer_id, strnlen(m.s->computer_id, sizeof m.s->computer_id));
      break;
    case '%':
      out += '%';
      break;
    default:
      return false;
  }
  return true;
}

// The text is printed through "%s": a user's template is never a printf format.
void write_out(const run_settings* settings, std::string& pending) {
  if (!pending.empty()) print_and_log(settings, "%s", pending.c_str());
  pending.clear();
}

}  // namespace

void progress_set_time_source(time_t (*source)()) {
  time_source = source != nullptr ? source : system_time;
}

void print_progress_line(const run_settings* settings, const assignment_stage* stage,
                         int threads_per_grid, stage_progress* progress) {
  if (stage->mode == run_mode::quiet_selftest) return;
  if (progress->header_countdown == 0) {
    print_and_log(settings, "%s\n", progress->progress_header);
    progress->header_countdown = 20;
  }
  // Counting down only in print_mode 0 repeats the header after 20 lines there; in other modes
  // this function leaves the countdown at 20 once the header is out.
  if (settings->print_mode == 0) --progress->header_countdown;
  const line_view m{settings, stage, progress, threads_per_grid};

  // one reading of the time of day for %d and %T; a text that does not fit is left out
  const time_t now = time_source();
  tm local{};
  localtime_r(&now, &local);
  // Sized for six and five characters plus the null, as in "Dec 21" and "02:53". A longer month
  // name in some locale makes strftime return 0 with undefined contents, hence the reset to empty.
  char date[7], time_of_day[6];
  if (std::strftime(date, sizeof date, "%b %d", &local) == 0) date[0] = '\0';
  if (std::strftime(time_of_day, sizeof time_of_day, "%H:%M", &local) == 0) time_of_day[0] = '\0';

  const char* tpl = m.pr->progress_format;
  const size_t length = strnlen(tpl, kTemplateScan);
  std::string pending;
  for (size_t i = 0; i < length; ++i) {
    if (tpl[i] != '%') {
      pending += tpl[i];
    } else if (i + 1 == length) {
      pending += '%';  // a lone "%" at the end
    } else if (append_placeholder(pending, tpl[i + 1], m, date, time_of_day)) {
      ++i;
    } else {
      pending += tpl[i];  // unknown placeholder: both characters as they are
      pending += tpl[i + 1];
      ++i;
    }
    // Tested after each template step, so a piece may pass the limit by one expansion. The line
    // end joins the last piece, where print_and_log looks for "\r".
    if (pending.size() > kPieceLimit) write_out(settings, pending);
  }
  // A self-test outside print_mode 0 adds no line end, so pending may be empty here; write_out
  // then prints nothing.
  if (m.st->mode == run_mode::selftest)
    pending += m.s->print_mode == 0 ? "\n" : "";
  else
    pending += m.s->print_mode == 1 ? "\r" : "\n";
  write_out(settings, pending);
}
