/*
 * Runs a listing's producer on its own thread and connects it to two channels: items go through a
 * bounded channel, and at most one error through a channel of capacity one. The destructor cancels
 * the producer's context and joins the thread, so a Listing may be dropped while items are still
 * being sent.
 */
#include "pkg/core/transfer.h"

namespace orvane::core {

// A failed Send, as after cancellation, becomes false so the producer can stop.
bool Listing::Emitter::Emit(FileInfo item) { return ch_->Send(ctx_, std::move(item)).has_value(); }

Listing::Listing(std::size_t buffer)
    : files_(std::make_unique<base::Channel<FileInfo>>(buffer)),
      errors_(std::make_unique<base::Channel<base::Error>>(1)) {}

std::unique_ptr<Listing> Listing::Start(const base::Context& ctx, Producer producer, std::size_t buffer) {
  // Built with new because the constructor is private.
  std::unique_ptr<Listing> l(new Listing(buffer));
  auto [child, cancel] = base::WithCancel(ctx);
  l->cancel_ = cancel;
  // The thread holds raw channel pointers. This is sound because the Listing owns both channels
  // and joins the thread before they are freed.
  l->producer_ = std::jthread([files = l->files_.get(), errors = l->errors_.get(), child = child,
                               producer = std::move(producer)] {
    Emitter emitter(child, files);
    base::Status st;
    try {
      st = producer(emitter);
    } catch (const std::exception& e) {
      st = base::Err(base::Errorf("listing failed: {}", e.what()));
    }
    if (!st) (void)errors->Send(child, st.error());  // room for one: never blocks
    // Errors closes before Files, so a reader that sees Files closed can then read Errors without
    // waiting.
    errors->Close();
    files->Close();
  });
  return l;
}

std::unique_ptr<Listing> Listing::Immediate(std::optional<base::Error> err) {
  // No producer runs here: the error channel's one slot takes err without blocking, and both
  // channels close at once.
  std::unique_ptr<Listing> l(new Listing(0));
  if (err) (void)l->errors_->Send(*err);
  l->errors_->Close();
  l->files_->Close();
  return l;
}

Listing::~Listing() {
  // Cancels first so a producer blocked sending items can return, then joins.
  if (cancel_) cancel_();
  if (producer_.joinable()) producer_.join();
}

}  // namespace orvane::core
