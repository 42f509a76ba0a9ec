/*
 * Builds the Schedule tab's widgets on the shared list helpers. rebuildSchedulesContent fills a
 * layout from lists_.schedules with one card per schedule followed by an add card. Each card
 * stores a CardRef instead of a pointer, and each button looks its record up again when pressed,
 * so duplicate identifiers and changed lists still reach the intended entry. New and edited values
 * always pass through BuildScheduleRecord or ApplyScheduleEdit before the list changes; the list
 * is then repainted by AfterListChange or by a direct rebuild. Layouts are held in QPointer, so a
 * callback whose layout is gone does nothing.
 */
#include "pkg/gui/records/schedule_tab.h"

#include <memory>

#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "pkg/gui/common/text_fit.h"
#include "pkg/gui/records/list_edits.h"
#include "pkg/gui/records/record_forms.h"
#include "pkg/gui/records/tab_cards.h"

namespace orvane::gui {
namespace {

// Labels keep kCronPresets order, so a combo index is also a preset index in PresetChosen.
std::vector<std::string> PresetLabels() {
  std::vector<std::string> out;
  for (const auto& p : kCronPresets) out.emplace_back(p.label);
  return out;
}

// Selects the first option, or nothing (-1) when the list is empty.
void ChooseFirst(QComboBox* choice) { choice->setCurrentIndex(choice->count() > 0 ? 0 : -1); }

// The add card and its widgets. Slots hold it through a shared_ptr, so it lives as long as the
// connections that use it.
struct ScheduleForm {
  AddCard card{"addScheduleCard", "Add New Schedule", "Add New Schedule"};
  QLineEdit* name = NewEntry("name", "Schedule name");
  QComboBox* source;
  QComboBox* destination;
  QComboBox* preset = NewChoice("preset", PresetLabels(), "Custom");
  QLineEdit* cron = NewEntry("cron", "0 0 * * * (daily at midnight)");
  QComboBox* mode = NewChoice("mode", Texts(kScheduleModes), "initial");

  // The choices are filled with the names known at build time, and the first of each is then
  // selected explicitly.
  ScheduleForm(const std::vector<std::string>& sources, const std::vector<std::string>& destinations)
      : source(NewChoice("source", sources, "")), destination(NewChoice("destination", destinations, "")) {
    ChooseFirst(source);
    ChooseFirst(destination);
  }

  // The index is checked against the preset table because a combo reports -1 when nothing is
  // selected. A preset with an empty expression leaves the cron entry as typed.
  void PresetChosen() {
    const int i = preset->currentIndex();
    if (i < 0 || static_cast<std::size_t>(i) >= kCronPresets.size()) return;
    const std::string_view expression = kCronPresets[static_cast<std::size_t>(i)].expression;
    if (!expression.empty()) cron->setText(Q(expression));
  }

  ScheduleFormValues Values() const {
    // Field order is name, source, destination, cron, mode, as ScheduleFormValues expects.
    return {S(name->text()), ChosenText(source), ChosenText(destination), S(cron->text()), ChosenText(mode)};
  }

  // Restores the defaults; used by Cancel and after a successful add.
  void Reset() {
    name->clear();
    cron->clear();
    Choose(preset, "Custom");
    Choose(mode, "initial");
    ChooseFirst(source);
    ChooseFirst(destination);
  }
};

}  // namespace

QWidget* ScheduleTab::createScheduleScreen() {
  return NewRecordListScreen(*this, "Migration Schedules", "Automate your data migrations",
                             &ScheduleTab::rebuildSchedulesContent);
}

// Each rebuild makes a new add card, so a half-filled form is dropped along with the old widgets.
void ScheduleTab::rebuildSchedulesContent(QVBoxLayout* box) {
  RebuildRecordCards(*this, box, lists_.schedules, &ScheduleTab::createScheduleCardV2,
                     &ScheduleTab::createExpandableAddScheduleCard);
}

// The card's look follows Enabled: a "success" or "separator" outline, a pause or play button, and
// ACTIVE or PAUSED text.
QWidget* ScheduleTab::createScheduleCardV2(const core::ScheduleConfig& schedule, QVBoxLayout* box) {
  const std::string id = schedule.ID;
  const bool enabled = schedule.Enabled;
  // ref keeps the card tied to this entry even when another schedule has the same ID.
  const CardRef ref = CardRefOf(lists_.schedules, schedule);
  QPointer<QVBoxLayout> cards(box);

  QFrame* card = NewCardFrame("scheduleCard", enabled ? "success" : "separator", 1);
  card->setProperty("recordID", Q(id));
  auto* h = new QHBoxLayout(card);
  h->setContentsMargins(10, 10, 10, 10);

  QLabel* symbol = NewLabel(ScheduleStatusSymbol(enabled));
  symbol->setObjectName("symbol");
  h->addWidget(symbol);
  auto* texts = new QVBoxLayout();
  // Long names end in "…" rather than push the buttons out of view.
  QLabel* name = NewShortenedLabel(schedule.Name, Emphasis::Normal, {.bold = true});
  name->setObjectName("name");
  QLabel* route =
      NewShortenedLabel(ScheduleRouteText(schedule, lists_.sources, lists_.destinations), Emphasis::Subtle);
  route->setObjectName("route");
  QLabel* timing = NewShortenedLabel(ScheduleTimingText(schedule), Emphasis::Subtle);
  timing->setObjectName("timing");
  texts->addWidget(name);
  texts->addWidget(route);
  texts->addWidget(timing);
  h->addLayout(texts, 1);

  QLabel* state = enabled ? NewLabel("ACTIVE", Emphasis::Success) : NewLabel("PAUSED", Emphasis::Subtle);
  state->setObjectName("state");
  h->addWidget(state);
  // Each button acts on the card's own record, found again when pressed.
  h->addWidget(NewIconButton(enabled ? "pause" : "play", "toggleButton", [this, ref, cards] {
    if (!cards) return;
    // A negative index means the record was not found, and nothing is toggled.
    if (const std::ptrdiff_t at = CardRecordIndex(*this, lists_.schedules, ref, "schedules"); at >= 0)
      toggleScheduleV2(ref.id, cards, at);
  }));
  h->addWidget(NewIconButton("document-create", "editButton", [this, ref, cards] {
    if (!cards) return;
    if (const auto* rec = CardRecordOrSay(*this, lists_.schedules, ref, "schedules"))
      showEditScheduleDialogV2(*rec, cards);
  }));
  h->addWidget(NewIconButton("delete", "deleteButton", [this, ref, cards] {
    if (!cards) return;
    if (const std::ptrdiff_t at = CardRecordIndex(*this, lists_.schedules, ref, "schedules"); at >= 0)
      deleteScheduleV2(ref.id, cards, at);
  }));
  return card;
}

// Finds the record by ID together with the index from the card. When no record is found nothing
// changes; otherwise Enabled flips, the change is logged and the list is repainted.
void ScheduleTab::toggleScheduleV2(const std::string& id, QVBoxLayout* box, std::ptrdiff_t index) {
  core::ScheduleConfig* rec = RecordAtOrOnly(*this, lists_.schedules, id, index, "schedules");
  if (!rec) return;
  rec->Enabled = !rec->Enabled;
  services_.logger.Info(fmt::format("Schedule {} {}", rec->Name, rec->Enabled ? "activated" : "paused"));
  AfterListChange(*this, box, &ScheduleTab::rebuildSchedulesContent);
}

// Asks for confirmation first; the record is removed only when the user confirms.
void ScheduleTab::deleteScheduleV2(const std::string& id, QVBoxLayout* box, std::ptrdiff_t index) {
  ConfirmRemoveRecord(*this, lists_.schedules, id, index, "Delete Schedule", "schedules", box,
                      &ScheduleTab::rebuildSchedulesContent);
}

QWidget* ScheduleTab::createExpandableAddScheduleCard(QVBoxLayout* box) {
  // The form starts with the current source and destination names.
  auto form = std::make_shared<ScheduleForm>(RecordNames(lists_.sources), RecordNames(lists_.destinations));
  QPointer<QVBoxLayout> cards(box);
  form->card.AddRows({{"Name", form->name},
                      {"Source", form->source},
                      {"Destination", form->destination},
                      {"Preset", form->preset},
                      {"Cron", form->cron},
                      {"Mode", form->mode}});
  // Choosing a preset writes its expression into the cron entry.
  QObject::connect(form->preset, &QComboBox::currentIndexChanged, form->preset, [form] { form->PresetChosen(); });
  // Unfolding offers the lists as they are now.
  QObject::connect(form->card.unfoldButton(), &QPushButton::clicked, form->card.widget(), [this, form] {
    SetOptions(form->source, RecordNames(lists_.sources));
    SetOptions(form->destination, RecordNames(lists_.destinations));
  });
  form->card.AddButtons(
      "Add Schedule", "confirm",
      [form] {
        // Cancel resets the form and folds it.
        form->Reset();
        form->card.Fold();
      },
      [this, form, cards] {
        // The time is read from services_.clock when Add is pressed. If AddFormRecord returns
        // false, the form keeps what was typed so it can be corrected.
        if (!AddFormRecord(*this, lists_.schedules,
                           BuildScheduleRecord(form->Values(), lists_.sources, lists_.destinations,
                                               services_.clock.Now()),
                           "Added schedule"))
          return;
        form->Reset();
        form->card.Fold();
        // The rebuild replaces this card with a fresh, folded add card.
        if (cards) rebuildSchedulesContent(cards);
      });
  return form->card.widget();
}

// Opens a dialog filled from the record. It has no preset choice, and the schedule's ID and
// Enabled flag are not offered.
void ScheduleTab::showEditScheduleDialogV2(const core::ScheduleConfig& schedule, QVBoxLayout* box) {
  const CardRef ref = CardRefOf(lists_.schedules, schedule);
  QPointer<QVBoxLayout> cards(box);

  // A missing record leaves its choice empty.
  const auto* src = FindListRecord(lists_.sources, -1, schedule.SourceID);
  const auto* dst = FindListRecord(lists_.destinations, -1, schedule.DestinationID);

  auto* content = new QWidget();
  auto* grid = new QFormLayout(content);
  QLineEdit* name = NewEntry("name", "");
  name->setText(Q(schedule.Name));
  QComboBox* source = NewChoice("source", RecordNames(lists_.sources), src ? src->Name : "");
  // A source that is no longer in the list leaves the choice with no selection, so saving stores
  // an empty SourceID.
  if (!src) source->setCurrentIndex(-1);
  QComboBox* destination = NewChoice("destination", RecordNames(lists_.destinations), dst ? dst->Name : "");
  if (!dst) destination->setCurrentIndex(-1);
  QLineEdit* cron = NewEntry("cron", "");
  cron->setText(Q(schedule.CronExpression));
  // The name and cron entries are widened to fit their current text.
  FitEntryToText(name);
  FitEntryToText(cron);
  QComboBox* mode = NewChoice("mode", Texts(kScheduleModes), schedule.Mode);
  grid->addRow(NewLabel("Name"), name);
  grid->addRow(NewLabel("Source"), source);
  grid->addRow(NewLabel("Destination"), destination);
  grid->addRow(NewLabel("Cron"), cron);
  grid->addRow(NewLabel("Mode"), mode);

  // fields lets the callback tell whether the dialog's content still exists.
  QPointer<QWidget> fields(content);
  services_.dialogs.ShowCustom(
      "Edit Schedule", "Save", "Cancel", content,
      [this, ref, cards, fields, name, source, destination, cron, mode](bool save) {
        if (!save || !fields) return;
        auto* rec = CardRecordOrSay(*this, lists_.schedules, ref, "schedules");
        if (!rec) return;
        const ScheduleFormValues values{S(name->text()), ChosenText(source), ChosenText(destination),
                                        S(cron->text()), ChosenText(mode)};
        if (auto st =
                ApplyScheduleEdit(*rec, values, lists_.sources, lists_.destinations, services_.clock.Now());
            !st) {
          services_.dialogs.ShowError(st.error().message());
          return;
        }
        AfterListChange(*this, cards, &ScheduleTab::rebuildSchedulesContent);
      });
}

}  // namespace orvane::gui
