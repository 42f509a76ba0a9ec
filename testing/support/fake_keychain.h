// A keychain in memory for tests, whose Get and Set can be made to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/platform/keychain/keychain.h"

namespace orvane::testing {

// Items are keyed by the (service, account) pair, and every member takes mu_, so tests may call it
// from any thread.
class FakeKeychain final : public platform::keychain::Keychain {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    std::lock_guard l(mu_);
    // The call is counted before the injected failure is checked, so failed Gets still count.
    ++gets_;
    if (get_error_) return base::Err(*get_error_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return base::Err(platform::keychain::ErrNotFound());
    return it->second;
  }
  base::Status Set(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard l(mu_);
    ++sets_;
    if (set_error_) return base::Err(*set_error_);
    items_[{service, account}] = secret;
    return {};
  }
  // Delete is neither counted nor affected by FailGet or FailSet; a missing pair gives
  // ErrNotFound.
  base::Status Delete(const std::string& service, const std::string& account) override {
    std::lock_guard l(mu_);
    if (items_.erase({service, account}) == 0) return base::Err(platform::keychain::ErrNotFound());
    return {};
  }

  // Put and Item seed and inspect items without touching the counters or the injected failures.
  void Put(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard l(mu_);
    items_[{service, account}] = secret;
  }
  std::optional<std::string> Item(const std::string& service, const std::string& account) {
    std::lock_guard l(mu_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  // Passing std::nullopt ends the injected failure.
  void FailGet(std::optional<base::Error> e) {
    std::lock_guard l(mu_);
    get_error_ = std::move(e);
  }
  void FailSet(std::optional<base::Error> e) {
    std::lock_guard l(mu_);
    set_error_ = std::move(e);
  }
  void Fail(const base::Error& e) {
    FailGet(e);
    FailSet(e);
  }
  int gets() {
    std::lock_guard l(mu_);
    return gets_;
  }
  int sets() {
    std::lock_guard l(mu_);
    return sets_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<base::Error> get_error_, set_error_;
  int gets_ = 0, sets_ = 0;
};

}  // namespace orvane::testing
