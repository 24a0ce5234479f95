// The command line and the run driver of krimpel: the interrupt handler, the run
// record with the two codec objects shared by every file, option parsing into
// Settings, the walk over the file arguments and the totals line.
#include <alloca.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "krimpel.h"

namespace {

constexpr const char* version_string = "1.2.2+cvs";
constexpr const char* system_type = "i486-pc-linux-gnu";
constexpr const char* notice_line = "Copyright (c) 2026 The krimpel developers.";

// The option table, the short option string and the usage text, side by side.
// The strip options have no short form and -o has no long one, although the
// usage text lists --overwrite.
constexpr const char* short_options = "d:hm:ntqvfVpoj:r";
// --progressive, --json and --keep have no short form; their values lie outside
// every character.
constexpr int progressive_option = 256;
constexpr int json_option = 257;
constexpr int keep_option = 258;
const option long_options[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"quiet", no_argument, nullptr, 'q'},
    {"max", required_argument, nullptr, 'm'},
    {"totals", no_argument, nullptr, 't'},
    {"noaction", no_argument, nullptr, 'n'},
    {"dest", required_argument, nullptr, 'd'},
    {"force", no_argument, nullptr, 'f'},
    {"version", no_argument, nullptr, 'V'},
    {"preserve", no_argument, nullptr, 'p'},
    {"strip-all", no_argument, nullptr, 's'},
    {"strip-com", no_argument, nullptr, 'c'},
    {"strip-exif", no_argument, nullptr, 'e'},
    {"strip-iptc", no_argument, nullptr, 'i'},
    {"progressive", no_argument, nullptr, progressive_option},
    {"jobs", required_argument, nullptr, 'j'},
    {"json", no_argument, nullptr, json_option},
    {"recursive", no_argument, nullptr, 'r'},
    {"keep", required_argument, nullptr, keep_option},
    {nullptr, 0, nullptr, 0},
};
constexpr const char* usage_text =
    "Usage: krimpel [options] <filenames> \n"
    "\n"
    "  -d<path>, --dest=<path>\n"
    "                  specify alternative destination directory for \n"
    "                  optimized files (default is to overwrite originals)\n"
    "  -f, --force     force optimization\n"
    "  -h, --help      display this help and exit\n"
    "  -j<N>, --jobs=<N>\n"
    "                  work on N files at once (0: one per usable processor;\n"
    "                  results still come in argument order)\n"
    "  -m[0..100], --max=[0..100] \n"
    "                  set maximum image quality factor (disables lossless\n"
    "                  optimization mode, which is by default on)\n"
    "  -n, --noaction  don't really optimize files, just print results\n"
    "  -o, --overwrite overwrite target file even if it exists\n"
    "  -p, --preserve  preserve file timestamps\n"
    "  -q, --quiet     quiet mode\n"
    "  -r, --recursive walk directory arguments: their .jpg and .jpeg files,\n"
    "                  depth first (kept below the destination of -d)\n"
    "  -t, --totals    print totals after processing all files\n"
    "  -v, --verbose   enable verbose mode (positively chatty)\n"
    "  -V, --version   print program version\n"
    "\n"
    "  --strip-all     strip all (Comment & Exif) markers from output file\n"
    "  --strip-com     strip Comment markers from output file\n"
    "  --strip-exif    strip Exif markers from output file\n"
    "  --strip-iptc    strip IPTC markers from output file\n"
    "  --progressive   write progressive JPEG (smallest of a few scan layouts)\n"
    "  --keep=LIST     also keep these in the output file, comma separated:\n"
    "                  icc, xmp, multi (MPF and data after the image), all,\n"
    "                  orientation (Exif's Orientation alone, under a strip option)\n"
    "  --json          one JSON object per file (and for the totals) on standard\n"
    "                  output instead of the result lines\n"
    "\n"
    "\n";

// Reads a decimal integer as "%d" does (white space, sign, digits, anything
// after ignored), held within int instead of overflowing. False without digits.
bool read_decimal(const char* text, int* value) {
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text, &end, 10);
  if (end == text) return false;
  if (number > INT_MAX) number = INT_MAX;
  if (number < INT_MIN) number = INT_MIN;
  *value = static_cast<int>(number);
  return true;
}

// False when the argument ends the run (no number, outside quiet mode).
bool set_quality_limit(const char* argument, Settings& settings) {
  int value;
  if (!read_decimal(argument, &value)) return settings.quiet != 0;
  settings.max_quality = value < 0 ? 0 : value > 100 ? 100 : value;
  return true;
}

// False when the argument is no directory that can be listed.
bool set_dest_dir(const char* argument, Settings& settings) {
  if (!realpath(argument, settings.dest_dir) || !is_dir_path(settings.dest_dir)) return false;
  if (settings.verbosity > 0)
    std::fprintf(stderr, "Destination directory: %s\n", settings.dest_dir);
  settings.use_dest_dir = 1;
  return true;
}

// --keep=LIST: names separated by commas, each adding its kinds; repeated options
// add up. False for a name that is not one of them, which ends the run as a bad
// -d value does.
bool add_kept_kinds(const char* argument, Settings& settings) {
  const char* name = argument;
  for (;;) {
    const char* comma = std::strchr(name, ',');
    const size_t length = comma ? static_cast<size_t>(comma - name) : std::strlen(name);
    auto is = [&](const char* word) {
      return length == std::strlen(word) && std::strncmp(name, word, length) == 0;
    };
    if (is("icc")) {
      settings.keep_icc = 1;
    } else if (is("xmp")) {
      settings.keep_xmp = 1;
    } else if (is("multi")) {
      settings.keep_multi = settings.keep_xmp = 1;  // the XMP describes the container
    } else if (is("orientation")) {
      settings.keep_orientation = 1;
    } else if (is("all")) {
      settings.keep_others = settings.keep_multi = settings.keep_xmp = settings.keep_icc = 1;
    } else {
      return false;
    }
    if (!comma) return true;
    name = comma + 1;
  }
}

// False unless the whole argument is a count of 0..jobs_limit; 0 stands for the
// usable processors.
bool set_jobs(const char* argument, int argc, char** argv, Settings& settings) {
  char* end = nullptr;
  errno = 0;
  const long count = std::strtol(argument, &end, 10);
  if (end == argument || *end != '\0' || errno != 0 || count < 0 || count > jobs_limit)
    return false;
  settings.jobs = count == 0 ? usable_processors() : static_cast<int>(count);
  if (settings.jobs > jobs_limit) settings.jobs = jobs_limit;
  // Written as a word of its own, the value is no file argument.
  if (optind > 0 && optind <= argc && argv[optind - 1] == argument)
    for (const char*& word : settings.jobs_words)
      if (!word) {
        word = argument;
        break;
      }
  return true;
}

[[noreturn]] void show_version() {
  std::printf("krimpel v%s  %s\n", version_string, system_type);
  std::printf("%s\n", notice_line);
  std::exit(0);
}

ParseResult ends_with(ParseEnd end, const char* message = nullptr) { return {end, message}; }

}  // namespace

void show_usage(const Settings& settings) {
  if (!settings.quiet) {
    std::fprintf(stderr, "krimpel v%s  %s\n", version_string, notice_line);
    std::fputs(usage_text, stderr);
  }
  std::exit(1);
}

// Only async-signal-safe calls here and in remove_claimed_temp_files: write(2),
// lstat(2), unlink(2), _exit(2). Output streams are not closed by hand: _exit
// closes their descriptors, and stdio may be in the middle of a call on them.
extern "C" void on_interrupt(int signal_number) {
  if (published_verbosity() > 1) {
    // Standard output holds only JSON objects under --json.
    const int fd = published_json() ? STDERR_FILENO : STDOUT_FILENO;
    write_text(fd, "krimpel: signal: ");
    write_number(fd, signal_number);
    write_text(fd, "\n");
  }
  remove_claimed_temp_files();
  _exit(1);
}

void create_codec_objects(Codecs& codecs) {
  codecs.decompressor.err = jpeg_std_error(&codecs.decompressor_errors.std_mgr);
  jpeg_create_decompress(&codecs.decompressor);
  install_codec_hooks(codecs.decompressor_errors);
  codecs.compressor.err = jpeg_std_error(&codecs.compressor_errors.std_mgr);
  jpeg_create_compress(&codecs.compressor);
  install_codec_hooks(codecs.compressor_errors);
}

// Destroying frees the tables the last file defined (they live in the object's
// permanent pool, which nothing else empties); creation keeps `err`, so the hooks
// stay installed and a failure here reaches the attempt's recovery point.
void renew_decompressor(Codecs& codecs) {
  jpeg_destroy_decompress(&codecs.decompressor);
  jpeg_create_decompress(&codecs.decompressor);
}

void destroy_codec_objects(Codecs& codecs) {
  jpeg_destroy_decompress(&codecs.decompressor);
  jpeg_destroy_compress(&codecs.compressor);
}

ParseResult parse_command_line(int argc, char** argv, Settings& settings) {
  // Every parse starts from the defaults. The program parses once; the fuzz
  // harness parses one command line per input, and a flag of the previous
  // input must not leak into the next.
  settings = Settings{};
  int option_index = 0;
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, &option_index)) != -1) {
    switch (c) {
      case 'v': ++settings.verbosity; break;
      case 'h': return ends_with(ParseEnd::show_usage);
      case 'q': settings.quiet = 1; break;
      case 'm':
        if (!set_quality_limit(optarg, settings))
          return ends_with(ParseEnd::fatal, "invalid argument for -m, --max");
        break;
      case 't': settings.show_totals = 1; break;
      case 'n': settings.dry_run = 1; break;
      case 'd':
        if (!set_dest_dir(optarg, settings))
          return ends_with(ParseEnd::fatal, "invalid argument for option -d, --dest");
        break;
      case 'f': settings.force = 1; break;
      case 'V': return ends_with(ParseEnd::show_version);
      case 'p': settings.keep_times = 1; break;
      case 'o': settings.allow_overwrite = 1; break;
      case 's':
        settings.keep_exif = 0;
        settings.keep_iptc = 0;
        settings.keep_comments = 0;
        break;
      case 'c': settings.keep_comments = 0; break;
      case 'e': settings.keep_exif = 0; break;
      case 'i': settings.keep_iptc = 0; break;
      case progressive_option: settings.progressive = 1; break;
      case keep_option:
        if (!add_kept_kinds(optarg, settings))
          return ends_with(ParseEnd::fatal, "invalid argument for option --keep");
        break;
      case json_option: settings.json = 1; break;
      case 'r': settings.recursive = 1; break;
      case 'j':
        if (!set_jobs(optarg, argc, argv, settings))
          return ends_with(ParseEnd::fatal, "invalid argument for -j, --jobs");
        break;
      default: break;  // getopt_long has printed its diagnostic
    }
  }
  return ends_with(ParseEnd::run_files);
}

int usable_processors() {
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
    const int count = CPU_COUNT(&usable);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// The parser has moved every option (and a separately written option value)
// ahead of the other words; such values are visited like file names, except
// that of -j, which is new enough to have no such habit to keep.
bool is_file_argument(const Settings& settings, const char* arg) {
  if (arg[0] == '\0' || arg[0] == '-') return false;
  for (const char* word : settings.jobs_words)
    if (arg == word) return false;
  return true;
}

void work_on_file_argument(Run& run, const FileArgument& argument, FileJob& job) {
  const Settings& settings = run.settings;
  switch (argument.origin) {
    case FileOrigin::named: break;
    case FileOrigin::walked: job.dest_name = argument.dest_name; break;
    case FileOrigin::passed_over: leave_file_alone(settings, job, LeftAlone::passed_over); return;
    case FileOrigin::link_to_dir: leave_file_alone(settings, job, LeftAlone::link_to_dir); return;
    case FileOrigin::path_too_long:
      leave_file_alone(settings, job, LeftAlone::path_too_long);
      return;
  }
  if (!settings.dry_run) {
    prepare_output_paths(settings, argument.path, job.output,
                         settings.use_dest_dir ? job.dest_name : nullptr);
    // A named file whose paths do not fit ends the run, as it always has; one
    // of the thousands a walk finds ends alone.
    if (argument.origin == FileOrigin::walked) {
      if (job.output.path_overflow) {
        leave_file_alone(settings, job, LeftAlone::path_too_long);
        return;
      }
      if (settings.use_dest_dir && !make_target_directories(settings, job.output)) {
        leave_file_alone(settings, job, LeftAlone::no_destination);
        return;
      }
    }
  }
  optimize_file(run, job);
}

void process_file_arguments(Run& run, int argc, char** argv) {
  // -j 1: the files one after the other, as without the option, and a
  // --progressive search on this thread alone.
  if (run.settings.jobs == 1) run.trial_threads.limit = 1;
  if (run.settings.jobs > 1 || run.settings.recursive) {
    WalkedPaths paths;
    std::vector<FileArgument> files;
    for (int i = 1; i < argc; ++i)
      if (is_file_argument(run.settings, argv[i]))
        add_file_argument(run.settings, argv[i], paths, files);
    if (run.settings.jobs > 1) {
      work_in_parallel(run, files.data(), static_cast<int>(files.size()));
      return;
    }
    for (const FileArgument& argument : files) {
      FileJob job(argument.path);
      work_on_file_argument(run, argument, job);
    }
    return;
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!is_file_argument(run.settings, arg)) continue;
    FileJob job(arg);
    if (!run.settings.dry_run) prepare_output_paths(run.settings, arg, job.output);
    optimize_file(run, job);
  }
}

namespace {

// A file's records live on the main thread's stack (some 180 KB deep at most),
// which grows as it is used. Under an address-space limit (ulimit -v) it can
// grow only while the limit leaves room: refused in the middle of a file, the
// growth would end the process by SIGSEGV and leave its temporary file. Grown
// once before any file is read, it keeps its pages (the kernel never shrinks
// it), and memory running short later is a failed allocation, which the run
// handles. Threads' stacks are mapped whole when they start.
__attribute__((noinline)) void grow_main_stack() {
  size_t reserve = 512 * 1024;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur / 2 < reserve)
    reserve = limit.rlim_cur / 2;
  auto* const area = static_cast<volatile unsigned char*>(alloca(reserve));
  for (size_t at = 0; at < reserve; at += 4096) area[at] = 0;
}

}  // namespace

int krimpel_main(int argc, char** argv) {
  grow_main_stack();
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  Run run;
  create_codec_objects(run.codecs);
  if (argc <= 1) {
    std::fputs("krimpel: file arguments missing\nTry 'krimpel --help' for more information.\n",
               stderr);
    destroy_codec_objects(run.codecs);
    return 1;
  }
  const ParseResult parsed = parse_command_line(argc, argv, run.settings);
  const Settings& settings = run.settings;
  publish_settings(settings);
  switch (parsed.end) {
    case ParseEnd::run_files: break;
    case ParseEnd::show_usage: show_usage(settings);
    case ParseEnd::show_version: show_version();
    case ParseEnd::fatal: die(parsed.message);
  }
  if (settings.verbosity > 0 && settings.max_quality > 0)
    std::fprintf(stderr, "Image quality limit set to: %d\n", settings.max_quality);

  // The --progressive searches of a run without -j share one set of threads
  // (under -j each worker's search starts its own, out of the budget).
  if (settings.progressive) run.trial_threads.pool = make_search_threads();
  process_file_arguments(run, argc, argv);

  report_totals(settings, run.totals);
  end_search_threads(run.trial_threads.pool);
  destroy_codec_objects(run.codecs);
  return 0;
}
