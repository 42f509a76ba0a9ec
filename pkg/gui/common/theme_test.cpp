/*
 * Checks that the custom dark theme's colours, sizes, icons and style sheet reach real widgets and
 * files. Palette tests read the theme directly. Widget tests apply the theme to the running
 * application, then grab widget images and count pixels against a contrast threshold. Icon tests
 * write files into temporary folders and read them back. Tests that change TMPDIR or the working
 * folder restore them before their assertions can end the test early.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "pkg/gui/common/theme.h"
#include "testing/support/service_env.h"

namespace orvane::gui {
namespace {

// The theme's primary and warning colour, and the colour of the generated disc icon.
const QColor kOrange(255, 120, 50, 255);

// The custom dark theme answers these names with the same colour whichever variant is asked for.
TEST(ThemeTest, PaletteIgnoresTheVariant) {
  const auto& t = customDarkTheme();
  struct Case {
    const char* name;
    QColor colour;
  } cases[] = {
      {"primary", kOrange},
      {"warning", kOrange},
      {"disabled", QColor(255, 255, 255, 255)},
      {"foreground", QColor(235, 235, 235, 255)},
      {"background", QColor(25, 25, 28, 255)},
      {"overlayBackground", QColor(25, 25, 28, 204)},
      {"selection", QColor(76, 36, 15, 255)},
      {"shadow", QColor(0, 0, 0, 30)},
      {"error", QColor(243, 139, 168, 255)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.Color(c.name, ThemeVariant::Dark), c.colour) << c.name;
    EXPECT_EQ(t.Color(c.name, ThemeVariant::Light), c.colour) << c.name;
  }
}

// Names the custom theme does not set fall back to the default theme's Dark colours, even when
// Light is asked for.
TEST(ThemeTest, OtherNamesGetTheDefaultDarkColourAndSize) {
  const auto& t = customDarkTheme();
  DefaultTheme d;
  EXPECT_EQ(t.Color("hyperlink", ThemeVariant::Light), d.Color("hyperlink", ThemeVariant::Dark));
  EXPECT_EQ(t.Color("inputBorder", ThemeVariant::Light), d.Color("inputBorder", ThemeVariant::Dark));
  // Without this check the two checks above could pass only because the default theme's variants
  // happen to agree.
  EXPECT_NE(d.Color("inputBorder", ThemeVariant::Light), d.Color("inputBorder", ThemeVariant::Dark));

  EXPECT_EQ(t.Size("text"), 14);
  EXPECT_EQ(t.Size("headingText"), 18);
  EXPECT_EQ(t.Size("inputBorder"), 2);
  EXPECT_EQ(t.Size("scrollBarSmall"), 6);
  EXPECT_EQ(t.Size("captionText"), d.Size("captionText"));
  EXPECT_EQ(t.Size("windowTitleBarHeight"), d.Size("windowTitleBarHeight"));
}

// The style sheet carries each emphasis's colour to the widgets.
TEST(ThemeTest, EmphasisColoursReachLabelsAndButtons) {
  // ApplyTheme needs the QApplication, which is reached here through the core application
  // instance.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  ApplyTheme(*app, customDarkTheme());
  const auto& t = customDarkTheme();
  struct Case {
    Emphasis e;
    const char* colour;
  } cases[] = {{Emphasis::Normal, "foreground"}, {Emphasis::Prominent, "primary"}, {Emphasis::Subtle, "disabled"},
               {Emphasis::Danger, "error"},      {Emphasis::Warning, "warning"},   {Emphasis::Success, "success"}};
  for (const auto& c : cases) {
    std::unique_ptr<QLabel> l(NewLabel("x", c.e));
    // Polishing applies the style sheet's emphasis selectors, so the palette read below holds the
    // themed colour.
    l->ensurePolished();
    EXPECT_EQ(l->palette().color(QPalette::WindowText), t.Color(c.colour, ThemeVariant::Dark)) << EmphasisName(c.e);
  }
  std::unique_ptr<QPushButton> danger(NewButton("Delete", "delete", Emphasis::Danger, nullptr));
  danger->ensurePolished();
  EXPECT_EQ(danger->palette().color(QPalette::Button), t.Color("error", ThemeVariant::Dark));
  EXPECT_EQ(app->palette().color(QPalette::Window), t.Color("background", ThemeVariant::Dark));
}

// The contrast ratio of two colours as accessibility guidelines reckon it;
// 3:1 is their floor for the parts of a control one must see.
double Luminance(const QColor& c) {
  auto channel = [](int v) {
    const double x = v / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}
double Contrast(const QColor& a, const QColor& b) {
  double la = Luminance(a), lb = Luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}
constexpr double kVisible = 3.0;

// Pixels of `img` inside `r` that pass `keep`.
int CountPixels(const QImage& img, const QRect& r, const std::function<bool(const QColor&)>& keep) {
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (img.rect().contains(x, y) && keep(img.pixelColor(x, y))) ++n;
    }
  }
  return n;
}

// Exposes the protected initStyleOption, so the test can ask the style where the indicator is
// drawn.
struct CheckBox : QCheckBox {
  using QCheckBox::QCheckBox;
  using QCheckBox::initStyleOption;
};

// An unchecked box stands out from the background; a checked one is filled
// and carries a tick that stands out from its fill.
TEST(ThemeTest, CheckBoxesShowTheirStateAtAGlance) {
  ApplyTheme(*qApp, customDarkTheme());
  const auto& t = customDarkTheme();
  const QColor background = t.Color("background", ThemeVariant::Dark);
  const QColor primary = t.Color("primary", ThemeVariant::Dark);
  QWidget host;
  host.setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(&host);
  auto* box = new CheckBox("Check for updates on start");
  layout->addWidget(box);
  host.resize(host.sizeHint());
  host.ensurePolished();
  // Activating the layout gives the box its real geometry before the indicator rectangle is
  // measured.
  layout->activate();

  QStyleOptionButton opt;
  box->initStyleOption(&opt);
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
  // Rules out an empty or degenerate indicator rectangle before pixels are counted in it, and in
  // its 3-pixel inset below.
  ASSERT_GT(indicator.width(), 4);

  const QImage off = box->grab().toImage();
  // For a 16-pixel indicator, at least 16 pixels must reach 3:1 against the background, roughly
  // one whole side of an outline.
  EXPECT_GE(CountPixels(off, indicator, [&](const QColor& c) { return Contrast(c, background) >= kVisible; }),
            indicator.width())
      << "the empty box's outline";

  box->setChecked(true);
  const QImage on = box->grab().toImage();
  // The channel differences are summed, so (255,120,50) against (250,125,45) gives 15 and counts
  // as the fill, which tolerates antialiased edges.
  auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 30;
  };
  EXPECT_GT(CountPixels(on, indicator, [&](const QColor& c) { return near(c, primary); }), 0) << "the fill";
  // The 3-pixel inset leaves out the outline, so only the tick is counted, and it needs half the
  // indicator's width in pixels.
  const QRect inner = indicator.adjusted(3, 3, -3, -3);
  EXPECT_GE(CountPixels(on, inner, [&](const QColor& c) { return Contrast(c, primary) >= kVisible; }),
            indicator.width() / 2)
      << "the tick";
}

// Tab from an entry to each control: its drawing changes plainly, along
// at least one side of it.
TEST(ThemeTest, KeyboardFocusIsPlainlyVisible) {
  ApplyTheme(*qApp, customDarkTheme());
  struct Case {
    const char* what;
    std::function<QWidget*()> make;
  } cases[] = {
      {"button", [] { return NewButton("Refresh", "refresh", Emphasis::Normal, nullptr); }},
      {"prominent button", [] { return NewButton("Add Source", "confirm", Emphasis::Prominent, nullptr); }},
      {"danger button", [] { return NewButton("Delete", "delete", Emphasis::Danger, nullptr); }},
      {"subtle button", [] { return NewButton("Cancel", "cancel", Emphasis::Subtle, nullptr); }},
      {"check box", [] { return new QCheckBox("Notify me"); }},
      {"tab strip",
       [] {
         auto* bar = new QTabBar();
         for (const char* t : {"Dashboard", "Sources", "Logs"}) bar->addTab(t);
         return bar;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget host;
    host.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&host);
    auto* entry = new QLineEdit();
    layout->addWidget(entry);
    QWidget* w = c.make();
    layout->addWidget(w);
    host.show();
    // Focus changes reach only widgets in the active window, so the host is made active first.
    QApplication::setActiveWindow(&host);
    entry->setFocus();
    // Showing the window is asynchronous, so the test waits until the entry really holds focus.
    ASSERT_TRUE(QTest::qWaitFor([&] { return entry->hasFocus(); }));
    const QImage before = w->grab().toImage();
    // Tab moves focus to the next widget in the chain, which is the control under test.
    QTest::keyClick(entry, Qt::Key_Tab);
    ASSERT_TRUE(w->hasFocus());
    const QImage after = w->grab().toImage();
    // The images are compared pixel by pixel at the same coordinates, so their sizes must match.
    ASSERT_EQ(before.size(), after.size());
    int changed = 0;
    for (int y = 0; y < after.height(); ++y) {
      for (int x = 0; x < after.width(); ++x) {
        if (Contrast(before.pixelColor(x, y), after.pixelColor(x, y)) >= kVisible) ++changed;
      }
    }
    // For a 100x30 button, at least 30 pixels must change by 3:1, about one full edge.
    EXPECT_GE(changed, std::min(w->width(), w->height())) << "of " << w->width() << "x" << w->height();
  }
}

// Converting to ARGB32 keeps the alpha channel that the qAlpha checks read. EXPECT is used rather
// than ASSERT, so a failed load is reported and the test goes on.
QImage Load(const std::string& path) {
  QImage img;
  EXPECT_TRUE(img.load(QString::fromStdString(path))) << path;
  return img.convertToFormat(QImage::Format_ARGB32);
}

// Dark media glyphs on the dark theme would vanish: they are drawn in the
// text colour. Icon-only card buttons have a background at rest, and the
// toolkit's own notification balloon takes the theme's colours.
TEST(ThemeTest, IconButtonsAndBalloonsAreReadable) {
  ApplyTheme(*qApp, customDarkTheme());
  for (const char* name : {"play", "pause"}) {
    SCOPED_TRACE(name);
    // ThemeIcon returns a desktop theme's icon unchanged and tints only the style's fallback, so
    // only the fallback is checked.
    if (!QIcon::fromTheme(name == std::string("play") ? "media-playback-start" : "media-playback-pause").isNull())
      continue;  // a desktop icon theme draws its own
    QImage img = ThemeIcon(name).pixmap(16, 16).toImage();
    int light = 0, dark = 0;
    for (int y = 0; y < img.height(); ++y) {
      for (int x = 0; x < img.width(); ++x) {
        QColor c = img.pixelColor(x, y);
        // Mostly transparent pixels are background and are skipped. Every other pixel must be
        // light, with lightness above 160.
        if (c.alpha() < 128) continue;
        (c.lightness() > 160 ? light : dark) += 1;
      }
    }
    EXPECT_GT(light, 0);
    EXPECT_EQ(dark, 0);
  }
  const std::string css = qApp->styleSheet().toStdString();
  // These checks find the rules by their selector text in the applied style sheet.
  EXPECT_NE(css.find("QPushButton[emphasis=\"subtle\"][iconOnly=\"true\"] { background-color: "), std::string::npos);
  EXPECT_NE(css.find("QBalloonTip { background-color: "), std::string::npos) << css;
  EXPECT_NE(css.find("QBalloonTip QLabel { background-color: transparent; color: "), std::string::npos) << css;
}

// The generated icon is a solid orange disc on a transparent square of the requested size.
TEST(IconTest, GeneratedDiscOfSize32) {
  orvane::testing::TempDir dir;
  const std::string path = (dir.path() / "disc.png").string();
  auto made = createOrangeCircleIcon(32, path);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, path);
  QImage img = Load(path);
  ASSERT_EQ(img.size(), QSize(32, 32));
  // Centre 16, radius 12.8: row 28 lies inside, row 29 outside.
  EXPECT_EQ(QColor::fromRgba(img.pixel(16, 28)), kOrange);
  EXPECT_EQ(qAlpha(img.pixel(16, 29)), 0);
  EXPECT_EQ(QColor::fromRgba(img.pixel(16, 16)), kOrange);
  // The four corners lie outside the disc and must be fully transparent.
  for (QPoint p : {QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31)}) EXPECT_EQ(qAlpha(img.pixel(p)), 0);
}

// The previous TMPDIR is saved as a string, because getenv's pointer may not survive the setenv
// calls.
TEST(IconTest, EmbeddedIconGoesToTmpdirOrTmp) {
  orvane::testing::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.str().c_str(), 1);
  // With no icon theme, the tray icon comes from the embedded bytes, written under TMPDIR with a
  // fixed file name.
  auto path = getSystemTrayIcon(64);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.str() + "/orvane-favicon-embedded.png");
  // The file must hold exactly the embedded bytes, with no re-encoding.
  EXPECT_EQ(orvane::testing::ReadFile(*path),
            std::string(reinterpret_cast<const char*>(EmbeddedAppIcon().data()), EmbeddedAppIcon().size()));
  // Our mark: an orange disc.
  QImage img = Load(*path);
  EXPECT_EQ(QColor::fromRgba(img.pixel(img.width() / 2, img.height() / 8)), kOrange);

  ::setenv("TMPDIR", "", 1);
  // An empty TMPDIR falls back to /tmp, and so does an unset one below.
  auto tmp = writeEmbeddedIconToTemp(EmbeddedAppIcon(), "orvane-gui-test-icon.png");
  ::unsetenv("TMPDIR");
  auto unset = writeEmbeddedIconToTemp(EmbeddedAppIcon(), "orvane-gui-test-icon.png");
  // TMPDIR is restored before any assertion, so a failure cannot leave it changed for later tests.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_TRUE(tmp && unset);
  EXPECT_EQ(*tmp, "/tmp/orvane-gui-test-icon.png");
  EXPECT_EQ(*unset, "/tmp/orvane-gui-test-icon.png");
  // The file lands in the shared /tmp, so the test removes it.
  std::filesystem::remove(*unset);
}

// A PNG path is accepted without its content being read. An .ico file is refused whatever the case
// of its extension. A missing file fails with a stat-style message.
TEST(IconTest, IconFilesAreAcceptedUnreadExceptIco) {
  orvane::testing::TempDir dir;
  orvane::testing::WriteFile(dir.path() / "icon.png", "not a png at all");
  orvane::testing::WriteFile(dir.path() / "icon.ico", "x");
  orvane::testing::WriteFile(dir.path() / "ICON.ICO", "x");
  EXPECT_TRUE(loadIconFromFile((dir.path() / "icon.png").string()));
  EXPECT_FALSE(loadIconFromFile((dir.path() / "icon.ico").string()));
  EXPECT_FALSE(loadIconFromFile((dir.path() / "ICON.ICO").string()));
  auto missing = loadIconFromFile((dir.path() / "none.png").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + (dir.path() / "none.png").string() + ": No such file or directory");
}

// A build without the compiled-in icon searches the working folder first.
TEST(IconTest, WithoutEmbeddedBytesTheSearchListThenTheDisc) {
  orvane::testing::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The search list uses relative paths, so the test runs inside its own temporary folder.
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories("assets");
  // Only an .ico is present at first, which the search rejects, so the first lookup must fall back
  // to the generated disc.
  orvane::testing::WriteFile("assets/icon.ico", "x");
  auto none = getSystemTrayIconFrom({}, 16);
  orvane::testing::WriteFile("assets/favicon.png", "x");
  auto found = getSystemTrayIconFrom({}, 16);
  // The working folder is restored before the assertions, so a failure cannot strand later tests
  // in a removed folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "assets/favicon.png");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, kGeneratedIconPath);
  // The generated disc is drawn at the requested size of 16.
  EXPECT_EQ(Load(*none).size(), QSize(16, 16));
}

}  // namespace
}  // namespace orvane::gui
