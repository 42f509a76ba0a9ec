// One moment of a PostgreSQL database that several sessions read at once, as
// parallel dumps do: a holding session keeps a REPEATABLE READ transaction
// open and exports its snapshot (pg_export_snapshot); each reader's
// transaction imports it (SET TRANSACTION SNAPSHOT) and sees the database
// exactly as the holder does, whatever commits meanwhile.
//
// The catalog is not part of a snapshot: a table dropped meanwhile is gone,
// and PostgreSQL shows a table emptied by TRUNCATE or rewritten by ALTER
// TABLE after the snapshot as empty.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/sql/db.h"

namespace orvane::platform::sql {

// A session of the pool in a read-only transaction that sees the snapshot.
// Commit ends it and returns the session; one given up without (destroyed,
// or after a failure) is closed, which ends its transaction on the server.
class SnapshotReader {
 public:
  SnapshotReader(SnapshotReader&&) noexcept = default;
  SnapshotReader& operator=(SnapshotReader&&) noexcept = default;
  ~SnapshotReader() { session_.Discard(); }

  base::Result<Rows> Query(const base::Context& ctx, std::string_view query,
                           const std::vector<Value>& args = {}) const {
    return session_.Query(ctx, query, args);
  }
  Row QueryRow(const base::Context& ctx, std::string_view query, const std::vector<Value>& args = {}) const {
    return session_.QueryRow(ctx, query, args);
  }
  base::Status Commit(const base::Context& ctx);

 private:
  friend class SharedSnapshot;
  explicit SnapshotReader(Session s) : session_(std::move(s)) {}
  Session session_;
};

class SharedSnapshot {
 public:
  // Begins the holding transaction on a session of its own, taken from db
  // and closed (not returned) when the snapshot is released.
  static base::Result<std::unique_ptr<SharedSnapshot>> Take(const base::Context& ctx, const DB& db);
  ~SharedSnapshot() { Release(); }
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

  // A reader of the snapshot; safe to call from several threads at once.
  base::Result<SnapshotReader> Read(const base::Context& ctx) const;
  // The server's name of the snapshot.
  const std::string& ID() const { return id_; }
  // Ends the holding transaction: readers that have begun keep their view,
  // new ones cannot begin.
  void Release() { holder_.Discard(); }

 private:
  SharedSnapshot(DB db, Session holder, std::string id)
      : db_(std::move(db)), holder_(std::move(holder)), id_(std::move(id)) {}
  DB db_;
  Session holder_;
  std::string id_;
};

}  // namespace orvane::platform::sql
