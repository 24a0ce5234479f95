// File helpers shared by the pass and the output code, and `die`, the one way a
// fatal error ends the run: it closes and deletes the current temporary output
// before exiting with status 3.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

int is_dir_path(const char* path) {
  if (!path) return 0;
  DIR* dir = opendir(path);
  if (!dir) return 0;
  closedir(dir);
  return 1;
}

int stat_input(FILE* stream, InputStatus* status) {
  if (!stream) return 0;
  struct stat st;
  if (fstat(fileno(stream), &st) != 0) return 0;
  if (status) {
    status->known = true;
    status->access_time = st.st_atime;
    status->modification_time = st.st_mtime;
    status->mode = st.st_mode;
    status->owner = st.st_uid;
    status->group = st.st_gid;
  }
  return S_ISDIR(st.st_mode) ? 1 : 0;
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
