#include "pkg/platform/sql/mysql_driver.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/platform/sql/resolver.h"
#include "pkg/platform/sql/timeparse.h"

namespace orvane::platform::sql {

namespace {

constexpr unsigned kBinaryCharset = 63;

struct ColumnInfo {
  enum_field_types type;
  bool is_unsigned = false;
  bool binary = false;
  unsigned decimals = 0;
  unsigned long width = 0;  // display width (4 for YEAR)
};

std::string ColumnName(const MYSQL_FIELD& f, bool with_alias) {
  std::string name(f.name, f.name_length);
  if (with_alias && f.table_length > 0) return std::string(f.table, f.table_length) + "." + name;
  return name;
}

ColumnInfo InfoOf(const MYSQL_FIELD& f) {
  return ColumnInfo{f.type, (f.flags & UNSIGNED_FLAG) != 0, f.charsetnr == kBinaryCharset, f.decimals, f.length};
}

bool IsInteger(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool IsDate(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_DATETIME2 || t == MYSQL_TYPE_TIMESTAMP2;
}
bool IsTextual(enum_field_types t) {
  return t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL || t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_TIME2 ||
         t == MYSQL_TYPE_JSON || IsDate(t);
}

template <class N>
bool ParseNum(std::string_view s, N& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsTimestamp(enum_field_types t) { return t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_TIMESTAMP2; }

// How the connection's date and time texts become times (loc). A TIMESTAMP
// holds an instant, and the server writes it in the session's zone, which
// the connection fixes at UTC: it is read as UTC and shown in loc's zone. A
// DATETIME or DATE holds a wall time without zone: with loc naming a zone it
// is that zone's; otherwise it keeps its digits at offset zero, so that no
// zone the process happens to run in (TZ) moves or rewrites it.
struct Location {
  bool local = false;
  std::shared_ptr<const TimeZone> zone;

  static Location Of(const MySQLConfig& cfg) { return Location{cfg.local_time, cfg.zone}; }
  Time Read(const internal::WallTime& w, enum_field_types type) const {
    if (IsTimestamp(type)) return Show(internal::AtOffset(w, 0));
    return zone ? internal::InZone(w, *zone) : internal::AtOffset(w, 0);
  }
  Time Show(const Time& t) const {
    if (zone) return Time{t.unix_seconds, t.nanos, zone->OffsetAt(t.unix_seconds)};
    return local ? t.InLocalZone() : t.InUTC();
  }
  // The wall time a time is sent as: the named zone's, else UTC's, which a
  // TIMESTAMP column of the UTC session stores as that instant and a
  // DATETIME column reads back as the same time.
  Time Wall(const Time& t) const {
    if (zone) return Time{t.unix_seconds, t.nanos, zone->OffsetAt(t.unix_seconds)};
    return t.InUTC();
  }
};

// A date or date-time text of the server as a time, under the connection's
// settings; nothing when it is to stay text. A zero date ("0000-00-00",
// "0000-00-00 00:00:00") is no instant, so like a date with a zero month or
// day it stays the server's own text rather than become some other day.
std::optional<Time> DateValue(std::string_view s, enum_field_types type, const Location& loc) {
  std::string_view rest;
  auto w = internal::ParseWallTime(s, &rest, false);
  if (!w || !rest.empty()) return std::nullopt;
  return loc.Read(*w, type);
}

// The zero YEAR ("0000") is the server's marker of no year, not the year 0:
// it stays text, as wide as the column shows it.
std::string ZeroYearText(const ColumnInfo& c) { return std::string(c.width > 0 && c.width <= 4 ? c.width : 4, '0'); }

void DecodeText(const ColumnInfo& c, bool parse_time, const Location& loc, std::string_view s, Value& out) {
  if (c.type == MYSQL_TYPE_YEAR && !s.empty() && s.find_first_not_of('0') == std::string_view::npos) {
    out.SetText(s);
    return;
  }
  if (IsInteger(c.type)) {
    if (c.is_unsigned && c.type != MYSQL_TYPE_YEAR) {
      std::uint64_t n;
      if (ParseNum(s, n)) {
        out = n;
        return;
      }
    } else {
      std::int64_t n;
      if (ParseNum(s, n)) {
        out = n;
        return;
      }
    }
  } else if (c.type == MYSQL_TYPE_FLOAT) {
    float f;
    if (ParseNum(s, f)) {
      out = f;
      return;
    }
  } else if (c.type == MYSQL_TYPE_DOUBLE) {
    double f;
    if (ParseNum(s, f)) {
      out = f;
      return;
    }
  } else if (IsDate(c.type) && parse_time) {
    if (auto t = DateValue(s, c.type, loc)) {
      out = *t;
      return;
    }
  } else if (c.type == MYSQL_TYPE_BIT || (c.binary && !IsTextual(c.type))) {
    out.SetBytes(s);
    return;
  }
  out.SetText(s);
}

std::string FormatFraction(unsigned long micros, unsigned decimals) {
  if (decimals == 0 || decimals > 6) {
    if (micros == 0) return "";
    decimals = 6;
  }
  std::string f = fmt::format("{:06}", micros);
  return "." + f.substr(0, decimals);
}

// A MYSQL_TIME from the binary protocol, as the text protocol would give it.
std::string TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  if (type == MYSQL_TYPE_TIME || type == MYSQL_TYPE_TIME2) {
    return fmt::format("{}{:02}:{:02}:{:02}{}", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute, t.second,
                       FormatFraction(t.second_part, decimals));
  }
  std::string date = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) return date;
  return fmt::format("{} {:02}:{:02}:{:02}{}", date, t.hour, t.minute, t.second, FormatFraction(t.second_part, decimals));
}

base::Error ClientError(MYSQL* m, std::string_view password) {
  return base::Error(MaskSecret(fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)),
                                password));
}

base::Error StmtError(MYSQL_STMT* s, std::string_view password) {
  return base::Error(MaskSecret(
      fmt::format("Error {} ({}): {}", mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)), password));
}

bool ConnectionLost(unsigned err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR ||
         err == CR_CONN_HOST_ERROR || err == CR_SERVER_LOST_EXTENDED;
}

class MySQLConn;

// A cancellation hook that cuts the session's socket, which makes a blocked
// read or write fail at once.
class Interrupter {
 public:
  Interrupter() = default;
  Interrupter(const base::Context& ctx, MYSQL* m, std::atomic<bool>* cancelled) {
    hook_ = ctx.OnCancel([m, cancelled] {
      cancelled->store(true);
      ::shutdown(static_cast<int>(mysql_get_socket(m)), SHUT_RDWR);
    });
  }

 private:
  base::CancelHook hook_;
};

// Parameter buffers for a prepared statement.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::int64_t> ints;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<signed char> bools;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  ParamBinds(std::span<const Value> args, const Location& loc) {
    std::size_t n = args.size();
    binds.resize(n);
    ints.resize(n);
    doubles.resize(n);
    floats.resize(n);
    bools.resize(n);
    times.resize(n);
    lengths.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      switch (v.kind()) {
        case Kind::kNull: b.buffer_type = MYSQL_TYPE_NULL; break;
        case Kind::kText:
        case Kind::kBytes: {
          const std::string& s = v.kind() == Kind::kText ? v.text() : v.bytes();
          b.buffer_type = v.kind() == Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          b.buffer = const_cast<char*>(s.data());
          b.buffer_length = s.size();
          lengths[i] = s.size();
          b.length = &lengths[i];
          break;
        }
        case Kind::kInt:
        case Kind::kUint:
          ints[i] = v.kind() == Kind::kInt ? v.int_value() : static_cast<std::int64_t>(v.uint_value());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = v.kind() == Kind::kUint;
          break;
        case Kind::kFloat32:
          floats[i] = v.float32_value();
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &floats[i];
          break;
        case Kind::kFloat64:
          doubles[i] = v.float64_value();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case Kind::kBool:
          bools[i] = v.bool_value() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &bools[i];
          break;
        case Kind::kTime: {
          const Time& t = v.time_value();
          Time at = loc.Wall(t);
          base::CivilTime c = at.Civil();
          MYSQL_TIME& mt = times[i];
          std::memset(&mt, 0, sizeof mt);
          mt.year = static_cast<unsigned>(c.tm.tm_year + 1900);
          mt.month = static_cast<unsigned>(c.tm.tm_mon + 1);
          mt.day = static_cast<unsigned>(c.tm.tm_mday);
          mt.hour = static_cast<unsigned>(c.tm.tm_hour);
          mt.minute = static_cast<unsigned>(c.tm.tm_min);
          mt.second = static_cast<unsigned>(c.tm.tm_sec);
          mt.second_part = static_cast<unsigned long>(c.nanos / 1000);
          mt.time_type = MYSQL_TIMESTAMP_DATETIME;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &mt;
          break;
        }
      }
    }
  }
};

// Rows of a plain query, streamed with mysql_use_result.
class TextRows final : public DriverRows {
 public:
  TextRows(MySQLConn* conn, MYSQL* m, MYSQL_RES* res, Interrupter cut, bool parse_time, Location loc, bool alias)
      : conn_(conn), m_(m), res_(res), cut_(std::move(cut)), parse_time_(parse_time), loc_(std::move(loc)) {
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) {
      columns_.push_back(ColumnName(fields[i], alias));
      info_.push_back(InfoOf(fields[i]));
    }
  }
  ~TextRows() override;
  const std::vector<std::string>& Columns() const override { return columns_; }
  base::Result<bool> Next(const base::Context& ctx, std::vector<Value>& row) override;
  base::Status Close() override;

 private:
  MySQLConn* conn_;
  MYSQL* m_;
  MYSQL_RES* res_;
  Interrupter cut_;
  bool parse_time_;
  Location loc_;
  std::vector<std::string> columns_;
  std::vector<ColumnInfo> info_;
  bool at_end_ = false;
};

// Rows of a prepared statement, fetched unbuffered.
class StmtRows final : public DriverRows {
 public:
  StmtRows(MySQLConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta, Interrupter cut, bool parse_time, Location loc,
           bool alias);
  ~StmtRows() override;
  const std::vector<std::string>& Columns() const override { return columns_; }
  base::Result<bool> Next(const base::Context& ctx, std::vector<Value>& row) override;
  base::Status Close() override;
  base::Status Bind();

 private:
  struct Column {
    ColumnInfo info;
    std::string buf;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    std::int64_t i = 0;
    double d = 0;
    float f = 0;
    MYSQL_TIME t{};
  };
  MySQLConn* conn_;
  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_;
  Interrupter cut_;
  bool parse_time_;
  Location loc_;
  std::vector<std::string> columns_;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
  bool at_end_ = false;
};

class MySQLConn final : public DriverConn {
 public:
  MySQLConn(MYSQL* m, const MySQLConfig& cfg) : m_(m), password_(cfg.password), parse_time_(cfg.parse_time),
                                                loc_(Location::Of(cfg)), alias_(cfg.columns_with_alias) {}
  ~MySQLConn() override { (void)Close(); }

  base::Status Ping(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Err(*err);
    Interrupter cut(ctx, m_, &cancelled_);
    if (mysql_ping(m_) != 0) return base::Err(Failure(ctx, ClientError(m_, password_), mysql_errno(m_)));
    return {};
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                std::span<const Value> args) override {
    if (auto err = ctx.Err()) return base::Err(*err);
    Interrupter cut(ctx, m_, &cancelled_);
    if (!args.empty()) {
      auto stmt = Prepare(ctx, query, args);
      if (!stmt) return base::Err(stmt.error());
      MYSQL_STMT* s = *stmt;
      ExecResult r{static_cast<std::int64_t>(mysql_stmt_affected_rows(s)),
                   static_cast<std::int64_t>(mysql_stmt_insert_id(s))};
      if (MYSQL_RES* meta = mysql_stmt_result_metadata(s)) {
        mysql_free_result(meta);
        mysql_stmt_free_result(s);
      }
      mysql_stmt_close(s);
      return r;
    }
    if (mysql_real_query(m_, query.data(), query.size()) != 0) {
      return base::Err(Failure(ctx, ClientError(m_, password_), mysql_errno(m_), true));
    }
    ExecResult r;
    for (;;) {
      MYSQL_RES* res = mysql_store_result(m_);
      if (res != nullptr) {
        mysql_free_result(res);
      } else if (mysql_field_count(m_) != 0) {
        return base::Err(Failure(ctx, ClientError(m_, password_), mysql_errno(m_)));
      } else {
        r.rows_affected = static_cast<std::int64_t>(mysql_affected_rows(m_));
        r.last_insert_id = static_cast<std::int64_t>(mysql_insert_id(m_));
      }
      int more = mysql_next_result(m_);
      if (more == -1) break;
      if (more > 0) return base::Err(Failure(ctx, ClientError(m_, password_), mysql_errno(m_)));
    }
    return r;
  }

  base::Result<std::unique_ptr<DriverRows>> Query(const base::Context& ctx, std::string_view query,
                                                  std::span<const Value> args) override {
    if (auto err = ctx.Err()) return base::Err(*err);
    Interrupter cut(ctx, m_, &cancelled_);
    if (!args.empty()) {
      auto stmt = Prepare(ctx, query, args);
      if (!stmt) return base::Err(stmt.error());
      MYSQL_RES* meta = mysql_stmt_result_metadata(*stmt);
      auto rows = std::make_unique<StmtRows>(this, *stmt, meta, std::move(cut), parse_time_, loc_, alias_);
      if (auto st = rows->Bind(); !st) return base::Err(st.error());
      return std::unique_ptr<DriverRows>(std::move(rows));
    }
    if (mysql_real_query(m_, query.data(), query.size()) != 0) {
      return base::Err(Failure(ctx, ClientError(m_, password_), mysql_errno(m_), true));
    }
    MYSQL_RES* res = mysql_use_result(m_);
    if (res == nullptr) {
      if (mysql_field_count(m_) != 0) return base::Err(Failure(ctx, ClientError(m_, password_), mysql_errno(m_)));
      // A statement without rows: an empty result with no columns.
      return std::unique_ptr<DriverRows>(std::make_unique<TextRows>(this, m_, nullptr, std::move(cut), parse_time_, loc_, alias_));
    }
    return std::unique_ptr<DriverRows>(std::make_unique<TextRows>(this, m_, res, std::move(cut), parse_time_, loc_, alias_));
  }

  // A cut from a cancellation that came just after the call finished also
  // leaves the session dead.
  bool IsValid() const override { return m_ != nullptr && !broken_ && !cancelled_.load(); }

  base::Status Close() override {
    if (m_ != nullptr) {
      mysql_close(m_);
      m_ = nullptr;
    }
    return {};
  }

  // The error of a failed call: the context's when it was cancelled, and a
  // lost session marks the connection broken.
  base::Error Failure(const base::Context& ctx, base::Error err, unsigned code, bool before_send = false) {
    if (cancelled_.load() || ConnectionLost(code)) broken_ = true;
    if (cancelled_.load() && ctx.Err()) return *ctx.Err();
    // "Server has gone away" on sending means the statement never ran.
    if (before_send && code == CR_SERVER_GONE_ERROR) return err.WithDetail(BadConnection{true});
    return err;
  }
  const std::string& password() const { return password_; }
  void MarkBroken() { broken_ = true; }
  // A stream given up in mid-result leaves the session unusable.
  base::Status StopIfDone(const base::Context& ctx) {
    if (auto err = ctx.Err()) {
      broken_ = true;
      return base::Err(*err);
    }
    return {};
  }
  MYSQL* handle() { return m_; }

 private:
  base::Result<MYSQL_STMT*> Prepare(const base::Context& ctx, std::string_view query, std::span<const Value> args) {
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (s == nullptr) return base::Err(Failure(ctx, ClientError(m_, password_), mysql_errno(m_)));
    auto fail = [&](bool before_send = false) {
      base::Error err = Failure(ctx, StmtError(s, password_), mysql_stmt_errno(s), before_send);
      mysql_stmt_close(s);
      return base::Err(err);
    };
    if (mysql_stmt_prepare(s, query.data(), query.size()) != 0) return fail(true);
    if (mysql_stmt_param_count(s) != args.size()) {
      base::Error err = base::Errorf("sql: expected {} arguments, got {}", mysql_stmt_param_count(s), args.size());
      mysql_stmt_close(s);
      return base::Err(err);
    }
    ParamBinds p(args, loc_);
    if (mysql_stmt_bind_param(s, p.binds.data()) != 0) return fail();
    if (mysql_stmt_execute(s) != 0) return fail();
    return s;
  }

  MYSQL* m_;
  std::string password_;
  bool parse_time_;
  Location loc_;
  bool alias_;
  bool broken_ = false;
  std::atomic<bool> cancelled_{false};
};

TextRows::~TextRows() {
  if (res_ != nullptr) {
    if (!at_end_) {
      // Left half-way: cut the session instead of reading the rest of a
      // large result just to throw it away.
      ::shutdown(static_cast<int>(mysql_get_socket(m_)), SHUT_RDWR);
      conn_->MarkBroken();
    }
    mysql_free_result(res_);
  }
}

base::Result<bool> TextRows::Next(const base::Context& ctx, std::vector<Value>& row) {
  if (at_end_ || res_ == nullptr) return false;
  if (auto st = conn_->StopIfDone(ctx); !st) return base::Err(st.error());
  MYSQL_ROW r = mysql_fetch_row(res_);
  if (r == nullptr) {
    at_end_ = true;
    if (mysql_errno(m_) != 0) return base::Err(conn_->Failure(ctx, ClientError(m_, conn_->password()), mysql_errno(m_)));
    return false;
  }
  unsigned long* lengths = mysql_fetch_lengths(res_);
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (r[i] == nullptr) {
      row[i].SetNull();
    } else {
      DecodeText(info_[i], parse_time_, loc_, std::string_view(r[i], lengths[i]), row[i]);
    }
  }
  return true;
}

base::Status TextRows::Close() {
  if (res_ == nullptr || !at_end_) return {};  // the destructor settles an early close
  mysql_free_result(res_);
  res_ = nullptr;
  // Later results of a multi-statement call are drained and dropped.
  while (mysql_next_result(m_) == 0) {
    if (MYSQL_RES* more = mysql_store_result(m_)) mysql_free_result(more);
  }
  return {};
}

StmtRows::StmtRows(MySQLConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta, Interrupter cut, bool parse_time, Location loc,
                   bool alias)
    : conn_(conn), stmt_(stmt), meta_(meta), cut_(std::move(cut)), parse_time_(parse_time), loc_(std::move(loc)) {
  if (meta_ == nullptr) {
    at_end_ = true;
    return;
  }
  unsigned n = mysql_num_fields(meta_);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
  cols_.resize(n);
  binds_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    columns_.push_back(ColumnName(fields[i], alias));
    cols_[i].info = InfoOf(fields[i]);
  }
}

base::Status StmtRows::Bind() {
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    Column& c = cols_[i];
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &c.is_null;
    b.error = &c.error;
    b.length = &c.length;
    enum_field_types t = c.info.type;
    if (IsInteger(t)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = c.info.is_unsigned;
    } else if (t == MYSQL_TYPE_FLOAT) {
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.f;
    } else if (t == MYSQL_TYPE_DOUBLE) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
    } else if (IsDate(t) || t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_TIME2) {
      b.buffer_type = (t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_TIME2) ? MYSQL_TYPE_TIME
                      : (t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE) ? MYSQL_TYPE_DATE
                                                                          : MYSQL_TYPE_DATETIME;
      b.buffer = &c.t;
      b.buffer_length = sizeof c.t;
    } else {
      if (c.buf.empty()) c.buf.resize(256);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.buf.data();
      b.buffer_length = c.buf.size();
    }
  }
  if (!binds_.empty() && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    return base::Err(StmtError(stmt_, conn_->password()));
  }
  return {};
}

StmtRows::~StmtRows() {
  if (!at_end_ && meta_ != nullptr) {
    ::shutdown(static_cast<int>(mysql_get_socket(conn_->handle())), SHUT_RDWR);
    conn_->MarkBroken();
  }
  if (meta_ != nullptr) mysql_free_result(meta_);
  mysql_stmt_close(stmt_);
}

base::Result<bool> StmtRows::Next(const base::Context& ctx, std::vector<Value>& row) {
  if (at_end_) return false;
  if (auto st = conn_->StopIfDone(ctx); !st) return base::Err(st.error());
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    at_end_ = true;
    return false;
  }
  if (rc == 1) {
    at_end_ = true;
    return base::Err(conn_->Failure(ctx, StmtError(stmt_, conn_->password()), mysql_stmt_errno(stmt_)));
  }
  // Texts longer than their buffer are fetched again into a larger one.
  bool rebind = false;
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    Column& c = cols_[i];
    if (c.is_null || binds_[i].buffer_type != MYSQL_TYPE_STRING || c.length <= binds_[i].buffer_length) continue;
    c.buf.resize(c.length);
    binds_[i].buffer = c.buf.data();
    binds_[i].buffer_length = c.buf.size();
    if (mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
      at_end_ = true;
      return base::Err(StmtError(stmt_, conn_->password()));
    }
    rebind = true;
  }
  if (rebind && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    at_end_ = true;
    return base::Err(StmtError(stmt_, conn_->password()));
  }
  row.resize(cols_.size());
  for (std::size_t i = 0; i < cols_.size(); ++i) {
    Column& c = cols_[i];
    Value& v = row[i];
    enum_field_types t = c.info.type;
    if (c.is_null) {
      v.SetNull();
    } else if (t == MYSQL_TYPE_YEAR && c.i == 0) {
      v.SetText(ZeroYearText(c.info));
    } else if (IsInteger(t)) {
      if (c.info.is_unsigned && t != MYSQL_TYPE_YEAR) {
        v = static_cast<std::uint64_t>(c.i);
      } else {
        v = c.i;
      }
    } else if (t == MYSQL_TYPE_FLOAT) {
      v = c.f;
    } else if (t == MYSQL_TYPE_DOUBLE) {
      v = c.d;
    } else if (binds_[i].buffer_type != MYSQL_TYPE_STRING) {
      std::string text = TimeText(c.t, binds_[i].buffer_type, c.info.decimals);
      std::optional<Time> time;
      if (parse_time_ && IsDate(t)) time = DateValue(text, t, loc_);
      if (time) {
        v = *time;
      } else {
        v.SetText(text);
      }
    } else {
      DecodeText(c.info, parse_time_, loc_, std::string_view(c.buf.data(), c.length), v);
    }
  }
  return true;
}

base::Status StmtRows::Close() {
  if (!at_end_) return {};  // the destructor settles an early close
  mysql_stmt_free_result(stmt_);
  return {};
}

using SteadyClock = std::chrono::steady_clock;

// Why a non-blocking client call ended.
enum class Ended { kNormally, kCancelled, kLimit };

// Drives a non-blocking client call (mysql_*_start) to its end: waits for
// the socket events it asks for and continues it (cont) with those that
// came. When the context is done (wake becomes readable) or the deadline
// passes, every further wait of the call ends as timed out, so that it
// fails at once instead of waiting on a server that does not answer.
template <class Cont>
Ended DriveNonBlocking(MYSQL* m, int status, const base::Context& ctx, int wake, SteadyClock::time_point deadline,
                       Cont cont) {
  Ended ended = Ended::kNormally;
  while (status != 0) {
    if (ended != Ended::kNormally) {
      status = cont(MYSQL_WAIT_TIMEOUT);
      continue;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      ended = Ended::kLimit;
      continue;
    }
    bool lib_timer = false;  // the call's own timeout comes first
    if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
      auto own = static_cast<long long>(mysql_get_timeout_value_ms(m));
      if (own < left) {
        left = own;
        lib_timer = true;
      }
    }
    short events = 0;
    if ((status & MYSQL_WAIT_READ) != 0) events |= POLLIN;
    if ((status & MYSQL_WAIT_WRITE) != 0) events |= POLLOUT;
    if ((status & MYSQL_WAIT_EXCEPT) != 0) events |= POLLPRI;
    pollfd fds[2] = {{static_cast<int>(mysql_get_socket(m)), events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    if (n < 0) {
      if (errno == EINTR) continue;
      ended = Ended::kLimit;  // the wait itself failed: give the call up
      continue;
    }
    if (fds[1].revents != 0) {
      if (ctx.Done()) {
        ended = Ended::kCancelled;
        continue;
      }
      std::uint64_t v;
      (void)!::read(wake, &v, sizeof v);
    }
    int got = 0;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) got |= MYSQL_WAIT_READ;
    if ((fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) got |= MYSQL_WAIT_WRITE;
    if ((fds[0].revents & POLLPRI) != 0) got |= MYSQL_WAIT_EXCEPT;
    got &= status;
    if (got == 0 && n == 0 && lib_timer) got = MYSQL_WAIT_TIMEOUT;
    if (got == 0) continue;
    status = cont(got);
  }
  return ended;
}

class MySQLConnector final : public Connector {
 public:
  explicit MySQLConnector(MySQLConfig cfg) : cfg_(std::move(cfg)) {}

  base::Result<std::unique_ptr<DriverConn>> Connect(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Err(*err);
    static std::once_flag init;
    std::call_once(init, [] { mysql_library_init(0, nullptr, nullptr); });
    // The whole opening, the host name's look-up and the charsets included,
    // runs within one limit and ends at once when the context does: the
    // look-up is ours, the client's calls run non-blocking and their waits
    // are ours (the later statements block as usual).
    const std::chrono::seconds limit = cfg_.connect_timeout.count() > 0 ? cfg_.connect_timeout : kConnectLimit;
    SteadyClock::time_point deadline = SteadyClock::now() + limit;
    if (auto dl = ctx.Deadline(); dl && *dl < deadline) deadline = *dl;

    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return base::Err("failed to create wake-up descriptor");
    base::ScopeExit close_wake([wake] { ::close(wake); });
    base::CancelHook hook = ctx.OnCancel([wake] {
      std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });

    // The client would look a name up itself, blocking and outside the
    // limit: it is handed the addresses instead, tried in turn. Only a
    // certificate checked against the name (tls=true) needs the name itself;
    // the client then looks it up once more, after ours has answered.
    std::vector<std::string> hosts = {cfg_.host};
    if (cfg_.unix_socket.empty() && !cfg_.host.empty()) {
      auto addrs = LookupForConnect(ctx, cfg_.host, deadline, limit);
      if (!addrs) {
        if (auto err = ctx.Err()) return base::Err(*err);
        return base::Err(base::Error(MaskSecret(addrs.error().message(), cfg_.password)));
      }
      if (cfg_.tls != "true") hosts = std::move(*addrs);
    }
    std::optional<base::Error> last;
    for (const std::string& host : hosts) {
      bool unreachable = false;
      auto conn = Attempt(ctx, host, wake, deadline, limit, unreachable);
      if (conn) return conn;
      last = conn.error();
      // Another address of the name may answer; any other failure is the
      // server's word (or the limit), the same at every address.
      if (!unreachable) break;
    }
    return base::Err(*last);
  }

  std::string DriverName() const override { return "mysql"; }

 private:
  // One opening at one host (an address, or the name for tls=true);
  // `unreachable` tells a failure to reach it at all.
  base::Result<std::unique_ptr<DriverConn>> Attempt(const base::Context& ctx, const std::string& host, int wake,
                                                     SteadyClock::time_point deadline, std::chrono::seconds limit,
                                                     bool& unreachable) {
    unreachable = false;
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return base::Err("out of memory");
    auto fail = [&](base::Error err) {
      mysql_close(m);
      return base::Err(err);
    };
    unsigned protocol = cfg_.unix_socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    // A server must never be able to read the client's files.
    unsigned local_infile = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    // A list of charsets is tried after the handshake, in order; the
    // handshake takes the default.
    std::vector<std::string> charsets = base::Split(cfg_.charset, ",");
    mysql_options(m, MYSQL_SET_CHARSET_NAME, charsets.size() == 1 ? cfg_.charset.c_str() : "utf8mb4");
    std::size_t stack = 512 * 1024;  // TLS and authentication plugins run on the call's own stack
    mysql_options(m, MYSQL_OPT_NONBLOCK, &stack);
    if (unsigned t = static_cast<unsigned>(cfg_.read_timeout.count()); t > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &t);
    if (unsigned t = static_cast<unsigned>(cfg_.write_timeout.count()); t > 0)
      mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
    if (cfg_.max_allowed_packet > 0) mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &cfg_.max_allowed_packet);
    if (cfg_.auth_plugins) {
      mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, cfg_.auth_plugins->c_str());
      my_bool cleartext = cfg_.auth_plugins->find("mysql_clear_password") != std::string::npos;
      mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &cleartext);
    }
    // Names checked by the parser: letters, digits and "_" only.
    std::string set_names;
    if (!cfg_.collation.empty()) {
      set_names = "SET NAMES " + cfg_.charset + " COLLATE " + cfg_.collation;
      mysql_options(m, MYSQL_INIT_COMMAND, set_names.c_str());
    }
    // TIMESTAMP texts are written in the session's zone, which would
    // otherwise be whatever the server is set to: in UTC they are read back
    // as the instants stored.
    if (cfg_.parse_time) mysql_options(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
    if (cfg_.tls == "true" || cfg_.tls == "skip-verify") {
      my_bool on = 1, verify = cfg_.tls == "true" ? 1 : 0;
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    } else if (cfg_.tls == "preferred") {
      // TLS when the server offers it, its certificate unchecked (as this
      // form defines it); a plain session otherwise.
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      my_bool verify = 0;
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    // What ended a call that did not end normally.
    auto cut = [&](Ended ended) -> std::optional<base::Error> {
      if (ended == Ended::kNormally) return std::nullopt;
      if (auto err = ctx.Err()) return *err;
      return ConnectLimitError(limit);
    };
    const char* db = cfg_.database.empty() ? nullptr : cfg_.database.c_str();
    MYSQL* connected = nullptr;
    int status = mysql_real_connect_start(&connected, m, cfg_.unix_socket.empty() ? host.c_str() : nullptr,
                                          cfg_.user.c_str(), cfg_.password.c_str(), db,
                                          static_cast<unsigned>(cfg_.port),
                                          cfg_.unix_socket.empty() ? nullptr : cfg_.unix_socket.c_str(), 0);
    if (cfg_.unix_socket.empty()) SetKeepAlive(static_cast<int>(mysql_get_socket(m)));
    Ended ended = DriveNonBlocking(m, status, ctx, wake, deadline,
                                   [&](int got) { return mysql_real_connect_cont(&connected, m, got); });
    if (auto err = cut(ended)) return fail(*err);
    if (connected == nullptr) {
      unreachable = mysql_errno(m) == CR_CONN_HOST_ERROR || mysql_errno(m) == CR_CONNECTION_ERROR;
      return fail(ClientError(m, cfg_.password));
    }
    if (charsets.size() > 1) {
      std::optional<base::Error> last;
      for (const std::string& cs : charsets) {
        int rc = 0;
        status = mysql_set_character_set_start(&rc, m, cs.c_str());
        ended = DriveNonBlocking(m, status, ctx, wake, deadline,
                                 [&](int got) { return mysql_set_character_set_cont(&rc, m, got); });
        if (auto err = cut(ended)) return fail(*err);
        if (rc == 0) {
          last.reset();
          break;
        }
        last = ClientError(m, cfg_.password);
      }
      if (last) {
        return fail(base::Error(
            MaskSecret(fmt::format("no charset of {} was accepted: {}", cfg_.charset, last->message()), cfg_.password)));
      }
    }
    return std::unique_ptr<DriverConn>(std::make_unique<MySQLConn>(m, cfg_));
  }

  MySQLConfig cfg_;
};

class MySQLDriver final : public Driver {
 public:
  base::Result<std::shared_ptr<Connector>> OpenConnector(std::string_view dsn) override {
    auto cfg = ParseMySQLDSN(dsn);
    if (!cfg) return base::Err(cfg.error());
    return NewMySQLConnector(std::move(*cfg));
  }
};

std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

base::Result<std::chrono::seconds> ParseTimeout(std::string_view v) {
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  long long n = 0;
  if (digits == 0 || !ParseNum(v.substr(0, digits), n)) return base::Err(base::Errorf("invalid timeout: {}", v));
  std::string_view unit = v.substr(digits);
  if (unit == "ms") return std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(n));
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::seconds(n * 60);
  if (unit == "h") return std::chrono::seconds(n * 3600);
  return base::Err(base::Errorf("invalid timeout: {}", v));
}

}  // namespace

namespace {

// The boolean spellings connection texts of this form accept.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

bool IsName(std::string_view v) {
  return !v.empty() && v.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
}

// Plugins that never see the password itself, beside the two that the
// connection text can allow or forbid.
constexpr const char* kOtherAuthPlugins = "client_ed25519,caching_sha2_password,sha256_password,auth_gssapi_client";

}  // namespace

namespace {

base::Status ParseDSNInto(std::string_view dsn, MySQLConfig& cfg) {
  std::size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return base::Err("invalid DSN: missing the slash separating the database name");
  }
  std::string_view left = dsn.substr(0, slash);
  std::size_t at = left.rfind('@');
  std::string_view netaddr = left;
  if (at != std::string_view::npos) {
    std::string_view userinfo = left.substr(0, at);
    std::size_t colon = userinfo.find(':');
    cfg.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(userinfo.substr(colon + 1));
    netaddr = left.substr(at + 1);
  }
  std::string_view net = netaddr;
  std::string_view addr;
  if (std::size_t paren = netaddr.find('('); paren != std::string_view::npos) {
    if (!netaddr.ends_with(")")) return base::Err("invalid DSN: network address not terminated (missing closing brace)");
    net = netaddr.substr(0, paren);
    addr = netaddr.substr(paren + 1, netaddr.size() - paren - 2);
  }
  if (net.empty() || net == "tcp") {
    if (!addr.empty()) {
      std::string_view host = addr;
      std::string_view port;
      if (addr.front() == '[') {
        std::size_t close = addr.find(']');
        if (close == std::string_view::npos) return base::Err("invalid DSN: bad IPv6 address");
        host = addr.substr(1, close - 1);
        if (close + 1 < addr.size()) {
          if (addr[close + 1] != ':') return base::Err("invalid DSN: bad address");
          port = addr.substr(close + 2);
        }
      } else if (std::size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
      }
      if (!host.empty()) cfg.host = std::string(host);
      if (!port.empty()) {
        int p = 0;
        if (!ParseNum(port, p) || p <= 0 || p > 65535) return base::Err(base::Errorf("invalid DSN: bad port {}", port));
        cfg.port = p;
      }
    }
  } else if (net == "unix") {
    if (addr.empty()) return base::Err("invalid DSN: unix needs a socket path");
    cfg.unix_socket = std::string(addr);
  } else {
    return base::Err(base::Errorf("invalid DSN: unsupported network {}", net));
  }
  std::string_view rest = dsn.substr(slash + 1);
  std::size_t q = rest.find('?');
  cfg.database = QueryUnescape(rest.substr(0, q));
  if (q == std::string_view::npos) return {};
  bool charset_given = false;
  std::optional<bool> native_passwords, cleartext_passwords;
  for (const std::string& param : base::Split(rest.substr(q + 1), "&")) {
    if (param.empty()) continue;
    std::size_t eq = param.find('=');
    std::string key = param.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : QueryUnescape(std::string_view(param).substr(eq + 1));
    auto boolean = [&]() -> base::Result<bool> {
      auto b = ParseBool(value);
      if (!b) return base::Err(base::Errorf("invalid value for {}: {}", key, value));
      return *b;
    };
    if (key == "parseTime") {
      auto b = boolean();
      if (!b) return base::Err(b.error());
      cfg.parse_time = *b;
    } else if (key == "readTimeout" || key == "writeTimeout") {
      auto t = ParseTimeout(value);
      if (!t) return base::Err(base::Errorf("invalid value for {}: {}", key, value));
      (key == "readTimeout" ? cfg.read_timeout : cfg.write_timeout) = *t;
    } else if (key == "collation") {
      if (!IsName(value) || value.find('_') == std::string::npos) {
        return base::Err(base::Errorf("invalid value for collation: {}", value));
      }
      cfg.collation = value;
    } else if (key == "maxAllowedPacket") {
      unsigned long n = 0;
      if (value.empty() || !ParseNum(value, n)) return base::Err(base::Errorf("invalid value for maxAllowedPacket: {}", value));
      cfg.max_allowed_packet = n;  // 0: the default
    } else if (key == "allowNativePasswords" || key == "allowCleartextPasswords") {
      auto b = boolean();
      if (!b) return base::Err(b.error());
      (key == "allowNativePasswords" ? native_passwords : cleartext_passwords) = *b;
    } else if (key == "columnsWithAlias") {
      auto b = boolean();
      if (!b) return base::Err(b.error());
      cfg.columns_with_alias = *b;
    } else if (key == "interpolateParams" || key == "multiStatements" || key == "rejectReadOnly" ||
               key == "clientFoundRows") {
      // An export sends single statements with their values apart, reads
      // without writing and never fails over, so these change nothing.
      auto b = boolean();
      if (!b) return base::Err(b.error());
    } else if (key == "loc") {
      cfg.zone.reset();
      cfg.local_time = value == "Local";
      if (value != "Local" && value != "UTC" && !value.empty()) {
        auto zone = TimeZone::Load(value);
        if (!zone) return base::Err(base::Errorf("invalid value for loc: {}", zone.error().message()));
        cfg.zone = *zone;
      }
    } else if (key == "timeout") {
      auto t = ParseTimeout(value);
      if (!t) return base::Err(t.error());
      cfg.connect_timeout = *t;
    } else if (key == "tls") {
      std::string lower = base::ToLower(value);
      if (auto b = ParseBool(value)) {
        cfg.tls = *b ? "true" : "false";
      } else if (lower == "skip-verify" || lower == "preferred") {
        cfg.tls = lower;
      } else {
        // Any other value names a TLS configuration that a program of this
        // form registers in code; this one registers none.
        return base::Err(base::Errorf(
            "invalid value for tls: no TLS configuration named {} exists (use true, false, skip-verify or preferred)",
            value));
      }
    } else if (key == "charset") {
      auto names = base::Split(value, ",");
      if (!std::all_of(names.begin(), names.end(), [](const std::string& n) { return IsName(n); })) {
        return base::Err(base::Errorf("invalid value for charset: {}", value));
      }
      cfg.charset = value;
      charset_given = true;
    } else {
      return base::Err(base::Errorf("unsupported connection parameter {}", key));
    }
  }
  if (charset_given) {
    // charset wins over collation: the server's default collation of it.
    cfg.collation.clear();
  } else if (!cfg.collation.empty()) {
    cfg.charset = cfg.collation.substr(0, cfg.collation.find('_'));
  }
  if (native_passwords || cleartext_passwords) {
    std::string plugins = kOtherAuthPlugins;
    if (native_passwords.value_or(true)) plugins += ",mysql_native_password";
    if (cleartext_passwords.value_or(false)) plugins += ",mysql_clear_password";
    cfg.auth_plugins = plugins;
  }
  return {};
}

}  // namespace

base::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  // A value may echo part of the password when the text is malformed.
  if (auto st = ParseDSNInto(dsn, cfg); !st) return base::Err(MaskSecret(st.error().message(), cfg.password));
  return cfg;
}

std::shared_ptr<Connector> NewMySQLConnector(MySQLConfig cfg) {
  return std::make_shared<MySQLConnector>(std::move(cfg));
}

std::shared_ptr<Driver> NewMySQLDriver() { return std::make_shared<MySQLDriver>(); }

}  // namespace orvane::platform::sql
