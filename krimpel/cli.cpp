// The command line and the run driver of krimpel: the interrupt handler, the run
// record with the two codec objects shared by every file, option parsing into
// Settings, the stacks of the main thread and of every thread the run starts, the
// walk over the file arguments and the totals line.
#include <alloca.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "krimpel.h"

namespace {

constexpr const char* version_string = "1.2.2+cvs";
constexpr const char* system_type = "i486-pc-linux-gnu";
constexpr const char* notice_line = "Copyright (c) 2026 The krimpel developers.";

// The option table, the short option string and the usage text, side by side.
// The strip options have no short form and -o has no long one, although the
// usage text lists --overwrite.
constexpr const char* short_options = "d:hm:ntqvfVpoj:rcu";
// --progressive, --json and --keep have no short form; their values lie outside
// every character.
constexpr int progressive_option = 256;
constexpr int json_option = 257;
constexpr int keep_option = 258;
constexpr int strict_option = 259;
constexpr int skip_below_option = 260;
constexpr int only_problems_option = 261;
constexpr int bar_option = 262;
constexpr int strip_com_option = 263;
constexpr int since_option = 264;
constexpr int copy_unchanged_option = 265;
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
    {"strip-com", no_argument, nullptr, strip_com_option},
    {"strip-exif", no_argument, nullptr, 'e'},
    {"strip-iptc", no_argument, nullptr, 'i'},
    {"progressive", no_argument, nullptr, progressive_option},
    {"jobs", required_argument, nullptr, 'j'},
    {"json", no_argument, nullptr, json_option},
    {"recursive", no_argument, nullptr, 'r'},
    {"keep", required_argument, nullptr, keep_option},
    // A new name must leave every prefix that names one option naming it:
    // hence no --progress, no --min-saving (--m is --max), no --no-... .
    {"strict", no_argument, nullptr, strict_option},
    {"skip-below", required_argument, nullptr, skip_below_option},
    {"only-problems", no_argument, nullptr, only_problems_option},
    {"bar", no_argument, nullptr, bar_option},
    {"stdout", no_argument, nullptr, 'c'},
    // Not --newer: --n must stay --noaction, or a dry run would rewrite files.
    {"update", no_argument, nullptr, 'u'},
    {"since", required_argument, nullptr, since_option},
    {"copy-unchanged", no_argument, nullptr, copy_unchanged_option},
    {nullptr, 0, nullptr, 0},
};
constexpr const char* usage_text =
    "Usage: krimpel [options] <filenames> \n"
    "\n"
    "  -d<path>, --dest=<path>\n"
    "                  specify alternative destination directory for \n"
    "                  optimized files (default is to overwrite originals)\n"
    "  -c, --stdout    write the result (or the file as it is, when the result\n"
    "                  is not kept) to standard output; - reads standard input\n"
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
    "  -u, --update    with -d, pass over files whose target there is not older\n"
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
    "  --strict        exit status 1 when a file failed, 2 for a usage error\n"
    "  --skip-below=N[%|K|M]\n"
    "                  skip results that save less than N bytes (KiB, MiB)\n"
    "                  or N percent of the file\n"
    "  --only-problems write no result for files that ended well\n"
    "  --bar           show a progress bar on standard error (a terminal)\n"
    "  --since=FILE    pass over files not modified after FILE was\n"
    "  --copy-unchanged\n"
    "                  with -d, copy the files not optimized there as they are\n"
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

// False when the argument ends the run (no number, outside quiet mode); a
// value passed over in quiet mode is a usage error all the same.
bool set_quality_limit(const char* argument, Settings& settings, ParseResult& result) {
  int value;
  if (!read_decimal(argument, &value)) {
    if (settings.quiet) result.passed_over_message = "invalid argument for -m, --max";
    result.usage_error = true;
    return settings.quiet != 0;
  }
  settings.max_quality = value < 0 ? 0 : value > 100 ? 100 : value;
  return true;
}

// False when the argument is no directory that can be listed, nor one that -r
// could make in an existing directory (dest_missing; the parse checks for -r).
bool set_dest_dir(const char* argument, Settings& settings) {
  settings.dest_missing = 0;
  if (!realpath(argument, settings.dest_dir)) {
    if (errno != ENOENT || argument[0] == '\0') return false;
    // The last component is the one to make: not ".", "..", or a link that
    // points nowhere (which mkdir would refuse too).
    const char* start;
    size_t length;
    final_component(argument, &start, &length);
    const std::string name(start, length), parent(argument, static_cast<size_t>(start - argument));
    struct stat st;
    char resolved[path_buffer_size];
    if (name == "." || name == ".." || name == "/" || lstat(argument, &st) == 0 ||
        !realpath(parent.empty() ? "." : parent.c_str(), resolved) || !is_dir_path(resolved))
      return false;
    const int written =
        std::snprintf(settings.dest_dir, sizeof settings.dest_dir, "%s%s%s", resolved,
                      std::strcmp(resolved, "/") == 0 ? "" : "/", name.c_str());
    if (written < 0 || written >= static_cast<int>(sizeof settings.dest_dir)) return false;
    settings.dest_missing = 1;
  } else if (!is_dir_path(settings.dest_dir)) {
    return false;
  }
  if (settings.verbosity > 0 && (!settings.dest_missing || settings.recursive))
    std::fprintf(stderr, "Destination directory: %s\n", settings.dest_dir);
  settings.use_dest_dir = 1;
  return true;
}

// --since=FILE: its modification time. False when its status cannot be taken.
bool set_since(const char* argument, Settings& settings) {
  struct stat st;
  if (stat(argument, &st) != 0) return false;
  settings.since = st.st_mtim;
  settings.use_since = 1;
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
  settings.files_at_once = count == 0 ? usable_processors() : static_cast<int>(count);
  if (settings.files_at_once > jobs_limit) settings.files_at_once = jobs_limit;
  // Written as a word of its own, the value is no file argument.
  if (optind > 0 && optind <= argc && argv[optind - 1] == argument)
    for (const char*& word : settings.jobs_words)
      if (!word) {
        word = argument;
        break;
      }
  return true;
}

// --skip-below: "N%" (a share of the input, decimals allowed, at most 100) or
// "N" bytes with an optional K or M (KiB, MiB). False for anything else.
bool set_skip_below(const char* argument, Settings& settings) {
  // Digits, and for a share a decimal fraction: no sign, exponent or hex form.
  const char* end = argument;
  while (*end >= '0' && *end <= '9') ++end;
  if (end == argument) return false;
  const char* digits_end = end;
  if (*end == '.') {
    const char* fraction = ++end;
    while (*end >= '0' && *end <= '9') ++end;
    if (end == fraction) return false;
  }
  const double number = std::strtod(argument, nullptr);
  MinSaving least;
  if (std::strcmp(end, "%") == 0) {
    if (number > 100) return false;
    least.percent = number;
  } else {
    if (end != digits_end) return false;  // a fraction of a byte
    double unit = 1;
    if (*end == 'K' || *end == 'k') {
      unit = 1024;
      ++end;
    } else if (*end == 'M' || *end == 'm') {
      unit = 1024 * 1024;
      ++end;
    }
    const double bytes = number * unit;
    if (*end != '\0' || bytes > 1e18) return false;
    least.bytes = static_cast<long long>(bytes);
  }
  settings.skip_below = least;
  return true;
}

[[noreturn]] void show_version() {
  std::printf("krimpel v%s  %s\n", version_string, system_type);
  std::printf("%s\n", notice_line);
  // Like a run's report, a version that could not be written is no success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("krimpel: write error on standard output\n", stderr);
    std::exit(1);
  }
  std::exit(0);
}

ParseResult ends_with(ParseResult result, ParseEnd end, const char* message = nullptr) {
  result.end = end;
  result.message = message;
  return result;
}

// Whether --strict comes after the option that ended the parse, which then
// ends with the status of a usage error: the rest of the command line is read
// for it alone, without a word.
bool strict_follows(int argc, char** argv) {
  const int reported = opterr;
  opterr = 0;
  int option_index = 0;
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, &option_index)) != -1)
    if (c == strict_option) break;
  opterr = reported;
  return c == strict_option;
}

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
    // Standard output holds only JSON objects under --json, the image under -c.
    const int fd = published_stdout_is_data() ? STDERR_FILENO : STDOUT_FILENO;
    write_text(fd, "krimpel: signal: ");
    write_number(fd, signal_number);
    write_text(fd, "\n");
  }
  clear_bar_for_exit();
  remove_claimed_temp_files();
  _exit(1);
}

namespace {

// libjpeg's own error exit would end the process from a worker's thread with the
// temporary files of the others still there.
[[noreturn]] void worker_codec_setup_failed(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  die(message);
}

}  // namespace

void create_codec_objects(Codecs& codecs, bool in_worker) {
  codecs.decompressor.err = jpeg_std_error(&codecs.decompressor_errors.std_mgr);
  codecs.compressor.err = jpeg_std_error(&codecs.compressor_errors.std_mgr);
  if (in_worker) {
    codecs.decompressor_errors.std_mgr.error_exit = worker_codec_setup_failed;
    codecs.compressor_errors.std_mgr.error_exit = worker_codec_setup_failed;
  }
  jpeg_create_decompress(&codecs.decompressor);
  install_codec_hooks(codecs.decompressor_errors);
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

const option* long_option_table() { return long_options; }

namespace {

// A destination that does not exist is for -r to make; without -r (so far,
// where an option ends the parse early) it is as bad as ever.
constexpr const char* bad_dest = "invalid argument for option -d, --dest";

// An option that only sets a flag; false for any other.
bool set_flag_option(int c, Settings& settings) {
  switch (c) {
    case 'v': ++settings.verbosity; return true;
    case 'q': settings.quiet = 1; return true;
    case 't': settings.show_totals = 1; return true;
    case 'n': settings.dry_run = 1; return true;
    case 'f': settings.force = 1; return true;
    case 'p': settings.keep_times = 1; return true;
    case 'o': settings.allow_overwrite = 1; return true;
    case 's':
      settings.keep_exif = 0;
      settings.keep_iptc = 0;
      settings.keep_comments = 0;
      return true;
    case strip_com_option: settings.keep_comments = 0; return true;
    case 'e': settings.keep_exif = 0; return true;
    case 'i': settings.keep_iptc = 0; return true;
    case progressive_option: settings.progressive = 1; return true;
    case json_option: settings.json = 1; return true;
    case 'r': settings.recursive = 1; return true;
    case strict_option: settings.strict = 1; return true;
    case only_problems_option: settings.only_problems = 1; return true;
    case bar_option: settings.bar = 1; return true;
    case 'c': settings.to_stdout = 1; return true;
    case 'u': settings.update = 1; return true;
    case copy_unchanged_option: settings.copy_unchanged = 1; return true;
    default: return false;
  }
}

// An option with a value, or one getopt_long did not know: the message of a
// value that ends the parse, or nullptr.
const char* set_valued_option(int c, int argc, char** argv, Settings& settings,
                              ParseResult& result) {
  switch (c) {
    case 'm':
      return set_quality_limit(optarg, settings, result) ? nullptr
                                                         : "invalid argument for -m, --max";
    case 'd': return set_dest_dir(optarg, settings) ? nullptr : bad_dest;
    case keep_option:
      return add_kept_kinds(optarg, settings) ? nullptr : "invalid argument for option --keep";
    case 'j':
      return set_jobs(optarg, argc, argv, settings) ? nullptr : "invalid argument for -j, --jobs";
    case skip_below_option:
      return set_skip_below(optarg, settings) ? nullptr
                                              : "invalid argument for option --skip-below";
    case since_option:
      return set_since(optarg, settings) ? nullptr : "invalid argument for option --since";
    default:  // getopt_long has printed its diagnostic
      result.usage_error = true;
      return nullptr;
  }
}

}  // namespace

ParseResult parse_command_line(int argc, char** argv, Settings& settings) {
  // Every parse starts from the defaults. The program parses once; the fuzz
  // harness parses one command line per input, and a flag of the previous
  // input must not leak into the next.
  settings = Settings{};
  ParseResult result;
  // A fatal value ends the parse; under --strict, wherever it stands, with the
  // status of a usage error.
  auto fatal = [&](const char* message) {
    result.usage_error = true;
    if (!settings.strict && strict_follows(argc, argv)) settings.strict = 1;
    return ends_with(result, ParseEnd::fatal, message);
  };
  auto dest_unmade = [&] { return settings.dest_missing && !settings.recursive; };
  int option_index = 0;
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, &option_index)) != -1) {
    if (set_flag_option(c, settings)) continue;
    if (c == 'h' || c == 'V') {
      if (dest_unmade()) return fatal(bad_dest);
      return ends_with(result, c == 'h' ? ParseEnd::show_usage : ParseEnd::show_version);
    }
    if (const char* bad = set_valued_option(c, argc, argv, settings, result)) return fatal(bad);
  }
  // What needs another option is checked once every option has been read.
  if (dest_unmade()) return fatal(bad_dest);
  if ((settings.update || settings.copy_unchanged) && !settings.use_dest_dir)
    return fatal("-u, --update and --copy-unchanged need -d, --dest");
  return ends_with(result, ParseEnd::run_files);
}

// The parser has moved every option (and a separately written option value)
// ahead of the other words; such values are visited like file names, except
// that of -j, which is new enough to have no such habit to keep.
bool is_file_argument(const Settings& settings, const char* arg) {
  if (settings.to_stdout && std::strcmp(arg, "-") == 0) return true;  // standard input
  if (arg[0] == '\0' || arg[0] == '-') return false;
  for (const char* word : settings.jobs_words)
    if (arg == word) return false;
  return true;
}

namespace {

// What the walk found instead of a file to work on.
LeftAlone left_alone_as(FileOrigin origin) {
  switch (origin) {
    case FileOrigin::link_to_dir: return LeftAlone::link_to_dir;
    case FileOrigin::link: return LeftAlone::link;
    case FileOrigin::destination: return LeftAlone::destination;
    case FileOrigin::unlistable: return LeftAlone::unopened;
    case FileOrigin::path_too_long: return LeftAlone::path_too_long;
    case FileOrigin::named:
    case FileOrigin::walked:
    case FileOrigin::passed_over: break;
  }
  return LeftAlone::passed_over;
}

}  // namespace

void work_on_file_argument(Run& run, const FileArgument& argument, FileWork& work) {
  const Settings& settings = run.settings;
  switch (argument.origin) {
    case FileOrigin::named: set_file_ends(settings, work); break;
    case FileOrigin::walked: {
      const int dir_fd = enter_walked_dir(run.walked_dirs, argument.dir);
      if (dir_fd < 0) {
        // Something else stands where a directory of it was listed, or it went.
        const bool changed =
            errno == ESTALE || errno == ELOOP || errno == ENOTDIR || errno == ENOENT;
        leave_file_alone(settings, run.totals, work,
                         changed ? LeftAlone::dir_changed : LeftAlone::unopened);
        return;
      }
      set_file_ends(settings, work, &argument, dir_fd);
      // A named file whose paths do not fit ends the run, as it always has; one
      // of the thousands a walk finds ends alone.
      if (work.output.path_overflow) {
        leave_file_alone(settings, run.totals, work, LeftAlone::path_too_long);
        return;
      }
      break;
    }
    default: leave_file_alone(settings, run.totals, work, left_alone_as(argument.origin)); return;
  }
  optimize_file(run, work);
}

namespace {

// One file whose line and notices go into memory and out whole once it is done
// (collects_texts), as under -j; the line is left out where it is not shown.
void work_on_collected_file(Run& run, const FileArgument& argument, FileWork* storage) {
  char* line_text = nullptr;
  size_t line_size = 0;
  char* notices_text = nullptr;
  size_t notices_size = 0;
  FILE* line = open_memstream(&line_text, &line_size);
  FILE* notices = open_memstream(&notices_text, &notices_size);
  if (!line || !notices) die("not enough memory");
  FileWork& work = new_file_work(storage, run.settings, argument.path, line, notices);
  work_on_file_argument(run, argument, work);
  // A memory stream's text is complete (and its buffer ours) once it is closed.
  if (close_stream(line) != 0 || close_stream(notices) != 0) die("not enough memory");
  if (!shows_line(run.settings, work.line)) line_size = 0;
  const long long saved = run.totals.input_bytes - run.totals.output_bytes;
  if (run.settings.to_stdout) {
    // Standard output holds the image: the line goes to standard error, before the notices.
    std::string both(line_text, line_size);
    both.append(notices_text, notices_size);
    write_finished_file(run.bar, saved, nullptr, 0, both.data(), both.size());
  } else {
    write_finished_file(run.bar, saved, line_text, line_size, notices_text, notices_size);
  }
  std::free(line_text);
  std::free(notices_text);
}

// -j, -r or a file argument's texts collected first: the files are listed
// before the work, and worked on from the list.
void work_on_listed_files(Run& run, int argc, char** argv, bool parallel, bool collected) {
  WalkedTree tree;
  std::vector<FileArgument> files;
  for (int i = 1; i < argc; ++i)
    if (is_file_argument(run.settings, argv[i]))
      add_file_argument(run.settings, argv[i], tree, files);
  start_bar(run.settings, run.bar, static_cast<long>(files.size()));
  if (parallel) {
    work_in_parallel(run, files.data(), static_cast<int>(files.size()));
    return;
  }
  FileWork* const storage = make_file_work_storage();
  if (!storage) die("not enough memory");
  for (const FileArgument& argument : files) {
    if (collected)
      work_on_collected_file(run, argument, storage);
    else
      work_on_file_argument(run, argument, new_file_work(storage, run.settings, argument.path));
    if (standard_output_failed()) break;  // no report for the files to come
  }
  close_dir_cursor(run.walked_dirs);
  std::free(storage);
}

// Each file argument in turn, as it stands on the command line.
void work_on_each_argument(Run& run, int argc, char** argv) {
  FileWork* const storage = make_file_work_storage();
  if (!storage) die("not enough memory");
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!is_file_argument(run.settings, arg)) continue;
    work_on_file_argument(run, FileArgument{arg}, new_file_work(storage, run.settings, arg));
    if (standard_output_failed()) break;  // no report for the files to come
  }
  std::free(storage);
}

}  // namespace

void process_file_arguments(Run& run, int argc, char** argv) {
  const bool collected = collects_texts(run.settings);
  const bool parallel = works_in_parallel(run.settings);
  if (parallel || run.settings.recursive || collected)
    work_on_listed_files(run, argc, argv, parallel, collected);
  else
    work_on_each_argument(run, argc, argv);
}

namespace {

// The main thread's stack a run needs, with room to spare: the deepest frames of
// a file's work, libjpeg's included, took some 35 KB in every mode (the file's
// records and the search's are on the heap).
constexpr size_t main_stack_needed = size_t{128} * 1024;

// The room left below this frame on the main thread's stack, which grows as it is
// used up to the stack limit, shared with the arguments and the environment
// (pthread_getattr_np reads where it begins and how far the limit lets it grow).
size_t main_stack_room() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return SIZE_MAX;  // no /proc
  void* lowest = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attributes, &lowest, &size) == 0;
  pthread_attr_destroy(&attributes);
  // The frame itself: a local's address may lie elsewhere (a sanitizer's own stack).
  const char* const here = static_cast<const char*>(__builtin_frame_address(0));
  if (!known || here < static_cast<const char*>(lowest)) return SIZE_MAX;
  return static_cast<size_t>(here - static_cast<const char*>(lowest));
}

// Grown once before any file is read, the main thread's stack keeps its pages
// (the kernel never shrinks it): under an address-space limit (ulimit -v) a growth
// refused in the middle of a file would end the process by SIGSEGV and leave its
// temporary file, while memory running short later is a failed allocation, which
// the run handles.
__attribute__((noinline)) void grow_main_stack(size_t reserve) {
  auto* const area = static_cast<volatile unsigned char*>(alloca(reserve));
  for (size_t at = 0; at < reserve; at += 4096) area[at] = 0;
}

// The exit statuses, decided here and nowhere else (but `die`, 3, and the
// interrupt, 1): a run's standard output that could not be written is 1 always;
// with --strict, a file that failed is 1 and a usage error 2.
constexpr int status_success = 0;
constexpr int status_failure = 1;
constexpr int status_usage = 2;

int run_status(const Settings& settings, const RunTotals& totals, bool output_failed) {
  if (output_failed) return status_failure;
  // -c: a pipeline that got no image (the input could not be decoded at all, or
  // was no file to read) has failed.
  const long delivered = totals.outcome_counts[static_cast<int>(Outcome::optimized)] +
                         totals.outcome_counts[static_cast<int>(Outcome::skipped)];
  if (settings.to_stdout && delivered == 0) return status_failure;
  if (settings.strict && totals.failed_files > 0) return status_failure;
  return status_success;
}

// -c: why the command line cannot go to standard output, or null. One image
// fits there: one file (or - for standard input), and no terminal, which would
// show it as garbage.
const char* stdout_refusal(const Settings& settings, int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) files += is_file_argument(settings, argv[i]);
  if (files != 1 || settings.recursive || settings.use_dest_dir)
    return "-c, --stdout takes exactly one file argument, without -r or --dest";
  if (destination_kind(settings) == DestinationKind::standard_output && isatty(STDOUT_FILENO))
    return "standard output is a terminal: -c, --stdout writes no image there";
  return nullptr;
}

// A usage error under --strict: its message as `die` words it, then status 2,
// before any file is touched.
int end_for_usage(Run& run, const char* message) {
  if (message) std::fprintf(stderr, "krimpel: %s.\n", message);
  destroy_codec_objects(run.codecs);
  return status_usage;
}

// Before any file: a stack limit the work cannot fit in ends the run with the
// limit it needs (the arguments take their share of it).
void set_up_main_stack() {
  const size_t room = main_stack_room();
  // The frames of this check and of the growth come on top.
  const size_t wanted = main_stack_needed + size_t{16} * 1024;
  if (room < wanted) {
    // The limit that leaves the room with these arguments, in steps of 64 KiB, which
    // also cover where the kernel puts the first frame at random.
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur < room)
      die("stack size limit too small (ulimit -s)");
    constexpr size_t step = size_t{64} * 1024;
    const size_t needed = (limit.rlim_cur - room + wanted + step - 1) / step * step;
    char message[128];
    std::snprintf(message, sizeof message,
                  "stack size limit too small (ulimit -s): %zu KiB or more needed", needed / 1024);
    die(message);
  }
  grow_main_stack(main_stack_needed);
}

// The codec threads of a run, the main thread among them: those of -j, or one
// per processor for the searches of --progressive; without either, no work is
// shared out, and the main thread alone does it. -j 1 is the main thread alone.
int codec_threads(const Settings& settings) {
  if (settings.files_at_once > 0) return settings.files_at_once;
  return settings.progressive ? usable_processors() : 1;
}

extern "C" void* run_sized_thread(void* argument) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

bool works_in_parallel(const Settings& settings) {
  return settings.files_at_once > 1 && !settings.to_stdout;  // -c works on its one file alone
}

int start_sized_thread(pthread_t* thread, std::function<void()>* body) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attributes, thread_stack_size);
    if (error == 0) error = pthread_create(thread, &attributes, run_sized_thread, body);
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) delete body;
  return error;
}

int krimpel_main(int argc, char** argv) {
  open_standard_descriptors();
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
    case ParseEnd::fatal:
      if (settings.strict) return end_for_usage(run, parsed.message);
      die(parsed.message);
  }
  if (settings.strict && parsed.usage_error) return end_for_usage(run, parsed.passed_over_message);
  if (const char* refusal = settings.to_stdout ? stdout_refusal(settings, argc, argv) : nullptr) {
    if (settings.strict) return end_for_usage(run, refusal);
    die(refusal);
  }
  // A command line of options only works on nothing, under any stack limit.
  for (int i = 1; i < argc; ++i)
    if (is_file_argument(settings, argv[i])) {
      set_up_main_stack();
      break;
    }
  if (settings.verbosity > 0 && settings.max_quality > 0)
    std::fprintf(stderr, "Image quality limit set to: %d\n", settings.max_quality);

  if (settings.dest_missing && destination_kind(settings) == DestinationKind::into_directory)
    make_dest_dir(settings);
  // The run's codec threads, started here and nowhere else.
  if (works_in_parallel(settings)) set_worker_memory();
  run.pool = start_codec_pool(codec_threads(settings));
  // The walk's lists and the -j driver's records are the run's allocations that
  // can throw; none of the codec work's can (libjpeg's and the search's are
  // malloc's). Memory running out there ends the run as any other shortage of
  // the run's own does, with its temporary files removed.
  try {
    process_file_arguments(run, argc, argv);
  } catch (const std::bad_alloc&) {
    die("not enough memory");
  }

  end_bar(run.bar);
  report_totals(settings, run.totals);
  end_codec_pool(run.pool);
  destroy_codec_objects(run.codecs);
  // What stdio still holds goes now, so that its failure is seen too.
  const bool output_failed = std::fflush(stdout) != 0 || standard_output_failed();
  if (output_failed) std::fputs("krimpel: write error on standard output\n", stderr);
  return run_status(settings, run.totals, output_failed);
}
