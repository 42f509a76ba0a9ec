// The changes the Sources, Destinations and Schedule tabs make to the
// window's lists: each is followed by a save and, unless the tab was rebuilt
// in the meantime, a rebuild of the tab's cards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QPointer>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "pkg/base/error.h"
#include "pkg/gui/gui.h"
#include "pkg/gui/tab_cards.h"

namespace orvane::gui {

using RebuildCards = void (GUI::*)(QVBoxLayout*);

// Saves the lists and rebuilds the cards.
inline void AfterListChange(GUI& gui, const QPointer<QVBoxLayout>& cards, RebuildCards rebuild) {
  gui.saveConfig();
  if (cards) (gui.*rebuild)(cards);
}

// Appends a record that a form built and logs "<log_prefix>: <name>"; shows
// the form's error instead when its checks failed. The caller resets and
// folds the form, then rebuilds.
template <class T>
bool AddFormRecord(GUI& gui, std::vector<T>& list, base::Result<T> record, std::string_view log_prefix) {
  if (!record) {
    gui.dialogs().ShowError(record.error().message());
    return false;
  }
  const std::string name = record->Name;
  list.push_back(std::move(*record));
  gui.logger.Info(fmt::format("{}: {}", log_prefix, name));
  gui.saveConfig();
  return true;
}

// The rename dialog of a card's record; the record is found again when the
// dialog comes back, as the list may have changed meanwhile.
template <class T>
void ShowRenameRecordDialog(GUI& gui, std::vector<T>& list, const T& record, const std::string& title,
                            QVBoxLayout* box, RebuildCards rebuild) {
  const std::string id = record.ID;
  const std::ptrdiff_t index = ListIndex(list, record);
  QPointer<QVBoxLayout> cards(box);
  ShowRenameDialog(gui.dialogs(), title, record.Name,
                   [&gui, &list, id, index, cards, rebuild](const std::string& name) {
                     T* rec = FindListRecord(list, index, id);
                     if (!rec) return;
                     rec->Name = name;
                     AfterListChange(gui, cards, rebuild);
                   });
}

// Asks "Are you sure?" under `title`, then removes the first record with
// that identifier.
template <class T>
void ConfirmRemoveRecord(GUI& gui, std::vector<T>& list, const std::string& id, const std::string& title,
                         QVBoxLayout* box, RebuildCards rebuild) {
  QPointer<QVBoxLayout> cards(box);
  // Names the record that a yes removes: the first with that identifier.
  std::string what = id;
  for (const T& r : list) {
    if (r.ID == id) {
      if (!r.Name.empty()) what = r.Name;
      break;
    }
  }
  const std::string text = fmt::format("Are you sure you want to delete \"{}\"?", what);
  gui.dialogs().ShowConfirm(title, text, [&gui, &list, id, cards, rebuild](bool yes) {
    if (yes && RemoveFirstWithID(list, id)) AfterListChange(gui, cards, rebuild);
  });
}

// The card of a source or a destination: its test button only says so; its
// edit and delete buttons run the tab's operations on the record.
template <class T>
QFrame* NewConnectionCard(GUI& gui, std::vector<T>& list, const T& record, const char* objectName,
                          RecordCardTexts texts, QVBoxLayout* box, void (GUI::*edit)(const T&, QVBoxLayout*),
                          void (GUI::*remove)(const std::string&, QVBoxLayout*)) {
  const std::string id = record.ID;
  const std::string name = record.Name;
  const std::ptrdiff_t index = ListIndex(list, record);
  QPointer<QVBoxLayout> cards(box);
  return NewRecordCard(
      objectName, texts,
      [&gui, name] { gui.dialogs().ShowInformation("Test Connection", fmt::format("Testing {}...", name)); },
      [&gui, &list, id, index, cards, edit] {
        if (const T* rec = FindListRecord(list, index, id); rec && cards) (gui.*edit)(*rec, cards);
      },
      [&gui, id, cards, remove] {
        if (cards) (gui.*remove)(id, cards);
      });
}

}  // namespace orvane::gui
