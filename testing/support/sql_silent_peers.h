// The checks that a database driver gives up on a peer that stops answering
// once its Context is cancelled, shared by the MySQL and PostgreSQL tests:
// the opening of a session against a port that never answers, and a result
// or a statement that a relay silences in mid-flight.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/driver.h"
#include "testing/support/event.h"
#include "testing/support/tcp_peers.h"

namespace orvane::testing {

// Cancels once the driver's socket to the silent peer has armed its
// keepalive timer, after checking that the timer fires within our idle time.
inline std::jthread CancelOnceKeepAliveArmed(SilentListener& peer, base::CancelFunc cancel) {
  return std::jthread([&peer, cancel = std::move(cancel)] {
    if (peer.WaitForConnections(1)) {
      int client = peer.ClientPorts()[0];
      std::optional<TcpSocketState> s;
      EXPECT_TRUE(WaitUntil([&] {
        s = TcpSocket(client, peer.port());
        return s && s->timer == 2;
      }));
      if (s) {
        EXPECT_LE(s->timer_ticks, platform::sql::kKeepAliveIdleSeconds * ::sysconf(_SC_CLK_TCK));
      }
    }
    cancel();
  });
}

// Reads a long result through the relay, silences it after the first row,
// and cancels once what got through before the silence has been taken: the
// reading must end with the cancellation and leave no connection open.
inline void ExpectSilencedRowsEndWhenCancelled(platform::sql::DB& db, SilencingRelay& relay,
                                               const std::string& query) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto rows = db.Query(ctx, query);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  relay.Silence();
  const int client = relay.ClientPorts().at(0);
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(WaitUntil([&] {
      auto s = TcpSocket(client, relay.port());
      return s && s->rx_queue == 0;
    }));
    cancel();
  });
  while (rows->Next()) {
  }
  canceller.join();
  ASSERT_TRUE(rows->Err());
  EXPECT_TRUE(base::Is(*rows->Err(), base::ErrCanceled())) << rows->Err()->message();
  EXPECT_EQ(db.Stats().open, 0);
}

// Sends a statement into a relay that is already silent and cancels once it
// has reached the peer: the statement must end with the cancellation.
inline void ExpectStatementToSilenceEndsWhenCancelled(platform::sql::DB& db, SilencingRelay& relay,
                                                      const std::string& statement) {
  relay.Silence();
  const int client = relay.ClientPorts().at(0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(WaitUntil([&] {
      auto s = TcpSocket(relay.port(), client);
      return s && s->rx_queue > 0;
    }));
    cancel();
  });
  auto r = db.Exec(ctx, statement);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().message();
}

}  // namespace orvane::testing
