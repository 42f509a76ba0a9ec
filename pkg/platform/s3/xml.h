// The little XML the S3 API needs: reading one element's text out of a
// response, and escaping text for a request document.
// No XML library: an error's Code and Message are read out of answers that
// are cut off or are no whole document, which a conforming parser refuses
// whole, and the check of a whole document is the only other reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform::s3 {

// The decoded text of the first <tag>...</tag> (or "" for <tag/>), if any.
std::optional<std::string> XmlElementText(std::string_view doc, std::string_view tag);
// The name of the root element when `doc` is one whole document: every
// element closed, in order, with nothing but white space, a declaration,
// comments and processing instructions around the root. Nothing for an
// empty, cut or garbled answer.
std::optional<std::string> XmlDocumentRoot(std::string_view doc);
// Escapes &, <, >, " and '.
std::string XmlEscape(std::string_view s);

}  // namespace orvane::platform::s3
