// Errors are values. An Error is a message plus an optional cause and an
// optional typed detail; copies share one immutable node, so a sentinel can be
// recognised anywhere in a cause chain by identity (Is) and a detail by type
// (As).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvane::base {

class Error {
 public:
  explicit Error(std::string message);

  // "context: cause", keeping the cause for Is and As.
  static Error Wrap(std::string_view context, const Error& cause);
  // A message written out in full (the cause's text already inside it), with
  // the cause kept.
  static Error WithCause(std::string message, const Error& cause);

  template <class T>
  Error WithDetail(T detail) const {
    // The copy holds the original node so that its address, the identity,
    // cannot be reused by another error while the copy lives.
    return Error(std::make_shared<Node>(Node{node_->message, node_->cause, std::any(std::move(detail)),
                                             node_->identity, node_->anchor ? node_->anchor : node_}));
  }

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }
  // The next error in the chain, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when target (by identity) is this error or one of its causes.
  bool Is(const Error& target) const;
  // The first detail of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* d = std::any_cast<T>(&e->node_->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::any detail;
    const void* identity;  // copies made by WithDetail keep the original's identity
    std::shared_ptr<const void> anchor;  // the node whose address is the identity, if not this one
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Err(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// Wrapf(cause, "failed to x %s", a) -> "failed to x a: <cause>".
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<A>(args)...), cause);
}

inline bool Is(const Error& e, const Error& target) { return e.Is(target); }
template <class T>
const T* As(const Error& e) {
  return e.As<T>();
}

// The message of a failed status, or "" for success.
inline std::string ErrorText(const Status& s) { return s ? std::string() : s.error().message(); }

}  // namespace orvane::base

template <>
struct fmt::formatter<orvane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const orvane::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
