// -r: the walk of directory arguments, and the descriptors of the directories it
// listed. Every entry below one, in byte order of the names and depth first,
// becomes a file argument of its own: a regular file named .jpg or .jpeg (in any
// letter case) is processed as if named, anything else is passed over, and a
// symbolic link, to a file or to a directory, is never followed. Each directory
// is entered from the descriptor of the one above it without following a link
// and must be the directory that was listed there, so a directory swapped for a
// link (or for another directory) during the run is never entered; the pass
// opens, reads and replaces a walked file relative to its directory's
// descriptor. The walk keeps the directories still to be listed in a list on the
// heap, so the depth of a tree costs no stack.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The entries of the directory open at `fd` but . and .., in byte order of their
// names; false when it cannot be listed. The descriptor stays open.
bool list_entries(int fd, std::vector<Entry>& entries) {
  const int listed = dup(fd);
  if (listed < 0) return false;
  DIR* stream = fdopendir(listed);
  if (!stream) {
    close(listed);
    return false;
  }
  // Read from the start, whatever an earlier listing of the same open file left.
  rewinddir(stream);
  errno = 0;
  while (const dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back({entry->d_name, entry->d_type});
  }
  const bool whole = errno == 0;
  closedir(stream);
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(entries.begin(), entries.end());
  return whole;
}

// A directory still to be listed, or being gone through.
struct Frame {
  const WalkedDir* dir;
  std::string prefix;        // its path as shown (the argument, then the names below it) and '/'
  std::string below_prefix;  // its path below the argument and '/'; empty at the top
  std::vector<Entry> entries;
  size_t next = 0;
};

struct Walker {
  const Settings& settings;
  WalkedTree& tree;
  std::vector<FileArgument>& files;
  DirCursor cursor;
  // What is passed over is only named, and only with -v.
  bool name_passed_over;
  // The destination, when it lies inside the tree, is not walked: its results
  // would be taken for photos of the tree on the next run.
  bool dest_known = false;
  dev_t dest_device = 0;
  ino_t dest_inode = 0;
};

void add(Walker& walker, const std::string& path, const std::string& below, FileOrigin origin,
         const WalkedDir* dir = nullptr, size_t entry_offset = 0) {
  WalkedTree& tree = walker.tree;
  tree.paths.push_back(path);
  FileArgument argument;
  argument.path = tree.paths.back().c_str();
  argument.entry = argument.path + entry_offset;
  tree.paths.push_back(below);
  argument.dest_name = tree.paths.back().c_str();
  argument.origin = origin;
  argument.dir = dir;
  walker.files.push_back(argument);
}

// Lists the directory entered as `dir` into a new frame; false when it cannot be
// entered or listed (the caller names it as the error).
bool push_frame(Walker& walker, std::vector<Frame>& frames, const WalkedDir* dir,
                const std::string& path, const std::string& below) {
  const int fd = enter_walked_dir(walker.cursor, dir);
  if (fd < 0) return false;
  Frame frame{dir,
              path.empty() || path.back() == '/' ? path : path + "/",
              below.empty() ? below : below + "/",
              {},
              0};
  if (!list_entries(fd, frame.entries)) return false;
  frames.push_back(std::move(frame));
  return true;
}

// A directory found in `parent`: walked next, unless it is the destination.
void walk_into_dir(Walker& walker, std::vector<Frame>& frames, const WalkedDir* parent,
                   const std::string& name, const struct stat& st, const std::string& path,
                   const std::string& below) {
  if (walker.dest_known && st.st_dev == walker.dest_device && st.st_ino == walker.dest_inode) {
    if (walker.name_passed_over) add(walker, path, below, FileOrigin::destination);
    return;
  }
  WalkedDir child;
  child.parent = parent;
  child.name = name;
  child.device = st.st_dev;
  child.inode = st.st_ino;
  child.mode = st.st_mode;
  child.depth = parent->depth + 1;
  walker.tree.dirs.push_back(child);
  if (!push_frame(walker, frames, &walker.tree.dirs.back(), path, below))
    add(walker, path, below, FileOrigin::unlistable);
}

// A link found in the directory open at `fd`, named with what it points to.
void add_link(Walker& walker, int fd, const std::string& name, const std::string& path,
              const std::string& below) {
  struct stat target;
  const bool to_dir = fstatat(fd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
  add(walker, path, below, to_dir ? FileOrigin::link_to_dir : FileOrigin::link);
}

void walk(Walker& walker, const WalkedDir* top, const std::string& arg) {
  std::vector<Frame> frames;
  if (!push_frame(walker, frames, top, arg, "")) {
    // Named, it is the error: it cannot be read.
    add(walker, arg, "", FileOrigin::unlistable);
    return;
  }
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.entries.size()) {
      frames.pop_back();
      continue;
    }
    // The entries' own storage stays put when a deeper frame is pushed; `frame`
    // does not, and is not used after that.
    const Entry& entry = frame.entries[frame.next++];
    const WalkedDir* const frame_dir = frame.dir;
    const size_t prefix_size = frame.prefix.size();
    const std::string path = frame.prefix + entry.name;
    const std::string below = frame.below_prefix + entry.name;
    // Every level adds at least two bytes to a path that must fit path_buffer_size,
    // which bounds the depth.
    if (path.size() >= static_cast<size_t>(path_buffer_size)) {
      add(walker, path, below, FileOrigin::path_too_long);
      continue;
    }
    const int fd = enter_walked_dir(walker.cursor, frame_dir);
    struct stat st;
    const EntryKind kind =
        fd < 0 ? EntryKind::unknown : walked_entry_kind(fd, entry.name.c_str(), entry.type, &st);
    switch (kind) {
      case EntryKind::directory:
        walk_into_dir(walker, frames, frame_dir, entry.name, st, path, below);
        break;
      case EntryKind::link:
        // A link is never followed; only -v names it, and says where it points.
        if (walker.name_passed_over) add_link(walker, fd, entry.name, path, below);
        break;
      case EntryKind::regular:
      case EntryKind::other:
      case EntryKind::unknown:
        // A file of another kind (or one that went) with the name of a photo is
        // taken to the pass, which types it again before it opens anything and
        // says what it is.
        if (has_jpeg_name(entry.name))
          add(walker, path, below, FileOrigin::walked, frame_dir, prefix_size);
        else if (walker.name_passed_over)
          add(walker, path, below, FileOrigin::passed_over);
        break;
    }
  }
}

}  // namespace

EntryKind walked_entry_kind(int dir_fd, const char* name, unsigned char type, struct stat* st) {
  // A directory's identity and permission bits are needed; a link is known as
  // one without them; DT_UNKNOWN asks the entry itself, never what it points to.
  if (type == DT_REG) return EntryKind::regular;
  if (type == DT_LNK) return EntryKind::link;
  if (type != DT_DIR && type != DT_UNKNOWN) return EntryKind::other;
  if (fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::unknown;
  return S_ISDIR(st->st_mode)   ? EntryKind::directory
         : S_ISLNK(st->st_mode) ? EntryKind::link
         : S_ISREG(st->st_mode) ? EntryKind::regular
                                : EntryKind::other;
}

namespace {

// The levels of a chain that keep their descriptors while deeper ones are
// entered; below them only the last one entered keeps its own, so a deep tree
// costs no more descriptors than this per worker of -j (going back up past them
// opens the levels again from the deepest one held, a few calls where trees are
// rarely so deep).
constexpr size_t held_levels = 16;

// Enters `next` from the directory open at `parent_fd` (the argument itself, at
// level 0, from the working directory, followed through links as any file
// argument is); -1 with errno unless it is the directory that was listed there.
int open_level(int parent_fd, const WalkedDir* next) {
  const int fd = next->depth == 0 ? open(next->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : openat(parent_fd, next->name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != next->device || st.st_ino != next->inode) {
    close(fd);
    errno = ESTALE;  // not the directory that was listed there
    return -1;
  }
  return fd;
}

// A kept level that let go of its descriptor is entered again from the deepest
// one that holds one; false with errno if it cannot be.
bool reopen_last_level(DirCursor& cursor) {
  size_t open_at = cursor.chain.size() - 1;
  while (cursor.chain[open_at].second < 0) --open_at;
  int fd = cursor.chain[open_at].second;
  for (size_t level = open_at + 1; level < cursor.chain.size(); ++level) {
    const int next = open_level(fd, cursor.chain[level].first);
    if (fd != cursor.chain[open_at].second) close(fd);
    if (next < 0) return false;
    fd = next;
  }
  cursor.chain.back().second = fd;
  return true;
}

}  // namespace

int enter_walked_dir(DirCursor& cursor, const WalkedDir* dir) {
  // The next file of the same directory, the common case.
  if (!cursor.chain.empty() && cursor.chain.back().first == dir && cursor.chain.back().second >= 0)
    return cursor.chain.back().second;
  // The chain from the top down to `dir`; what the cursor holds of it is kept.
  std::vector<const WalkedDir*> chain(static_cast<size_t>(dir->depth) + 1);
  for (const WalkedDir* at = dir; at; at = at->parent) chain[static_cast<size_t>(at->depth)] = at;
  size_t kept = 0;
  while (kept < cursor.chain.size() && kept < chain.size() &&
         cursor.chain[kept].first == chain[kept])
    ++kept;
  while (cursor.chain.size() > kept) {
    if (cursor.chain.back().second >= 0) close(cursor.chain.back().second);
    cursor.chain.pop_back();
  }
  if (!cursor.chain.empty() && cursor.chain.back().second < 0 && !reopen_last_level(cursor))
    return -1;
  for (size_t level = cursor.chain.size(); level < chain.size(); ++level) {
    const int fd =
        open_level(cursor.chain.empty() ? AT_FDCWD : cursor.chain.back().second, chain[level]);
    if (fd < 0) return -1;
    if (cursor.chain.size() >= held_levels) {
      close(cursor.chain.back().second);
      cursor.chain.back().second = -1;
    }
    cursor.chain.emplace_back(chain[level], fd);
  }
  return cursor.chain.back().second;
}

void close_dir_cursor(DirCursor& cursor) {
  for (const auto& level : cursor.chain)
    if (level.second >= 0) close(level.second);
  cursor.chain.clear();
}

void add_file_argument(const Settings& settings, const char* arg, WalkedTree& tree,
                       std::vector<FileArgument>& files) {
  // The argument itself is followed through links, as any file argument is.
  struct stat st;
  if (settings.recursive && stat(arg, &st) == 0 && S_ISDIR(st.st_mode)) {
    Walker walker{settings, tree, files, {}, settings.verbosity > 0 && !settings.json};
    struct stat dest;
    if (settings.use_dest_dir && stat(settings.dest_dir, &dest) == 0) {
      walker.dest_known = true;
      walker.dest_device = dest.st_dev;
      walker.dest_inode = dest.st_ino;
    }
    WalkedDir top;
    top.name = arg;
    top.device = st.st_dev;
    top.inode = st.st_ino;
    top.mode = st.st_mode;
    tree.dirs.push_back(top);
    walk(walker, &tree.dirs.back(), arg);
    close_dir_cursor(walker.cursor);
    return;
  }
  FileArgument argument;
  argument.path = arg;
  files.push_back(argument);
}
