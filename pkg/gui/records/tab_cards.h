// The pieces the Sources, Destinations and Schedule tabs share: the screen
// frame (a header over a scrolled card list), cards on a rounded, outlined
// rectangle, icon-only card buttons, the add card that folds and unfolds, a
// form area whose rows follow the chosen kind, and finding a record of a list
// again when a card's dialog comes back.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QPointer>

class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace orvane::gui {

class Dialogs;

// A tab's screen: the bold title, the subtle subtitle and a separator above a
// vertical card container in a scroll area. `cards` receives the container.
QWidget* NewCardListScreen(std::string_view title, std::string_view subtitle, QVBoxLayout** cards);

// A frame on a rounded rectangle (corner radius 8) filled with the theme's
// "inputBackground" and outlined in the named theme colour. The colour name
// is kept in the property "outline" and the width in "outlineWidth".
QFrame* NewCardFrame(const char* objectName, std::string_view outline, int width);

// An icon-only button of low importance; its icon name is kept in the
// property "iconName".
QPushButton* NewIconButton(std::string_view icon, const char* objectName, std::function<void()> on_tap);

// An entry with a placeholder; `secret` masks what is typed.
QLineEdit* NewEntry(const char* objectName, std::string_view placeholder, bool secret = false);
// A selection with the placeholder "(Select one)"; nothing chosen when
// `chosen` is not among the options.
QComboBox* NewChoice(const char* objectName, const std::vector<std::string>& options, std::string_view chosen);
std::vector<std::string> Texts(std::span<const std::string_view> options);
// The chosen option's text, or "" when nothing is chosen.
std::string ChosenText(const QComboBox* choice);
// Chooses the option with that text, or nothing.
void Choose(QComboBox* choice, std::string_view text);
// Refills a selection with the options and chooses the first, if any.
void SetOptions(QComboBox* choice, const std::vector<std::string>& options);

// The card of a source or a destination: the kind's sign, then the name
// (bold), the kind (subtle) and the connection text (subtle, its first line
// only) on the left; icon-only test, edit and delete buttons on the right.
struct RecordCardTexts {
  std::string id, sign, name, kind, connection;
};
QFrame* NewRecordCard(const char* objectName, const RecordCardTexts& texts, std::function<void()> on_test,
                      std::function<void()> on_edit, std::function<void()> on_delete);

// A dialog with one row "Name" holding the current name, and "Save" and
// "Cancel"; on_rename gets the new name on "Save" unless it is empty.
void ShowRenameDialog(Dialogs& dialogs, const std::string& title, const std::string& current,
                      std::function<void(const std::string&)> on_rename);

// The add card: a folded half with one prominent button and an unfolded half
// holding the form. One is shown at a time.
class AddCard {
 public:
  // The folded half shows `button` (add icon); the unfolded half starts with
  // the bold `title` and a separator. objectName names the card.
  AddCard(const char* objectName, std::string_view button, std::string_view title);
  QWidget* widget() const { return root_; }
  // Adds a two-column grid of labels and fields to the form, then a
  // separator.
  void AddRows(std::initializer_list<std::pair<std::string_view, QWidget*>> rows);
  // Adds a widget to the form, then a separator.
  void AddSection(QWidget* section);
  QPushButton* unfoldButton() const { return unfold_; }
  void Fold();
  void Unfold();
  bool Unfolded() const;
  // The last row: a subtle "Cancel" button (cancel icon) and a prominent add
  // button with its icon.
  void AddButtons(std::string_view add, std::string_view add_icon, std::function<void()> on_cancel,
                  std::function<void()> on_add);

 private:
  QWidget* root_;
  QFrame* folded_;
  QFrame* unfolded_;
  QVBoxLayout* form_;
  QPushButton* unfold_;
};

// A two-column grid of label and field whose rows follow a chosen kind. Rows
// are added once by name; each kind shows its rows in its own order, and
// fields may be shared between kinds.
class KindRows {
 public:
  explicit KindRows(const char* objectName);
  QWidget* widget() const { return root_; }
  void AddRow(const std::string& label, QWidget* field);
  void SetKindRows(std::string_view kind, std::vector<std::string> labels);
  // Shows the rows of that kind (none for an unknown kind).
  void Show(std::string_view kind);

 private:
  QWidget* root_;
  QGridLayout* grid_;
  std::vector<std::pair<QLabel*, QWidget*>> rows_;
  std::map<std::string, std::size_t> by_label_;
  std::map<std::string, std::vector<std::string>, std::less<>> kinds_;
};

// Shows the rows of the kind chosen in `kind`; choosing "MySQL" or
// "PostgreSQL" also puts its default port into `port`, replacing what was
// typed.
void ShowChosenKind(KindRows& rows, const QComboBox* kind, QLineEdit* port);

// The record a card was built for: the one at `index` when it still has
// that identifier, else the first with it, else nullptr. Lists can change
// while a card's dialog is open.
template <class T>
T* FindListRecord(std::vector<T>& list, std::ptrdiff_t index, const std::string& id) {
  if (index >= 0 && static_cast<std::size_t>(index) < list.size() && list[index].ID == id) return &list[index];
  for (auto& r : list)
    if (r.ID == id) return &r;
  return nullptr;
}

// Which record of a list a card acts on. A hand-edited file may hold two
// records with one identifier, so the card names its record by position and
// identifier; the name tells it apart once the list has changed.
struct CardRef {
  std::ptrdiff_t index = -1;
  std::string id;
  std::string name;
};

template <class T>
CardRef CardRefOf(const std::vector<T>& list, const T& record);

// The card's record: the one at its position while that still has its
// identifier and name; else the only record with the identifier (or the only
// one with identifier and name among several). nullptr when there is none,
// and also when several remain that the card cannot tell apart (`ambiguous`
// is then set): acting on the first of them could change the wrong record.
template <class T>
T* FindCardRecord(std::vector<T>& list, const CardRef& ref, bool* ambiguous = nullptr) {
  if (ambiguous) *ambiguous = false;
  if (ref.index >= 0 && static_cast<std::size_t>(ref.index) < list.size()) {
    T& at = list[static_cast<std::size_t>(ref.index)];
    if (at.ID == ref.id && at.Name == ref.name) return &at;
  }
  T* byID = nullptr;
  T* byName = nullptr;
  int ids = 0, names = 0;
  for (auto& r : list) {
    if (r.ID != ref.id) continue;
    ++ids;
    byID = &r;
    if (r.Name == ref.name) {
      ++names;
      byName = &r;
    }
  }
  if (ids == 1) return byID;
  if (names == 1) return byName;
  if (ids > 1 && ambiguous) *ambiguous = true;
  return nullptr;
}

// What a card says when its record cannot be told apart from another with
// the same identifier.
std::string AmbiguousRecordText(std::string_view what, const std::string& id);

// The identifier for a new record built as `id` ("src-<Unix seconds>"):
// `id` itself unless `taken` holds it, else the same prefix with the next
// second that no record has. Records added within one second stay apart.
std::string FreeRecordID(const std::string& id, const std::vector<std::string>& taken);

// The position of a record in its list, or -1 when it is a copy.
template <class T>
std::ptrdiff_t ListIndex(const std::vector<T>& list, const T& record) {
  const T* p = &record;
  std::less<const T*> before;
  if (list.empty() || before(p, list.data()) || !before(p, list.data() + list.size())) return -1;
  return p - list.data();
}

template <class T>
CardRef CardRefOf(const std::vector<T>& list, const T& record) {
  return {ListIndex(list, record), record.ID, record.Name};
}

}  // namespace orvane::gui
