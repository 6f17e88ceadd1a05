// What a pipeline's hooks run, decided once, where its files are stored (the
// agent's Create), and handed down with the pipeline (HookOwner.h): the
// folders of its hook files as they were then, every file by its bytes
// (PythonSnapshot.h), and the realm its imports belong to (the client the
// pipeline was created for).
//
// A hook loaded for an owner that carries HookFiles loads only a file of
// those folders, only while the file holds the bytes it held then, and
// imports from its folder only what the folder held then: a file added
// later is not seen, one replaced fails the load. Imports are shared by the
// hooks of one realm and one folder only (PythonModules.h): hooks of two
// realms, or of two folders, never get the same module object, the same
// globals or the same copy of a compiled module.
//
// A compiled module is never unloaded (the interpreter cannot unload one:
// the library's code and static data may be referred to from anywhere in the
// process), so the copies hooks load are bounded: each counts its size,
// rounded up to a whole MiB (it also holds one file handle), against its
// realm and against the process, for the life of the process. A load past
// either bound fails with the reason. No bound is set unless
// boundCompiledModules is called.
//
// Made and filled by one thread, then shared read-only (any thread).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "PythonSnapshot.h"

namespace sorv {

class HookFiles {
public:
    // The files of the hooks of `realm` (any text; "" is the program's own).
    // The realm is kept, and shown to the imports, only as its SHA-256: it
    // may name a secret (a client's token).
    explicit HookFiles(const std::string& realm);

    // Takes `folder` (a hook file's folder, with or without a final '/') as
    // it holds now; false with `why` when it cannot be read whole or holds
    // more entries than a hook's folder may (pysnapshot::kMaxEntries).
    bool add(const std::string& folder, std::string& why);

    // The realm as kept: "" or "sha256:" and its digest.
    const std::string& realm() const { return m_realm; }

    // The snapshot of `folder` (without a final '/') taken by add, or null.
    const pysnapshot::Snapshot* folder(const std::string& folder) const;

    // Bounds on the compiled modules hooks load in the process, in MiB: in
    // all, and by one realm (0: none). Applies to loads from then on.
    static void boundCompiledModules(uint64_t processMiB, uint64_t realmMiB);
    struct Bounds {
        uint64_t processMiB = 0;
        uint64_t realmMiB = 0;
    };
    static Bounds compiledModuleBounds();

private:
    std::string m_realm;
    std::map<std::string, pysnapshot::Snapshot> m_folders;
};

}  // namespace sorv
