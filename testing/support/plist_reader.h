// Reads a property-list file with an independent reader, Python's plistlib,
// and hands it back as JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pkg/platform/process/process.h"

namespace orvane::testing {

inline nlohmann::json ReadPlistWithPython(const std::string& path) {
  platform::process::Spec s;
  s.path = "/usr/bin/python3";
  s.args = {"-c", "import json, plistlib, sys\nprint(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))", path};
  auto r = platform::process::Run(base::Context::Background(), s);
  EXPECT_TRUE(r.status) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

}  // namespace orvane::testing
