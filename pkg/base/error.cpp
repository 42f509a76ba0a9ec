/*
 * Builds the shared nodes behind Error. Each new node takes its own address as its identity, Wrap
 * and WithCause link a copy of the cause, and Is follows that chain comparing identities, never
 * messages.
 */
#include "pkg/base/error.h"

namespace orvane::base {

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->identity = n.get();
  node_ = std::move(n);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return WithCause(std::move(msg), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::make_shared<const Error>(cause);
  n->identity = n.get();
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

bool Error::Is(const Error& target) const {
  // Walks cause() links until nullptr. A WithDetail copy matches its original because both carry
  // the same identity.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->identity == target.node_->identity) return true;
  }
  return false;
}

}  // namespace orvane::base
