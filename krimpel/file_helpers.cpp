// File helpers shared by the pass and the output code, and `die`, the one way a
// fatal error ends the run: it closes and deletes the current temporary output
// before exiting with status 3.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "krimpel.h"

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
  if (result != 0 && !settings.quiet) std::fprintf(stderr, "krimpel: error removing file: %s\n", path);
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
