// The records of a resumable transfer: a checkpoint and the snapshot of
// transfer state it carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace orvane::core::entities {

struct CheckpointSnapshot {
  std::string CurrentTable;
  std::int64_t CurrentOffset = 0;
  std::vector<std::string> CompletedTables;
  std::string CurrentFile;
  std::vector<std::string> CompletedFiles;
  std::int64_t TransferredBytesThisSession = 0;

  // Compact JSON; empty texts and lists are left out.
  std::string ToJSON() const;
  static base::Result<CheckpointSnapshot> FromJSON(std::string_view text);
};

struct MigrationCheckpoint {
  std::string ID;
  std::string JobID;
  base::SystemTime CreatedAt;
  std::int32_t SequenceNumber = 0;
  float ProgressPercent = 0;
  std::int64_t BytesTransferred = 0;
  std::string LastSyncedItem;
  std::string StateSnapshot;  // the snapshot as JSON text (column "state_snapshot")

  base::Result<CheckpointSnapshot> GetSnapshot() const;
  base::Status SetSnapshot(const CheckpointSnapshot& snapshot);
  // The record's own JSON form, which never carries the snapshot.
  std::string ToJSON() const;
};

}  // namespace orvane::core::entities
