// The source for a directory tree on the local disk: lists every file and
// folder below a root folder and opens files for reading.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "pkg/core/transfer.h"
#include "pkg/observability/logger.h"

namespace orvane::sources {

class FileSystemSource final : public core::Source {
 public:
  // The root is used exactly as configured: not made absolute, "~" not expanded.
  explicit FileSystemSource(std::string root_path);

  base::Status Close() override;
  base::Status Connect(const base::Context& ctx) override;
  std::string GetType() const override { return "FileSystem"; }
  // Folders before their contents, entries in byte order of their names,
  // links below the root reported as themselves and never followed (a link
  // to a file with the size of that file; a link to a folder is reported as a
  // folder, so the engine passes over it, and logged at info); pipes,
  // sockets, devices and links to nothing or in a loop are left out with a
  // warning; the root is not listed, and is followed when it is a link.
  std::unique_ptr<core::Listing> ListFiles(const base::Context& ctx) override;
  // The stream fails rather than ends when the file changed while it was
  // read (its size or modification time differ from those at opening).
  base::Result<std::unique_ptr<base::ReadCloser>> ReadFile(const base::Context& ctx, const std::string& path) override;

  const std::string& RootPath() const { return root_path_; }
  // Where the walk says what it passed over; the process default otherwise.
  void SetLogger(observability::Logger logger) { logger_ = std::move(logger); }

 private:
  std::string root_path_;
  std::atomic<bool> connected_{false};
  observability::Logger logger_ = observability::GetLogger();
};

std::unique_ptr<FileSystemSource> NewFileSystemSource(std::string root_path);

}  // namespace orvane::sources
