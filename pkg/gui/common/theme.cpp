/*
 * Resolves theme names to colours and sizes through tables: CustomDarkTheme looks in its own
 * palette and sizes first and falls back to DefaultTheme's dark values. DefaultTheme gives
 * "foreground" for unknown colours and 0 for unknown sizes. ApplyTheme installs a proxy style for
 * check boxes and focus rings, then a palette, the font and a style sheet, all read from the same
 * theme. The icon functions return the path of a PNG file. It is the compiled-in bytes written to
 * the temporary folder, otherwise the first search path that passes loadIconFromFile, otherwise a
 * generated disc.
 */
#include "pkg/gui/common/theme.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleOption>
#include <fmt/format.h>

#include "pkg/platform/paths/files.h"

namespace orvane::gui {

namespace {

// Components run 0 to 255 and go straight into QColor(r, g, b, a); a is the alpha.
struct NamedColor {
  std::string_view name;
  int r, g, b, a;
};

// The custom palette; the same colours serve every variant.
constexpr NamedColor kPalette[] = {
    {"primary", 255, 120, 50, 255},         {"focus", 255, 120, 50, 255},
    {"pressed", 255, 120, 50, 255},         {"warning", 255, 120, 50, 255},
    {"background", 25, 25, 28, 255},        {"menuBackground", 32, 32, 35, 255},
    {"inputBackground", 32, 32, 35, 255},   {"headerBackground", 32, 32, 35, 255},
    {"overlayBackground", 25, 25, 28, 204}, {"button", 58, 58, 66, 255},
    {"disabledButton", 40, 40, 45, 255},    {"hover", 74, 74, 85, 255},
    {"scrollBar", 55, 55, 60, 255},         {"separator", 55, 55, 60, 255},
    {"foreground", 235, 235, 235, 255},     {"disabled", 255, 255, 255, 255},
    {"placeholder", 120, 120, 125, 255},    {"selection", 76, 36, 15, 255},
    {"shadow", 0, 0, 0, 30},                {"success", 158, 201, 167, 255},
    {"error", 243, 139, 168, 255},
};

// The toolkit defaults for both variants, by name.
struct DefaultColor {
  std::string_view name;
  // Packed QRgb values; DefaultTheme::Color picks one by ThemeVariant.
  QRgb dark, light;
};
// Names such as "hyperlink", "inputBorder" and "foregroundOnPrimary" appear only here, so the
// custom theme takes them from the dark column.
constexpr DefaultColor kDefaultColors[] = {
    {"background", qRgba(23, 23, 24, 255), qRgba(255, 255, 255, 255)},
    {"button", qRgba(40, 41, 46, 255), qRgba(245, 245, 245, 255)},
    {"disabledButton", qRgba(40, 41, 46, 255), qRgba(229, 229, 229, 255)},
    {"disabled", qRgba(57, 57, 58, 255), qRgba(227, 227, 227, 255)},
    {"error", qRgba(244, 67, 54, 255), qRgba(244, 67, 54, 255)},
    {"focus", qRgba(33, 150, 243, 127), qRgba(33, 150, 243, 127)},
    {"foreground", qRgba(243, 243, 243, 255), qRgba(86, 86, 86, 255)},
    {"foregroundOnPrimary", qRgba(23, 23, 24, 255), qRgba(255, 255, 255, 255)},
    {"headerBackground", qRgba(27, 27, 27, 255), qRgba(249, 249, 249, 255)},
    {"hover", qRgba(255, 255, 255, 15), qRgba(0, 0, 0, 15)},
    {"hyperlink", qRgba(33, 150, 243, 255), qRgba(33, 150, 243, 255)},
    {"inputBackground", qRgba(32, 32, 35, 255), qRgba(243, 243, 243, 255)},
    {"inputBorder", qRgba(57, 57, 58, 255), qRgba(227, 227, 227, 255)},
    {"menuBackground", qRgba(40, 41, 46, 255), qRgba(245, 245, 245, 255)},
    {"overlayBackground", qRgba(24, 25, 29, 255), qRgba(255, 255, 255, 255)},
    {"placeholder", qRgba(178, 178, 178, 255), qRgba(136, 136, 136, 255)},
    {"pressed", qRgba(255, 255, 255, 102), qRgba(0, 0, 0, 25)},
    {"primary", qRgba(33, 150, 243, 255), qRgba(33, 150, 243, 255)},
    {"scrollBar", qRgba(0, 0, 0, 153), qRgba(0, 0, 0, 153)},
    {"selection", qRgba(33, 150, 243, 63), qRgba(33, 150, 243, 63)},
    {"separator", qRgba(0, 0, 0, 255), qRgba(227, 227, 227, 255)},
    {"shadow", qRgba(0, 0, 0, 102), qRgba(0, 0, 0, 51)},
    {"success", qRgba(67, 244, 54, 255), qRgba(67, 244, 54, 255)},
    {"warning", qRgba(255, 152, 0, 255), qRgba(255, 152, 0, 255)},
};

// Values are used as pixels: Font sets them as a pixel size and the style sheet truncates them to
// whole px.
struct NamedSize {
  std::string_view name;
  float value;
};

// Names absent here (captionText, scrollBarRadius, the window button sizes) come from
// kDefaultSizes through CustomDarkTheme::Size.
constexpr NamedSize kSizes[] = {
    {"text", 14},         {"headingText", 18},    {"subHeadingText", 16}, {"helperText", 12},
    {"padding", 6},       {"innerPadding", 8},    {"lineSpacing", 4},     {"iconInline", 20},
    {"inputBorder", 2},   {"inputRadius", 4},     {"selectionRadius", 3}, {"separator", 1},
    {"scrollBar", 12},    {"scrollBarSmall", 6},
};

// A name absent here as well yields 0 from DefaultTheme::Size.
constexpr NamedSize kDefaultSizes[] = {
    {"text", 14},           {"headingText", 24},       {"subHeadingText", 18},       {"helperText", 11},
    {"captionText", 11},    {"padding", 6},            {"innerPadding", 8},          {"lineSpacing", 4},
    {"iconInline", 20},     {"inputBorder", 1},        {"inputRadius", 5},           {"selectionRadius", 3},
    {"separator", 1},       {"scrollBar", 16},         {"scrollBarSmall", 3},        {"scrollBarRadius", 3},
    {"windowButtonHeight", 16}, {"windowButtonIcon", 14}, {"windowButtonRadius", 8}, {"windowTitleBarHeight", 26},
};

// Alpha is written as a 0–255 integer like the other components, e.g. overlayBackground becomes
// "rgba(25, 25, 28, 204)".
std::string Css(const QColor& c) { return fmt::format("rgba({}, {}, {}, {})", c.red(), c.green(), c.blue(), c.alpha()); }

// Check boxes and keyboard focus drawn so that they read at a glance on the
// dark background: the platform style's near-black box outline and its faint
// focus line in the selection colour vanish there. Everything else is the
// platform style's.
class ThemeStyle final : public QProxyStyle {
 public:
  // Colours are read once, in the dark variant. A new theme takes effect only through a new
  // ThemeStyle, which ApplyTheme creates on each call.
  explicit ThemeStyle(const Theme& t)
      : focus_(t.Color("focus", ThemeVariant::Dark)),
        fill_(t.Color("primary", ThemeVariant::Dark)),
        box_(t.Color("inputBackground", ThemeVariant::Dark)),
        outline_(t.Color("foreground", ThemeVariant::Dark)),
        disabled_(t.Color("placeholder", ThemeVariant::Dark)),
        mark_(t.Color("background", ThemeVariant::Dark)) {}

  // Both the plain check-box indicator and the check inside item views go to DrawCheck, so tables
  // match check boxes.
  void drawPrimitive(PrimitiveElement pe, const QStyleOption* opt, QPainter* p, const QWidget* w) const override {
    switch (pe) {
      case PE_IndicatorCheckBox:
      case PE_IndicatorItemViewItemCheck: DrawCheck(opt, p); return;
      case PE_FrameFocusRect: DrawFocus(opt, p, w); return;
      default: QProxyStyle::drawPrimitive(pe, opt, p, w);
    }
  }

 private:
  void DrawCheck(const QStyleOption* opt, QPainter* p) const {
    const bool enabled = opt->state & State_Enabled;
    const bool on = opt->state & State_On;
    const bool partly = opt->state & State_NoChange;
    // Inset by one pixel on each side so the antialiased edges stay inside the indicator's
    // rectangle.
    const QRectF r = QRectF(opt->rect).adjusted(1, 1, -1, -1);
    // Stroke scales with the box but never goes below 1.5: a 16 px indicator gives r 14 wide, so
    // 14 / 8 = 1.75.
    const qreal line = std::max<qreal>(1.5, r.width() / 8);
    // save/restore keeps the pen, brush and antialiasing from leaking into later drawing with the
    // same painter.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // A partly checked box is filled like a checked one. Because on is tested first below, a state
    // carrying both flags draws the tick.
    if (on || partly) {
      p->setPen(Qt::NoPen);
      p->setBrush(enabled ? fill_ : disabled_);
      p->drawRoundedRect(r, 3, 3);
      QPen mark(mark_, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      p->setPen(mark);
      p->setBrush(Qt::NoBrush);
      if (on) {
        QPainterPath tick;
        // The tick's points are fractions of r, so the same shape scales with any indicator size.
        tick.moveTo(r.left() + r.width() * 0.22, r.top() + r.height() * 0.52);
        tick.lineTo(r.left() + r.width() * 0.43, r.top() + r.height() * 0.73);
        tick.lineTo(r.left() + r.width() * 0.78, r.top() + r.height() * 0.30);
        p->drawPath(tick);
      } else {
        p->drawLine(QPointF(r.left() + r.width() * 0.25, r.center().y()),
                    QPointF(r.right() - r.width() * 0.25, r.center().y()));
      }
    } else {
      // The pen is centred on the path; moving the outline in by half the line width keeps the
      // whole stroke inside r, e.g. 0.875 for a 1.75 line.
      const qreal half = line / 2;
      p->setPen(QPen(enabled ? outline_ : disabled_, line));
      p->setBrush(box_);
      p->drawRoundedRect(r.adjusted(half, half, -half, -half), 3, 3);
    }
    p->restore();
  }

  void DrawFocus(const QStyleOption* opt, QPainter* p, const QWidget* w) const {
    // As the platform has it: the ring follows the keyboard, not a click.
    if (!(opt->state & State_KeyboardFocusChange) && !styleHint(SH_UnderlineShortcut, opt, w)) return;
    // On a button filled with a theme colour the focus colour could be the
    // fill itself: the ring is dark there.
    QColor colour = focus_;
    // Only buttons are checked; other widgets always get the focus colour.
    if (qobject_cast<const QAbstractButton*>(w)) {
      const Emphasis e = GetEmphasis(w);
      // These emphases are the ones the style sheet fills with a theme colour. The ring takes the
      // background colour there, while normal and subtle buttons keep the focus colour.
      if (e == Emphasis::Prominent || e == Emphasis::Danger || e == Emphasis::Warning || e == Emphasis::Success)
        colour = mark_;
    }
    // A little outside the rectangle asked for, which hugs the text, but
    // inside the control.
    QRectF r = QRectF(opt->rect).adjusted(-2, -2, 2, 2);
    // w may be null, and then the rectangle is not clipped. Otherwise a 2 px pen clipped to the
    // widget inset by 1 stays inside it: a 100×30 widget limits r to (1,1)–(99,29).
    if (w) r = r.intersected(QRectF(w->rect()).adjusted(1, 1, -1, -1));
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(colour, 2));
    p->setBrush(Qt::NoBrush);
    p->drawRoundedRect(r, 3, 3);
    p->restore();
  }

  QColor focus_, fill_, box_, outline_, disabled_, mark_;
};

}  // namespace

// A linear scan takes the first match. An unknown name recurses once with "foreground", which is
// in the table, so the recursion ends.
QColor DefaultTheme::Color(std::string_view name, ThemeVariant variant) const {
  for (const auto& c : kDefaultColors) {
    if (c.name == name) return QColor::fromRgba(variant == ThemeVariant::Dark ? c.dark : c.light);
  }
  // Names this toolkit does not know draw as the foreground.
  return Color("foreground", variant);
}

// point_size is applied as a pixel size; 0 or less falls back to the "text" size. Called through
// CustomDarkTheme::Font this runs on a fresh DefaultTheme, so that size comes from kDefaultSizes,
// not kSizes.
QFont DefaultTheme::Font(const TextStyle& style) const {
  QFont f = style.monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  f.setBold(style.bold);
  f.setItalic(style.italic);
  f.setPixelSize(style.point_size > 0 ? style.point_size : static_cast<int>(Size("text")));
  return f;
}

QIcon DefaultTheme::Icon(std::string_view name) const { return ThemeIcon(name); }

// 0 for unknown names means a style sheet rule built from one gets 0px.
float DefaultTheme::Size(std::string_view name) const {
  for (const auto& s : kDefaultSizes) {
    if (s.name == name) return s.value;
  }
  return 0;
}

// The variant is ignored. A name missing from kPalette, e.g. "hyperlink", yields the default dark
// value (33, 150, 243).
QColor CustomDarkTheme::Color(std::string_view name, ThemeVariant) const {
  for (const auto& c : kPalette) {
    if (c.name == name) return QColor(c.r, c.g, c.b, c.a);
  }
  return DefaultTheme().Color(name, ThemeVariant::Dark);
}

// Delegates to a temporary DefaultTheme, so fonts and icons are the same in both themes.
QFont CustomDarkTheme::Font(const TextStyle& style) const { return DefaultTheme().Font(style); }

QIcon CustomDarkTheme::Icon(std::string_view name) const { return DefaultTheme().Icon(name); }

// "text" gives 14 from kSizes, while "scrollBarRadius" is absent there and gives 3 from
// kDefaultSizes.
float CustomDarkTheme::Size(std::string_view name) const {
  for (const auto& s : kSizes) {
    if (s.name == name) return s.value;
  }
  return DefaultTheme().Size(name);
}

// Function-local static: built on the first call and then shared; C++ makes that first
// construction thread-safe.
const CustomDarkTheme& customDarkTheme() {
  static const CustomDarkTheme theme;
  return theme;
}

// Always the dark variant. Subtle maps to "disabled", which the custom palette sets to white.
QColor EmphasisColor(const Theme& t, Emphasis e) {
  const auto dark = ThemeVariant::Dark;
  switch (e) {
    case Emphasis::Normal: return t.Color("foreground", dark);
    case Emphasis::Prominent: return t.Color("primary", dark);
    case Emphasis::Subtle: return t.Color("disabled", dark);
    case Emphasis::Danger: return t.Color("error", dark);
    case Emphasis::Warning: return t.Color("warning", dark);
    case Emphasis::Success: return t.Color("success", dark);
  }
  // Reached only for a value outside the listed enumerators.
  return t.Color("foreground", dark);
}

// c turns a colour name into CSS text, and px truncates a size to whole pixels. Doubled braces in
// the format strings come out as literal braces. Emphasis rules match a widget's "emphasis"
// property against EmphasisName, so a widget gets them only with that property set.
std::string ThemeStyleSheet(const Theme& t) {
  const auto dark = ThemeVariant::Dark;
  auto c = [&](std::string_view name) { return Css(t.Color(name, dark)); };
  auto px = [&](std::string_view name) { return static_cast<int>(t.Size(name)); };
  std::string css;
  // Text and window colours come from the palette, sizes from the font, so
  // that custom widgets keep their own looks.
  css += fmt::format("QMainWindow, QDialog, QMessageBox {{ background-color: {}; }}\n", c("background"));
  // Normal is left out: plain labels take WindowText from the palette set in ApplyTheme.
  for (Emphasis e : {Emphasis::Prominent, Emphasis::Subtle, Emphasis::Danger, Emphasis::Warning, Emphasis::Success}) {
    css += fmt::format("QLabel[emphasis=\"{}\"] {{ color: {}; }}\n", EmphasisName(e), Css(EmphasisColor(t, e)));
  }
  // Custom theme: 6 px top and bottom, 8 + 6 = 14 px left and right.
  css += fmt::format(
      "QPushButton {{ background-color: {}; color: {}; border: none; border-radius: {}px; padding: {}px {}px; }}\n",
      c("button"), c("foreground"), px("inputRadius"), px("padding"), px("innerPadding") + px("padding"));
  css += fmt::format("QPushButton:hover {{ background-color: {}; }}\n", c("hover"));
  css += fmt::format("QPushButton:pressed {{ background-color: {}; }}\n", c("pressed"));
  css += fmt::format("QPushButton:disabled {{ background-color: {}; color: {}; }}\n", c("disabledButton"),
                     c("placeholder"));
  struct ButtonLook {
    Emphasis e;
    std::string_view colour;
  };
  // Filled buttons draw their text in the background colour. lighter(115) makes the hover fill 15%
  // brighter than the button's colour.
  for (const auto& look : {ButtonLook{Emphasis::Prominent, "primary"}, ButtonLook{Emphasis::Danger, "error"},
                           ButtonLook{Emphasis::Warning, "warning"}, ButtonLook{Emphasis::Success, "success"}}) {
    css += fmt::format("QPushButton[emphasis=\"{}\"] {{ background-color: {}; color: {}; }}\n", EmphasisName(look.e),
                       c(look.colour), c("background"));
    css += fmt::format("QPushButton[emphasis=\"{}\"]:hover {{ background-color: {}; }}\n", EmphasisName(look.e),
                       Css(t.Color(look.colour, dark).lighter(115)));
  }
  // Subtle buttons have no background until pointed at.
  css += fmt::format("QPushButton[emphasis=\"subtle\"] {{ background-color: transparent; }}\n");
  css += fmt::format("QPushButton[emphasis=\"subtle\"]:hover {{ background-color: {}; }}\n", c("hover"));
  // Icon-only card buttons stay visible at rest.
  css += fmt::format("QPushButton[emphasis=\"subtle\"][iconOnly=\"true\"] {{ background-color: {}; }}\n", c("button"));
  css += fmt::format("QPushButton[emphasis=\"subtle\"][iconOnly=\"true\"]:hover {{ background-color: {}; }}\n",
                     c("hover"));
  // Padding is half of innerPadding (8 / 2 = 4). "inputBorder" as a colour comes from the default
  // dark table, since the palette lacks it.
  css += fmt::format(
      "QLineEdit, QComboBox, QTextEdit, QPlainTextEdit, QSpinBox {{ background-color: {}; color: {}; border: {}px "
      "solid {}; border-radius: {}px; padding: {}px; selection-background-color: {}; }}\n",
      c("inputBackground"), c("foreground"), px("inputBorder"), c("inputBorder"), px("inputRadius"),
      px("innerPadding") / 2, c("selection"));
  css += fmt::format("QLineEdit:focus, QComboBox:focus, QTextEdit:focus, QPlainTextEdit:focus {{ border-color: {}; }}\n",
                     c("focus"));
  css += fmt::format("QComboBox QAbstractItemView {{ background-color: {}; selection-background-color: {}; }}\n",
                     c("menuBackground"), c("selection"));
  // Applies only to a QFrame whose object name is "separator"; max-height limits it to the
  // separator size (1 px).
  css += fmt::format("QFrame#separator {{ background-color: {}; color: {}; border: none; max-height: {}px; }}\n",
                     c("separator"), c("separator"), px("separator"));
  css += fmt::format("QScrollArea {{ border: none; }}\n");
  css += fmt::format("QScrollBar:vertical {{ width: {}px; background: transparent; }}\n", px("scrollBar"));
  css += fmt::format("QScrollBar:horizontal {{ height: {}px; background: transparent; }}\n", px("scrollBar"));
  // The handle's radius is half of scrollBarSmall: 6 / 2 = 3 px.
  css += fmt::format("QScrollBar::handle {{ background-color: {}; border-radius: {}px; }}\n", c("scrollBar"),
                     px("scrollBarSmall") / 2);
  // Zero-sized step buttons remove the arrows at both ends of every scroll bar.
  css += fmt::format("QScrollBar::add-line, QScrollBar::sub-line {{ width: 0px; height: 0px; }}\n");
  css += fmt::format("QTabWidget::pane {{ border: none; }}\n");
  // Tabs get innerPadding above and below and twice that at the sides: 8 and 16 px in the custom
  // theme.
  css += fmt::format("QTabBar::tab {{ background-color: {}; color: {}; padding: {}px {}px; border: none; }}\n",
                     c("headerBackground"), c("foreground"), px("innerPadding"), 2 * px("innerPadding"));
  // The selected tab is marked by a primary-coloured underline and text rather than by a different
  // background.
  css += fmt::format("QTabBar::tab:selected {{ border-bottom: 2px solid {}; color: {}; }}\n", c("primary"),
                     c("primary"));
  css += fmt::format("QTabBar::tab:hover {{ background-color: {}; }}\n", c("hover"));
  css += fmt::format("QMenu {{ background-color: {}; color: {}; }}\n", c("menuBackground"), c("foreground"));
  css += fmt::format("QMenu::item:selected {{ background-color: {}; }}\n", c("hover"));
  css += fmt::format("QProgressBar {{ background-color: {}; border: none; border-radius: {}px; text-align: center; }}\n",
                     c("inputBackground"), px("inputRadius"));
  css += fmt::format("QProgressBar::chunk {{ background-color: {}; border-radius: {}px; }}\n", c("primary"),
                     px("inputRadius"));
  css += fmt::format("QHeaderView::section {{ background-color: {}; color: {}; border: none; padding: {}px; }}\n",
                     c("headerBackground"), c("foreground"), px("padding"));
  css += fmt::format("QTableView {{ gridline-color: {}; selection-background-color: {}; }}\n", c("separator"),
                     c("selection"));
  css += fmt::format("QToolTip {{ background-color: {}; color: {}; border: 1px solid {}; }}\n", c("menuBackground"),
                     c("foreground"), c("separator"));
  // The toolkit's own notification balloon (where no desktop notification
  // service takes the tray's messages) brings a pale background of its own:
  // it takes the theme's colours like everything else.
  css += fmt::format("QBalloonTip {{ background-color: {}; color: {}; }}\n", c("menuBackground"), c("foreground"));
  // Labels inside the balloon are made transparent so they do not paint their own background over
  // the balloon's.
  css += fmt::format("QBalloonTip QLabel {{ background-color: transparent; color: {}; }}\n", c("foreground"));
  // Check boxes and focus rings are drawn by the theme's style (ApplyTheme).
  return css;
}

// Installs, in this order, the style, the palette, the application font and the style sheet, each
// read from t in the dark variant.
void ApplyTheme(QApplication& app, const Theme& t) {
  const auto dark = ThemeVariant::Dark;
  app.setStyle(new ThemeStyle(t));  // the application owns it
  QPalette p;
  // Sets the role in every colour group at once; the disabled overrides below must come after it
  // or these calls would overwrite them.
  auto set = [&](QPalette::ColorRole role, std::string_view name) {
    p.setColor(QPalette::All, role, t.Color(name, dark));
  };
  set(QPalette::Window, "background");
  set(QPalette::WindowText, "foreground");
  set(QPalette::Base, "inputBackground");
  set(QPalette::AlternateBase, "menuBackground");
  set(QPalette::Text, "foreground");
  set(QPalette::Button, "button");
  set(QPalette::ButtonText, "foreground");
  set(QPalette::BrightText, "disabled");
  set(QPalette::Highlight, "selection");
  set(QPalette::HighlightedText, "foreground");
  set(QPalette::PlaceholderText, "placeholder");
  set(QPalette::ToolTipBase, "menuBackground");
  set(QPalette::ToolTipText, "foreground");
  set(QPalette::Link, "hyperlink");
  set(QPalette::Shadow, "shadow");
  set(QPalette::Mid, "separator");
  // Disabled text of every kind uses "disabled", which is white in the custom palette.
  for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, t.Color("disabled", dark));
  }
  p.setColor(QPalette::Disabled, QPalette::Button, t.Color("disabledButton", dark));
  app.setPalette(p);
  // A default-constructed TextStyle, so the font's size is decided in Font.
  app.setFont(t.Font({}));
  app.setStyleSheet(QString::fromStdString(ThemeStyleSheet(t)));
}

// ---- Icons ----

base::Result<std::string> writeEmbeddedIconToTemp(std::span<const unsigned char> bytes, const std::string& name) {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  std::string path = dir + "/" + name;
  // A shared temporary folder: never follow a link planted at the name.
  if (auto st = platform::paths::WriteFileAtomic(
          path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
          {.mode = 0644, .keep_existing_mode = false});
      !st) {
    // A failed write returns its error; getSystemTrayIconFrom then tries no other source.
    return base::Err(st.error());
  }
  // The same file name is rewritten on each call.
  return path;
}

base::Result<std::string> loadIconFromFile(const std::string& path) {
  struct stat st{};
  // The path must exist; stat's errno is reported with the path.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Err(base::Errorf("stat {}: {}", path, std::strerror(errno)));
  }
  std::string_view base = path;
  // Only the last path component is searched for a dot, so a dot in a folder name is never taken
  // for the extension: "assets.v2/icon" has none.
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  std::string_view ext;
  // ext keeps its dot: "icon.png" gives ".png". Only ".ico" and ".ICO" are refused.
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) ext = base.substr(dot);
  if (ext == ".ico" || ext == ".ICO") return base::Err(base::Errorf("{}: invalid argument", path));
  return path;
}

base::Result<std::string> createOrangeCircleIcon(int size, const std::string& path) {
  // Zero or negative sizes are refused before any image is made.
  if (size <= 0) return base::Err(base::Errorf("invalid icon size {}", size));
  QImage img(size, size, QImage::Format_ARGB32);
  const int c = size / 2;
  // With size 32: c = 16 and r = 12.8. Pixel (16, 4) has dy² = 144 ≤ 163.84 and is orange; (16, 3)
  // has 169 and is transparent.
  const double r = size / 2.5;
  const QRgb orange = qRgba(255, 120, 50, 255);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dx = x - c, dy = y - c;
      img.setPixel(x, y, dx * dx + dy * dy <= r * r ? orange : qRgba(0, 0, 0, 0));
    }
  }
  // The PNG is encoded into memory first, so nothing is written when encoding fails.
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  if (!img.save(&buf, "PNG")) return base::Err("failed to encode PNG");
  if (auto st = platform::paths::WriteFileAtomic(path, std::string_view(png.constData(), png.size()),
                                                 {.mode = 0644, .keep_existing_mode = false});
      !st) {
    return base::Err(st.error());
  }
  return path;
}

// Sources are tried in a fixed order: compiled-in bytes, the search list, the generated disc.
base::Result<std::string> getSystemTrayIconFrom(std::span<const unsigned char> embedded, int size) {
  if (!embedded.empty()) return writeEmbeddedIconToTemp(embedded, kEmbeddedIconFileName);
  for (const char* p : kIconSearchPaths) {
    // The search paths are relative, so the result depends on the working directory. The first one
    // that passes wins.
    if (auto ok = loadIconFromFile(p)) return ok;
  }
  // The disc goes to kGeneratedIconPath, the default argument.
  return createOrangeCircleIcon(size);
}

base::Result<std::string> getSystemTrayIcon(int size) { return getSystemTrayIconFrom(EmbeddedAppIcon(), size); }

}  // namespace orvane::gui
