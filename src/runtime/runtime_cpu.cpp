// The CPU device: korvex's stand-in for a GPU. Kernels written in the dialect
// run as ordinary C++ on a pool of worker threads; streams are in-order
// queues of operations served by that pool, so the host thread overlaps
// device work exactly as it would with a GPU. Its configuration:
// cpu_device_config.h; injected failures: cpu_device_faults.h.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sched.h>

#include "runtime/cpu_device.h"
#include "runtime/cpu_device_config.h"
#include "runtime/cpu_device_faults.h"
#include "runtime/runtime.h"

constinit thread_local kx_block_context kx_ctx{};

namespace {

constexpr size_t kMaxDynamicShared = 48 * 1024;  // per block without opt-in, as on GPUs
constexpr unsigned kMaxGridX = 0x7FFFFFFFu;
constexpr unsigned char kPoisonByte = KX_POISON_BYTE;  // static shared memory gets the same

// First line of /proc/cpuinfo that starts with `key`, its value after ':'
std::string cpuinfo_value(const char* key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, std::strlen(key), key) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

// The CPU's clock in kHz: its maximum frequency where the kernel tells it,
// else the current one from /proc/cpuinfo, else 0.
int cpu_clock_khz() {
  std::ifstream max_freq("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  long khz = 0;
  if (max_freq >> khz && khz > 0) return (int)khz;
  const std::string mhz = cpuinfo_value("cpu MHz");
  return mhz.empty() ? 0 : (int)(std::atof(mhz.c_str()) * 1000.0);
}

// ---- errors -------------------------------------------------------------

std::atomic<rt_error> last_error{RT_SUCCESS};

rt_error fail(rt_error error) {
  last_error.store(error, std::memory_order_relaxed);
  return error;
}

// ---- the device ----------------------------------------------------------

struct operation {
  enum kind_t { kernel, copy } kind;
  uint64_t seq;  // issue order across all streams
  // kernel
  std::function<void()> block_function;
  unsigned grid = 0, block = 0;
  size_t shared_bytes = 0;
  bool injected_failure = false;
  unsigned next_block = 0;   // first block not yet claimed by a worker
  unsigned blocks_done = 0;  // blocks finished
  // copy
  void* dst = nullptr;
  const void* src = nullptr;
  size_t bytes = 0;
  bool claimed = false;
};

}  // namespace

struct rt_stream_impl {
  std::deque<std::unique_ptr<operation>> queue;  // front is the oldest unfinished operation
  rt_error pending_error = RT_SUCCESS;           // failure of finished work, not yet reported
};

namespace {

enum class alloc_kind { host, device };

class cpu_device {
 public:
  cpu_device() : config_(read_cpu_device_config()) { fast_path_.store(config_.fast_path); }
  ~cpu_device() { stop_workers(); }

  // true for the call of the operation that the configuration makes fail
  bool inject(cpu_fault fault) {
    cpu_fault_plan plan;
    {
      std::lock_guard lock(mutex_);
      plan = config_.faults;
    }
    return fault_calls_.inject(plan, fault);
  }

  cpu_device_config config() {
    std::lock_guard lock(mutex_);
    return config_;
  }

  void reload() {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    lock.unlock();
    stop_workers();
    lock.lock();
    config_ = read_cpu_device_config();
    fast_path_.store(config_.fast_path);
    generation_.fetch_add(1, std::memory_order_release);
    fault_calls_.restart();
    default_stream_.pending_error = RT_SUCCESS;
    for (rt_stream s : streams_) s->pending_error = RT_SUCCESS;
  }

  // read by every kernel block: no lock
  bool fast_path() const { return fast_path_.load(std::memory_order_relaxed); }

  // called by a kernel for each factor it reports
  bool corrupt_result() { return inject(cpu_fault::result); }

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  int worker_count() {
    std::lock_guard lock(mutex_);
    return config_.workers;
  }

  rt_error create_stream(rt_stream* stream) {
    if (!stream) return fail(RT_ERROR_INVALID_VALUE);
    if (inject(cpu_fault::stream_create)) return fail(RT_ERROR_MEMORY_ALLOCATION);
    auto* s = new rt_stream_impl;
    std::lock_guard lock(mutex_);
    streams_.push_back(s);
    *stream = s;
    return RT_SUCCESS;
  }

  rt_error destroy_stream(rt_stream stream) {
    std::unique_lock lock(mutex_);
    auto it = std::find(streams_.begin(), streams_.end(), stream);
    if (!stream || it == streams_.end()) return fail(RT_ERROR_INVALID_RESOURCE_HANDLE);
    // queued work still completes; the handle goes once it has
    idle_.wait(lock, [&] { return stream->queue.empty(); });
    streams_.erase(std::find(streams_.begin(), streams_.end(), stream));
    delete stream;
    return RT_SUCCESS;
  }

  rt_error query_stream(rt_stream stream) {
    const bool injected = inject(cpu_fault::stream_query);
    std::lock_guard lock(mutex_);
    rt_stream s = resolve(stream);
    if (!s) return fail(RT_ERROR_INVALID_RESOURCE_HANDLE);
    if (injected) return fail(RT_ERROR_LAUNCH_FAILURE);
    if (!s->queue.empty()) return RT_ERROR_NOT_READY;  // not an error: never recorded
    return take_pending_error(s);
  }

  rt_error wait_any(const rt_stream* streams, int count) {
    std::unique_lock lock(mutex_);
    for (int i = 0; i < count; ++i)
      if (!resolve(streams[i])) return fail(RT_ERROR_INVALID_RESOURCE_HANDLE);
    idle_.wait(lock, [&] {
      for (int i = 0; i < count; ++i)
        if (resolve(streams[i])->queue.empty()) return true;
      return count == 0;
    });
    return RT_SUCCESS;
  }

  rt_error synchronize() {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    rt_error error = take_pending_error(&default_stream_);
    for (rt_stream s : streams_) {
      const rt_error e = take_pending_error(s);
      if (error == RT_SUCCESS) error = e;
    }
    return error;
  }

  // Synchronous copies and fills wait for all earlier work, as on the
  // legacy default stream, then run on the calling thread.
  void wait_all() {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
  }

  rt_error copy_async(void* dst, const void* src, size_t bytes, rt_stream stream) {
    auto op = std::make_unique<operation>();
    op->kind = operation::copy;
    op->dst = dst;
    op->src = src;
    op->bytes = bytes;
    return enqueue(std::move(op), stream);
  }

  rt_error launch(std::function<void()> block_function, rt_dim grid, rt_dim block,
                  size_t shared_bytes, rt_stream stream) {
    const cpu_device_config c = config();
    if (grid.x == 0 || grid.x > kMaxGridX || block.x == 0 ||
        block.x > (unsigned)std::min(c.max_threads_per_block, KX_MAX_BLOCK_THREADS))
      return fail(RT_ERROR_INVALID_CONFIGURATION);
    if (shared_bytes > std::min(kMaxDynamicShared, (size_t)c.shared_mem_per_mp))
      return fail(RT_ERROR_INVALID_VALUE);
    if (!block_function) return fail(RT_ERROR_INVALID_VALUE);
    auto op = std::make_unique<operation>();
    op->kind = operation::kernel;
    op->block_function = std::move(block_function);
    op->grid = grid.x;
    op->block = block.x;
    op->shared_bytes = shared_bytes;
    op->injected_failure = fault_calls_.inject(c.faults, cpu_fault::launch);
    return enqueue(std::move(op), stream);
  }

  rt_error allocate(void** ptr, size_t bytes, alloc_kind kind) {
    if (!ptr) return fail(RT_ERROR_INVALID_VALUE);
    const bool injected =
        inject(kind == alloc_kind::host ? cpu_fault::host_alloc : cpu_fault::device_alloc);
    *ptr = nullptr;
    if (injected) return fail(RT_ERROR_MEMORY_ALLOCATION);
    if (bytes == 0) return RT_SUCCESS;
    constexpr size_t align = 256;  // what the CUDA runtime guarantees
    void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    if (!p) return fail(RT_ERROR_MEMORY_ALLOCATION);
    // contents are undefined: make code that relies on zeros fail
    std::memset(p, kPoisonByte, bytes);
    std::lock_guard lock(mutex_);
    allocations_[p] = kind;
    *ptr = p;
    return RT_SUCCESS;
  }

  rt_error release(void* ptr, alloc_kind kind) {
    if (!ptr) return RT_SUCCESS;
    {
      std::unique_lock lock(mutex_);
      auto it = allocations_.find(ptr);
      if (it == allocations_.end() || it->second != kind) return fail(RT_ERROR_INVALID_VALUE);
      wait_idle(lock);  // as on a GPU, freeing waits for work that may still use it
      allocations_.erase(ptr);
    }
    std::free(ptr);
    return RT_SUCCESS;
  }

 private:
  rt_stream resolve(rt_stream stream) {
    if (!stream) return &default_stream_;
    return std::find(streams_.begin(), streams_.end(), stream) != streams_.end() ? stream : nullptr;
  }

  rt_error take_pending_error(rt_stream s) {
    const rt_error e = s->pending_error;
    s->pending_error = RT_SUCCESS;
    return e == RT_SUCCESS ? e : fail(e);
  }

  void wait_idle(std::unique_lock<std::mutex>& lock) {
    idle_.wait(lock, [&] {
      if (!default_stream_.queue.empty()) return false;
      for (rt_stream s : streams_)
        if (!s->queue.empty()) return false;
      return true;
    });
  }

  rt_error enqueue(std::unique_ptr<operation> op, rt_stream stream) {
    std::lock_guard lock(mutex_);
    rt_stream s = resolve(stream);
    if (!s) return fail(RT_ERROR_INVALID_RESOURCE_HANDLE);
    if (workers_.empty()) start_workers();
    op->seq = next_seq_++;
    s->queue.push_back(std::move(op));
    wake_workers();
    return RT_SUCCESS;
  }

  // The operation to work on next: of those that may start now and still
  // have work to hand out, a copy first (as a GPU's copy engine runs beside
  // its kernels: the kernel queued behind it can start, instead of waiting
  // until no other work is left), else the oldest. A stream runs its
  // operations in order; the default stream's operations wait for all
  // earlier work and all later work waits for them.
  std::pair<rt_stream, operation*> next_runnable() {
    const uint64_t none = UINT64_MAX;
    const uint64_t default_head =
        default_stream_.queue.empty() ? none : default_stream_.queue.front()->seq;
    uint64_t oldest_other = none;
    for (rt_stream s : streams_)
      if (!s->queue.empty()) oldest_other = std::min(oldest_other, s->queue.front()->seq);

    auto has_work = [](const operation* op) {
      return op->kind == operation::kernel ? op->next_block < op->grid : !op->claimed;
    };
    rt_stream best_stream = nullptr;
    operation* best = nullptr;
    if (default_head != none && default_head < oldest_other &&
        has_work(default_stream_.queue.front().get())) {
      best_stream = &default_stream_;
      best = default_stream_.queue.front().get();
    }
    for (rt_stream s : streams_) {
      if (s->queue.empty()) continue;
      operation* op = s->queue.front().get();
      if (op->seq > default_head || !has_work(op)) continue;
      const bool copy_first =
          op->kind == operation::copy && best && best->kind == operation::kernel;
      const bool same_kind = best && op->kind == best->kind;
      if (!best || copy_first || (same_kind && op->seq < best->seq)) {
        best_stream = s;
        best = op;
      }
    }
    return {best_stream, best};
  }

  void finish(rt_stream s, operation* op) {
    if (op->injected_failure) s->pending_error = RT_ERROR_LAUNCH_FAILURE;
    s->queue.pop_front();  // op is always the stream's head
    wake_workers();
    idle_.notify_all();
  }

  // Wakes as many workers as the heads of the streams have pieces of work
  // to hand out (waking all of them for every one-block launch costs more
  // than the launch).
  void wake_workers() {  // mutex held
    size_t pieces = 0;
    auto count = [&](const rt_stream_impl& s) {
      if (s.queue.empty()) return;
      const operation& op = *s.queue.front();
      pieces += op.kind == operation::kernel ? op.grid - op.next_block : !op.claimed;
    };
    count(default_stream_);
    for (rt_stream s : streams_) count(*s);
    if (pieces == 0) return;
    work_posted_.fetch_add(1, std::memory_order_release);
    if (pieces >= workers_.size()) {
      work_.notify_all();
      return;
    }
    for (size_t i = 0; i < pieces; ++i) work_.notify_one();
  }

  // An idle worker polls for the next launch for spin_us before it sleeps.
  // A worker woken from its sleep is placed by the scheduler beside the
  // thread that woke it, so for every launch that wakes them all, workers
  // shared a CPU until the load balancer moved them (measured 20-40 ms per
  // launch); one that is still running keeps its own CPU. It polls by
  // yielding, so a thread waiting for its CPU gets it. No affinity
  // is set: several korvex processes on one machine never share CPUs by it.
  void worker_loop() {
    using clock = std::chrono::steady_clock;
    std::vector<unsigned char> shared;  // this worker's dynamic shared memory
    std::unique_lock lock(mutex_);
    bool idle = false;  // since the last piece of work
    clock::time_point spin_end;
    for (;;) {
      if (stopping_) return;  // at exit, queued work is of no use to anyone
      auto [s, op] = next_runnable();
      if (!op) {
        const clock::time_point now = clock::now();
        if (!idle) spin_end = now + std::chrono::microseconds(config_.spin_us);
        idle = true;
        if (now < spin_end) {
          const uint64_t seen = work_posted_.load(std::memory_order_acquire);
          lock.unlock();
          while (work_posted_.load(std::memory_order_acquire) == seen && clock::now() < spin_end)
            cpu_relax();
          lock.lock();
        } else {
          work_.wait(lock);
          idle = false;  // a new spell of polling after each sleep
        }
        continue;
      }
      idle = false;
      if (op->kind == operation::copy) {
        op->claimed = true;
        lock.unlock();
        if (op->bytes) std::memmove(op->dst, op->src, op->bytes);
        lock.lock();
        finish(s, op);
        continue;
      }
      // claim a share of the remaining blocks: large shares first, small
      // ones at the end so the workers finish together
      const unsigned first = op->next_block;
      const unsigned left = op->grid - first;
      const unsigned share = std::max(1u, left / (2u * (unsigned)workers_.size()));
      op->next_block = first + share;
      const bool poison = config_.poison_shared;
      lock.unlock();
      if (!op->injected_failure) run_blocks(*op, first, share, shared, poison);
      lock.lock();
      op->blocks_done += share;
      if (op->blocks_done == op->grid) finish(s, op);
    }
  }

  static void run_blocks(const operation& op, unsigned first, unsigned count,
                         std::vector<unsigned char>& shared, bool poison) {
    if (shared.size() < op.shared_bytes) shared.resize(op.shared_bytes);
    for (unsigned b = first; b < first + count; ++b) {
      if (poison && op.shared_bytes) std::memset(shared.data(), kPoisonByte, op.shared_bytes);
      static thread_local unsigned long long serial = 0;
      kx_ctx = {b, op.block, op.grid, op.shared_bytes ? shared.data() : nullptr, ++serial, poison};
      op.block_function();
    }
    kx_ctx = {};
  }

  void start_workers() {  // mutex held
    stopping_ = false;
    for (int i = 0; i < config_.workers; ++i) workers_.emplace_back([this] { worker_loop(); });
  }

  // Gives the CPU to a thread that waits for it (the host thread, which
  // queues the next launch, when every CPU runs a worker), else returns.
  static void cpu_relax() { sched_yield(); }

  void stop_workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      work_posted_.fetch_add(1, std::memory_order_release);
      work_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  std::mutex mutex_;
  std::condition_variable work_;  // workers: new work or stop
  std::atomic<uint64_t> work_posted_{0};  // bumped with every notification of work_
  std::condition_variable idle_;  // host: an operation finished
  cpu_device_config config_;
  std::atomic<bool> fast_path_{true};
  std::atomic<uint64_t> generation_{0};
  rt_stream_impl default_stream_;
  std::vector<rt_stream> streams_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  uint64_t next_seq_ = 0;
  std::unordered_map<void*, alloc_kind> allocations_;
  cpu_fault_counters fault_calls_;
};

cpu_device& device() {
  static cpu_device d;
  return d;
}

}  // namespace

void rt_cpu_device_reload() { device().reload(); }
bool rt_cpu_device_fast_path() { return device().fast_path(); }
bool rt_cpu_device_flavour_given() { return device().config().flavour_given; }
bool rt_cpu_device_corrupt_result() { return device().corrupt_result(); }
int rt_cpu_device_workers() { return device().worker_count(); }
int rt_cpu_device_sieve_threads() { return device().config().sieve_threads; }
std::string rt_cpu_device_isa() { return device().config().isa; }
std::string rt_cpu_device_sieve_isa() { return device().config().sieve_isa; }
uint64_t rt_cpu_device_generation() { return device().generation(); }

rt_error rt_runtime_get_version(int* version) {
  if (!version) return fail(RT_ERROR_INVALID_VALUE);
  *version = device().config().runtime_version;
  return RT_SUCCESS;
}

rt_error rt_driver_get_version(int* version) {
  if (!version) return fail(RT_ERROR_INVALID_VALUE);
  *version = device().config().driver_version;
  return RT_SUCCESS;
}

rt_error rt_set_device(int device_number) {
  if (device_number < 0 || device_number >= device().config().devices)
    return fail(RT_ERROR_INVALID_DEVICE);
  return RT_SUCCESS;
}

rt_error rt_get_device_properties(rt_device_prop* prop, int device_number) {
  if (!prop) return fail(RT_ERROR_INVALID_VALUE);
  const cpu_device_config c = device().config();
  if (device_number < 0 || device_number >= c.devices) return fail(RT_ERROR_INVALID_DEVICE);
  *prop = {};
  std::string name = "korvex CPU device";
  const std::string model = cpuinfo_value("model name");
  if (!model.empty()) name += " (" + model + ")";
  std::snprintf(prop->name, sizeof prop->name, "%s", name.c_str());
  prop->major = c.cc_major;
  prop->minor = c.cc_minor;
  prop->maxThreadsPerBlock = c.max_threads_per_block;
  prop->sharedMemPerMultiprocessor = c.shared_mem_per_mp;
  prop->multiProcessorCount = c.multiprocessors;
  prop->clockRate = cpu_clock_khz();
  prop->memoryClockRate = 0;  // not known for host memory
  prop->memoryBusWidth = 0;
  return RT_SUCCESS;
}

rt_error rt_set_device_flags(unsigned flags) {
  // waits on the CPU device always block; only the flag values are checked
  if (flags & ~0x1Fu) return fail(RT_ERROR_INVALID_VALUE);
  return RT_SUCCESS;
}

rt_error rt_set_cache_prefer_shared() { return RT_SUCCESS; }

rt_error rt_stream_create(rt_stream* stream) { return device().create_stream(stream); }
rt_error rt_stream_destroy(rt_stream stream) { return device().destroy_stream(stream); }
rt_error rt_stream_query(rt_stream stream) { return device().query_stream(stream); }
rt_error rt_stream_wait_any(const rt_stream* streams, int count) {
  return device().wait_any(streams, count);
}

rt_error rt_host_alloc(void** ptr, size_t bytes) {
  return device().allocate(ptr, bytes, alloc_kind::host);
}
rt_error rt_free_host(void* ptr) { return device().release(ptr, alloc_kind::host); }
rt_error rt_malloc(void** ptr, size_t bytes) {
  return device().allocate(ptr, bytes, alloc_kind::device);
}
rt_error rt_free(void* ptr) { return device().release(ptr, alloc_kind::device); }

namespace {
bool valid_copy(void* dst, const void* src, size_t bytes, rt_copy_kind kind) {
  return (kind == RT_HOST_TO_DEVICE || kind == RT_DEVICE_TO_HOST) && (bytes == 0 || (dst && src));
}
}  // namespace

rt_error rt_memset(void* device_ptr, int value, size_t bytes) {
  if (bytes && !device_ptr) return fail(RT_ERROR_INVALID_VALUE);
  device().wait_all();
  if (bytes) std::memset(device_ptr, value, bytes);
  return RT_SUCCESS;
}

rt_error rt_memcpy(void* dst, const void* src, size_t bytes, rt_copy_kind kind) {
  if (!valid_copy(dst, src, bytes, kind)) return fail(RT_ERROR_INVALID_VALUE);
  device().wait_all();
  if (bytes) std::memmove(dst, src, bytes);
  return RT_SUCCESS;
}

rt_error rt_memcpy_async(void* dst, const void* src, size_t bytes, rt_copy_kind kind,
                         rt_stream stream) {
  if (!valid_copy(dst, src, bytes, kind)) return fail(RT_ERROR_INVALID_VALUE);
  return device().copy_async(dst, src, bytes, stream);
}

rt_error rt_device_synchronize() { return device().synchronize(); }

rt_error rt_get_last_error() { return last_error.exchange(RT_SUCCESS, std::memory_order_relaxed); }
rt_error rt_peek_last_error() { return last_error.load(std::memory_order_relaxed); }

const char* rt_get_error_string(rt_error error) {
  switch (error) {
    case RT_SUCCESS:
      return "no error";
    case RT_ERROR_INVALID_VALUE:
      return "invalid argument";
    case RT_ERROR_MEMORY_ALLOCATION:
      return "out of memory";
    case RT_ERROR_INITIALIZATION:
      return "initialization error";
    case RT_ERROR_LAUNCH_FAILURE:
      return "unspecified launch failure";
    case RT_ERROR_INVALID_CONFIGURATION:
      return "invalid configuration argument";
    case RT_ERROR_INVALID_DEVICE:
      return "invalid device ordinal";
    case RT_ERROR_INVALID_RESOURCE_HANDLE:
      return "invalid resource handle";
    case RT_ERROR_NOT_READY:
      return "device not ready";
    default:
      return "unrecognized error code";
  }
}

rt_error rt_launch_blocks(std::function<void()> block_function, rt_dim grid, rt_dim block,
                          size_t shared_bytes, rt_stream stream) {
  return device().launch(std::move(block_function), grid, block, shared_bytes, stream);
}
