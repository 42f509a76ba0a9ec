// The two sides of a transfer, as the engine sees them. Sources list items
// and open a stream per item; destinations store a stream under a path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"

namespace orvane::core {

// One unit of transfer.
struct FileInfo {
  std::string Path;              // relative to the source; the object name under the prefix
  std::int64_t Size = 0;         // bytes; an estimate for exported tables
  bool IsDir = false;            // listed, never counted or transferred
  std::int64_t ModifiedTime = 0; // Unix seconds
};

// What ListFiles hands back: a queue of items and a queue holding at most one
// error, filled by a producer task that this object owns. The producer closes
// the error queue first, then the item queue. Destroying the listing stops
// the producer (it sees its context cancelled) and waits for it, so a reader
// may walk away at any point.
class Listing {
 public:
  // Sends items; false once the listing is being abandoned or cancelled.
  class Emitter {
   public:
    bool Emit(FileInfo item);
    const base::Context& context() const { return ctx_; }

   private:
    friend class Listing;
    Emitter(base::Context ctx, base::Channel<FileInfo>* ch) : ctx_(std::move(ctx)), ch_(ch) {}
    base::Context ctx_;
    base::Channel<FileInfo>* ch_;
  };
  using Producer = std::function<base::Status(Emitter&)>;

  // Starts `producer` on its own task. Its error, if any, goes to Errors.
  static std::unique_ptr<Listing> Start(const base::Context& ctx, Producer producer, std::size_t buffer = 256);
  // A listing that fails at once (or is empty when err is nothing).
  static std::unique_ptr<Listing> Immediate(std::optional<base::Error> err);

  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  base::Channel<FileInfo>& Files() { return *files_; }
  base::Channel<base::Error>& Errors() { return *errors_; }

 private:
  Listing(std::size_t buffer);
  std::unique_ptr<base::Channel<FileInfo>> files_;
  std::unique_ptr<base::Channel<base::Error>> errors_;
  base::CancelFunc cancel_;
  std::jthread producer_;
};

// What the stream of an exported table also is: it tells how many rows it
// carried, all of them once it has been read to its end. The engine adds
// them to the job's rows transferred when the item has been stored.
class RowCount {
 public:
  virtual ~RowCount() = default;
  virtual std::uint64_t RowsRead() const = 0;
};

// The detail of a stream's failure that is the source's own, the item's
// bytes could not be made (a table whose export fails while it is read): the
// engine reports it as the item's read failure, not the destination's.
struct ReadFailure {};

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Connect(const base::Context& ctx) = 0;
  virtual std::string GetType() const = 0;
  virtual std::unique_ptr<Listing> ListFiles(const base::Context& ctx) = 0;
  virtual base::Result<std::unique_ptr<base::ReadCloser>> ReadFile(const base::Context& ctx,
                                                                   const std::string& path) = 0;
  // True for a source that writes each item into the destination itself
  // (so the engine only drains its stream for progress).
  virtual bool WritesToDestination() const { return false; }
};

class Destination {
 public:
  virtual ~Destination() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Connect(const base::Context& ctx) = 0;
  virtual std::string GetType() const = 0;
  // Reads the stream and stores it under path; returns the bytes written.
  virtual base::Result<std::int64_t> WriteFile(const base::Context& ctx, const std::string& path,
                                               base::Reader& stream, std::int64_t size) = 0;
  // Told the bytes of an item the destination has stored so far; may be
  // called from any of its tasks, so it must be quick and thread-safe.
  using SentFunc = std::function<void(std::int64_t)>;
  // True when WriteFileReporting tells how far an item got. Otherwise the
  // engine counts what the destination has read of the stream.
  virtual bool ReportsSent() const { return false; }
  // As WriteFile, telling on_sent as the item goes out.
  virtual base::Result<std::int64_t> WriteFileReporting(const base::Context& ctx, const std::string& path,
                                                        base::Reader& stream, std::int64_t size,
                                                        const SentFunc& on_sent) {
    (void)on_sent;
    return WriteFile(ctx, path, stream, size);
  }
  // The name an item is stored under; by default its path. Two items of a
  // run with one name would overwrite each other, so the engine refuses the
  // later one in listing order. An error refuses the item itself.
  virtual base::Result<std::string> StoredName(const std::string& path) const { return path; }
};

}  // namespace orvane::core
