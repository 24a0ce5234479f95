// The run's codec threads: one pool of N (the calling thread among them, so
// N - 1 are started, once, as the run is set up) and one queue of work. The
// queue holds the open rounds of --progressive searches, each with room for a
// number of helpers, and, under -j, the run's files. An idle thread joins a
// round with room first, else takes files; a thread that runs a search takes
// the tasks of its own round and then waits only for the helpers still at them,
// so no round waits for work of another and nothing nests deeper than a file's
// round. The threads never run the interrupt handler: they start with SIGINT
// and SIGTERM blocked, and the main thread takes the signals.
#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "krimpel.h"

namespace {

// A round of a search: its tasks are taken by `run`, called on the owner's
// thread and on each helper that joins; each call returns once no task is left.
struct PoolRound {
  void (*run)(void* context) = nullptr;
  void* context = nullptr;
  int room = 0;    // helpers that may still join
  int inside = 0;  // helpers at its tasks
  bool closed = false;
  std::condition_variable done;  // the last helper has left a closed round
  PoolRound* next = nullptr;     // in the queue, while it has room
};

}  // namespace

struct CodecPool {
  std::mutex lock;
  // The started threads wait for work (a round with room, files) or the end;
  // a thread in help_pool_until for its condition or a round with room. Apart,
  // so that the driver's wake-up for its next file wakes no idle thread.
  std::condition_variable work_queued, condition_met;
  std::vector<SizedThread> threads;
  int idle = 0;     // started threads waiting on `work_queued`
  int waiting = 0;  // threads waiting on `condition_met`
  PoolRound* rounds = nullptr;
  // -j: the files, which each thread that takes part serves until none is left.
  void (*serve_files)(void* files) = nullptr;
  void* files = nullptr;
  bool files_drained = false;  // a thread found no file left
  int serving = 0;             // threads at the files
  bool stopping = false;
};

namespace {

void unlink_round(CodecPool* pool, PoolRound* round) {
  for (PoolRound** at = &pool->rounds; *at; at = &(*at)->next)
    if (*at == round) {
      *at = round->next;
      return;
    }
}

// Joins the first round with room, if any, and runs its tasks; true if it did.
// Called and returns with the pool's lock held.
bool help_round(CodecPool* pool, std::unique_lock<std::mutex>& hold) {
  PoolRound* const round = pool->rounds;
  if (!round) return false;
  if (--round->room == 0) pool->rounds = round->next;
  ++round->inside;
  hold.unlock();
  round->run(round->context);
  hold.lock();
  if (--round->inside == 0 && round->closed) round->done.notify_one();
  return true;
}

// What every started thread does until the pool ends.
void serve_pool(CodecPool* pool) {
  std::unique_lock<std::mutex> hold(pool->lock);
  while (!pool->stopping) {
    if (help_round(pool, hold)) continue;
    if (pool->serve_files && !pool->files_drained) {
      ++pool->serving;
      hold.unlock();
      pool->serve_files(pool->files);
      hold.lock();
      pool->files_drained = true;
      if (--pool->serving == 0) pool->condition_met.notify_all();
      continue;
    }
    ++pool->idle;
    pool->work_queued.wait(hold);
    --pool->idle;
  }
}

bool no_thread_serving(void* context) { return static_cast<CodecPool*>(context)->serving == 0; }

}  // namespace

int usable_processors() {
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
    const int count = CPU_COUNT(&usable);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

CodecPool* start_codec_pool(int size) {
  CodecPool* const pool = new (std::nothrow) CodecPool();
  if (!pool || size <= 1) return pool;
  sigset_t previous;
  block_interrupts(&previous);
  try {
    pool->threads.reserve(static_cast<size_t>(size - 1));
    while (static_cast<int>(pool->threads.size()) < size - 1)
      pool->threads.emplace_back(serve_pool, pool);
  } catch (...) {  // std::system_error, or no memory for a thread: the others share its work
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return pool;
}

void end_codec_pool(CodecPool* pool) {
  if (!pool) return;
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->stopping = true;
  }
  pool->work_queued.notify_all();
  for (SizedThread& thread : pool->threads) thread.join();
  delete pool;
}

int codec_pool_size(const CodecPool* pool) {
  return pool ? static_cast<int>(pool->threads.size()) + 1 : 1;
}

void run_pool_round(CodecPool* pool, void (*run)(void* context), void* context, int helpers) {
  if (!pool || helpers <= 0 || pool->threads.empty()) {
    run(context);
    return;
  }
  PoolRound round;
  round.run = run;
  round.context = context;
  round.room = helpers;
  std::unique_lock<std::mutex> hold(pool->lock);
  round.next = pool->rounds;
  pool->rounds = &round;
  // An idle thread woken for each place; a thread waiting for a condition
  // takes what places are left.
  for (int woken = 0; woken < helpers && woken < pool->idle; ++woken)
    pool->work_queued.notify_one();
  if (helpers > pool->idle && pool->waiting > 0) pool->condition_met.notify_all();
  hold.unlock();
  run(context);
  hold.lock();
  // Every task is taken: what is left is the tasks of the helpers at them.
  if (round.room > 0) unlink_round(pool, &round);
  round.closed = true;
  round.done.wait(hold, [&] { return round.inside == 0; });
}

void help_pool_until(CodecPool* pool, bool (*until)(void* context), void* context) {
  if (!pool) return;
  std::unique_lock<std::mutex> hold(pool->lock);
  while (!until(context)) {
    if (help_round(pool, hold)) continue;
    ++pool->waiting;
    pool->condition_met.wait(hold);
    --pool->waiting;
  }
}

void wake_pool(CodecPool* pool) {
  if (!pool) return;
  { std::lock_guard<std::mutex> hold(pool->lock); }
  pool->condition_met.notify_all();
}

void open_file_feed(CodecPool* pool, void (*serve)(void* files), void* files) {
  if (!pool) return;
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->serve_files = serve;
    pool->files = files;
    pool->files_drained = false;
  }
  pool->work_queued.notify_all();
}

void close_file_feed(CodecPool* pool) {
  if (!pool) return;
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->files_drained = true;  // no thread begins at them any more
  }
  help_pool_until(pool, no_thread_serving, pool);
  std::lock_guard<std::mutex> hold(pool->lock);
  pool->serve_files = nullptr;
  pool->files = nullptr;
}
