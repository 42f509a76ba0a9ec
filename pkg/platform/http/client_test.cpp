/*
 * Exercises Client against a loopback HTTP server. It covers plain exchanges, streamed bodies, the
 * wording and kinds of transport errors, cancellation and timeouts, body caps, redirects, the
 * https rules, one client shared across threads, stall limits, path handling, and the reuse of
 * pooled handles. Most tests wait on events or condition variables rather than sleeping, so their
 * outcome does not depend on machine speed. TrickleTest releases body bytes one permit at a time
 * and drives a stall clock that moves only by hand. State used by server handlers is declared
 * before the server so that it outlives the server.
 */
#include "pkg/platform/http/client.h"

#include "pkg/base/io.h"

#include <gtest/gtest.h>
#include "testing/support/event.h"
#include "testing/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::platform::http {
namespace {

using namespace std::chrono_literals;

// Adds no members: the loopback server's Start, Url and server() are used as they are.
class TestServer : public testing::LoopbackServer {};

// One client serves three calls in turn. A POST with headers is echoed to show that its body and
// headers reached the server. A 1 MiB PUT is streamed from a reader. A 503 comes back as a
// Response.
TEST(HttpClientTest, RequestAndResponse) {
  TestServer ts;
  std::string seen_body, seen_type, seen_method, seen_custom;
  ts.server().Post("/echo", [&](const httplib::Request& r, httplib::Response& w) {
    seen_body = r.body;
    seen_type = r.get_header_value("Content-Type");
    seen_custom = r.get_header_value("X-Custom");
    w.status = 201;
    w.set_header("X-Reply", "yes");
    w.set_content("{\"ok\":true}", "application/json");
  });
  ts.server().Put("/put", [&](const httplib::Request& r, httplib::Response& w) {
    seen_method = r.method;
    w.set_content(std::to_string(r.body.size()), "text/plain");
  });
  ts.server().Get("/status", [](const httplib::Request&, httplib::Response& w) { w.status = 503; w.set_content("busy", "text/plain"); });

  ts.Start();
  Client c;
  auto r = c.Do(base::Context::Background(),
                Request::Make("POST", ts.Url("/echo"), "{\"a\":1}", {{"Content-Type", "application/json"}, {"X-Custom", "v"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  // A lower-case name: Header matches regardless of case.
  EXPECT_EQ(r->Header("x-reply"), "yes");
  EXPECT_EQ(seen_body, "{\"a\":1}");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_custom, "v");

  // A streamed upload of known size.
  std::string big(1 << 20, 'x');
  base::StringReader reader(big);
  Request put = Request::Make("PUT", ts.Url("/put"));
  put.body_reader = &reader;
  // A known size sets INFILESIZE, so the upload is not chunked, and the server replies with
  // exactly 1048576.
  put.body_size = static_cast<std::int64_t>(big.size());
  r = c.Do(base::Context::Background(), put);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen_method, "PUT");
  EXPECT_EQ(r->body, std::to_string(big.size()));

  // Error statuses are responses, not errors.
  r = c.Do(base::Context::Background(), Request::Make("GET", ts.Url("/status")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
}

TEST(HttpClientTest, StreamingDeliversPiecesInOrderAndStopsOnCallbackError) {
  // Each line is written once the one before has reached the callback: a
  // client that held the body back would never get past the first.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t delivered = 0;  // bytes the callback has been handed
  bool abandoned = false;     // the reading side has given up
  TestServer ts;
  ts.server().Get("/stream", [&](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      std::size_t written = 0;
      for (int i = 0; i < 5; ++i) {
        std::string line = "{\"n\":" + std::to_string(i) + "}\n";
        if (!sink.write(line.data(), line.size())) return false;
        written += line.size();
        std::unique_lock lk(mu);
        // Waits until the callback has counted every byte written so far. abandoned lets the
        // provider stop once the client has given up, instead of waiting out kSafetyLimit.
        if (!cv.wait_for(lk, testing::kSafetyLimit, [&] { return delivered >= written || abandoned; })) return false;
        if (abandoned) return false;
      }
      sink.done();
      return true;
    });
  });
  ts.Start();
  Client c;
  std::string got;
  int head_status = 0;
  auto r = c.Stream(base::Context::Background(), Request::Make("GET", ts.Url("/stream")),
                    [&](std::string_view piece) -> base::Status {
                      got.append(piece);
                      {
                        std::lock_guard lk(mu);
                        delivered += piece.size();
                      }
                      cv.notify_all();
                      return {};
                    },
                    [&](const Response& head) -> base::Status { head_status = head.status; return {}; });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(got, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
  // With on_data given, resp.body stays empty.
  EXPECT_TRUE(r->body.empty());

  {
    std::lock_guard lk(mu);
    // Reset for the second run, whose callback fails on its first piece.
    delivered = 0;
  }
  r = c.Stream(base::Context::Background(), Request::Make("GET", ts.Url("/stream")),
               [&](std::string_view) -> base::Status { return base::Err("stop here"); });
  {
    std::lock_guard lk(mu);
    // Set only after the call returns, to free the server's provider, which is still waiting after
    // the first line.
    abandoned = true;
  }
  cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stop here");
}

TEST(HttpClientTest, TransportErrorsAreWordedForClassification) {
  // Nothing listens on this port, so the connect fails with CURLE_COULDNT_CONNECT, and the exact
  // message checks the method, the quoted URL and the dial wording.
  testing::RefusedLoopbackPort refused;
  int port = refused.port();
  Client c;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
  auto r = c.Do(base::Context::Background(), Request::Make("POST", url, "{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  ASSERT_NE(r.error().As<TransportError>(), nullptr);
  EXPECT_EQ(r.error().As<TransportError>()->kind, TransportErrorKind::ConnectionRefused);

  // An ftp URL is refused by Stream's own scheme check before any handle is used.
  r = c.Do(base::Context::Background(), Request::Make("GET", "ftp://127.0.0.1/x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unsupported protocol scheme"), std::string::npos);
}

TEST(HttpClientTest, CancellationAndTimeoutsCutOffAtOnce) {
  // The server holds every answer until the test ends: each call can only
  // end through its cancellation, deadline or timeout. (Declared before the
  // server, whose handlers use them until it stops.)
  testing::Event release;
  std::atomic<int> arrived{0};
  std::atomic<int> answered{0};
  TestServer ts;
  ts.server().Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    ++arrived;
    release.Wait();
    ++answered;
    w.set_content("late", "text/plain");
  });
  ts.Start();
  base::ScopeExit unblock([&] { release.Set(); });
  Client c;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only after the handler has counted the request, so the test checks a cancellation
  // during the wait, not one before sending.
  std::jthread canceller([&, cancel = cancel] {
    // Cancelled once the request is with the server.
    EXPECT_TRUE(testing::WaitUntil([&] { return arrived.load() >= 1; }));
    cancel();
  });
  auto r = c.Do(ctx, Request::Make("GET", ts.Url("/slow")));
  canceller.join();
  ASSERT_FALSE(r);
  // No answer was produced: the call returned while the handler still waited on release.
  EXPECT_EQ(answered.load(), 0);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  // The text after the quoted URL is the context's own error message, chained as the cause by
  // Transport.
  EXPECT_EQ(r.error().message(), "Get \"" + ts.Url("/slow") + "\": context canceled");

  // A deadline on the context ends the call the same way, but the cause matches
  // ErrDeadlineExceeded.
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 100ms);
  r = c.Do(dctx, Request::Make("GET", ts.Url("/slow")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));

  ClientOptions o;
  o.timeout = 200ms;
  Client quick(o);
  // The client's own timeout, not the context's, gives CURLE_OPERATION_TIMEDOUT. The request had
  // been sent, so the kind is Timeout rather than ConnectTimeout.
  r = quick.Do(base::Context::Background(), Request::Make("GET", ts.Url("/slow")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().As<TransportError>()->kind, TransportErrorKind::Timeout);
  EXPECT_EQ(answered.load(), 0);
}

TEST(HttpClientTest, AnAnswerThatStopsIsNotAConnectionThatFailed) {
  testing::Event release;
  TestServer ts;
  ts.server().Get("/fast", [](const httplib::Request&, httplib::Response& w) { w.set_content("ok", "text/plain"); });
  ts.server().Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    release.Wait();
    w.set_content("late", "text/plain");
  });
  // The client gets CURLE_PARTIAL_FILE, which Stream words as a server that closed before the end
  // of its answer.
  ts.server().Get("/half", [](const httplib::Request&, httplib::Response& w) {
    w.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("ten bytes.", 10);
      return false;  // and the connection closes, 90 bytes short
    });
  });
  ts.Start();
  base::ScopeExit unblock([&] { release.Set(); });

  // A connection from the pool has no connect time of its own; an answer
  // that never comes on it is a timeout, not a connect timeout.
  ClientOptions o;
  o.timeout = 300ms;
  Client c(o);
  // The first answer leaves its connection in the pool. On a busy machine it
  // may itself take longer than the limit, so it is asked for until it comes.
  bool pooled = false;
  for (int i = 0; i < 100 && !pooled; ++i) {
    pooled = c.Do(base::Context::Background(), Request::Make("GET", ts.Url("/fast"))).has_value();
  }
  ASSERT_TRUE(pooled);
  // The /slow request goes out on the pooled connection: its connect time is 0 but its request
  // size is not, so Stream reports Timeout. A "dial tcp" message would mean it had been taken for
  // a connect timeout.
  auto r = c.Do(base::Context::Background(), Request::Make("GET", ts.Url("/slow")));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<TransportError>(), nullptr);
  EXPECT_EQ(r.error().As<TransportError>()->kind, TransportErrorKind::Timeout) << r.error().message();
  EXPECT_EQ(r.error().message().find("dial tcp"), std::string::npos) << r.error().message();

  // A fresh client with the default timeout, so only the short body can end the call.
  Client full;
  r = full.Do(base::Context::Background(), Request::Make("GET", ts.Url("/half")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + ts.Url("/half") + "\": the server closed the connection before the end of its answer");
}

TEST(HttpClientTest, BodyCapRedirectsAndHttpsOnly) {
  TestServer ts;
  ts.server().Get("/big", [](const httplib::Request&, httplib::Response& w) { w.set_content(std::string(10000, 'b'), "text/plain"); });
  ts.server().Get("/moved", [&](const httplib::Request&, httplib::Response& w) { w.set_redirect(ts.Url("/big")); });

  ClientOptions o;
  o.max_body = 1000;
  ts.Start();
  Client capped(o);
  // 10000 bytes against a cap of 1000: the write callback stops once the count passes 1000.
  auto r = capped.Do(base::Context::Background(), Request::Make("GET", ts.Url("/big")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<TransportError>()->kind, TransportErrorKind::BodyTooLarge);

  // Redirects are not followed unless asked.
  Client plain;
  r = plain.Do(base::Context::Background(), Request::Make("GET", ts.Url("/moved")));
  ASSERT_TRUE(r);
  // The 302 itself is the answer, body included.
  EXPECT_EQ(r->status, 302);
  ClientOptions f;
  f.follow_redirects = true;
  Client following(f);
  // While following, the 302's body is dropped, and the final 200's 10000 bytes fit under the
  // default cap.
  r = following.Do(base::Context::Background(), Request::Make("GET", ts.Url("/moved")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 10000u);

  ClientOptions s;
  s.https_only = true;
  Client secure(s);
  // The server is plain http, so https_only refuses before connecting.
  r = secure.Do(base::Context::Background(), Request::Make("GET", ts.Url("/big")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("https is required"), std::string::npos);

  // Plain http is fine to loopback only; nothing is sent to the other host.
  ClientOptions l;
  l.https_unless_loopback = true;
  Client loopback_only(l);
  r = loopback_only.Do(base::Context::Background(), Request::Make("GET", ts.Url("/big")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The host is not loopback, so Stream refuses before any lookup and the name never has to
  // resolve.
  r = loopback_only.Do(base::Context::Background(), Request::Make("GET", "http://sign-in.invalid/big"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"http://sign-in.invalid/big\": refusing plain http to a host that is not loopback: https is required");
}

TEST(HttpClientTest, ConcurrentRequestsShareOneClient) {
  TestServer ts;
  // Eight threads each send 25 requests through one client, 200 in all. Every request must succeed
  // and reach the server, which runs the idle pool and the share locks under contention.
  std::atomic<int> hits{0};
  ts.server().Get("/n", [&](const httplib::Request&, httplib::Response& w) { ++hits; w.set_content("ok", "text/plain"); });
  ts.Start();
  Client c;
  {
    // The jthreads join when this block ends, before hits is checked.
    std::vector<std::jthread> ts_;
    for (int t = 0; t < 8; ++t) {
      ts_.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto r = c.Do(base::Context::Background(), Request::Make("GET", ts.Url("/n")));
          ASSERT_TRUE(r) << r.error().message();
          ASSERT_EQ(r->body, "ok");
        }
      });
    }
  }
  EXPECT_EQ(hits, 200);
}

// Busy threads of one client keep their connections: a run of small uploads
// must not pay a new connection per request.
TEST(HttpClientTest, ConcurrentRequestsReuseTheirConnections) {
  TestServer ts;
  // Raised so the server keeps each connection open across many requests instead of closing it
  // after its default count.
  ts.server().set_keep_alive_max_count(1000);
  std::mutex mu;
  std::set<int> ports;
  ts.server().Get("/n", [&](const httplib::Request& r, httplib::Response& w) {
    {
      std::lock_guard lk(mu);
      ports.insert(r.remote_port);
    }
    w.set_content("ok", "text/plain");
  });
  ts.Start();
  Client c;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
          auto r = c.Do(base::Context::Background(), Request::Make("GET", ts.Url("/n")));
          ASSERT_TRUE(r) << r.error().message();
        }
      });
    }
  }
  std::lock_guard lk(mu);
  // Each distinct remote port is one connection. Six threads need at most six when the shared pool
  // hands connections back and MAXCONNECTS keeps them.
  EXPECT_LE(ports.size(), 6u);
}

// A server that sends its body one byte per permit, and a stall clock that
// moves only when the test moves it: the stall limits are judged on what the
// test let through, whatever the machine's speed.
class TrickleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The number in the path is the Content-Length. Each provider call waits for a permit and
    // writes one byte, so exactly as many body bytes leave as Send allowed.
    ts_.server().Get(R"(/trickle/(\d+))", [this](const httplib::Request& r, httplib::Response& w) {
      const std::size_t length = std::stoul(r.matches[1]);
      w.set_content_provider(length, "application/octet-stream",
                             [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::unique_lock lk(mu_);
                               cv_.wait(lk, [&] { return permits_ > 0 || closing_; });
                               // closing_, set by TearDown, frees a provider that is still
                               // waiting, so the server can stop.
                               if (closing_) return false;
                               --permits_;
                               lk.unlock();
                               return sink.write("x", 1);
                             });
    });
    ts_.Start();
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }

  ClientOptions Options(std::chrono::milliseconds limit, std::size_t min_bytes) {
    ClientOptions o;
    // No overall timeout, so only the stall limits can end the exchange.
    o.timeout = 0ms;
    o.stall_timeout = limit;
    o.stall_min_bytes = min_bytes;
    // The clock reads now_ms_ and moves only through Advance.
    o.stall_clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_.load())); };
    return o;
  }
  // Lets n more bytes go and waits until the client has them all.
  void Send(std::size_t n) {
    // want is taken under the same lock that adds the permits, so bytes already received are
    // counted once. The wait ends when the client's callback has counted the new bytes.
    std::size_t want = 0;
    {
      std::lock_guard lk(mu_);
      permits_ += n;
      want = received_ + n;
    }
    cv_.notify_all();
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, testing::kSafetyLimit, [&] { return received_ >= want; }));
  }
  // now_ms_ is atomic because the client's thread reads the clock while the test thread moves it.
  void Advance(std::chrono::milliseconds d) { now_ms_ += d.count(); }

  // Fetches the path on a thread of its own; the test drives it meanwhile.
  std::future<base::Result<Response>> Fetch(const Client& c, const std::string& path) {
    // c is captured by reference, so each test calls get() before its Client goes out of scope.
    return std::async(std::launch::async, [this, &c, url = ts_.Url(path)] {
      return c.Stream(base::Context::Background(), Request::Make("GET", url), [this](std::string_view piece) {
        {
          std::lock_guard lk(mu_);
          received_ += piece.size();
        }
        cv_.notify_all();
        return base::Status{};
      });
    });
  }

  // Declared before the server, whose handler uses them until it stops.
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t permits_ = 0;
  std::size_t received_ = 0;
  bool closing_ = false;
  std::atomic<std::int64_t> now_ms_{1'000'000};
  TestServer ts_;
};

TEST_F(TrickleTest, ASilentPeerIsCutOffAsStalled) {
  // After one byte, 999 ms pass with nothing, just under the 1000 ms limit. A second byte restarts
  // the quiet period, and 1000 silent ms then reach the limit, so the next progress check ends the
  // call as stalled.
  Client c(Options(1000ms, 0));
  auto pending = Fetch(c, "/trickle/100");
  Send(1);
  Advance(999ms);
  Send(1);
  Advance(1000ms);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + ts_.Url("/trickle/100") + "\": connection stalled: no data moved for 1000ms");
  ASSERT_NE(r.error().As<TransportError>(), nullptr);
  EXPECT_EQ(r.error().As<TransportError>()->kind, TransportErrorKind::Timeout);
}

// A byte now and then is not silence: the message says how little came.
TEST_F(TrickleTest, APeerThatTricklesIsCutOffAsTooSlow) {
  // The minimum is 1000 bytes per 1000 ms window. Four single bytes 250 ms apart fill a window
  // that has moved far less, so the cut-off reports how many bytes came.
  Client c(Options(1000ms, 1000));
  auto pending = Fetch(c, "/trickle/100000");
  for (int i = 0; i < 4; ++i) {
    Send(1);
    Advance(250ms);
  }
  auto r = pending.get();
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  const std::string head = "Get \"" + ts_.Url("/trickle/100000") + "\": connection too slow: only ";
  const std::string tail = " bytes moved in 1000ms, fewer than the 1000 required";
  ASSERT_TRUE(msg.starts_with(head) && msg.ends_with(tail)) << msg;
  // The four body bytes and the answer's head.
  const std::size_t n = std::stoul(msg.substr(head.size(), msg.size() - head.size() - tail.size()));
  // The count includes the response head as well as the four body bytes, which is why it exceeds 4
  // plus the length of the shortest status line.
  EXPECT_GT(n, 4u + std::string("HTTP/1.1 200 OK\r\n\r\n").size());
  EXPECT_LT(n, 1000u);
  EXPECT_EQ(r.error().As<TransportError>()->kind, TransportErrorKind::Timeout);
}

// Enough bytes in every window keep an exchange going however long it takes.
TEST_F(TrickleTest, EnoughBytesInEachWindowKeepTheExchangeGoing) {
  // 3 bytes every 500 ms give 6 per 1000 ms window, above the minimum of 3. All 12 bytes arrive
  // over 2000 ms of clock, and the exchange ends normally.
  Client c(Options(1000ms, 3));
  auto pending = Fetch(c, "/trickle/12");
  for (int i = 0; i < 4; ++i) {
    Send(3);
    Advance(500ms);
  }
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// What a caller signed or checked is what goes out: the path is not
// cleaned on the way.
TEST(HttpClientTest, SendsThePathExactlyAsGiven) {
  // This port records request lines and hangs up without answering, so every call fails, and only
  // what was sent is checked.
  testing::HangUpLoopbackPort server;
  // Dot segments, doubled slashes, encoded dots and ".." inside the query all have to reach the
  // server unchanged, which CURLOPT_PATH_AS_IS allows.
  const std::vector<std::string> paths = {"/b/../../escape/a.txt", "/./x/./y", "/dir/..", "/x//y/",
                                          "/b/%2E%2E/k", "/a/b/../c?q=../d"};
  Client c;
  for (const auto& p : paths) {
    auto r = c.Do(base::Context::Background(), Request::Make("PUT", server.Url(p), "body"));
    EXPECT_FALSE(r) << p << ": the port hangs up without an answer";
  }
  std::vector<std::string> want;
  for (const auto& p : paths) want.push_back("PUT " + p + " HTTP/1.1");
  // Each recorded request line shows PUT with its path byte for byte.
  EXPECT_EQ(server.Requests(), want);
}

// One client reuses its handles from request to request: nothing of one
// request (method, body, headers, a cancellation) may reach the next.
TEST(HttpClientTest, ReusedHandlesCarryNothingOverFromTheRequestBefore) {
  TestServer ts;
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> seen;
  bool hold_arrived = false;
  bool release = false;
  auto record = [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard lk(mu);
    // One line per request: method, path, body in brackets, and X-Extra. Anything left over from
    // an earlier request on the same handle shows up as a changed line.
    seen.push_back(r.method + " " + r.path + " [" + r.body + "] " + r.get_header_value("X-Extra"));
    w.set_content("ok", "text/plain");
  };
  ts.server().Put("/put", record);
  ts.server().Get("/get", record);
  ts.server().Post("/post", record);
  ts.server().Get("/hold", [&](const httplib::Request&, httplib::Response& w) {
    std::unique_lock lk(mu);
    hold_arrived = true;
    cv.notify_all();
    cv.wait_for(lk, 60s, [&] { return release; });
    w.set_content("late", "text/plain");
  });
  ts.Start();
  Client c;
  auto bg = base::Context::Background();

  // This request sets a body, an upload and an extra header; the GET after it must carry none of
  // them.
  auto r = c.Do(bg, Request::Make("PUT", ts.Url("/put"), "first body", {{"X-Extra", "one"}}));
  ASSERT_TRUE(r) << r.error().message();
  r = c.Do(bg, Request::Make("GET", ts.Url("/get")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  // HEAD sets NOBODY on the handle; the GET after it gets its body again only if the reset cleared
  // that.
  r = c.Do(bg, Request::Make("HEAD", ts.Url("/get")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "");
  r = c.Do(bg, Request::Make("GET", ts.Url("/get")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok") << "the HEAD before left its handle without a body";

  // Cancelled while the server holds the answer.
  auto [ctx, cancel] = base::WithCancel(bg);
  std::jthread canceller([&, cancel = cancel] {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] { return hold_arrived; });
    cancel();
  });
  // This call is cancelled mid-transfer; its handle returns to the pool and serves the requests
  // that follow.
  r = c.Do(ctx, Request::Make("GET", ts.Url("/hold")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().message();
  {
    std::lock_guard lk(mu);
    // Frees the held handler so the server can answer and later stop.
    release = true;
  }
  cv.notify_all();

  r = c.Do(bg, Request::Make("POST", ts.Url("/post"), "second"));
  ASSERT_TRUE(r) << r.error().message();
  r = c.Do(bg, Request::Make("GET", ts.Url("/get")));
  ASSERT_TRUE(r) << r.error().message();

  std::lock_guard lk(mu);
  // HEAD appears in the server's log even though it gets no body. The empty X-Extra after each
  // request but the first shows the header did not carry over.
  const std::vector<std::string> want = {"PUT /put [first body] one", "GET /get [] ", "HEAD /get [] ",
                                         "GET /get [] ", "POST /post [second] ", "GET /get [] "};
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace orvane::platform::http
