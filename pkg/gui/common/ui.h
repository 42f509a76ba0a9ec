// Small building blocks every view of the window uses: observable texts and
// labels bound to them, the emphasis of labels and buttons, theme icons,
// plain-text labels, emptying a container safely, and handing work to the UI
// thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <QIcon>
#include <QPointer>
#include <QSize>
#include <QString>

class QBoxLayout;
class QFrame;
class QLabel;
class QLayout;
class QObject;
class QProgressBar;
class QPushButton;
class QWidget;

namespace orvane::gui {

inline QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string S(const QString& s) { return s.toStdString(); }

// An observable text (a string binding). Get may be called on any thread;
// Set only on the UI thread, where it tells every live listener at once.
class StringBinding {
 public:
  explicit StringBinding(std::string initial = {}) : value_(std::move(initial)) {}
  StringBinding(const StringBinding&) = delete;
  StringBinding& operator=(const StringBinding&) = delete;

  std::string Get() const;
  void Set(std::string value);
  // Calls fn with each new value while owner lives (fn is dropped with it).
  void AddListener(QObject* owner, std::function<void(const std::string&)> fn);

 private:
  mutable std::mutex mu_;
  std::string value_;
  struct Listener {
    QPointer<QObject> owner;
    std::function<void(const std::string&)> fn;
  };
  std::vector<Listener> listeners_;  // UI thread only
};

std::shared_ptr<StringBinding> NewStringBinding(std::string initial = {});

// How a label or button stands out; the colours come from the theme.
enum class Emphasis { Normal, Prominent, Subtle, Danger, Warning, Success };

// The widget property the theme's style sheet selects on ("emphasis").
inline constexpr char kEmphasisProperty[] = "emphasis";
const char* EmphasisName(Emphasis e);
// Sets the emphasis and makes the style apply to the widget again.
void SetEmphasis(QWidget* w, Emphasis e);
Emphasis GetEmphasis(const QWidget* w);

struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
  bool centred = false;
  bool wrap = false;
  int point_size = 0;  // 0: the theme's text size
};

// A label that shows its text as plain text, whatever it holds: texts from
// outside (file content, server messages, errors) are never read as markup.
QLabel* NewLabel(std::string_view text, Emphasis e = Emphasis::Normal, TextStyle style = {});
// A label that shows the binding's text and every new value of it.
QLabel* NewBoundLabel(const std::shared_ptr<StringBinding>& binding, Emphasis e = Emphasis::Normal,
                      TextStyle style = {});
// A push button with an optional theme icon (see ThemeIcon) and an action.
QPushButton* NewButton(std::string_view text, std::string_view icon, Emphasis e, std::function<void()> on_tap);
QFrame* NewSeparator();
// Growing empty space in a box layout.
void AddFlexibleSpace(QBoxLayout* layout);
// An image file shown scaled to fit its area (keeping its proportions) with
// a minimum size, or nullptr when the file does not load.
QWidget* NewImageFromFile(const std::string& path, QSize min);

// Icons by the names the views use: "add", "refresh", "play", "pause",
// "delete", "check", "edit", "cancel", "confirm", "folder-open",
// "document-create", "login", "computer", "menu-drop-down", "menu-drop-up",
// "zoom-in", "zoom-out", "clear", "stop". An unknown name gives no icon.
QIcon ThemeIcon(std::string_view name);

// A screen that shows only its title (for tabs still to be built).
QWidget* NewPlaceholderScreen(std::string_view title);

// Takes every item out of the layout at once; widgets are hidden and deleted
// later, so a button may empty the container it sits in from its own click.
void ClearLayout(QLayout* layout);
// Replaces a widget's content layout items by one widget.
void SetOnlyContent(QLayout* layout, QWidget* content);

// Runs fn on the UI thread, queued on the application object.
void RunOnUiThread(std::function<void()> fn);
// The same, dropped when `context` is gone before the UI thread gets to it.
void RunOnUiThread(QObject* context, std::function<void()> fn);

// Outside text (an error, say) on one line, cut to at most `max_chars`
// characters when it is longer: its start and its end (where an error's
// cause stands) with "..." between them.
std::string ErrorPreview(std::string_view text, int max_chars);
// A tooltip that shows the text exactly as it stands, never as markup.
QString PlainToolTip(std::string_view text);
inline constexpr int kCardErrorChars = 120;
inline constexpr int kRowErrorChars = 40;


}  // namespace orvane::gui
