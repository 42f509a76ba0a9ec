#include "pkg/platform/sql/mysql_driver.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/platform/sql/cancel_wake.h"
#include "pkg/platform/sql/mysql_value.h"
#include "pkg/platform/sql/resolver.h"

namespace orvane::platform::sql {

namespace {

using namespace internal::mysql;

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
Ended DriveNonBlocking(MYSQL* m, int status, const base::Context& ctx, const CancelWake& wake,
                       SteadyClock::time_point deadline,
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
    pollfd fds[2] = {{static_cast<int>(mysql_get_socket(m)), events, 0}, {wake.fd(), POLLIN, 0}};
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
      wake.Clear();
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

    auto wake = CancelWake::Make();
    if (!wake) return base::Err(wake.error());
    base::CancelHook hook = wake->Arm(ctx);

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
      auto conn = Attempt(ctx, host, *wake, deadline, limit, unreachable);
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
  base::Result<std::unique_ptr<DriverConn>> Attempt(const base::Context& ctx, const std::string& host,
                                                     const CancelWake& wake,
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

}  // namespace

std::shared_ptr<Connector> NewMySQLConnector(MySQLConfig cfg) {
  return std::make_shared<MySQLConnector>(std::move(cfg));
}

std::shared_ptr<Driver> NewMySQLDriver() { return std::make_shared<MySQLDriver>(); }

}  // namespace orvane::platform::sql
