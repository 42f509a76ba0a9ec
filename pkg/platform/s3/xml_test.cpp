/*
 * Checks XmlDocumentRoot against a table of answers. Whole documents yield the root's name,
 * including ones with leading padding, a declaration, comments, a quoted '>' or "</R>" in
 * attributes, CDATA, or a document type. Cut-off, mismatched, doubled-root, plain-text,
 * trailing-text, unterminated and misplaced-CDATA inputs, and empty or white-space-only ones,
 * yield nothing.
 */
#include "pkg/platform/s3/xml.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::platform::s3 {
namespace {

TEST(XmlDocumentRoot, NamesTheRootOnlyOfAWholeDocument) {
  struct Case {
    std::string doc;
    std::optional<std::string> root;
  };
  const std::vector<Case> cases = {
      {"<CompleteMultipartUploadResult><ETag>&quot;x-2&quot;</ETag></CompleteMultipartUploadResult>",
       "CompleteMultipartUploadResult"},
      // S3 pads a long completion with white space before the document.
      {"\n   \n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Location>http://b/k</Location><Bucket>b</Bucket><Key>k</Key>"
       "<ETag>\"x-2\"</ETag></CompleteMultipartUploadResult>\n",
       "CompleteMultipartUploadResult"},
      {"<!-- note --><R a='1>2' b=\"</R>\"><![CDATA[</R>]]><x/><y></y ></R><!-- after -->", "R"},
      {"<!DOCTYPE R><R/>", "R"},
      {"<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>", "Error"},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"<CompleteMultipartUploadResult><Location>http://b/k</Location><Bucket>b</Bu", std::nullopt},
      {"<CompleteMultipartUploadResult><ETag>x</ETag>", std::nullopt},
      {"<Error><Code>InternalError</Code><Message>We encountered", std::nullopt},
      {"<R><a></b></R>", std::nullopt},
      {"<R></R><R></R>", std::nullopt},
      {"OK", std::nullopt},
      {"<R></R> trailing", std::nullopt},
      {"<R", std::nullopt},
      {"<R a=\"x>", std::nullopt},
      {"<R><!-- open </R>", std::nullopt},
      {"<![CDATA[x]]><R/>", std::nullopt},
      {"</R>", std::nullopt},
  };
  // The document is streamed into the failure message so that a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(XmlDocumentRoot(c.doc), c.root) << c.doc;
}

}  // namespace
}  // namespace orvane::platform::s3
