/*
 * Checks that message text, identity and typed detail each survive wrapping, and that identity
 * cannot be matched by equal text or by reused memory.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

struct HttpStatus {
  int code;
};

TEST(ErrorTest, WrapBuildsMessageAndKeepsCauseForIsAndAs) {
  const Error sentinel("not found");
  Error detailed = sentinel.WithDetail(HttpStatus{404});
  // Two layers of wrapping give a message in three parts, joined by ": ", with the outermost
  // first.
  Error wrapped = Wrapf(Error::Wrap("read object", detailed), "failed to read file {}", "a.txt");

  EXPECT_EQ(wrapped.message(), "failed to read file a.txt: read object: not found");
  EXPECT_TRUE(Is(wrapped, sentinel));  // identity survives WithDetail and wrapping
  EXPECT_FALSE(Is(wrapped, Error("not found")));  // same text, other error
  ASSERT_NE(As<HttpStatus>(wrapped), nullptr);
  EXPECT_EQ(As<HttpStatus>(wrapped)->code, 404);
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(ErrorTest, DetailCopyOfATemporarySharesNoIdentityWithLaterErrors) {
  // The temporary is destroyed at the end of this line. The detail copy's anchor keeps its node
  // alive, so no later Error can be given the same address as its identity.
  Error detailed = Error("transient").WithDetail(HttpStatus{500});
  // Errors made afterwards may land in freed memory; none may pass for it.
  for (int i = 0; i < 100; ++i) {
    Error later("later");
    EXPECT_FALSE(Is(detailed, later));
  }
  EXPECT_TRUE(Is(detailed, detailed));
}

TEST(ErrorTest, ResultAndFormatting) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Err("boom");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "boom");
  EXPECT_EQ(fmt::format("x: {}", Error("y")), "x: y");
  EXPECT_EQ(ErrorText(Status{}), "");
}

}  // namespace
}  // namespace orvane::base
