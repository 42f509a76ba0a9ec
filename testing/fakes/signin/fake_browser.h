// A browser for tests: Open records the address and, on a task of its own,
// follows it and its redirects (loopback addresses only) to the final page,
// as a user's browser would after a sign-in on the hosted pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/platform/browser/browser.h"
#include "pkg/platform/http/client.h"
#include "testing/fakes/signin/wait_limits.h"

namespace orvane::testing::signin {

class FakeBrowser final : public platform::browser::Browser {
 public:
  struct Visit {
    std::vector<std::string> urls;  // the opened address, then each redirect target
    int status = 0;                 // of the final page
    platform::http::Headers headers;
    std::string body;
    std::optional<base::Error> error;  // the navigation failed
  };

  FakeBrowser();
  ~FakeBrowser() override;

  base::Status Open(std::string_view url) override;
  // Open fails with this error once.
  void FailNextOpen(base::Error e);
  // Open records the address and goes nowhere.
  void SetNavigate(bool navigate);

  std::vector<std::string> Opened() const;
  // The next finished visit, in order of completion.
  std::optional<Visit> WaitForVisit(std::chrono::milliseconds timeout = kWaitLimit);

  // Follows url with its redirects, synchronously.
  Visit Navigate(const std::string& url) const;

 private:
  platform::http::Client http_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> opened_;
  std::optional<base::Error> fail_next_;
  bool navigate_ = true;
  std::vector<Visit> visits_;
  std::size_t visits_taken_ = 0;
  std::vector<std::jthread> tasks_;
};

}  // namespace orvane::testing::signin
