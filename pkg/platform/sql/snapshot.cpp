#include "pkg/platform/sql/snapshot.h"

namespace orvane::platform::sql {

namespace {

constexpr std::string_view kBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

}  // namespace

base::Status SnapshotReader::Commit(const base::Context& ctx) {
  auto r = session_.Exec(ctx, "COMMIT");
  if (!r) {
    session_.Discard();
    return base::Err(r.error());
  }
  session_.Close();
  return {};
}

base::Result<std::unique_ptr<SharedSnapshot>> SharedSnapshot::Take(const base::Context& ctx, const DB& db) {
  auto holder = db.OpenSession(ctx);
  if (!holder) return base::Err(holder.error());
  // The transaction idles while the readers work; a server limit on idle
  // transactions would end it before the last reader has begun. The session
  // is closed afterwards, so the setting goes with it.
  std::string id;
  base::Status st;
  for (std::string_view statement : {std::string_view("SET idle_in_transaction_session_timeout = 0"), kBegin}) {
    if (auto r = holder->Exec(ctx, statement); !r) {
      st = base::Err(r.error());
      break;
    }
  }
  if (st) st = holder->QueryRow(ctx, "SELECT pg_export_snapshot()").Scan(id);
  if (!st) {
    holder->Discard();
    return base::Err(st.error());
  }
  return std::unique_ptr<SharedSnapshot>(new SharedSnapshot(db, std::move(*holder), std::move(id)));
}

base::Result<SnapshotReader> SharedSnapshot::Read(const base::Context& ctx) const {
  auto s = db_.OpenSession(ctx);
  if (!s) return base::Err(s.error());
  SnapshotReader reader(std::move(*s));
  std::string quoted = "'";
  for (char c : id_) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  quoted += "'";
  for (const std::string& statement : {std::string(kBegin), "SET TRANSACTION SNAPSHOT " + quoted}) {
    if (auto r = reader.session_.Exec(ctx, statement); !r) return base::Err(r.error());
  }
  return reader;
}

}  // namespace orvane::platform::sql
