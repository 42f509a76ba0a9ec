#include "pkg/platform/sql/postgres_driver.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/platform/sql/cancel_wake.h"
#include "pkg/platform/sql/number.h"
#include "pkg/platform/sql/postgres_dsn.h"
#include "pkg/platform/sql/postgres_value.h"
#include "pkg/platform/sql/resolver.h"

namespace orvane::platform::sql {

namespace {

using internal::ParseNum;
using namespace internal::postgres;

base::Error ResultError(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (primary == nullptr) return base::Error(TrimMessage(PQresultErrorMessage(res)));
  std::string text = fmt::format("{}: {}", severity != nullptr ? severity : "ERROR", primary);
  if (state != nullptr) text += fmt::format(" (SQLSTATE {})", state);
  return base::Error(text);
}

bool IsCopy(ExecStatusType st) { return st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH; }

class PGConn;

class PGRows final : public DriverRows {
 public:
  PGRows(PGConn* conn, PGresult* first, base::Context ctx, base::CancelHook hook);
  ~PGRows() override;
  const std::vector<std::string>& Columns() const override { return columns_; }
  base::Result<bool> Next(const base::Context& ctx, std::vector<Value>& row) override;
  base::Status Close() override;

 private:
  PGConn* conn_;
  PGresult* pending_;  // a result received but not yet handed out
  base::Context ctx_;  // the query's, for the wait for the statement's end in Close
  base::CancelHook hook_;
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  bool raw_text_;         // the session's text is not UTF-8
  bool at_end_ = false;   // the final result of the row set has arrived
  bool drained_ = false;  // every result of the statement has been read
};

class PGConn final : public DriverConn {
 public:
  PGConn(PGconn* conn, CancelWake wake, std::vector<std::string> secrets)
      : conn_(conn), wake_(std::move(wake)), secrets_(std::move(secrets)) {}
  ~PGConn() override { (void)Close(); }

  base::Status Ping(const base::Context& ctx) override {
    auto r = Exec(ctx, "", {});
    if (!r) return base::Err(r.error());
    return {};
  }

  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view query,
                                std::span<const Value> args) override {
    base::CancelHook hook = Arm(ctx);
    if (auto st = Send(ctx, query, args, false); !st) return base::Err(st.error());
    ExecResult result;
    std::optional<base::Error> first_error;
    for (;;) {
      auto r = GetResult(ctx);
      if (!r) return base::Err(r.error());
      PGresult* res = *r;
      if (res == nullptr) break;
      ExecStatusType st = PQresultStatus(res);
      if (IsCopy(st)) {
        PQclear(res);
        broken_ = true;
        return base::Err("sql: COPY statements are not supported");
      }
      if (st == PGRES_FATAL_ERROR && !first_error) first_error = ResultError(res);
      if (st == PGRES_COMMAND_OK) {
        std::int64_t n = 0;
        std::string_view tuples = PQcmdTuples(res);
        if (!tuples.empty()) (void)ParseNum(tuples, n);
        result.rows_affected = n;
      }
      PQclear(res);
    }
    if (first_error) return base::Err(*first_error);
    return result;
  }

  base::Result<std::unique_ptr<DriverRows>> Query(const base::Context& ctx, std::string_view query,
                                                  std::span<const Value> args) override {
    base::CancelHook hook = Arm(ctx);
    if (auto st = Send(ctx, query, args, true); !st) return base::Err(st.error());
    auto r = GetResult(ctx);
    if (!r) return base::Err(r.error());
    PGresult* res = *r;
    if (res == nullptr) return base::Err("sql: query holds no statement");
    ExecStatusType st = PQresultStatus(res);
    if (IsCopy(st)) {
      PQclear(res);
      broken_ = true;
      return base::Err("sql: COPY statements are not supported");
    }
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      base::Error err = ResultError(res);
      PQclear(res);
      if (auto d = Drain(ctx); !d) return base::Err(d.error());
      return base::Err(err);
    }
    return std::unique_ptr<DriverRows>(std::make_unique<PGRows>(this, res, ctx, std::move(hook)));
  }

  bool IsValid() const override { return conn_ != nullptr && !broken_ && PQstatus(conn_) == CONNECTION_OK; }

  base::Status Close() override {
    if (conn_ != nullptr) {
      PQfinish(conn_);
      conn_ = nullptr;
    }
    wake_ = CancelWake();
    return {};
  }

  // The next result of the running statement, waiting for the server as long
  // as the context allows; nullptr once the statement is complete. On
  // cancellation the session is given up, since its state is no longer
  // known: closing it ends the statement on the server (the session asks
  // the server to check for that while statements run, where it can).
  base::Result<PGresult*> GetResult(const base::Context& ctx) {
    while (PQisBusy(conn_)) {
      pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) {
        wake_.Clear();
        if (auto err = ctx.Err()) {
          // No cancel request: it is a connection of its own, which a server
          // that does not answer would hold as long as this one. The server
          // ends the statement when it finds the session gone.
          broken_ = true;
          return base::Err(*err);
        }
      }
      if (fds[0].revents != 0 && PQconsumeInput(conn_) == 0) {
        broken_ = true;
        return base::Err(Failure("failed to read from server"));
      }
    }
    return PQgetResult(conn_);
  }

  // Reads and drops what is left of the running statement.
  base::Status Drain(const base::Context& ctx) {
    std::optional<base::Error> first;
    for (;;) {
      auto r = GetResult(ctx);
      if (!r) return base::Err(r.error());
      if (*r == nullptr) break;
      if (PQresultStatus(*r) == PGRES_FATAL_ERROR && !first) first = ResultError(*r);
      PQclear(*r);
    }
    if (first) return base::Err(*first);
    return {};
  }

  // Reads what is left of the running statement while it arrives within the
  // grace period; true when the statement is complete.
  bool DrainWithin(std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      while (!PQisBusy(conn_)) {
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) return true;
        PQclear(r);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{PQsocket(conn_), POLLIN, 0};
      int n = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return false;
      if (n > 0 && PQconsumeInput(conn_) == 0) return false;
    }
  }

  void MarkBroken() { broken_ = true; }
  // The session's text is in another encoding than UTF-8.
  bool RawText() const {
    const char* enc = conn_ != nullptr ? PQparameterStatus(conn_, "client_encoding") : nullptr;
    return enc == nullptr || std::string_view(enc) != "UTF8";
  }

 private:
  base::CancelHook Arm(const base::Context& ctx) { return wake_.Arm(ctx); }

  base::Status Send(const base::Context& ctx, std::string_view query, std::span<const Value> args, bool single_row) {
    if (auto err = ctx.Err()) return base::Err(*err);
    if (!IsValid()) {
      broken_ = true;
      return base::Err(base::Error("connection is not open").WithDetail(BadConnection{true}));
    }
    std::string q(query);
    int ok;
    if (args.empty()) {
      ok = PQsendQuery(conn_, q.c_str());
    } else {
      Params p(args);
      ok = PQsendQueryParams(conn_, q.c_str(), static_cast<int>(args.size()), p.types.data(), p.values.data(),
                             p.lengths.data(), p.formats.data(), 0);
    }
    if (ok == 0) {
      bool dead = PQstatus(conn_) != CONNECTION_OK;
      broken_ = true;
      base::Error err = Failure("failed to send statement");
      // A statement that could not be sent to a dead session never ran.
      return base::Err(dead ? err.WithDetail(BadConnection{true}) : err);
    }
    if (single_row) (void)PQsetSingleRowMode(conn_);
    return {};
  }

  base::Error Failure(std::string_view step) {
    std::string msg = TrimMessage(PQerrorMessage(conn_));
    return base::Error(Mask(msg.empty() ? std::string(step) : fmt::format("{}: {}", step, msg), secrets_));
  }

  PGconn* conn_;
  CancelWake wake_;
  std::vector<std::string> secrets_;
  bool broken_ = false;
};

PGRows::PGRows(PGConn* conn, PGresult* first, base::Context ctx, base::CancelHook hook)
    : conn_(conn), pending_(first), ctx_(std::move(ctx)), hook_(std::move(hook)), raw_text_(conn->RawText()) {
  int n = PQnfields(first);
  for (int i = 0; i < n; ++i) {
    columns_.emplace_back(PQfname(first, i));
    types_.push_back(PQftype(first, i));
  }
}

PGRows::~PGRows() {
  if (pending_ != nullptr) PQclear(pending_);
  // Given up half-way: drop the session rather than read the rest of a large
  // result; the server stops when it finds the session gone.
  if (!drained_) conn_->MarkBroken();
}

base::Result<bool> PGRows::Next(const base::Context& ctx, std::vector<Value>& row) {
  for (;;) {
    if (at_end_) return false;
    PGresult* res = pending_;
    pending_ = nullptr;
    if (res == nullptr) {
      auto r = conn_->GetResult(ctx);
      if (!r) {
        drained_ = true;  // the session is given up already
        return base::Err(r.error());
      }
      res = *r;
      if (res == nullptr) {
        at_end_ = drained_ = true;
        return false;
      }
    }
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_SINGLE_TUPLE) {
      row.resize(columns_.size());
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        int c = static_cast<int>(i);
        // Only an empty value can be NULL: most values take two calls.
        const int len = PQgetlength(res, 0, c);
        if (len == 0 && PQgetisnull(res, 0, c)) {
          row[i].SetNull();
        } else {
          DecodeValue(types_[i], std::string_view(PQgetvalue(res, 0, c), static_cast<std::size_t>(len)), raw_text_,
                      row[i]);
        }
      }
      PQclear(res);
      return true;
    }
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) {
      PQclear(res);
      at_end_ = true;
      return false;
    }
    base::Error err = ResultError(res);
    PQclear(res);
    at_end_ = true;
    if (auto d = conn_->Drain(ctx); !d) {
      drained_ = true;
      return base::Err(err);
    }
    drained_ = true;
    return base::Err(err);
  }
}

base::Status PGRows::Close() {
  if (drained_) return {};
  if (!at_end_) {
    if (pending_ != nullptr) {
      PQclear(pending_);
      pending_ = nullptr;
    }
    // The rest of a short result is usually here already; a long one is
    // left to the destructor, which gives the session up.
    if (conn_->DrainWithin(std::chrono::milliseconds(20))) drained_ = at_end_ = true;
    return {};
  }
  drained_ = true;
  return conn_->Drain(ctx_);
}

class PGConnector final : public Connector {
 public:
  explicit PGConnector(PostgresConfig cfg) : cfg_(std::move(cfg)) {}

  base::Result<std::unique_ptr<DriverConn>> Connect(const base::Context& ctx) override {
    if (auto err = ctx.Err()) return base::Err(*err);
    // Opening the session, its settings and the host names' look-up
    // included, runs within one limit.
    const std::chrono::seconds limit =
        cfg_.connect_timeout && *cfg_.connect_timeout > 0 ? std::chrono::seconds(*cfg_.connect_timeout) : kConnectLimit;
    std::optional<std::chrono::steady_clock::time_point> deadline = std::chrono::steady_clock::now() + limit;
    // The client would look host names up itself, blocking and outside the
    // limit: each name is looked up here and the client handed its
    // addresses (hostaddr), the name staying for the certificate's check.
    auto addressed = Address(ctx, *deadline, limit);
    if (!addressed) {
      if (auto err = ctx.Err()) return base::Err(*err);
      return base::Err(base::Error(Mask(addressed.error().message(), cfg_.secrets)));
    }
    // Keepalive and the client encoding come before the connection text,
    // which may set its own; the addresses come after it, replacing its own.
    const std::string idle = std::to_string(kKeepAliveIdleSeconds);
    const std::string interval = std::to_string(kKeepAliveIntervalSeconds);
    const std::string probes = std::to_string(kKeepAliveProbes);
    std::vector<const char*> keywords = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                         "client_encoding", "dbname", "fallback_application_name"};
    std::vector<const char*> values = {"1", idle.c_str(), interval.c_str(), probes.c_str(), "UTF8",
                                       cfg_.dsn.c_str(), "orvane-sync"};
    for (const auto& [k, v] : *addressed) {
      keywords.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* c = PQconnectStartParams(keywords.data(), values.data(), 1);
    if (c == nullptr) return base::Err("out of memory");
    auto fail = [&](std::string msg) {
      PQfinish(c);
      return base::Err(base::Error(Mask(std::move(msg), cfg_.secrets)));
    };
    if (PQstatus(c) == CONNECTION_BAD) return fail(TrimMessage(PQerrorMessage(c)));
    auto wake = CancelWake::Make();
    if (!wake) return fail(wake.error().message());
    base::CancelHook hook = wake->Arm(ctx);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        hook = base::CancelHook();
        return fail(TrimMessage(PQerrorMessage(c)));
      }
      int timeout_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          hook = base::CancelHook();
          return fail(ConnectLimitError(limit).message());
        }
        timeout_ms = static_cast<int>(left.count());
      }
      pollfd fds[2] = {{PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                       {wake->fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0 && ctx.Done()) {
        hook = base::CancelHook();
        PQfinish(c);
        return base::Err(*ctx.Err());
      }
      if (n == 0) continue;  // the deadline check above ends it
      st = PQconnectPoll(c);
    }
    hook = base::CancelHook();
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    auto conn = std::make_unique<PGConn>(c, std::move(*wake), cfg_.secrets);
    auto [setup_ctx, setup_done] = base::WithDeadline(ctx, *deadline);
    base::ScopeExit end_setup([done = setup_done] { done(); });
    auto set_up = [&](const std::string& statements) -> base::Status {
      auto r = conn->Exec(setup_ctx, statements, {});
      if (r) return {};
      if (!ctx.Done() && setup_ctx.Done()) return base::Err(base::Wrapf(ConnectLimitError(limit), "failed to set up session"));
      return base::Err(base::Wrapf(r.error(), "failed to set up session"));
    };
    // Dates in the layout we read, and floats that read back exactly.
    std::string settings = "SET extra_float_digits = 3";
    const char* style = PQparameterStatus(c, "DateStyle");
    if (style == nullptr || !std::string_view(style).starts_with("ISO")) settings += "; SET DateStyle = 'ISO'";
    // A SQL_ASCII database holds bytes in no known encoding, which the
    // server refuses to send as UTF-8 when they are not: they travel as
    // stored, as psql's copy (in the C locale) takes them. An encoding the
    // connection text names is kept.
    const char* server_encoding = PQparameterStatus(c, "server_encoding");
    if (!cfg_.encoding_given && server_encoding != nullptr && std::string_view(server_encoding) == "SQL_ASCII") {
      settings += "; SET client_encoding = 'SQL_ASCII'";
    }
    if (auto st = set_up(settings); !st) return base::Err(st.error());
    // A session given up (a cancelled job) ends its statement on the server
    // as soon as the server finds it gone, also while the statement waits
    // for a lock or scans without sending. Servers before 14 lack the
    // setting, and some systems refuse it: the session then goes on without.
    if (PQserverVersion(c) >= 140000) {
      if (auto st = set_up("SET client_connection_check_interval = '1s'"); !st) {
        if (ctx.Done() || setup_ctx.Done()) return base::Err(st.error());
      }
    }
    return std::unique_ptr<DriverConn>(std::move(conn));
  }

  std::string DriverName() const override { return "postgres"; }

 private:
  // The "host", "hostaddr" and "port" settings that hand the client the
  // addresses of the names among the hosts, one entry per address; none
  // when nothing needs a look-up (sockets, numeric hosts, hostaddr given, or
  // a service file that names the hosts).
  base::Result<std::vector<std::pair<std::string, std::string>>> Address(
      const base::Context& ctx, std::chrono::steady_clock::time_point deadline, std::chrono::seconds limit) const {
    std::vector<std::pair<std::string, std::string>> none;
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v != nullptr ? v : "");
    };
    if (cfg_.service || !env("PGSERVICE").empty()) return none;
    if (!cfg_.hostaddr.empty() || (cfg_.host.empty() && !env("PGHOSTADDR").empty())) return none;
    const std::string host_text = cfg_.host.empty() ? env("PGHOST") : cfg_.host;
    const std::string port_text = cfg_.port.empty() ? env("PGPORT") : cfg_.port;
    if (host_text.empty()) return none;
    const std::vector<std::string> hosts = base::Split(host_text, ",");
    const std::vector<std::string> ports = port_text.empty() ? std::vector<std::string>{} : base::Split(port_text, ",");
    // A count the client refuses is left for it to say so.
    if (ports.size() > 1 && ports.size() != hosts.size()) return none;
    std::vector<std::string> out_hosts, out_addrs, out_ports;
    std::optional<base::Error> failed;
    bool looked_up = false;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const std::string& h = hosts[i];
      const std::string p = ports.size() > 1 ? ports[i] : "";
      if (h.empty() || h.front() == '/' || h.front() == '@' || IsNumericHost(h)) {
        out_hosts.push_back(h);
        out_addrs.emplace_back();
        out_ports.push_back(p);
        continue;
      }
      looked_up = true;
      auto addrs = LookupForConnect(ctx, h, deadline, limit);
      if (!addrs) {
        // Cancelled or out of time: nothing further is tried.
        if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) return base::Err(addrs.error());
        // A name that does not resolve is passed over, as the client does.
        if (!failed) failed = addrs.error();
        continue;
      }
      for (const std::string& a : *addrs) {
        out_hosts.push_back(h);
        out_addrs.push_back(a);
        out_ports.push_back(p);
      }
    }
    if (!looked_up) return none;
    if (out_hosts.empty()) return base::Err(*failed);
    std::vector<std::pair<std::string, std::string>> out = {{"host", base::Join(out_hosts, ",")},
                                                            {"hostaddr", base::Join(out_addrs, ",")}};
    if (ports.size() > 1) out.emplace_back("port", base::Join(out_ports, ","));
    return out;
  }

  PostgresConfig cfg_;
};

class PGDriver final : public Driver {
 public:
  base::Result<std::shared_ptr<Connector>> OpenConnector(std::string_view dsn) override {
    auto cfg = ParsePostgresDSN(dsn);
    if (!cfg) return base::Err(cfg.error());
    return std::shared_ptr<Connector>(std::make_shared<PGConnector>(std::move(*cfg)));
  }
};

}  // namespace

std::shared_ptr<Driver> NewPostgresDriver() { return std::make_shared<PGDriver>(); }

}  // namespace orvane::platform::sql
