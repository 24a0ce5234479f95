// File helpers shared by the pass and the output code, and `die`, the one way a
// fatal error ends the run: it closes and deletes the current temporary output
// before exiting with status 3.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <jerror.h>

#include "krimpel.h"

namespace {

// The source manager of the one decompressor: what jpeg_stdio_src does (an empty
// file is an error; a file cut short gives a warning and an inserted EOI), with a
// buffer 16 times as large, and a failed read is an error, never an end of file.
constexpr size_t source_buffer_size = 1 << 16;
struct FileSource {
  jpeg_source_mgr pub;
  FILE* stream;
  bool start_of_file;
};
FileSource file_source;
JOCTET source_buffer[source_buffer_size];

extern "C" void init_file_source(j_decompress_ptr) { file_source.start_of_file = true; }

extern "C" boolean fill_file_source(j_decompress_ptr dinfo) {
  size_t count = std::fread(source_buffer, 1, source_buffer_size, file_source.stream);
  // Taken for the end of the file, a failing disk's EIO would have the rest of the
  // picture made up and the photo replaced by what was read before it.
  if (std::ferror(file_source.stream)) ERREXIT(dinfo, JERR_FILE_READ);
  if (count == 0) {
    if (file_source.start_of_file) ERREXIT(dinfo, JERR_INPUT_EMPTY);
    WARNMS(dinfo, JWRN_JPEG_EOF);
    source_buffer[0] = 0xFF;
    source_buffer[1] = JPEG_EOI;
    count = 2;
  }
  file_source.pub.next_input_byte = source_buffer;
  file_source.pub.bytes_in_buffer = count;
  file_source.start_of_file = false;
  return TRUE;
}

extern "C" void skip_file_source(j_decompress_ptr dinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr& pub = file_source.pub;
  while (count > static_cast<long>(pub.bytes_in_buffer)) {
    count -= static_cast<long>(pub.bytes_in_buffer);
    fill_file_source(dinfo);  // never suspends
  }
  pub.next_input_byte += count;
  pub.bytes_in_buffer -= static_cast<size_t>(count);
}

extern "C" void term_file_source(j_decompress_ptr) {}

}  // namespace

void use_file_source(j_decompress_ptr dinfo, FILE* stream) {
  file_source.pub.init_source = init_file_source;
  file_source.pub.fill_input_buffer = fill_file_source;
  file_source.pub.skip_input_data = skip_file_source;
  file_source.pub.resync_to_restart = jpeg_resync_to_restart;
  file_source.pub.term_source = term_file_source;
  file_source.pub.bytes_in_buffer = 0;
  file_source.pub.next_input_byte = nullptr;
  file_source.stream = stream;
  dinfo->src = &file_source.pub;
}

int path_exists(const char* path) {
  if (!path) return 0;
  // Non-blocking, so a named pipe planted where a target would go answers at
  // once instead of waiting for a writer forever.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int entry_exists(const char* path) {
  struct stat st;
  return path && lstat(path, &st) == 0 ? 1 : 0;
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

FILE* open_input(const char* path, InputKind* kind, InputStatus* status) {
  // Non-blocking, so that a FIFO without a writer (or a device that waits for
  // a carrier) answers at once; links are followed, as for any file argument.
  *kind = InputKind::unopened;
  *status = InputStatus{};
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    // A socket (or a device without a driver) cannot be opened at all; it is still
    // no file for us, and is named as such.
    if (errno == ENXIO && stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      *kind = InputKind::other;
    return nullptr;
  }
  if (fstat(fd, &st) != 0) {
    // Nothing is known of it, so it cannot count as a regular file.
    close(fd);
    return nullptr;
  }
  record_status(st, status);
  *kind = S_ISREG(st.st_mode)   ? InputKind::regular
          : S_ISDIR(st.st_mode) ? InputKind::directory
                                : InputKind::other;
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

int remove_file_logged(const char* path) {
  if (!path) return -1;
  if (settings.verbosity > 1 && !settings.quiet) std::fprintf(stderr, "deleting: %s\n", path);
  int result = unlink(path);
  if (result != 0 && !settings.quiet)
    std::fprintf(stderr, "krimpel: error removing file: %s\n", path);
  return result;
}

int close_stream(FILE*& stream) {
  if (!stream) return 0;
  FILE* closing = stream;
  stream = nullptr;  // cleared before the close, so nothing can reach a closed stream
  return std::fclose(closing);
}

void die(const char* message) {
  std::fprintf(stderr, "krimpel: %s.\n", message ? message : "(NULL)");
  abandon_output(true);
  std::exit(3);
}
