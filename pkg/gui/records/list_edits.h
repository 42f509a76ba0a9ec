// The machinery the Sources, Destinations and Schedule tabs share: the screen
// and its list of cards, the S3 entries and the add card of the two connection
// forms, and the changes the tabs make to the window's lists (each followed by
// a save and, unless the tab was rebuilt in the meantime, a rebuild of the
// tab's cards). A tab (`Tab`) has services() and lists(), and its operations
// are passed as its member functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/gui/common/ui.h"
#include "pkg/gui/common/view_services.h"
#include "pkg/gui/records/tab_cards.h"

namespace orvane::gui {

template <class Tab>
using RebuildCards = void (Tab::*)(QVBoxLayout*);

// The names of a list's records, in its order.
template <class T>
std::vector<std::string> RecordNames(const std::vector<T>& list) {
  std::vector<std::string> names;
  for (const T& r : list) names.push_back(r.Name);
  return names;
}

// Saves the lists and rebuilds the cards.
template <class Tab>
void AfterListChange(Tab& tab, const QPointer<QVBoxLayout>& cards, RebuildCards<Tab> rebuild) {
  tab.lists().save();
  if (cards) (tab.*rebuild)(cards);
}

// Appends a record that a form built and logs "<log_prefix>: <name>"; shows
// the form's error instead when its checks failed. A record built in the
// same second as one already listed gets the next free identifier. The
// caller resets and folds the form, then rebuilds.
template <class Tab, class T>
bool AddFormRecord(Tab& tab, std::vector<T>& list, base::Result<T> record, std::string_view log_prefix) {
  if (!record) {
    tab.services().dialogs.ShowError(record.error().message());
    return false;
  }
  std::vector<std::string> taken;
  taken.reserve(list.size());
  for (const T& r : list) taken.push_back(r.ID);
  record->ID = FreeRecordID(record->ID, taken);
  const std::string name = record->Name;
  list.push_back(std::move(*record));
  tab.services().logger.Info(fmt::format("{}: {}", log_prefix, name));
  tab.lists().save();
  return true;
}

// The record a card's dialog acts on when it comes back, found again as the
// list may have changed meanwhile; a record that can no longer be told apart
// from another with its identifier is refused with a message. `plural` names
// the records in that message ("sources").
template <class Tab, class T>
T* CardRecordOrSay(Tab& tab, std::vector<T>& list, const CardRef& ref, std::string_view plural) {
  bool ambiguous = false;
  T* rec = FindCardRecord(list, ref, &ambiguous);
  if (ambiguous) tab.services().dialogs.ShowError(AmbiguousRecordText(plural, ref.id));
  return rec;
}

// The record a tab's operation acts on: the one at `index` while it has the
// identifier (a card's own, even where a hand-edited file repeats the
// identifier), else the only record with it; several that cannot be told
// apart are refused with a message.
template <class Tab, class T>
T* RecordAtOrOnly(Tab& tab, std::vector<T>& list, const std::string& id, std::ptrdiff_t index,
                  std::string_view plural) {
  if (index >= 0 && static_cast<std::size_t>(index) < list.size() && list[index].ID == id)
    return &list[static_cast<std::size_t>(index)];
  return CardRecordOrSay(tab, list, CardRef{-1, id, {}}, plural);
}

// The rename dialog of a card's record.
template <class Tab, class T>
void ShowRenameRecordDialog(Tab& tab, std::vector<T>& list, const T& record, const std::string& title,
                            std::string_view plural, QVBoxLayout* box, RebuildCards<Tab> rebuild) {
  const CardRef ref = CardRefOf(list, record);
  QPointer<QVBoxLayout> cards(box);
  ShowRenameDialog(tab.services().dialogs, title, record.Name,
                   [&tab, &list, ref, plural, cards, rebuild](const std::string& name) {
                     T* rec = CardRecordOrSay(tab, list, ref, plural);
                     if (!rec) return;
                     rec->Name = name;
                     AfterListChange(tab, cards, rebuild);
                   });
}

// Asks "Are you sure?" under `title` naming the record, then removes it: the
// record at `index` when it has that identifier (a card's own record, even
// where a hand-edited file repeats the identifier), else the only record with
// the identifier. Several that cannot be told apart are refused with a
// message: removing the first of them could lose the wrong one.
template <class Tab, class T>
void ConfirmRemoveRecord(Tab& tab, std::vector<T>& list, const std::string& id, std::ptrdiff_t index,
                         const std::string& title, std::string_view plural, QVBoxLayout* box,
                         RebuildCards<Tab> rebuild) {
  QPointer<QVBoxLayout> cards(box);
  const T* asked = RecordAtOrOnly(tab, list, id, index, plural);
  if (!asked) return;
  const CardRef ref = CardRefOf(list, *asked);
  const std::string what = ref.name.empty() ? id : ref.name;
  const std::string text = fmt::format("Are you sure you want to delete \"{}\"?", what);
  tab.services().dialogs.ShowConfirm(title, text, [&tab, &list, ref, plural, cards, rebuild](bool yes) {
    if (!yes) return;
    T* rec = CardRecordOrSay(tab, list, ref, plural);
    if (!rec) return;
    list.erase(list.begin() + (rec - list.data()));
    AfterListChange(tab, cards, rebuild);
  });
}

// The position of a card's record at the moment its button is pressed, or -1
// (with the message shown) when it cannot be told apart any more.
template <class Tab, class T>
std::ptrdiff_t CardRecordIndex(Tab& tab, std::vector<T>& list, const CardRef& ref, std::string_view plural) {
  const T* rec = CardRecordOrSay(tab, list, ref, plural);
  return rec ? rec - list.data() : -1;
}

// The card of a source or a destination: its test button only says so; its
// edit and delete buttons run the tab's operations on the card's own record.
template <class Tab, class T>
QFrame* NewConnectionCard(Tab& tab, std::vector<T>& list, const T& record, const char* objectName,
                          RecordCardTexts texts, std::string_view plural, QVBoxLayout* box,
                          void (Tab::*edit)(const T&, QVBoxLayout*),
                          void (Tab::*remove)(const std::string&, QVBoxLayout*, std::ptrdiff_t)) {
  const std::string name = record.Name;
  const CardRef ref = CardRefOf(list, record);
  QPointer<QVBoxLayout> cards(box);
  return NewRecordCard(
      objectName, texts,
      [&tab, name] {
        tab.services().dialogs.ShowInformation("Test Connection", fmt::format("Testing {}...", name));
      },
      [&tab, &list, ref, plural, cards, edit] {
        if (!cards) return;
        if (const T* rec = CardRecordOrSay(tab, list, ref, plural)) (tab.*edit)(*rec, cards);
      },
      [&tab, &list, ref, plural, cards, remove] {
        if (!cards) return;
        if (const std::ptrdiff_t at = CardRecordIndex(tab, list, ref, plural); at >= 0)
          (tab.*remove)(ref.id, cards, at);
      });
}

// A tab's screen: its title and subtitle over the list of cards, filled at once.
template <class Tab>
QWidget* NewRecordListScreen(Tab& tab, std::string_view title, std::string_view subtitle,
                             RebuildCards<Tab> rebuild) {
  QVBoxLayout* cards = nullptr;
  QWidget* screen = NewCardListScreen(title, subtitle, &cards);
  (tab.*rebuild)(cards);
  return screen;
}

// Refills a tab's list: a card for each record, then the add card.
template <class Tab, class T>
void RebuildRecordCards(Tab& tab, QVBoxLayout* box, const std::vector<T>& list,
                        QWidget* (Tab::*card)(const T&, QVBoxLayout*), QWidget* (Tab::*addCard)(QVBoxLayout*)) {
  ClearLayout(box);
  for (const auto& r : list) box->addWidget((tab.*card)(r, box));
  box->addWidget((tab.*addCard)(box));
  box->addStretch(1);
  if (QWidget* w = box->parentWidget()) w->update();
}

// The S3 entries of the source and the destination forms. Their rows go in
// where the form wants them; the kinds that show them say so themselves.
struct S3Entries {
  QLineEdit* accessKey = NewEntry("accessKey", "Access Key ID");
  QLineEdit* secretKey = NewEntry("secretKey", "Secret Access Key", /*secret=*/true);
  QLineEdit* profile = NewEntry("profile", "AWS Profile (optional)");
  QLineEdit* region = NewEntry("region", "us-east-1");
  QLineEdit* bucket = NewEntry("bucket", "bucket-name");
  QLineEdit* prefix = NewEntry("prefix", "prefix/");

  void AddRows(KindRows& rows) const {
    rows.AddRow("Access Key", accessKey);
    rows.AddRow("Secret Key", secretKey);
    rows.AddRow("Profile", profile);
    rows.AddRow("Region", region);
    rows.AddRow("Bucket", bucket);
    rows.AddRow("Prefix", prefix);
  }

  // Into a SourceFormValues or a DestinationFormValues.
  template <class Values>
  void CopyTo(Values& v) const {
    v.access_key = S(accessKey->text());
    v.secret_key = S(secretKey->text());
    v.profile = S(profile->text());
    v.region = S(region->text());
    v.bucket = S(bucket->text());
    v.prefix = S(prefix->text());
  }

  void Clear() const {
    for (QLineEdit* e : {accessKey, secretKey, profile, region, bucket, prefix}) e->clear();
  }
};

// The add card of a source or a destination: name and kind on top, the chosen
// kind's rows below, and the buttons that fold it again or add the record the
// form's values build. `Form` has card, rows, name, kind, port, Values() and
// Reset(), and lives as long as the card's widgets.
template <class Form, class Tab, class T, class Values>
QWidget* NewConnectionAddCard(Tab& tab, std::vector<T>& list, QVBoxLayout* box, const char* addLabel,
                              base::Result<T> (*build)(const Values&, base::SystemTime), const char* logPrefix,
                              RebuildCards<Tab> rebuild) {
  auto form = std::make_shared<Form>();
  QPointer<QVBoxLayout> cards(box);
  form->card.AddRows({{"Name", form->name}, {"Type", form->kind}});
  form->card.AddSection(form->rows.widget());
  QObject::connect(form->kind, &QComboBox::currentIndexChanged, form->kind,
                   [form] { ShowChosenKind(form->rows, form->kind, form->port); });

  form->card.AddButtons(
      addLabel, "check",
      [form] {
        form->Reset();
        form->card.Fold();
      },
      [&tab, &list, form, cards, build, logPrefix, rebuild] {
        if (!AddFormRecord(tab, list, build(form->Values(), tab.services().clock.Now()), logPrefix)) return;
        form->Reset();
        form->card.Fold();
        if (cards) (tab.*rebuild)(cards);
      });
  return form->card.widget();
}

}  // namespace orvane::gui
