/*
 * Takes and checks snapshots of a hook folder. walk recurses through the folder, following
 * symbolic links through stat, and records each entry's relative path and kind, hashing regular
 * files with SHA-256 through OpenSSL's EVP interface. take sorts the entries by path and hashes
 * them into one folder digest; holds stats and hashes again only the entries a snapshot lists;
 * find binary-searches that sorted list. fileDigest shares a process-wide, mutex-guarded memo
 * keyed by path and file identity, so a file that has not changed is not read again.
 */
#include "PythonSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace sorv {
namespace pysnapshot {

namespace {

// Folders deeper than this are listed, not walked.
constexpr int kMaxDepth = 32;
// Digests kept by path; past this many the memo starts afresh.
constexpr size_t kMemoEntries = 65536;

// All five fields must match for a file to count as unchanged; the change time also moves when the
// modification time is set back by hand, so such a rewrite is still seen.
struct Identity {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
};

Identity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

bool operator==(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool operator==(const Identity& a, const Identity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime;
}

// The digests of files read, by path. Hook imports run on threads the
// process does not join, so it is made once and never destroyed.
struct Memo {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<Identity, std::string>> digests;
};

Memo& memo() {
    static Memo* m = new Memo;
    return *m;
}

// Two lowercase digits per byte, high nibble first: 0xa5 gives "a5", and a 32-byte SHA-256 gives
// 64 characters.
std::string hex(const unsigned char* bytes, unsigned size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(2 * size, '0');
    for (unsigned i = 0; i < size; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

struct Sha256 {
    // `ok` turns false if allocation or set-up fails; from then on add does nothing and end
    // returns "".
    Sha256() : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    }
    void add(const void* data, size_t size) { ok = ok && EVP_DigestUpdate(ctx.get(), data, size) == 1; }
    // The digest in hexadecimal; empty when the library failed.
    std::string end() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &size) == 1;
        return ok ? hex(out, size) : std::string();
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx;
    bool ok = false;
};

// The digest of the regular file at `path` (whose stat is `st`); false with
// `why` when it cannot be read.
bool fileDigest(const std::string& path, const struct stat& st, std::string& digest, std::string& why) {
    const Identity seen = identityOf(st);
    {
        Memo& m = memo();
        std::lock_guard<std::mutex> lock(m.mutex);
        auto it = m.digests.find(path);
        // A hit needs the same identity, so a file replaced (new inode) or touched since it was
        // memoized is read again.
        if (it != m.digests.end() && it->second.first == seen) {
            digest = it->second.second;
            return true;
        }
    }
    // Opened without waiting: what was a file may have been replaced by a
    // pipe meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    // fstat on the open descriptor checks the object actually opened; anything not regular, such
    // as a pipe put in its place, is refused rather than read.
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        ::close(fd);
        why = path + " changed while it was read";
        return false;
    }
    Sha256 sha;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof(chunk))) > 0) sha.add(chunk, static_cast<size_t>(n));
    // Saved before fstat and close can overwrite errno.
    const int error = errno;
    struct stat after {};
    // Stable only when the read reached end of file and the open file's identity did not move
    // during it.
    const bool stable = n == 0 && ::fstat(fd, &after) == 0 && identityOf(after) == identityOf(before);
    ::close(fd);
    if (n < 0) {
        why = path + " cannot be read: " + std::strerror(error);
        return false;
    }
    digest = sha.end();
    if (digest.empty()) {
        why = "the digest of " + path + " cannot be computed";
        return false;
    }
    // A file written while it was read is not remembered: its next reading
    // may find other bytes under the same identity.
    if (stable && identityOf(after) == seen) {
        Memo& m = memo();
        std::lock_guard<std::mutex> lock(m.mutex);
        // The memo is emptied whole rather than pruned, which bounds its size at 65536 paths.
        if (m.digests.size() >= kMemoEntries) m.digests.clear();
        m.digests[path] = {seen, digest};
    }
    return true;
}

struct Walk {
    Snapshot& out;
    std::set<std::pair<dev_t, ino_t>> folders;  // walked already (a link back is not walked again)
    std::string why;
};

// The names are read and the folder closed before recursing, so a walk 32 levels deep holds one
// directory handle at a time, not 32.
bool walk(Walk& w, const std::string& dir, const std::string& rel, int depth) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        w.why = "the folder " + dir + " cannot be read: " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "__pycache__" || name.find(':') != std::string::npos) continue;
        names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        // Checked before each entry is added, so a folder with 10001 entries fails the whole take.
        if (w.out.entries.size() >= kMaxEntries) {
            w.why = "it holds more than " + std::to_string(kMaxEntries) +
                    " files and folders (a hook's folder holds its hooks, the modules and the files they read)";
            return false;
        }
        const std::string path = dir + "/" + name;
        Entry entry{rel.empty() ? name : rel + "/" + name, 'o', ""};
        struct stat st {};
        // stat follows links, so a link to a folder is walked as a folder; a dangling link fails
        // stat, leaving `st` zeroed and the entry of kind 'o'.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            entry.kind = 'd';
            w.out.entries.push_back(entry);
            // A folder past kMaxDepth levels, or one reached again through a link, is listed as
            // 'd' but not entered.
            if (depth < kMaxDepth && w.folders.insert({st.st_dev, st.st_ino}).second &&
                !walk(w, path, entry.path, depth + 1)) {
                return false;
            }
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            entry.kind = 'f';
            // One unreadable file fails the whole walk.
            if (!fileDigest(path, st, entry.digest, w.why)) return false;
        }
        w.out.entries.push_back(std::move(entry));
    }
    return true;
}

}  // namespace

// On failure `out` may hold a partial list of entries and no digest.
bool take(const std::string& folder, Snapshot& out, std::string& why) {
    out = Snapshot();
    Walk w{out, {}, ""};
    struct stat st {};
    // The root's own identity is recorded so that a link back to it is not walked.
    if (::stat(folder.c_str(), &st) == 0) w.folders.insert({st.st_dev, st.st_ino});
    if (!walk(w, folder, "", 0)) {
        why = "the folder " + folder + " of the hook cannot be read whole: " + w.why;
        return false;
    }
    // readdir order is unspecified; sorting makes the digest independent of it and lets find use
    // lower_bound.
    std::sort(out.entries.begin(), out.entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    Sha256 sha;
    for (const Entry& e : out.entries) {
        sha.add(e.path.data(), e.path.size());
        // Each entry adds path, NUL, kind, NUL, digest, newline: a file "a/b.py" adds
        // "a/b.py\0f\0<digest>\n", a folder "pkg" adds "pkg\0d\0\n".
        const char kind[3] = {'\0', e.kind, '\0'};
        sha.add(kind, sizeof(kind));
        sha.add(e.digest.data(), e.digest.size());
        sha.add("\n", 1);
    }
    out.digest = sha.end();
    if (out.digest.empty()) {
        why = "the digest of the folder " + folder + " of the hook cannot be computed";
        return false;
    }
    return true;
}

// A missing path, a changed kind, or a file whose digest cannot be read or differs gives false;
// the memo spares reading files whose identity is unchanged.
bool holds(const std::string& folder, const Snapshot& snapshot) {
    for (const Entry& e : snapshot.entries) {
        const std::string path = folder + "/" + e.path;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return false;
        const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : 'o';
        if (kind != e.kind) return false;
        std::string digest;
        std::string why;
        if (kind == 'f' && (!fileDigest(path, st, digest, why) || digest != e.digest)) return false;
    }
    return true;
}

// Relies on the entries being sorted by path, as take leaves them.
const Entry* find(const Snapshot& snapshot, const std::string& path) {
    auto it = std::lower_bound(snapshot.entries.begin(), snapshot.entries.end(), path,
                               [](const Entry& e, const std::string& p) { return e.path < p; });
    return it != snapshot.entries.end() && it->path == path ? &*it : nullptr;
}

// "" when the digest library fails.
std::string digestOf(const std::string& bytes) {
    Sha256 sha;
    sha.add(bytes.data(), bytes.size());
    return sha.end();
}

}  // namespace pysnapshot
}  // namespace sorv
