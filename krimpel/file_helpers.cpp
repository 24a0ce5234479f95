// File helpers shared by the file's work and the output code: the input (opened
// as its source kind says, held in memory where it must be, rewound and
// measured), the decompressor's file source, async-signal-safe writes, and
// `die`, the one way a fatal error ends the run: it deletes every temporary file
// the run owns before exiting with status 3.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <jerror.h>

#include "krimpel.h"

namespace {

// What jpeg_stdio_src does (an empty file is an error; a file cut short gives a
// warning and an inserted EOI), except that a failed read is an error, and that
// the 64 KiB read is handed over in pieces of source_fill_limit bytes.
FileSource& source_of(j_decompress_ptr dinfo) { return *reinterpret_cast<FileSource*>(dinfo->src); }

extern "C" void init_file_source(j_decompress_ptr dinfo) { source_of(dinfo).start_of_file = true; }

// Refills the buffer from the file once the library has had all of it; true when
// the file had ended and an EOI stands in for the rest.
bool read_file_block(j_decompress_ptr dinfo, FileSource& source) {
  size_t count = std::fread(source.buffer, 1, sizeof source.buffer, source.stream);
  // Taken for the end of the file, a failing disk's EIO would have the rest of the
  // picture made up and the photo replaced by what was read before it.
  if (std::ferror(source.stream)) ERREXIT(dinfo, JERR_FILE_READ);
  const bool ended = count == 0;
  if (ended) {
    if (source.start_of_file) ERREXIT(dinfo, JERR_INPUT_EMPTY);
    WARNMS(dinfo, JWRN_JPEG_EOF);
    source.buffer[0] = 0xFF;
    source.buffer[1] = JPEG_EOI;
    count = 2;
  }
  source.unhanded = source.buffer;
  source.unhanded_count = count;
  source.start_of_file = false;
  return ended;
}

extern "C" boolean fill_file_source(j_decompress_ptr dinfo) {
  FileSource& source = source_of(dinfo);
  if (source.unhanded_count == 0) read_file_block(dinfo, source);
  const size_t count =
      source.unhanded_count < source_fill_limit ? source.unhanded_count : source_fill_limit;
  source.pub.next_input_byte = source.unhanded;
  source.pub.bytes_in_buffer = count;
  source.unhanded += count;
  source.unhanded_count -= count;
  return TRUE;
}

// Skips within what the library holds, then within the buffer, then through
// further reads. A file that ends on the way stops the skip at the inserted EOI.
extern "C" void skip_file_source(j_decompress_ptr dinfo, long count) {
  if (count <= 0) return;
  FileSource& source = source_of(dinfo);
  jpeg_source_mgr& pub = source.pub;
  auto left = static_cast<size_t>(count);
  if (left <= pub.bytes_in_buffer) {
    pub.next_input_byte += left;
    pub.bytes_in_buffer -= left;
    return;
  }
  left -= pub.bytes_in_buffer;
  pub.next_input_byte += pub.bytes_in_buffer;
  pub.bytes_in_buffer = 0;
  while (left > source.unhanded_count) {
    left -= source.unhanded_count;
    source.unhanded_count = 0;
    if (read_file_block(dinfo, source)) return;
  }
  source.unhanded += left;
  source.unhanded_count -= left;
}

extern "C" void term_file_source(j_decompress_ptr) {}

}  // namespace

void use_file_source(FileInput& input, j_decompress_ptr dinfo) {
  FileSource& source = input.source;
  source.pub.init_source = init_file_source;
  source.pub.fill_input_buffer = fill_file_source;
  source.pub.skip_input_data = skip_file_source;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = term_file_source;
  source.pub.bytes_in_buffer = 0;
  source.pub.next_input_byte = nullptr;
  source.unhanded = source.buffer;
  source.unhanded_count = 0;
  source.stream = input.stream;
  dinfo->src = &source.pub;
}

void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, since those below it are open.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) _exit(3);  // nowhere to say it, and nothing touched yet
  }
}

int is_dir_path(const char* path) {
  if (!path) return 0;
  DIR* dir = opendir(path);
  if (!dir) return 0;
  closedir(dir);
  return 1;
}

namespace {

void record_status(const struct stat& st, InputStatus* status) {
  *status = InputStatus{};
  status->known = true;
  status->access_time = st.st_atim;
  status->modification_time = st.st_mtim;
  status->change_time = st.st_ctim;
  status->mode = st.st_mode;
  status->owner = st.st_uid;
  status->group = st.st_gid;
  status->device = st.st_dev;
  status->inode = st.st_ino;
  status->size = st.st_size;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

InputKind stat_input(int fd, InputStatus* status) {
  struct stat st;
  // Nothing known of it: it cannot count as a regular file.
  if (fstat(fd, &st) != 0) return InputKind::unopened;
  record_status(st, status);
  return S_ISREG(st.st_mode)   ? InputKind::regular
         : S_ISDIR(st.st_mode) ? InputKind::directory
                               : InputKind::other;
}

unsigned get16(const unsigned char* p, bool little) {
  return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1];
}
unsigned long get32(const unsigned char* p, bool little) {
  return little ? get16(p, true) | static_cast<unsigned long>(get16(p + 2, true)) << 16
                : static_cast<unsigned long>(get16(p, false)) << 16 | get16(p + 2, false);
}

bool stat_input(const FileInput& place, struct stat* st) {
  return fstatat(place.dir_fd, place.name, st, place.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

FILE* open_input(const FileInput& place, InputKind* kind, InputStatus* status) {
  *kind = InputKind::unopened;
  *status = InputStatus{};
  struct stat st;
  if (!stat_input(place, &st)) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    record_status(st, status);
    *kind = S_ISDIR(st.st_mode) ? InputKind::directory : InputKind::other;
    return nullptr;
  }
  // Non-blocking all the same, should the entry have become a FIFO or a device
  // since its status was taken; a walked file's name is no link.
  const int fd =
      openat(place.dir_fd, place.name,
             O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (place.follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) *kind = InputKind::other;
    return nullptr;
  }
  *kind = stat_input(fd, status);
  if (*kind != InputKind::regular) {
    close(fd);
    return nullptr;
  }
  // A regular file is read with ordinary blocking reads.
  const int flags = fcntl(fd, F_GETFL);
  FILE* stream =
      flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "r") : nullptr;
  if (!stream) {
    close(fd);
    *kind = InputKind::unopened;
  }
  return stream;
}

bool same_file_state(const InputStatus& then, const struct stat& now) {
  return then.known && then.device == now.st_dev && then.inode == now.st_ino &&
         then.size == now.st_size && same_time(then.modification_time, now.st_mtim) &&
         same_time(then.change_time, now.st_ctim);
}

long open_file_size(FILE* stream) {
  if (!stream) return -1;
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return -2;
  return static_cast<long>(st.st_size);
}

int hold_input_bytes(FileInput& input, int fd) {
  const int held = memfd_create("krimpel-input", MFD_CLOEXEC);
  if (held < 0) return errno;
  char buffer[16384];
  unsigned long long size = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    int error = 0;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      error = errno;
    else if ((size += static_cast<unsigned long long>(got)) > image_memory_limit)
      error = EFBIG;
    else if (!write_bytes(held, buffer, static_cast<size_t>(got)))
      error = errno != 0 ? errno : ENOSPC;
    if (error != 0) {
      close(held);
      return error;
    }
  }
  input.held_fd = held;
  return 0;
}

namespace {

// Held bytes are read through a stream of their own, from their start: the
// offset of a duplicate is the stream's alone (the bytes are copied out by
// position).
void rewind_held_bytes(FileInput& input) {
  const int fd = dup(input.held_fd);
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0 || !(input.stream = fdopen(fd, "r"))) {
    if (fd >= 0) close(fd);
    die("cannot read the held input");
  }
}

}  // namespace

InputOpening open_file_input(FileInput& input) {
  if (input.held_fd >= 0) {
    rewind_held_bytes(input);
    return InputOpening::opened;
  }
  int from = STDIN_FILENO;
  if (input.kind != SourceKind::standard_input) {
    InputKind kind;
    input.stream = open_input(input, &kind, &input.status);
    switch (kind) {
      case InputKind::regular: break;
      case InputKind::unopened: return InputOpening::unopened;
      case InputKind::directory: return InputOpening::directory;
      case InputKind::other: return InputOpening::not_regular;
    }
    if (!input.holds_bytes) return InputOpening::opened;
    from = fileno(input.stream);
  }
  input.error = hold_input_bytes(input, from);
  close_stream(input.stream);
  if (input.error != 0) return InputOpening::not_held;
  rewind_held_bytes(input);
  return InputOpening::opened;
}

void measure_input(FileInput& input) { input.size = open_file_size(input.stream); }

void close_input(FileInput& input) {
  close_stream(input.stream);
  if (input.held_fd >= 0) close(input.held_fd);
  input.held_fd = -1;
}

void copy_to_standard_output(int fd) {
  char buffer[16384];
  bool written = true;
  for (off_t at = 0; written;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      written = got == 0;
      break;
    }
    written = write_bytes(STDOUT_FILENO, buffer, static_cast<size_t>(got));
    at += got;
  }
  note_standard_output(written);
}

int remove_file_logged(const Settings& settings, int dir_fd, const char* name, const char* path,
                       FILE* notices, const char* for_file) {
  if (!path || !name) return -1;
  // Under -j among the messages of other files: the file it was made for, too.
  const char* of = for_file && settings.files_at_once > 1 ? " for " : "";
  if (!*of) for_file = "";
  if (settings.verbosity > 1 && !settings.quiet)
    std::fprintf(notices, "deleting: %s%s%s\n", path, of, for_file);
  int result = unlinkat(dir_fd, name, 0);
  if (result != 0 && !settings.quiet)
    std::fprintf(notices, "krimpel: error removing file: %s%s%s\n", path, of, for_file);
  return result;
}

int close_stream(FILE*& stream) {
  if (!stream) return 0;
  FILE* closing = stream;
  stream = nullptr;  // cleared before the close, so nothing can reach a closed stream
  return std::fclose(closing);
}

bool write_bytes(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void write_text(int fd, const char* text) { write_bytes(fd, text, std::strlen(text)); }

void write_number(int fd, int number) {
  char digits[16];
  char* p = digits + sizeof digits;
  *--p = '\0';
  unsigned value = number < 0 ? 0u - static_cast<unsigned>(number) : static_cast<unsigned>(number);
  do *--p = static_cast<char>('0' + value % 10);
  while ((value /= 10) != 0);
  if (number < 0) *--p = '-';
  write_text(fd, p);
}

// Whatever file is under way (its streams are closed by exit), its temporary
// output goes first: no half-written result stays behind. Under -j the other
// workers go on until the end: exit would run the process's destructors under
// their feet, so the streams are flushed by hand and _exit ends the process;
// the driver writes no more results once its output is taken, no worker claims
// or renames a temporary file from then on, and the lines of the files done so
// far come before the message, so that no file is replaced without its line.
void die(const char* message) {
  const bool parallel = stop_parallel_output();
  if (parallel) {
    stop_temp_file_changes();
    write_finished_results();
  }
  // Put together by hand and written at once: after an allocation has failed,
  // stdio's unbuffered standard error would want 8 KiB of stack it has never
  // used, which the address space may no longer have room for.
  clear_bar_for_exit();
  char text[512];
  size_t length = 0;
  for (const char* part : {"krimpel: ", message ? message : "(NULL)", ".\n"})
    for (; *part && length < sizeof text; ++part) text[length++] = *part;
  write_bytes(STDERR_FILENO, text, length);
  remove_claimed_temp_files();
  if (parallel) {
    std::fflush(stdout);
    _exit(3);
  }
  std::exit(3);
}

void block_interrupts(sigset_t* previous) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, previous);
}
