/*
 * Wraps the engine's C interface in owning C++ types: a shared database handle, connections that
 * keep it alive, prepared statements, result rows read chunk by chunk, and appenders. Rows,
 * Statement and Appender each hold a shared pointer to the connection handle, which in turn holds
 * the database handle, so closing a Database or Connection object only drops one reference and the
 * engine objects are closed when their last holder goes. Preparing, binding, running, appending,
 * flushing and closing take the connection's mutex, so one connection serves one statement or
 * append at a time. Queries are prepared, bound with one-based parameter indices and run through a
 * pending result so that a context's cancellation can interrupt them. Each column is then
 * converted into a Value alternative by its physical type. Engine failures become base::Err
 * carrying the engine's message or a fixed fallback.
 */
#include "pkg/platform/duckdb/duckdb.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pkg/base/io.h"
#include "pkg/platform/duckdb/capi.h"
#include "pkg/platform/duckdb/engine_access.h"
#include "pkg/platform/duckdb/value_text.h"

namespace orvane::platform::duckdb {

namespace internal {

// Owns the engine database and is shared by the Database object and every connection made from it,
// so the engine database is closed only when the last of them lets go; a handle left null after a
// failed open is never closed.
struct DatabaseHandle {
  duckdb_database db = nullptr;
  ~DatabaseHandle() {
    if (db != nullptr) duckdb_close(&db);
  }
};

// Owns one engine connection and holds the database handle so the database outlives it; Rows,
// Statement and Appender hold this handle in turn, which keeps the connection open while any of
// them lives.
struct ConnectionHandle {
  std::shared_ptr<DatabaseHandle> db;  // outlives the connection
  duckdb_connection conn = nullptr;
  std::mutex mu;                        // one statement or append at a time
  ~ConnectionHandle() {
    if (conn != nullptr) duckdb_disconnect(&conn);
  }
};

// Hands the raw connection to code outside this file, or null for a Connection whose handle was
// reset by Close.
duckdb_connection EngineAccess::Of(const Connection& c) { return c.handle_ ? c.handle_->conn : nullptr; }

}  // namespace internal

namespace {

// Turns an engine message into text, falling back when the engine gave null or an empty string, so
// every error carries some message.
std::string Text(const char* s, const char* fallback) { return s != nullptr && *s != '\0' ? s : fallback; }

// Names a column type for ColumnType and for error messages; ids with no case here, such as
// INVALID or ANY, read as UNKNOWN.
const char* TypeName(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT: return "TINYINT";
    case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
    case DUCKDB_TYPE_INTEGER: return "INTEGER";
    case DUCKDB_TYPE_BIGINT: return "BIGINT";
    case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
    case DUCKDB_TYPE_FLOAT: return "FLOAT";
    case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
    case DUCKDB_TYPE_DATE: return "DATE";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_DECIMAL: return "DECIMAL";
    case DUCKDB_TYPE_TIMESTAMP_S: return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case DUCKDB_TYPE_ENUM: return "ENUM";
    case DUCKDB_TYPE_LIST: return "LIST";
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_ARRAY: return "ARRAY";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_UNION: return "UNION";
    case DUCKDB_TYPE_BIT: return "BIT";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_BIGNUM: return "BIGNUM";
    case DUCKDB_TYPE_SQLNULL: return "NULL";
    default: return "UNKNOWN";
  }
}

}  // namespace

std::string LibraryVersion() { return duckdb_library_version(); }

// ---- Database ----

base::Result<Database> Database::Open(const std::string& path, const Options& options) {
  // The config is destroyed by free_config on every return below, whether the open succeeded or
  // not.
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) return base::Err("failed to create DuckDB configuration");
  base::ScopeExit free_config([&] { duckdb_destroy_config(&config); });
  // Settings go to the engine by name in the map's order; the first one it refuses fails the open,
  // and its name goes into the error.
  for (const auto& [name, value] : options.settings) {
    if (duckdb_set_config(config, name.c_str(), value.c_str()) != DuckDBSuccess) {
      return base::Err(base::Errorf("invalid DuckDB setting {}", name));
    }
  }
  // Extensions must carry the engine's signature, whatever was asked above.
  if (duckdb_set_config(config, "allow_unsigned_extensions", "false") != DuckDBSuccess) {
    return base::Err("failed to refuse unsigned DuckDB extensions");
  }
  auto handle = std::make_shared<internal::DatabaseHandle>();
  char* error = nullptr;
  // An empty path passes null to the engine, which opens a database in memory instead of a file.
  const char* file = path.empty() ? nullptr : path.c_str();
  if (duckdb_open_ext(file, &handle->db, config, &error) != DuckDBSuccess) {
    // On failure the engine may hand back an allocated message, copied here and then released with
    // duckdb_free; the handle is nulled so its destructor does not close a database that never
    // opened.
    std::string msg = Text(error, "failed to open DuckDB database");
    if (error != nullptr) duckdb_free(error);
    handle->db = nullptr;
    return base::Err(msg);
  }
  Database db;
  db.handle_ = std::move(handle);
  return db;
}

base::Result<Connection> Database::Connect() const {
  // A Database whose handle was reset by Close can make no connections.
  if (!handle_) return base::Err("database is closed");
  auto h = std::make_shared<internal::ConnectionHandle>();
  // The connection keeps its own reference to the database handle, so closing the Database
  // afterwards leaves this connection working.
  h->db = handle_;
  if (duckdb_connect(handle_->db, &h->conn) != DuckDBSuccess) {
    // Nulled so the handle's destructor does not disconnect a connection that was never made.
    h->conn = nullptr;
    return base::Err("failed to connect to DuckDB database");
  }
  return Connection(std::move(h));
}

// Drops this object's reference only; connections, statements, rows and appenders made from it
// keep the engine database open.
void Database::Close() { handle_.reset(); }

// ---- Rows ----

struct Rows::Impl {
  // Keeps the connection, and through it the database, open while the result is still being read.
  std::shared_ptr<internal::ConnectionHandle> conn;
  // Zeroed before the engine fills it, and destroyed in ~Impl whether or not Describe ran.
  duckdb_result result{};
  std::vector<std::string> columns;
  std::vector<duckdb_type> types;
  // Owned here, one per column, and read for decimal width and scale and for enum dictionaries;
  // released in ~Impl.
  std::vector<duckdb_logical_type> logical;
  std::int64_t rows_changed = 0;
  // The chunk being read, its row count and the current row's index within it; started is set by
  // the first Next, and done once the engine has no more chunks.
  duckdb_data_chunk chunk = nullptr;
  idx_t chunk_size = 0;
  idx_t row = 0;
  bool started = false;
  bool done = false;

  ~Impl() {
    if (chunk != nullptr) duckdb_destroy_data_chunk(&chunk);
    for (auto& l : logical) {
      if (l != nullptr) duckdb_destroy_logical_type(&l);
    }
    duckdb_destroy_result(&result);
  }

  // Reads each column's name, physical type id and logical type once, right after the statement
  // ran, with a null name becoming an empty string; rows_changed is taken here too, so Exec can
  // report it without reading any row.
  void Describe() {
    idx_t n = duckdb_column_count(&result);
    for (idx_t i = 0; i < n; ++i) {
      columns.push_back(Text(duckdb_column_name(&result, i), ""));
      types.push_back(duckdb_column_type(&result, i));
      logical.push_back(duckdb_column_logical_type(&result, i));
    }
    rows_changed = static_cast<std::int64_t>(duckdb_rows_changed(&result));
  }

  // Reads the current row's element of a column that stores fixed-size values back to back: row 3
  // of an INTEGER column starts 12 bytes in.
  template <class T>
  T At(duckdb_vector v) const {
    T out;
    // memcpy copies the bytes out without relying on the buffer's alignment or declared type.
    std::memcpy(&out, static_cast<const char*>(duckdb_vector_get_data(v)) + row * sizeof(T), sizeof(T));
    return out;
  }

  base::Result<Value> Get(std::size_t col) const {
    // This holds before the first Next and after Next has returned false, when there is no chunk
    // or the row index is past its end.
    if (chunk == nullptr || row >= chunk_size) return base::Err("no current row");
    if (col >= columns.size()) return base::Err(base::Errorf("column index {} out of range", col));
    duckdb_vector v = duckdb_data_chunk_get_vector(chunk, col);
    std::uint64_t* validity = duckdb_vector_get_validity(v);
    // A null validity mask means every row of the vector is valid; otherwise a cleared bit makes
    // the value SQL NULL, whatever the column type.
    if (validity != nullptr && !duckdb_validity_row_is_valid(validity, row)) return Value{};
    // Dispatches on the physical type id read in Describe; every signed integer widens to int64
    // and every unsigned one to uint64.
    switch (types[col]) {
      case DUCKDB_TYPE_SQLNULL: return Value{};
      case DUCKDB_TYPE_BOOLEAN: return Value{At<bool>(v)};
      case DUCKDB_TYPE_TINYINT: return Value{static_cast<std::int64_t>(At<std::int8_t>(v))};
      case DUCKDB_TYPE_SMALLINT: return Value{static_cast<std::int64_t>(At<std::int16_t>(v))};
      case DUCKDB_TYPE_INTEGER: return Value{static_cast<std::int64_t>(At<std::int32_t>(v))};
      case DUCKDB_TYPE_BIGINT: return Value{At<std::int64_t>(v)};
      case DUCKDB_TYPE_UTINYINT: return Value{static_cast<std::uint64_t>(At<std::uint8_t>(v))};
      case DUCKDB_TYPE_USMALLINT: return Value{static_cast<std::uint64_t>(At<std::uint16_t>(v))};
      case DUCKDB_TYPE_UINTEGER: return Value{static_cast<std::uint64_t>(At<std::uint32_t>(v))};
      case DUCKDB_TYPE_UBIGINT: return Value{At<std::uint64_t>(v)};
      case DUCKDB_TYPE_FLOAT: return Value{At<float>(v)};
      case DUCKDB_TYPE_DOUBLE: return Value{At<double>(v)};
      case DUCKDB_TYPE_DATE: return Value{Date{At<std::int32_t>(v)}};
      case DUCKDB_TYPE_TIME: return Value{Time{At<std::int64_t>(v)}};
      case DUCKDB_TYPE_TIMESTAMP: return Value{Timestamp{At<std::int64_t>(v), false}};
      case DUCKDB_TYPE_TIMESTAMP_TZ: return Value{Timestamp{At<std::int64_t>(v), true}};
      case DUCKDB_TYPE_TIMESTAMP_S: {
        std::int64_t s = At<std::int64_t>(v);
        // Checked before multiplying to microseconds so the product cannot overflow int64: any
        // seconds value above INT64_MAX / 1000000, about 9.2e12, is refused.
        if (s > std::numeric_limits<std::int64_t>::max() / 1000000 || s < std::numeric_limits<std::int64_t>::min() / 1000000) {
          return base::Err(base::Errorf("timestamp out of range in column {}", columns[col]));
        }
        return Value{Timestamp{s * 1000000, false}};
      }
      case DUCKDB_TYPE_TIMESTAMP_MS: {
        std::int64_t ms = At<std::int64_t>(v);
        // The same guard for milliseconds: values beyond INT64_MAX / 1000, about 9.2e15, are
        // refused rather than overflowing.
        if (ms > std::numeric_limits<std::int64_t>::max() / 1000 || ms < std::numeric_limits<std::int64_t>::min() / 1000) {
          return base::Err(base::Errorf("timestamp out of range in column {}", columns[col]));
        }
        return Value{Timestamp{ms * 1000, false}};
      }
      // Nanoseconds divided by 1000 always fit in int64, so no range check is needed; the division
      // goes through FloorDiv.
      case DUCKDB_TYPE_TIMESTAMP_NS: return Value{Timestamp{FloorDiv(At<std::int64_t>(v), 1000), false}};
      case DUCKDB_TYPE_INTERVAL: {
        auto iv = At<duckdb_interval>(v);
        return Value{Interval{iv.months, iv.days, iv.micros}};
      }
      // Rendered as decimal text inside a Numeric, since no Value alternative holds 128 bits.
      case DUCKDB_TYPE_HUGEINT: return Value{Numeric{Int128Text(HugeToInt128(At<duckdb_hugeint>(v)))}};
      case DUCKDB_TYPE_UHUGEINT: {
        auto h = At<duckdb_uhugeint>(v);
        // The value is rebuilt from its halves: upper 1 and lower 5 give 2^64 + 5.
        return Value{Numeric{Uint128Text((static_cast<uint128>(h.upper) << 64) | h.lower)}};
      }
      // A UUID is stored as a hugeint and comes back in its text form as a plain string Value.
      case DUCKDB_TYPE_UUID: return Value{UuidText(At<duckdb_hugeint>(v))};
      case DUCKDB_TYPE_VARCHAR:
      case DUCKDB_TYPE_BLOB: {
        // Strings are 16-byte records in the vector, and duckdb_string_t_data takes the record's
        // address because short strings live inside it; the bytes are copied, so the Value
        // outlives the chunk.
        auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v)) + row;
        std::string bytes(duckdb_string_t_data(s), duckdb_string_t_length(*s));
        if (types[col] == DUCKDB_TYPE_BLOB) return Value{Blob{std::move(bytes)}};
        return Value{std::move(bytes)};
      }
      // Width and scale live in the column's logical type, and the unscaled integer comes from
      // whichever integer type the engine stores this decimal in: DECIMAL(5,2) holding 123.45
      // reads 12345 with scale 2, and ScaledText builds the text from the two.
      case DUCKDB_TYPE_DECIMAL: {
        int scale = duckdb_decimal_scale(logical[col]);
        int128 unscaled = 0;
        switch (duckdb_decimal_internal_type(logical[col])) {
          case DUCKDB_TYPE_SMALLINT: unscaled = At<std::int16_t>(v); break;
          case DUCKDB_TYPE_INTEGER: unscaled = At<std::int32_t>(v); break;
          case DUCKDB_TYPE_BIGINT: unscaled = At<std::int64_t>(v); break;
          case DUCKDB_TYPE_HUGEINT: unscaled = HugeToInt128(At<duckdb_hugeint>(v)); break;
          default: return base::Err(base::Errorf("unsupported decimal storage in column {}", columns[col]));
        }
        return Value{Numeric{ScaledText(unscaled, scale)}};
      }
      case DUCKDB_TYPE_ENUM: {
        // An enum cell stores an index into the type's dictionary, in whichever unsigned width the
        // engine chose; the dictionary string it returns is engine memory, copied and then
        // released with duckdb_free.
        idx_t index = 0;
        switch (duckdb_enum_internal_type(logical[col])) {
          case DUCKDB_TYPE_UTINYINT: index = At<std::uint8_t>(v); break;
          case DUCKDB_TYPE_USMALLINT: index = At<std::uint16_t>(v); break;
          case DUCKDB_TYPE_UINTEGER: index = At<std::uint32_t>(v); break;
          default: return base::Err(base::Errorf("unsupported enum storage in column {}", columns[col]));
        }
        char* text = duckdb_enum_dictionary_value(logical[col], index);
        std::string out = text != nullptr ? text : "";
        if (text != nullptr) duckdb_free(text);
        return Value{std::move(out)};
      }
      // Nested types and the remaining types, such as LIST, STRUCT, MAP, UNION, BIT and TIME WITH
      // TIME ZONE, are refused with a hint instead of being converted.
      default:
        return base::Err(base::Errorf("unsupported DuckDB type {} in column {}: cast it to a scalar type in the query",
                                      TypeName(types[col]), columns[col]));
    }
  }
};

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

// A default-constructed or moved-from Rows has no Impl and reports no columns.
std::size_t Rows::ColumnCount() const { return impl_ ? impl_->columns.size() : 0; }

const std::vector<std::string>& Rows::Columns() const {
  // A static empty vector, so the returned reference stays valid for a Rows with no Impl.
  static const std::vector<std::string> kNone;
  return impl_ ? impl_->columns : kNone;
}

std::string Rows::ColumnType(std::size_t col) const {
  if (!impl_ || col >= impl_->types.size()) return "";
  duckdb_type t = impl_->types[col];
  // Decimals report their logical width and scale, such as DECIMAL(18,3); every other type goes
  // through TypeName.
  if (t == DUCKDB_TYPE_DECIMAL) {
    return fmt::format("DECIMAL({},{})", duckdb_decimal_width(impl_->logical[col]),
                       duckdb_decimal_scale(impl_->logical[col]));
  }
  return TypeName(t);
}

std::int64_t Rows::RowsChanged() const { return impl_ ? impl_->rows_changed : 0; }

// The first call fetches the first chunk; later calls step through the current chunk and fetch the
// next one only at its end. With chunks of 2048 and 5 rows, calls 1 to 2048 stay in the first,
// call 2049 fetches the second, and call 2054 finds no chunk and sets done, after which every call
// returns false.
bool Rows::Next() {
  if (!impl_ || impl_->done) return false;
  if (impl_->started && impl_->chunk != nullptr && impl_->row + 1 < impl_->chunk_size) {
    ++impl_->row;
    return true;
  }
  impl_->started = true;
  for (;;) {
    // The previous chunk is released before the next is fetched, so at most one chunk is held; the
    // loop skips any chunk of zero rows.
    if (impl_->chunk != nullptr) duckdb_destroy_data_chunk(&impl_->chunk);
    impl_->chunk = duckdb_fetch_chunk(impl_->result);
    if (impl_->chunk == nullptr) {
      impl_->done = true;
      return false;
    }
    impl_->chunk_size = duckdb_data_chunk_get_size(impl_->chunk);
    impl_->row = 0;
    if (impl_->chunk_size > 0) return true;
  }
}

// Reads one column of the current row; nothing is cached, so calling it twice converts the value
// twice.
base::Result<Value> Rows::Get(std::size_t col) const {
  if (!impl_) return base::Err("no current row");
  return impl_->Get(col);
}

// Converts every column of the current row in order, stopping at the first one that cannot be
// converted and returning its error.
base::Result<std::vector<Value>> Rows::Row() const {
  std::vector<Value> out;
  out.reserve(ColumnCount());
  for (std::size_t i = 0; i < ColumnCount(); ++i) {
    auto v = Get(i);
    if (!v) return base::Err(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// ---- Statement ----

struct Statement::Impl {
  // Keeps the connection alive for as long as the prepared statement, which belongs to it, exists.
  std::shared_ptr<internal::ConnectionHandle> conn;
  duckdb_prepared_statement stmt = nullptr;
  ~Impl() {
    if (stmt != nullptr) duckdb_destroy_prepare(&stmt);
  }
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement() = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

namespace {

// Binds one Value by its alternative: Numeric is bound as text, like a string, and a Timestamp
// marked utc is bound as TIMESTAMP WITH TIME ZONE, any other as a plain TIMESTAMP. The
// static_assert turns any new alternative into a compile error here.
base::Status BindOne(duckdb_prepared_statement s, idx_t i, const Value& v) {
  duckdb_state st = std::visit(
      [&](const auto& x) -> duckdb_state {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return duckdb_bind_null(s, i);
        } else if constexpr (std::is_same_v<T, bool>) {
          return duckdb_bind_boolean(s, i, x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return duckdb_bind_int64(s, i, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return duckdb_bind_uint64(s, i, x);
        } else if constexpr (std::is_same_v<T, float>) {
          return duckdb_bind_float(s, i, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return duckdb_bind_double(s, i, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return duckdb_bind_varchar_length(s, i, x.data(), x.size());
        } else if constexpr (std::is_same_v<T, Blob>) {
          return duckdb_bind_blob(s, i, x.bytes.data(), x.bytes.size());
        } else if constexpr (std::is_same_v<T, Numeric>) {
          return duckdb_bind_varchar_length(s, i, x.text.data(), x.text.size());
        } else if constexpr (std::is_same_v<T, Date>) {
          return duckdb_bind_date(s, i, duckdb_date{x.days});
        } else if constexpr (std::is_same_v<T, Time>) {
          return duckdb_bind_time(s, i, duckdb_time{x.micros});
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return x.utc ? duckdb_bind_timestamp_tz(s, i, duckdb_timestamp{x.micros})
                       : duckdb_bind_timestamp(s, i, duckdb_timestamp{x.micros});
        } else {
          static_assert(std::is_same_v<T, Interval>);
          return duckdb_bind_interval(s, i, duckdb_interval{x.months, x.days, x.micros});
        }
      },
      v);
  if (st != DuckDBSuccess) {
    // The engine's message is read from the prepared statement, with a fixed text when there is
    // none.
    return base::Err(base::Errorf("failed to bind parameter {}: {}", i, Text(duckdb_prepare_error(s), "bind refused")));
  }
  return {};
}

// Runs a prepared statement to its materialised result. The query becomes
// the connection's running query when its pending result is made, so an
// interrupt from then on, also one made at once for a context that is
// already done, stops it.
base::Result<std::unique_ptr<Rows::Impl>> Run(const std::shared_ptr<internal::ConnectionHandle>& conn,
                                              duckdb_prepared_statement stmt, const base::Context& ctx) {
  // A context that is already done never starts the statement.
  if (auto e = ctx.Err()) return base::Err(*e);
  duckdb_pending_result pending = nullptr;
  if (duckdb_pending_prepared(stmt, &pending) != DuckDBSuccess) {
    // The pending result is destroyed even on failure; a context that became done meanwhile is
    // reported in preference to the engine's message, so a cancellation reads as one.
    std::string msg = Text(duckdb_pending_error(pending), "failed to start statement");
    duckdb_destroy_pending(&pending);
    if (auto e = ctx.Err()) return base::Err(*e);
    return base::Err(msg);
  }
  auto rows = std::make_unique<Rows::Impl>();
  rows->conn = conn;
  duckdb_state st;
  {
    // The raw handle is captured by value, and the hook lives only for this block, so an interrupt
    // reaches the connection only while this statement executes, not after it has returned.
    duckdb_connection c = conn->conn;
    base::CancelHook hook = ctx.OnCancel([c] { duckdb_interrupt(c); });
    st = duckdb_execute_pending(pending, &rows->result);
  }
  // The pending result is released once execution has filled rows->result.
  duckdb_destroy_pending(&pending);
  if (st != DuckDBSuccess) {
    std::string msg = Text(duckdb_result_error(&rows->result), "statement failed");
    // Cancellation again wins over the engine's message; rows already owns the failed result and
    // destroys it on return.
    if (auto e = ctx.Err()) return base::Err(*e);
    return base::Err(msg);
  }
  // Columns are described only on success, so a Rows never reads a failed result.
  rows->Describe();
  return rows;
}

base::Result<duckdb_prepared_statement> PrepareRaw(duckdb_connection conn, const std::string& sql) {
  duckdb_prepared_statement stmt = nullptr;
  if (duckdb_prepare(conn, sql.c_str(), &stmt) != DuckDBSuccess) {
    // A statement that failed to prepare is still read for its message and then destroyed.
    std::string msg = Text(duckdb_prepare_error(stmt), "failed to prepare statement");
    duckdb_destroy_prepare(&stmt);
    return base::Err(msg);
  }
  return stmt;
}

base::Status BindAll(duckdb_prepared_statement stmt, const std::vector<Value>& params) {
  // Counts must match exactly: a statement with 2 placeholders given 3 values fails with
  // "statement takes 2 parameters, 3 given" before anything is bound.
  idx_t want = duckdb_nparams(stmt);
  if (want != params.size()) {
    return base::Err(base::Errorf("statement takes {} parameters, {} given", want, params.size()));
  }
  // Earlier bindings are cleared only when there is something to bind, so a statement without
  // parameters skips the call.
  if (!params.empty() && duckdb_clear_bindings(stmt) != DuckDBSuccess) return base::Err("failed to clear bindings");
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Engine parameter indices start at 1, so params[0] binds to index 1; binding stops at the
    // first refusal and leaves earlier parameters bound.
    if (auto st = BindOne(stmt, i + 1, params[i]); !st) return st;
  }
  return {};
}

}  // namespace

std::size_t Statement::ParamCount() const { return impl_ ? duckdb_nparams(impl_->stmt) : 0; }

base::Status Statement::Bind(const std::vector<Value>& params) {
  if (!impl_) return base::Err("statement is closed");
  // Binding holds the connection's mutex, so it cannot interleave with a statement running on the
  // same connection.
  std::lock_guard lk(impl_->conn->mu);
  return BindAll(impl_->stmt, params);
}

// Runs the statement and keeps only the count of changed rows; the result itself is released when
// rows goes out of scope.
base::Result<std::int64_t> Statement::Exec(const base::Context& ctx) {
  auto rows = Query(ctx);
  if (!rows) return base::Err(rows.error());
  return rows->RowsChanged();
}

base::Result<Rows> Statement::Query(const base::Context& ctx) {
  if (!impl_) return base::Err("statement is closed");
  // Held for the whole run, so another statement or an append on the same connection waits until
  // this one's result is materialised.
  std::lock_guard lk(impl_->conn->mu);
  auto r = Run(impl_->conn, impl_->stmt, ctx);
  if (!r) return base::Err(r.error());
  return Rows(std::move(*r));
}

// ---- Connection ----

base::Result<Rows> Connection::Query(const base::Context& ctx, const std::string& sql,
                                     const std::vector<Value>& params) {
  if (!handle_) return base::Err("connection is closed");
  // One lock covers prepare, bind and run, so no other call on this connection slips between them.
  std::lock_guard lk(handle_->mu);
  auto stmt = PrepareRaw(handle_->conn, sql);
  if (!stmt) return base::Err(stmt.error());
  // The temporary statement is destroyed on every return, including after Run succeeded, while the
  // returned Rows lives on.
  base::ScopeExit free_stmt([&] { duckdb_destroy_prepare(&*stmt); });
  if (auto st = BindAll(*stmt, params); !st) return base::Err(st.error());
  auto r = Run(handle_, *stmt, ctx);
  if (!r) return base::Err(r.error());
  return Rows(std::move(*r));
}

base::Result<std::int64_t> Connection::Exec(const base::Context& ctx, const std::string& sql,
                                            const std::vector<Value>& params) {
  // Takes the same path as Query; only the changed-row count is kept.
  auto rows = Query(ctx, sql, params);
  if (!rows) return base::Err(rows.error());
  return rows->RowsChanged();
}

base::Result<Statement> Connection::Prepare(const std::string& sql) {
  if (!handle_) return base::Err("connection is closed");
  std::lock_guard lk(handle_->mu);
  auto stmt = PrepareRaw(handle_->conn, sql);
  if (!stmt) return base::Err(stmt.error());
  auto impl = std::make_unique<Statement::Impl>();
  impl->conn = handle_;
  // The Statement takes ownership of the prepared handle and destroys it in ~Impl.
  impl->stmt = *stmt;
  return Statement(std::move(impl));
}

void Connection::Interrupt() const {
  // Takes no lock, so it can reach a statement that is running while holding the mutex; on a
  // closed connection it does nothing.
  if (handle_) duckdb_interrupt(handle_->conn);
}

// Drops this object's reference only; open statements, rows and appenders keep the engine
// connection.
void Connection::Close() { handle_.reset(); }

// ---- Appender ----

struct Appender::Impl {
  std::shared_ptr<internal::ConnectionHandle> conn;
  duckdb_appender app = nullptr;
  std::size_t columns = 0;
  std::vector<duckdb_type> types;  // of the table's columns, in order
  // Index of the last value the engine refused in AppendRow, or kNoColumn until one is refused; a
  // failed end of row does not set it.
  std::size_t failed_column = kNoColumn;
  // Set by Close; afterwards appends and flushes are refused and Close returns success.
  bool closed = false;

  ~Impl() {
    // Destroying takes the connection's mutex like every other appender call; this Impl holds
    // conn, so the mutex still exists.
    if (app != nullptr) {
      std::lock_guard lk(conn->mu);
      duckdb_appender_destroy(&app);
    }
  }
  // Prefers the engine's own message about the appender over the fallback.
  base::Error Failure(const char* fallback) const { return base::Error(Text(duckdb_appender_error(app), fallback)); }
};

Appender::Appender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Appender::Appender() = default;
Appender::Appender(Appender&&) noexcept = default;
Appender& Appender::operator=(Appender&&) noexcept = default;
Appender::~Appender() = default;

base::Result<Appender> Connection::NewAppender(const std::string& schema, const std::string& table) {
  if (!handle_) return base::Err("connection is closed");
  std::lock_guard lk(handle_->mu);
  auto impl = std::make_unique<Appender::Impl>();
  impl->conn = handle_;
  // An empty schema is passed to the engine as null.
  if (duckdb_appender_create(handle_->conn, schema.empty() ? nullptr : schema.c_str(), table.c_str(), &impl->app) !=
      DuckDBSuccess) {
    std::string msg = Text(duckdb_appender_error(impl->app), "failed to create appender");
    // A failed create may still leave an appender object that holds the error, so its message is
    // read first and then the object is destroyed.
    duckdb_appender_destroy(&impl->app);
    impl->app = nullptr;
    return base::Err(msg);
  }
  // Column types are read once here, and the sql::Value AppendRow uses them to choose how to
  // append times; a column whose type cannot be read is recorded as INVALID.
  impl->columns = duckdb_appender_column_count(impl->app);
  for (std::size_t i = 0; i < impl->columns; ++i) {
    duckdb_logical_type t = duckdb_appender_column_type(impl->app, i);
    impl->types.push_back(t != nullptr ? duckdb_get_type_id(t) : DUCKDB_TYPE_INVALID);
    if (t != nullptr) duckdb_destroy_logical_type(&t);
  }
  return Appender(std::move(impl));
}

std::size_t Appender::ColumnCount() const { return impl_ ? impl_->columns : 0; }
std::size_t Appender::FailedColumn() const { return impl_ ? impl_->failed_column : kNoColumn; }

base::Status Appender::AppendRow(const std::vector<Value>& row) {
  if (!impl_ || impl_->closed) return base::Err("appender is closed");
  // The width check comes before the lock and before any append, so a row of the wrong size leaves
  // nothing behind.
  if (row.size() != impl_->columns) {
    return base::Err(base::Errorf("row has {} values for {} columns", row.size(), impl_->columns));
  }
  std::lock_guard lk(impl_->conn->mu);
  duckdb_appender a = impl_->app;
  for (const Value& v : row) {
    duckdb_state st = std::visit(
        [&](const auto& x) -> duckdb_state {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return duckdb_append_null(a);
          } else if constexpr (std::is_same_v<T, bool>) {
            return duckdb_append_bool(a, x);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return duckdb_append_int64(a, x);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            return duckdb_append_uint64(a, x);
          } else if constexpr (std::is_same_v<T, float>) {
            return duckdb_append_float(a, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return duckdb_append_double(a, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return duckdb_append_varchar_length(a, x.data(), x.size());
          } else if constexpr (std::is_same_v<T, Blob>) {
            return duckdb_append_blob(a, x.bytes.data(), x.bytes.size());
          } else if constexpr (std::is_same_v<T, Numeric>) {
            return duckdb_append_varchar_length(a, x.text.data(), x.text.size());
          } else if constexpr (std::is_same_v<T, Date>) {
            return duckdb_append_date(a, duckdb_date{x.days});
          } else if constexpr (std::is_same_v<T, Time>) {
            return duckdb_append_time(a, duckdb_time{x.micros});
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            if (!x.utc) return duckdb_append_timestamp(a, duckdb_timestamp{x.micros});
            // An instant goes in as one, never through the session's zone.
            duckdb_value tz = duckdb_create_timestamp_tz(duckdb_timestamp{x.micros});
            duckdb_state s = duckdb_append_value(a, tz);
            // The value is destroyed after the append, whatever the append returned.
            duckdb_destroy_value(&tz);
            return s;
          } else {
            static_assert(std::is_same_v<T, Interval>);
            return duckdb_append_interval(a, duckdb_interval{x.months, x.days, x.micros});
          }
        },
        v);
    if (st != DuckDBSuccess) {
      // The failing index is the value's offset in row, so a refusal of the third value records 2.
      impl_->failed_column = static_cast<std::size_t>(&v - row.data());
      return base::Err(impl_->Failure("failed to append value"));
    }
  }
  // A row is complete only when end_row succeeds; a failure here leaves failed_column unchanged.
  if (duckdb_appender_end_row(a) != DuckDBSuccess) return base::Err(impl_->Failure("failed to end row"));
  return {};
}

namespace {

// A time into a column of the given type: an instant into a TIMESTAMP WITH
// TIME ZONE column, never through the session's zone; its wall time (the
// digits it was delivered with) into any other.
duckdb_state AppendSQLTime(duckdb_appender a, duckdb_type column, const sql::Time& t) {
  if (column == DUCKDB_TYPE_TIMESTAMP_TZ) {
    // Goes in as microseconds since the epoch: unix_seconds 1 and nanos 1500 give 1000001 micros,
    // dropping nanoseconds below a microsecond.
    duckdb_value tz = duckdb_create_timestamp_tz(duckdb_timestamp{t.unix_seconds * 1000000 + t.nanos / 1000});
    duckdb_state s = duckdb_append_value(a, tz);
    duckdb_destroy_value(&tz);
    return s;
  }
  // Any other column, including INVALID for a type that could not be read at creation, receives
  // the wall time that WallTimestamp derives.
  return duckdb_append_timestamp(a, duckdb_timestamp{WallTimestamp(t).micros});
}

}  // namespace

// Appends a row of sql::Value like the Value overload, but dispatches on kind(); a time is the one
// kind whose append depends on the target column's type.
base::Status Appender::AppendRow(std::span<const sql::Value> row) {
  if (!impl_ || impl_->closed) return base::Err("appender is closed");
  if (row.size() != impl_->columns) {
    return base::Err(base::Errorf("row has {} values for {} columns", row.size(), impl_->columns));
  }
  std::lock_guard lk(impl_->conn->mu);
  duckdb_appender a = impl_->app;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const sql::Value& v = row[i];
    // Starts as an error, so a kind with no case below is reported as a refused value.
    duckdb_state st = DuckDBError;
    switch (v.kind()) {
      case sql::Kind::kNull: st = duckdb_append_null(a); break;
      case sql::Kind::kText: st = duckdb_append_varchar_length(a, v.text().data(), v.text().size()); break;
      case sql::Kind::kBytes: st = duckdb_append_blob(a, v.bytes().data(), v.bytes().size()); break;
      case sql::Kind::kInt: st = duckdb_append_int64(a, v.int_value()); break;
      case sql::Kind::kUint: st = duckdb_append_uint64(a, v.uint_value()); break;
      case sql::Kind::kFloat32: st = duckdb_append_float(a, v.float32_value()); break;
      case sql::Kind::kFloat64: st = duckdb_append_double(a, v.float64_value()); break;
      case sql::Kind::kBool: st = duckdb_append_bool(a, v.bool_value()); break;
      case sql::Kind::kTime:
        // Column types come from NewAppender; an index past them falls back to INVALID and so to
        // the wall-time path.
        st = AppendSQLTime(a, i < impl_->types.size() ? impl_->types[i] : DUCKDB_TYPE_INVALID, v.time_value());
        break;
    }
    if (st != DuckDBSuccess) {
      impl_->failed_column = i;
      return base::Err(impl_->Failure("failed to append value"));
    }
  }
  if (duckdb_appender_end_row(a) != DuckDBSuccess) return base::Err(impl_->Failure("failed to end row"));
  return {};
}

// Calls the engine's flush under the connection's lock and refuses a closed appender.
base::Status Appender::Flush() {
  if (!impl_ || impl_->closed) return base::Err("appender is closed");
  std::lock_guard lk(impl_->conn->mu);
  if (duckdb_appender_flush(impl_->app) != DuckDBSuccess) return base::Err(impl_->Failure("failed to flush appender"));
  return {};
}

base::Status Appender::Close() {
  // Closing twice, or closing a default Appender, succeeds without touching the engine.
  if (!impl_ || impl_->closed) return {};
  std::lock_guard lk(impl_->conn->mu);
  // Marked closed before the engine call, so even a failed close leaves the appender closed: the
  // failure is reported once, and later calls are refused.
  impl_->closed = true;
  if (duckdb_appender_close(impl_->app) != DuckDBSuccess) return base::Err(impl_->Failure("failed to close appender"));
  return {};
}

}  // namespace orvane::platform::duckdb
