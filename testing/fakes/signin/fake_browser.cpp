/*
 * Open records each address under mu_ and, unless navigation is off or a failure is armed, starts
 * a jthread that runs Navigate and appends the finished Visit to visits_, then wakes WaitForVisit.
 * WaitForVisit hands out visits in completion order through the visits_taken_ cursor, so each
 * visit is returned once. Navigate sends its own GETs and follows 3xx Location headers by hand. It
 * stops at the first non-redirect, an error, a non-loopback host or the tenth hop.
 */
#include "testing/fakes/signin/fake_browser.h"

#include "pkg/platform/http/url.h"

namespace orvane::testing::signin {

namespace http = platform::http;

FakeBrowser::FakeBrowser() : http_([] {
  http::ClientOptions o;
  // Past any held reply of the fakes: a page is never cut off before its server answers.
  o.timeout = 2 * kHoldLimit;
  o.follow_redirects = false;  // followed by hand, to keep to loopback
  return o;
}()) {}

// Tasks are moved out under the lock and joined after it is released, because each task locks mu_
// to store its visit; joining while holding mu_ would deadlock.
FakeBrowser::~FakeBrowser() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void FakeBrowser::FailNextOpen(base::Error e) {
  std::lock_guard lk(mu_);
  fail_next_ = std::move(e);
}

void FakeBrowser::SetNavigate(bool navigate) {
  std::lock_guard lk(mu_);
  navigate_ = navigate;
}

base::Status FakeBrowser::Open(std::string_view url) {
  std::lock_guard lk(mu_);
  opened_.emplace_back(url);
  if (fail_next_) {
    // The armed error is cleared before returning, so only this one Open fails; the address is
    // still recorded in opened_.
    base::Error e = *fail_next_;
    fail_next_.reset();
    return base::Err(e);
  }
  if (!navigate_) return {};
  tasks_.emplace_back([this, u = std::string(url)] {
    Visit v = Navigate(u);
    {
      std::lock_guard lk(mu_);
      visits_.push_back(std::move(v));
    }
    cv_.notify_all();
  });
  return {};
}

std::vector<std::string> FakeBrowser::Opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

std::optional<FakeBrowser::Visit> FakeBrowser::WaitForVisit(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return visits_.size() > visits_taken_; })) return std::nullopt;
  return visits_[visits_taken_++];
}

FakeBrowser::Visit FakeBrowser::Navigate(const std::string& url) const {
  Visit v;
  std::string next = url;
  for (int hop = 0; hop < 10; ++hop) {
    v.urls.push_back(next);
    auto u = http::ParseUrl(next);
    if (!u) {
      v.error = u.error();
      return v;
    }
    // Tests never leave this machine.
    if (!http::IsLoopbackHost(u->host)) {
      v.error = base::Errorf("fake browser: refusing to visit {}", u->host);
      return v;
    }
    auto r = http_.Do(base::Context::Background(), http::Request::Make("GET", next));
    if (!r) {
      v.error = r.error();
      return v;
    }
    auto location = r->Header("Location");
    if (r->status >= 300 && r->status < 400 && location) {
      next = location->starts_with("/") ? u->scheme + "://" + u->HostPort() + *location : *location;
      continue;
    }
    v.status = r->status;
    v.headers = r->headers;
    v.body = r->body;
    return v;
  }
  v.error = base::Error("fake browser: too many redirects");
  return v;
}

}  // namespace orvane::testing::signin
