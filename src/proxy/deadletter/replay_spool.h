#pragma once
// Replay into a running agent. LevelDB admits one process per store, and a
// running agent holds its store's lock, so the `dead-letter replay` command
// cannot write into that agent's write-ahead log itself. It leaves the entries
// in a spool directory beside the log ("<DLQ_DIR>/velkor_replay"), one file per
// replay, written whole and renamed into place; the agent's ReplayIntake picks
// the files up and stores their entries through its own Enqueue (so the disk
// cap and every gauge apply), then deletes each file.
#include <chrono>
#include <span>
#include <string>

#include "common/periodic_task.h"
#include "common/result.h"
#include "proxy/deadletter/dead_letter.h"
#include "proxy/engine/ports.h"

namespace velkor::proxy::deadletter {

// "<dlq_dir>/velkor_replay", cleaned.
std::string SpoolDirectory(const std::string& dlq_dir);

// Writes one spool file (created 0750 with parents when missing). The file
// appears whole or not at all.
Status WriteSpoolFile(const std::string& spool_dir, std::span<const DeadLetter> entries);

class ReplayIntake {
 public:
  // `store` must outlive the intake.
  ReplayIntake(std::string spool_dir, PayloadStore& store,
               std::chrono::milliseconds period = std::chrono::seconds(1));
  // Stops the thread after the pick-up in progress.
  ~ReplayIntake() = default;
  ReplayIntake(const ReplayIntake&) = delete;
  ReplayIntake& operator=(const ReplayIntake&) = delete;

  // Picks up spool files once now, then every period on a fixed grid, on a
  // thread of its own. Later calls do nothing.
  void Start();

  // Stores the entries of every spool file, oldest file first. A file is
  // deleted once all its entries are stored; when a write fails (a full disk,
  // the log at its cap) the file keeps the entries not yet stored and the
  // pick-up ends until the next one. Returns the entries stored.
  size_t PickUpOnce();

 private:
  const std::string spool_dir_;
  PayloadStore& store_;
  bool distrust_logged_ = false;  // touched by the intake thread only
  PeriodicTask task_;             // last: stopped before the members it uses go
};

}  // namespace velkor::proxy::deadletter
