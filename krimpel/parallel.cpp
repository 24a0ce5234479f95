// -j N: the files of a run worked on by up to N worker threads at once, each
// with codec objects and a FileJob of its own. A file's result line and notices
// are collected in memory and written whole, in argument order, by the driver
// (the main thread, which alone runs the interrupt handler); its share of the
// totals is added in the same order, so the totals are those of a run without
// -j. Also the budget of codec threads and the rule that keeps two arguments
// naming the same file apart.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "krimpel.h"

// The threads that may do codec work besides the workers: N less the workers
// started, each of which holds one until the driver has joined it; a
// --progressive search borrows what is spare for its trials. So no more than N
// threads ever exist besides the driver's.
struct CodecThreadBudget {
  std::mutex lock;
  int spare = 0;
};

namespace {

// The driver's output: held while a file's texts are written, and taken for
// good by `die`, which must be the last to write.
std::mutex result_output;

// What an argument names, as far as working on two at once goes: the file found
// there when it was taken (device and inode: a second name of it, a hard link,
// is the same file), and the path itself, links resolved (the same path is the
// same file also once an earlier argument has put a new file there).
struct FileKey {
  bool found = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
};

FileKey key_of(const std::string& path) {
  FileKey key;
  struct stat st;
  // Followed through links, as the input is opened.
  if (stat(path.c_str(), &st) == 0) {
    key.found = true;
    key.device = st.st_dev;
    key.inode = st.st_ino;
  }
  char resolved[PATH_MAX];
  key.path = realpath(path.c_str(), resolved) ? resolved : path;
  return key;
}

bool same_key(const FileKey& a, const FileKey& b) {
  return (a.found && b.found && a.device == b.device && a.inode == b.inode) || a.path == b.path;
}

// One file argument's outcome, filled in by the worker that takes it and written
// out by the driver once `done`.
struct FileResult {
  char* line = nullptr;  // the result line's text (memory stream)
  size_t line_size = 0;
  char* notices = nullptr;  // its messages for standard error
  size_t notices_size = 0;
  RunTotals share;
  bool done = false;     // under the driver's lock
  bool written = false;  // under result_output
  // Set by replace_target once the result has replaced the target (TempOutput).
  std::atomic<bool> replaced{false};
  // The file it reads and, under --dest, the target it writes: two arguments
  // sharing either are worked on one after the other, in argument order, so
  // that each sees what the one before it left, as without -j. Under the
  // takers' lock, as is `keyed`: set once they are known.
  FileKey input, target;
  bool keyed = false;
};

struct Pool {
  const Settings* settings = nullptr;
  const FileArgument* files = nullptr;
  int file_count = 0;
  std::vector<FileResult> results;
  // The takers' side: the workers alone take this lock, so that none waits for
  // the driver to be given a processor back.
  std::mutex lock;
  std::condition_variable changed;  // a file's keys known, or a file done
  int next_file = 0;
  std::vector<int> unfinished;  // taken and not done, in argument order
  // The driver's side. It is woken for the file it waits on, not for every file
  // done: each wake-up takes a processor from a worker while all are busy.
  std::mutex driver_lock;
  std::condition_variable driver_woken;
  int awaited = -1;  // the file the driver writes next
  // Workers that found no file left: each still holds a codec thread, which the
  // driver gives back once it has joined the worker, so that a thread that is
  // only ending never counts beside those a search borrows.
  std::vector<int> ended;
  // Set once the driver has started every worker: until then a new worker only
  // waits, so that it takes neither a processor nor the address space's lock
  // from the driver starting the next one.
  bool started = false;
  std::condition_variable start;
  CodecThreadBudget budget;
};

// The pool of the -j run under way, for `die`, which writes the lines of the
// files done so far; null outside work_in_parallel.
std::atomic<Pool*> running_pool{nullptr};

void give_codec_threads(CodecThreadBudget& budget, int count) {
  std::lock_guard<std::mutex> hold(budget.lock);
  budget.spare += count;
}

// The target a file goes to under --dest, as prepare_output_paths makes it.
std::string dest_target(const Settings& settings, const FileArgument& file) {
  const char* name = file.dest_name;
  size_t length = name ? std::strlen(name) : 0;
  if (file.origin != FileOrigin::walked) final_component(file.path, &name, &length);
  std::string target = settings.dest_dir;
  if (target.empty() || target.back() != '/') target += '/';
  return target.append(name, length);
}

bool conflicts(const FileResult& a, const FileResult& b, bool with_targets) {
  if (same_key(a.input, b.input)) return true;
  return with_targets && (same_key(a.input, b.target) || same_key(a.target, b.input) ||
                          same_key(a.target, b.target));
}

// The next file argument for a worker, once no earlier argument that is not
// done names the same file; -1 when every argument has been taken.
int take_file(Pool& pool) {
  const Settings& settings = *pool.settings;
  const bool with_targets = settings.use_dest_dir && !settings.dry_run;
  int taken;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    // Standard output lost: the files under way end, no other one begins.
    if (pool.next_file >= pool.file_count || standard_output_lost()) return -1;
    taken = pool.next_file++;
    // In argument order: an argument that comes later always finds this one
    // among the unfinished ones, and waits until its keys are known.
    pool.unfinished.push_back(taken);
  }
  // A status call and a path resolution, each a few system calls: outside the
  // lock, so that workers taking files at the same time do not queue for them.
  FileKey input = key_of(pool.files[taken].path);
  FileKey target;
  if (with_targets) target = key_of(dest_target(settings, pool.files[taken]));
  FileResult& result = pool.results[taken];
  std::unique_lock<std::mutex> hold(pool.lock);
  result.input = std::move(input);
  result.target = std::move(target);
  result.keyed = true;
  pool.changed.notify_all();  // a later argument may be waiting for these keys
  pool.changed.wait(hold, [&] {
    for (int other : pool.unfinished) {
      if (other == taken) return true;  // only later ones follow
      const FileResult& earlier = pool.results[other];
      if (!earlier.keyed || conflicts(earlier, result, with_targets)) return false;
    }
    return true;
  });
  return taken;
}

void finish_file(Pool& pool, int index) {
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    for (size_t at = 0; at < pool.unfinished.size(); ++at)
      if (pool.unfinished[at] == index) {
        pool.unfinished.erase(pool.unfinished.begin() + static_cast<long>(at));
        break;
      }
  }
  pool.changed.notify_all();
  bool awaited;
  {
    std::lock_guard<std::mutex> hold(pool.driver_lock);
    pool.results[index].done = true;
    awaited = index == pool.awaited;
  }
  if (awaited) pool.driver_woken.notify_one();
}

// One file on the worker's own codec objects; its line and notices go into
// memory, its share of the totals into the result.
void work_on_file(Run& run, FileJob* storage, const FileArgument& file, FileResult& result) {
  FILE* line = open_memstream(&result.line, &result.line_size);
  FILE* notices = open_memstream(&result.notices, &result.notices_size);
  if (!line || !notices) die("not enough memory");
  FileJob& job = new_file_job(storage, run.settings, file.path, line, notices);
  job.output.replaced = &result.replaced;
  run.totals = RunTotals{};
  work_on_file_argument(run, file, job);
  // A memory stream's text is complete (and its buffer ours) once it is closed.
  if (close_stream(line) != 0 || close_stream(notices) != 0) {
    result.replaced = false;  // its line is lost with the memory: `die` must not wait for it
    die("not enough memory");
  }
  if (!shows_line(run.settings, job.line)) result.line_size = 0;
  result.share = run.totals;
}

void work(Pool& pool, int worker) {
  {
    std::unique_lock<std::mutex> hold(pool.driver_lock);
    pool.start.wait(hold, [&] { return pool.started; });
  }
  Run run;
  run.settings = *pool.settings;
  run.trial_threads.limit = pool.settings->jobs;
  run.trial_threads.budget = &pool.budget;
  create_codec_objects(run.codecs, true);
  FileJob* const storage = make_file_job_storage();
  if (!storage) die("not enough memory");
  // Taking a file copies its paths and lists it among the unfinished ones: an
  // exception must never leave a worker's thread (std::terminate).
  try {
    for (;;) {
      const int index = take_file(pool);
      if (index < 0) break;  // with its codec thread: see Pool::ended
      work_on_file(run, storage, pool.files[index], pool.results[index]);
      finish_file(pool, index);
    }
  } catch (const std::bad_alloc&) {
    die("not enough memory");
  }
  close_dir_cursor(run.walked_dirs);
  std::free(storage);
  destroy_codec_objects(run.codecs);
  {
    std::lock_guard<std::mutex> hold(pool.driver_lock);
    pool.ended.push_back(worker);
  }
  pool.driver_woken.notify_one();
}

// Joins the workers that have ended and gives back the codec thread each held.
// Called with the driver's lock held; lets go of it while joining.
void join_ended_workers(Pool& pool, std::vector<SizedThread>& workers,
                        std::unique_lock<std::mutex>& hold) {
  while (!pool.ended.empty()) {
    const int worker = pool.ended.back();
    pool.ended.pop_back();
    hold.unlock();
    workers[static_cast<size_t>(worker)].join();
    give_codec_threads(pool.budget, 1);
    hold.lock();
  }
}

// The allocator's thresholds for the rest of the run, fixed before the workers
// start. Left to move them itself, it maps and unmaps every worker's first large
// arrays one by one and makes each new arena accessible a few pages at a time,
// in all workers at once: each such call holds the address space's lock, and
// the page faults of every other worker queue behind it, for the first tens of
// milliseconds of a run. Fixed, the arrays below the highest mapping threshold
// it would move to come from the arena, a new arena is made accessible with
// 2 MiB to spare in one call, and freed memory is handed back beyond 16 MiB
// (it would hand it back beyond twice the mapping threshold).
void set_worker_memory() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(4 * 1024 * 1024 * sizeof(long)));
  mallopt(M_TOP_PAD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

// Writes a finished file's texts, each with one write(2), so that no other
// output can come between the pieces of a line. With result_output held: `die`
// writes those that are done this way (the bar is already cleared then).
void write_texts(FileResult& result) {
  write_bytes(STDOUT_FILENO, result.line, result.line_size);
  write_bytes(STDERR_FILENO, result.notices, result.notices_size);
  result.written = true;
}

// The driver's writing of a finished file's texts, under the lock that `die`
// takes for good, with the bar cleared around them; then it lets go of them.
void write_result(Run& run, FileResult& result) {
  {
    std::lock_guard<std::mutex> hold(result_output);
    write_finished_file(run.bar, run.totals.input_bytes - run.totals.output_bytes, result.line,
                        result.line_size, result.notices, result.notices_size);
    result.written = true;
  }
  std::free(result.line);
  std::free(result.notices);
  result.line = nullptr;
  result.notices = nullptr;
}

// A file's share, added as a run without -j counts its files one by one.
void add_share(RunTotals& totals, const RunTotals& share) {
  totals.files_counted += share.files_counted;
  totals.percent_sum += share.percent_sum;
  totals.saved_kib += share.saved_kib;
  totals.input_bytes += share.input_bytes;
  totals.output_bytes += share.output_bytes;
  for (int o = 0; o < outcome_count; ++o) totals.outcome_counts[o] += share.outcome_counts[o];
  totals.failed_files += share.failed_files;
}

}  // namespace

int borrow_trial_threads(const TrialThreads& threads, int wanted) {
  if (!threads.budget || wanted <= 0) return 0;
  std::lock_guard<std::mutex> hold(threads.budget->lock);
  const int borrowed = wanted < threads.budget->spare ? wanted : threads.budget->spare;
  threads.budget->spare -= borrowed;
  return borrowed;
}

void return_trial_threads(const TrialThreads& threads, int borrowed) {
  if (threads.budget && borrowed > 0) give_codec_threads(*threads.budget, borrowed);
}

bool stop_parallel_output() {
  if (!running_pool) return false;
  result_output.lock();  // never unlocked: the process ends
  return true;
}

// How long `die` waits for the lines of replaced files: far longer than a line
// takes once its file is replaced (no codec work is left), and bounded, since
// `die` may come from the very worker whose line it would wait for.
constexpr auto replaced_line_wait = std::chrono::seconds(2);

void write_finished_results() {
  Pool* const pool = running_pool;
  if (!pool) return;
  const auto give_up = std::chrono::steady_clock::now() + replaced_line_wait;
  for (FileResult& result : pool->results) {
    if (result.written) continue;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(pool->driver_lock);
        if (result.done) break;
      }
      if (!result.replaced || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> hold(pool->driver_lock);
    if (result.done) write_texts(result);
  }
}

void work_in_parallel(Run& run, const FileArgument* files, int file_count) {
  Pool pool;
  pool.settings = &run.settings;
  pool.files = files;
  pool.file_count = file_count;
  pool.results = std::vector<FileResult>(static_cast<size_t>(file_count));
  std::fflush(stdout);  // what came before goes first
  running_pool = &pool;
  set_worker_memory();

  // The workers never run the interrupt handler: they start with SIGINT and
  // SIGTERM blocked and keep them so, and the driver's thread takes the signal.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const int wanted = run.settings.jobs < file_count ? run.settings.jobs : file_count;
  // A worker lists itself there as it ends, where no allocation may fail.
  pool.ended.reserve(static_cast<size_t>(wanted));
  std::vector<SizedThread> workers;
  for (int w = 0; w < wanted; ++w) {
    try {
      workers.emplace_back(work, std::ref(pool), w);
    } catch (...) {  // std::system_error, or no memory for the thread
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (workers.empty() && file_count > 0) die("cannot start worker threads");
  // Each worker holds a codec thread for as long as it lives, taken here before
  // any of them starts: taken by the worker, after a file or at its start, a
  // search of another worker could borrow it first and run beside it.
  pool.budget.spare = run.settings.jobs - static_cast<int>(workers.size());
  {
    std::lock_guard<std::mutex> hold(pool.driver_lock);
    pool.started = true;
  }
  pool.start.notify_all();

  for (int index = 0; index < file_count; ++index) {
    FileResult& result = pool.results[index];
    {
      std::unique_lock<std::mutex> hold(pool.driver_lock);
      pool.awaited = index;
      for (;;) {
        pool.driver_woken.wait(hold, [&] { return result.done || !pool.ended.empty(); });
        join_ended_workers(pool, workers, hold);
        if (result.done) break;
      }
    }
    add_share(run.totals, result.share);
    write_result(run, result);
    // Standard output lost: the workers take no more files, and those they
    // have taken end as they would; their texts have nowhere to go.
    if (standard_output_lost()) break;
  }
  for (SizedThread& worker : workers)
    if (worker.joinable()) worker.join();
  for (FileResult& result : pool.results) {
    std::free(result.line);
    std::free(result.notices);
  }
  running_pool = nullptr;
}
