// The window's one dark theme, and the application icon: compiled into the
// program and written out to a temporary PNG file for the tray and the
// window, with a search of the source tree and a generated orange disc for a
// build without it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QIcon>

#include "pkg/base/error.h"
#include "pkg/gui/common/ui.h"

class QApplication;

namespace orvane::gui {

enum class ThemeVariant { Dark, Light };

// The theme interface's operations, in slot order.
class Theme {
 public:
  virtual ~Theme() = default;
  virtual QColor Color(std::string_view name, ThemeVariant variant) const = 0;
  virtual QFont Font(const TextStyle& style) const = 0;
  virtual QIcon Icon(std::string_view name) const = 0;
  virtual float Size(std::string_view name) const = 0;
};

// The toolkit's own defaults, for the names the custom theme leaves alone.
class DefaultTheme : public Theme {
 public:
  QColor Color(std::string_view name, ThemeVariant variant) const override;
  QFont Font(const TextStyle& style) const override;
  QIcon Icon(std::string_view name) const override;
  float Size(std::string_view name) const override;
};

class CustomDarkTheme final : public Theme {
 public:
  // The palette's colour whatever the variant; other names: the default
  // theme's dark colour.
  QColor Color(std::string_view name, ThemeVariant variant) const override;
  QFont Font(const TextStyle& style) const override;
  QIcon Icon(std::string_view name) const override;
  float Size(std::string_view name) const override;
};

const CustomDarkTheme& customDarkTheme();

// Installs the theme on the application: a style that draws check boxes and
// keyboard focus plainly, the palette, the font and the style sheet.
void ApplyTheme(QApplication& app, const Theme& theme);
// The style sheet ApplyTheme installs (emphasis colours included).
std::string ThemeStyleSheet(const Theme& theme);
// The theme colour of an emphasis on a label ("foreground" for normal).
QColor EmphasisColor(const Theme& theme, Emphasis e);

// The application icon compiled into the program (a PNG file's bytes).
std::span<const unsigned char> EmbeddedAppIcon();

inline constexpr char kEmbeddedIconFileName[] = "orvane-favicon-embedded.png";
inline constexpr char kGeneratedIconPath[] = "/tmp/orvane-icon.png";

// The path of a PNG file holding the application icon for a size in pixels.
base::Result<std::string> getSystemTrayIcon(int size);
// The same with the compiled-in bytes given; empty bytes stand for a build
// without them (the search list, then the generated disc).
base::Result<std::string> getSystemTrayIconFrom(std::span<const unsigned char> embedded, int size);
// Writes the bytes to the file name in $TMPDIR (or /tmp).
base::Result<std::string> writeEmbeddedIconToTemp(std::span<const unsigned char> bytes, const std::string& name);
// Accepts an existing path that is no ".ico" file, without opening it.
base::Result<std::string> loadIconFromFile(const std::string& path);
// An orange disc of size by size pixels, encoded as PNG into `path`
// (kGeneratedIconPath by default).
base::Result<std::string> createOrangeCircleIcon(int size, const std::string& path = kGeneratedIconPath);

// The icon search list, relative to the working folder.
inline constexpr const char* kIconSearchPaths[] = {"pkg/gui/assets/icon.png", "pkg/gui/assets/favicon.png",
                                                   "assets/icon.png", "assets/favicon.png"};

}  // namespace orvane::gui
