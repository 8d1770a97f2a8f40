#pragma once
// Opening the LevelDB store, with one repair when it is damaged. Internal to
// the store.
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <string>

namespace velkor::proxy::wal {

// Opens the store in `directory`. When LevelDB reports corruption, or the
// CURRENT file is missing while data files remain (LevelDB would start an
// empty store over them) or names no manifest, runs leveldb::RepairDB once
// under the store's lock and opens again. Any other failure, such as a lock
// held by another process, is returned at once without a repair.
leveldb::Status OpenRepairing(const leveldb::Options& options, const std::string& directory,
                              leveldb::DB** db);

}  // namespace velkor::proxy::wal
