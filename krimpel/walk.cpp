// -r: the walk of directory arguments. Every entry below one, in byte order of
// the names and depth first, becomes a file argument of its own: a file named
// .jpg or .jpeg (in any letter case) is processed as if named, anything else is
// passed over, and a symbolic link to a directory is not followed. The walk
// only lists; the files are opened by the pass, as named ones are.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "krimpel.h"

namespace {

bool has_jpeg_name(const std::string& name) {
  auto ends_with = [&](const char* suffix) {
    const size_t length = std::strlen(suffix);
    if (name.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
      const char c = name[name.size() - length + i];
      if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
    }
    return true;
  };
  return ends_with(".jpg") || ends_with(".jpeg");
}

// An entry of a directory and its type as the directory says it (DT_UNKNOWN
// where the file system does not), which spares a status call per file.
struct Entry {
  std::string name;
  unsigned char type;
  bool operator<(const Entry& other) const { return name < other.name; }
};

// The entries of a directory but . and .., in byte order of their names; false
// when it cannot be listed.
bool list_entries(const std::string& dir, std::vector<Entry>& entries) {
  DIR* stream = opendir(dir.c_str());
  if (!stream) return false;
  while (const dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back({entry->d_name, entry->d_type});
  }
  closedir(stream);
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(entries.begin(), entries.end());
  return true;
}

void add(WalkedPaths& paths, std::vector<FileArgument>& files, const std::string& path,
         const std::string& below, FileOrigin origin) {
  paths.push_back(path);
  FileArgument argument;
  argument.path = paths.back().c_str();
  paths.push_back(below);
  argument.dest_name = paths.back().c_str();
  argument.origin = origin;
  files.push_back(argument);
}

// The entries of `dir` (its path below the argument: `below`, empty at the top).
// Every level adds at least two bytes to a path that must fit path_buffer_size,
// which bounds the depth: a directory whose entries could not fit is itself the
// error, and is not opened.
void walk(const Settings& settings, WalkedPaths& paths, std::vector<FileArgument>& files,
          const std::string& dir, const std::string& below) {
  std::vector<Entry> entries;
  // Listed whole and closed before going deeper, so the depth costs no descriptors.
  if (!list_entries(dir, entries)) {
    // Named, it is opened by the pass, which says why it cannot be read.
    add(paths, files, dir, below, FileOrigin::walked);
    return;
  }
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  const std::string below_prefix = below.empty() ? below : below + "/";
  // What is passed over is only named, and only with -v.
  const bool name_passed_over = settings.verbosity > 0 && !settings.json;
  for (const Entry& entry : entries) {
    const std::string& name = entry.name;
    const std::string path = prefix + name, path_below = below_prefix + name;
    if (path.size() >= static_cast<size_t>(path_buffer_size)) {
      add(paths, files, path, path_below, FileOrigin::path_too_long);
      continue;
    }
    unsigned char type = entry.type;
    struct stat st;
    if (type == DT_UNKNOWN)
      type = lstat(path.c_str(), &st) != 0 ? DT_REG  // the pass says what is wrong with it
             : S_ISDIR(st.st_mode)         ? DT_DIR
             : S_ISLNK(st.st_mode)         ? DT_LNK
                                           : DT_REG;
    if (type == DT_DIR) {
      walk(settings, paths, files, path, path_below);
    } else if (type == DT_LNK && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (name_passed_over) add(paths, files, path, path_below, FileOrigin::link_to_dir);
    } else if (has_jpeg_name(name)) {
      add(paths, files, path, path_below, FileOrigin::walked);
    } else if (name_passed_over) {
      add(paths, files, path, path_below, FileOrigin::passed_over);
    }
  }
}

}  // namespace

void add_file_argument(const Settings& settings, const char* arg, WalkedPaths& paths,
                       std::vector<FileArgument>& files) {
  // The argument itself is followed through links, as any file argument is.
  struct stat st;
  if (settings.recursive && stat(arg, &st) == 0 && S_ISDIR(st.st_mode)) {
    walk(settings, paths, files, arg, "");
    return;
  }
  FileArgument argument;
  argument.path = arg;
  files.push_back(argument);
}
