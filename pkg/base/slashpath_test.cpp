/*
 * Table of inputs and their cleaned forms: empty and root inputs, repeated and trailing slashes,
 * "." and ".." elements, ".." at the root and at the start of relative paths, and names that
 * merely contain dots.
 */
#include "pkg/base/slashpath.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(CleanSlashPath, CleansAsGoPathCleanDoes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../..", ".."},
      {"../../x", "../../x"},
      {"../a/../x", "../x"},
      {"/../x", "/x"},
      {"/a/../../x/..", "/"},
      {"backups//a/b.txt", "backups/a/b.txt"},
      {"p/../x", "x"},
      {"notes..txt", "notes..txt"},
      {"a/...", "a/..."},
  };
  // Each failure names the input.
  for (const auto& c : cases) EXPECT_EQ(CleanSlashPath(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace orvane::base
