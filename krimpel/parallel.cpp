// -j N: the files of a run worked on by the N threads of the run's codec pool
// at once (the driver's among them), each with codec objects and a FileWork of
// its own. A file's result line and notices are collected in memory and written
// whole, in argument order, by the driver (the main thread, which alone runs
// the interrupt handler), between the files it works on itself; its share of
// the totals is added in the same order, so the totals are those of a run
// without -j. Also the rule that keeps two arguments naming the same file
// apart.
#include <malloc.h>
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

// One file argument's outcome, filled in by the thread that takes it and written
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

struct ParallelRun {
  const Settings* settings = nullptr;
  const FileArgument* files = nullptr;
  int file_count = 0;
  std::vector<FileResult> results;
  CodecPool* codec_pool = nullptr;
  // The takers' side: every thread at files takes this lock, the driver's too.
  std::mutex lock;
  std::condition_variable changed;  // a file's keys known, or a file done
  int next_file = 0;
  std::vector<int> unfinished;  // taken and not done, in argument order
  // The driver's side. It is woken for the file it waits on, not for every file
  // done: each wake-up takes a processor from a thread at a file.
  std::mutex driver_lock;
  int awaited = -1;  // the file the driver writes next
};

// The -j run under way, for `die`, which writes the lines of the files done so
// far; null outside work_in_parallel.
std::atomic<ParallelRun*> running_files{nullptr};

// A thread's own means for files: codec objects, a Run and a FileWork's storage,
// made as it takes its first file.
struct FileWorker {
  Run run;
  FileWork* storage = nullptr;
};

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

// The next file argument for a thread, once no earlier argument that is not
// done names the same file; -1 when every argument has been taken.
int take_file(ParallelRun& parallel) {
  const Settings& settings = *parallel.settings;
  const bool with_targets = destination_kind(settings) == DestinationKind::into_directory;
  int taken;
  {
    std::lock_guard<std::mutex> hold(parallel.lock);
    // Standard output lost: the files under way end, no other one begins.
    if (parallel.next_file >= parallel.file_count || standard_output_lost()) return -1;
    taken = parallel.next_file++;
    // In argument order: an argument that comes later always finds this one
    // among the unfinished ones, and waits until its keys are known.
    parallel.unfinished.push_back(taken);
  }
  // A status call and a path resolution, each a few system calls: outside the
  // lock, so that threads taking files at the same time do not queue for them.
  FileKey input = key_of(parallel.files[taken].path);
  FileKey target;
  if (with_targets) target = key_of(dest_target(settings, parallel.files[taken]));
  FileResult& result = parallel.results[taken];
  std::unique_lock<std::mutex> hold(parallel.lock);
  result.input = std::move(input);
  result.target = std::move(target);
  result.keyed = true;
  parallel.changed.notify_all();  // a later argument may be waiting for these keys
  parallel.changed.wait(hold, [&] {
    for (int other : parallel.unfinished) {
      if (other == taken) return true;  // only later ones follow
      const FileResult& earlier = parallel.results[other];
      if (!earlier.keyed || conflicts(earlier, result, with_targets)) return false;
    }
    return true;
  });
  return taken;
}

void finish_file(ParallelRun& parallel, int index) {
  {
    std::lock_guard<std::mutex> hold(parallel.lock);
    for (size_t at = 0; at < parallel.unfinished.size(); ++at)
      if (parallel.unfinished[at] == index) {
        parallel.unfinished.erase(parallel.unfinished.begin() + static_cast<long>(at));
        break;
      }
  }
  parallel.changed.notify_all();
  bool awaited;
  {
    std::lock_guard<std::mutex> hold(parallel.driver_lock);
    parallel.results[index].done = true;
    awaited = index == parallel.awaited;
  }
  if (awaited) wake_pool(parallel.codec_pool);
}

// One file on the thread's own codec objects; its line and notices go into
// memory, its share of the totals into the result.
void work_on_file(Run& run, FileWork* storage, const FileArgument& file, FileResult& result) {
  FILE* line = open_memstream(&result.line, &result.line_size);
  FILE* notices = open_memstream(&result.notices, &result.notices_size);
  if (!line || !notices) die("not enough memory");
  FileWork& work = new_file_work(storage, run.settings, file.path, line, notices);
  work.output.replaced = &result.replaced;
  run.totals = RunTotals{};
  work_on_file_argument(run, file, work);
  // A memory stream's text is complete (and its buffer ours) once it is closed.
  if (close_stream(line) != 0 || close_stream(notices) != 0) {
    result.replaced = false;  // its line is lost with the memory: `die` must not wait for it
    die("not enough memory");
  }
  if (!shows_line(run.settings, work.line)) result.line_size = 0;
  result.share = run.totals;
}

// Takes the next file and works on it with the worker's means, made first if
// need be; false when no file is left.
bool work_on_next_file(ParallelRun& parallel, FileWorker& worker) {
  const int index = take_file(parallel);
  if (index < 0) return false;
  if (!worker.storage) {
    worker.run.settings = *parallel.settings;
    worker.run.pool = parallel.codec_pool;
    create_codec_objects(worker.run.codecs, true);
    worker.storage = make_file_work_storage();
    if (!worker.storage) die("not enough memory");
  }
  work_on_file(worker.run, worker.storage, parallel.files[index], parallel.results[index]);
  finish_file(parallel, index);
  return true;
}

void end_file_worker(FileWorker& worker) {
  if (!worker.storage) return;
  close_dir_cursor(worker.run.walked_dirs);
  std::free(worker.storage);
  destroy_codec_objects(worker.run.codecs);
}

// What a thread of the codec pool does with the files: works on them until none
// is left. Taking a file copies its paths and lists it among the unfinished
// ones: an exception must never leave the thread (std::terminate).
void serve_files(void* files) {
  ParallelRun& parallel = *static_cast<ParallelRun*>(files);
  FileWorker worker;
  try {
    while (work_on_next_file(parallel, worker)) {
    }
  } catch (const std::bad_alloc&) {
    die("not enough memory");
  }
  end_file_worker(worker);
}

// Whether the driver may go on: the file it writes next is done, or a file is
// left for it to take.
bool driver_may_go_on(void* files) {
  ParallelRun& parallel = *static_cast<ParallelRun*>(files);
  {
    std::lock_guard<std::mutex> hold(parallel.driver_lock);
    if (parallel.results[static_cast<size_t>(parallel.awaited)].done) return true;
  }
  std::lock_guard<std::mutex> hold(parallel.lock);
  return parallel.next_file < parallel.file_count && !standard_output_lost();
}

bool result_done(ParallelRun& parallel, const FileResult& result) {
  std::lock_guard<std::mutex> hold(parallel.driver_lock);
  return result.done;
}

}  // namespace

// Left to move its thresholds itself, the allocator maps and unmaps every
// thread's first large arrays one by one and makes each new arena accessible a
// few pages at a time, in all threads at once: each such call holds the
// address space's lock, and the page faults of every other thread queue behind
// it, for the first tens of milliseconds of a run. Fixed, the arrays below the
// highest mapping threshold it would move to come from the arena, a new arena
// is made accessible with 2 MiB to spare in one call, and freed memory is
// handed back beyond 16 MiB (it would hand it back beyond twice the mapping
// threshold).
void set_worker_memory() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(size_t{4} * 1024 * 1024 * sizeof(long)));
  mallopt(M_TOP_PAD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

namespace {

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

bool stop_parallel_output() {
  if (!running_files) return false;
  result_output.lock();  // never unlocked: the process ends
  return true;
}

// How long `die` waits for the lines of replaced files: far longer than a line
// takes once its file is replaced (no codec work is left), and bounded, since
// `die` may come from the very thread whose line it would wait for.
constexpr auto replaced_line_wait = std::chrono::seconds(2);

void write_finished_results() {
  ParallelRun* const parallel = running_files;
  if (!parallel) return;
  const auto give_up = std::chrono::steady_clock::now() + replaced_line_wait;
  for (FileResult& result : parallel->results) {
    if (result.written) continue;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(parallel->driver_lock);
        if (result.done) break;
      }
      if (!result.replaced || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> hold(parallel->driver_lock);
    if (result.done) write_texts(result);
  }
}

void work_in_parallel(Run& run, const FileArgument* files, int file_count) {
  ParallelRun parallel;
  parallel.settings = &run.settings;
  parallel.files = files;
  parallel.file_count = file_count;
  parallel.results = std::vector<FileResult>(static_cast<size_t>(file_count));
  parallel.codec_pool = run.pool;
  std::fflush(stdout);  // what came before goes first
  running_files = &parallel;
  open_file_feed(parallel.codec_pool, serve_files, &parallel);
  // The driver works on files too while the one it writes next is not done,
  // and helps with the others' rounds while none is left to take.
  FileWorker own;
  for (int index = 0; index < file_count; ++index) {
    FileResult& result = parallel.results[index];
    {
      std::lock_guard<std::mutex> hold(parallel.driver_lock);
      parallel.awaited = index;
    }
    while (!result_done(parallel, result))
      if (!work_on_next_file(parallel, own))
        help_pool_until(parallel.codec_pool, driver_may_go_on, &parallel);
    add_share(run.totals, result.share);
    write_result(run, result);
    // Standard output lost: no thread takes more files, and those taken end
    // as they would; their texts have nowhere to go.
    if (standard_output_lost()) break;
  }
  close_file_feed(parallel.codec_pool);
  end_file_worker(own);
  for (FileResult& result : parallel.results) {
    std::free(result.line);
    std::free(result.notices);
  }
  running_files = nullptr;
}
