/*
 * Converts transfer snapshots to and from JSON text and gives a checkpoint its own JSON form. A
 * snapshot is written with base::json::Writer and read back with nlohmann::json. A
 * MigrationCheckpoint keeps its snapshot only as that text in StateSnapshot, so GetSnapshot parses
 * it again on every call and SetSnapshot replaces it whole.
 */
#include "pkg/core/entities/checkpoint.h"

#include <nlohmann/json.hpp>

#include "pkg/base/json_writer.h"
#include "pkg/base/timefmt.h"

namespace orvane::core::entities {

std::string CheckpointSnapshot::ToJSON() const {
  base::json::Writer w;
  w.BeginObject();
  // The offset and byte count are always written, even at zero, but texts and lists only when
  // non-empty; reading a missing key leaves the same empty default, so both forms decode alike.
  if (!CurrentTable.empty()) w.Key("current_table").String(CurrentTable);
  w.Key("current_offset").Int(CurrentOffset);
  if (!CompletedTables.empty()) w.Key("completed_tables").StringList(CompletedTables, false);
  if (!CurrentFile.empty()) w.Key("current_file").String(CurrentFile);
  if (!CompletedFiles.empty()) w.Key("completed_files").StringList(CompletedFiles, false);
  w.Key("transferred_bytes_this_session").Int(TransferredBytesThisSession);
  w.EndObject();
  return w.Take();
}

base::Result<CheckpointSnapshot> CheckpointSnapshot::FromJSON(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Err("checkpoint snapshot is not a JSON object");
    CheckpointSnapshot s;
    auto str_list = [&](const char* key, std::vector<std::string>& out) {
      // A list given as null reads as empty, the same as a missing key; a non-list value makes get
      // throw, which the catch below turns into an error.
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::vector<std::string>>();
    };
    if (j.contains("current_table")) s.CurrentTable = j["current_table"].get<std::string>();
    if (j.contains("current_offset")) s.CurrentOffset = j["current_offset"].get<std::int64_t>();
    str_list("completed_tables", s.CompletedTables);
    if (j.contains("current_file")) s.CurrentFile = j["current_file"].get<std::string>();
    str_list("completed_files", s.CompletedFiles);
    if (j.contains("transferred_bytes_this_session"))
      s.TransferredBytesThisSession = j["transferred_bytes_this_session"].get<std::int64_t>();
    return s;
  } catch (const std::exception& e) {
    // Parse errors and wrong value types both arrive as nlohmann exceptions, for example
    // "current_offset" given as a string, and end up as this one error.
    return base::Err(base::Errorf("decode checkpoint snapshot: {}", e.what()));
  }
}

// The stored text is parsed on each call, and any failure from FromJSON is passed on unchanged.
base::Result<CheckpointSnapshot> MigrationCheckpoint::GetSnapshot() const { return CheckpointSnapshot::FromJSON(StateSnapshot); }

base::Status MigrationCheckpoint::SetSnapshot(const CheckpointSnapshot& snapshot) {
  StateSnapshot = snapshot.ToJSON();
  // Encoding cannot fail here, so the status is always success.
  return {};
}

std::string MigrationCheckpoint::ToJSON() const {
  base::json::Writer w;
  w.BeginObject()
      .Key("id").String(ID)
      .Key("job_id").String(JobID)
      .Key("created_at").String(base::FormatRFC3339Nano(base::ToUTC(CreatedAt)))
      .Key("sequence_number").Int(SequenceNumber)
      .Key("progress_percent").Float(ProgressPercent, 32)
      .Key("bytes_transferred").Int(BytesTransferred)
      .Key("last_synced_item").String(LastSyncedItem)
      .EndObject();
  return w.Take();
}

}  // namespace orvane::core::entities
