// What pipelines' outputs write, against the bounds of storage
// (storage/agent_storage.h: -storage_max_mb, -storage_max_entries).
//
// An output's bytes count as the encoder writes them, not at Create: the
// framework asks before a local output file grows (OutputFile.h), and the
// agent answers from the storage figures, under the storage lock. A write
// that would take storage past a bound is refused with the reason; the
// encoder then fails, which fails the pipeline's run with that reason
// (its first error), and the file takes no further bytes. The bytes an
// output holds stay counted after its run, as every file in storage does.
//
// Thread-safe; nothing here throws.
#pragma once

namespace quor {
namespace agent {

class Storage;

// Makes every local output opened from now on count against the bounds of
// `storage` (kept alive while outputs count against it); a later call for
// the same storage does nothing, one for another makes outputs opened from
// then on count against that one. Files outside the storage root are not
// storage's to bound and grow freely.
void countOutputsInStorage(Storage& storage);

}  // namespace agent
}  // namespace quor
