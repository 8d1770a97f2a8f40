#include "sync/cache.h"

#include "common/files.h"
#include "common/log.h"
#include "sync/cache_cipher.h"

namespace velkor::sync {

RoutingCache::RoutingCache(std::string config_dir)
    : dir_(std::move(config_dir)), path_(dir_ + "/local_cache.enc") {}

void RoutingCache::Write(const proxy::RoutingTable& table, std::string_view api_key) const {
  // The writer cannot fail on a table: every value it holds has a JSON form.
  std::string plaintext = proxy::ToJson(table);
  Result<std::string> sealed = Seal(plaintext, DeriveAesKey(api_key));
  if (!sealed.ok()) {
    Logf("[Heartbeat] Error %s", sealed.error().message.c_str());
    return;
  }
  MakeDirs(dir_, 0750).IgnoreError();  // a failure shows up in the write below
  // Written beside the old file and renamed over it, so a crash mid-write
  // never leaves a file that fails to open.
  if (Status st = WriteFileAtomic(path_, *sealed, 0600); !st.ok()) {
    Logf("[Heartbeat] Error writing cache file: %s", st.message().c_str());
  }
}

Result<proxy::RoutingTable> RoutingCache::Read(std::string_view api_key) const {
  Result<std::string> file = ReadWholeFile(path_);
  if (!file) return file.error();
  Result<std::string> plaintext = Open(*file, DeriveAesKey(api_key));
  if (!plaintext) return plaintext.error();
  return proxy::RoutingTableFromJson(*plaintext);
}

}  // namespace velkor::sync
