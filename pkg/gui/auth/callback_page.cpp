/*
 * Builds the complete HTML page that reports a login's outcome: a fixed head with inline styles,
 * the title put in place of the @TITLE@ marker, a body chosen by success or failure, and a fixed
 * tail. Only the failure page includes the caller's message, escaped so it shows as text rather
 * than markup.
 */
#include <string>
#include <string_view>

#include "pkg/gui/auth/cognito.h"

namespace orvane::gui::auth {

namespace {

// Everything the page needs is inline: it loads nothing from elsewhere.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>@TITLE@</title>
<style>
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  background: linear-gradient(135deg, #667eea 0%, #764ba2 100%); }
.card { background: #ffffff; padding: 40px 60px; border-radius: 12px; box-shadow: 0 10px 40px rgba(0, 0, 0, 0.2);
  text-align: center; }
.mark { font-size: 64px; }
h1.success { color: #22c55e; }
h1.failure { color: #ef4444; }
p { color: #666; }
p.hint { margin-top: 15px; }
</style>
</head>
<body>
<div class="card">
)";

// Closes the card div that kHead leaves open, then the body and the document.
constexpr std::string_view kTail = R"(</div>
</body>
</html>
)";

// Escapes the five characters that HTML treats specially and replaces NUL bytes; every other byte,
// multi-byte UTF-8 included, is copied unchanged.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Quotes become numeric references, so the result would also fit inside a quoted attribute
      // value.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string renderCallbackPage(bool success, std::string_view message) {
  std::string title = success ? "Login Successful" : "Login Failed";
  std::string page(kHead);
  // 7 is the length of "@TITLE@"; kHead holds the marker exactly once, so find never misses.
  page.replace(page.find("@TITLE@"), 7, EscapeHTML(title));
  if (success) {
    page += "<div class=\"mark\">&#10003;</div>\n";
    page += "<h1 class=\"success\">Login Successful!</h1>\n";
    page += "<p>You can close this window and return to the application.</p>\n";
  } else {
    page += "<div class=\"mark\">&#10007;</div>\n";
    page += "<h1 class=\"failure\">Login Failed</h1>\n";
    // The message appears only on the failure page; on success it is not used.
    page += "<p>" + EscapeHTML(message) + "</p>\n";
    page += "<p class=\"hint\">Please close this window and try again.</p>\n";
  }
  page += kTail;
  return page;
}

}  // namespace orvane::gui::auth
