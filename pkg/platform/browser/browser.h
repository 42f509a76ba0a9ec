// Opening an address in the user's web browser: xdg-open on Linux, open on
// macOS. Callers hold a Browser so tests can put a fake one in its place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace orvane::platform::browser {

class Browser {
 public:
  virtual ~Browser() = default;
  // Hands the address to the browser and returns once it has been passed on;
  // it does not wait for the page to load.
  virtual base::Status Open(std::string_view url) = 0;
};

// The desktop's own browser, through the platform's opener program.
std::shared_ptr<Browser> SystemBrowser();

// The opener program's name, looked up on PATH: "open" on macOS, else "xdg-open".
const char* OpenerProgram();

}  // namespace orvane::platform::browser
