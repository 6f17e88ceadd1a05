// The bytes a hook import runs with (HookFiles.h, PythonModules.h). A
// snapshot of a hook's folder lists every file and folder under it (its
// packages' folders too, symbolic links followed, a loop cut) with the
// SHA-256 of each file's bytes, and a digest of the whole: two snapshots
// with the same digest are folders of the same names and bytes, its data
// files (read by a module as it is imported) as much as its modules. Not
// part of it: names holding ':' (the agent's records and partial downloads
// beside the files it stores: no module or file a configuration names has
// one) and __pycache__ folders (byte code there is never read). Other
// special files (pipes, devices) are listed by kind, never opened.
//
// A file's digest is kept with the file's identity (device, inode, size,
// modification and change times): a file unchanged since it was last read
// is not read again.
//
// Thread-safe; needs no interpreter lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sorv {
namespace pysnapshot {

struct Entry {
    std::string path;    // relative to the folder, components joined by '/'
    char kind;           // 'f' a file, 'd' a folder, 'o' anything else
    std::string digest;  // a file's SHA-256, in hexadecimal; empty otherwise
};

struct Snapshot {
    std::string digest;          // of the whole, in hexadecimal
    std::vector<Entry> entries;  // sorted by path
};

// A folder with more entries is not taken: its hooks cannot be loaded.
constexpr size_t kMaxEntries = 10000;

// The snapshot of `folder`; false with `why` when the folder cannot be read
// or holds more than kMaxEntries entries.
bool take(const std::string& folder, Snapshot& out, std::string& why);

// Whether `folder` still holds what `snapshot` (of that folder) lists: each
// entry of the same kind, each file with the same bytes. Entries it does not
// list are not looked at.
bool holds(const std::string& folder, const Snapshot& snapshot);

// The entry of `snapshot` at `path` (relative, as Entry::path), or null.
const Entry* find(const Snapshot& snapshot, const std::string& path);

// The SHA-256 of `bytes`, in hexadecimal.
std::string digestOf(const std::string& bytes);

}  // namespace pysnapshot
}  // namespace sorv
