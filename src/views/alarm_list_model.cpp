/*
 * Turns the alarms of a runtime list into table rows and cell texts for a Qt view. Build makes the
 * wanted rows, each a key and the ids of its alarms; Refresh compares them by key with the rows
 * shown and, where the order allows, tells the view of single removals and insertions, so that a
 * selection survives. Rows keep ids and no pointers: texts are put together on request, with the
 * alarms looked up again through Find. AlarmChanged decides whether a change needs a full Refresh,
 * one row redrawn or one row taken out.
 */
#include "views/alarm_list_model.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "runtime/event_journal.h"
#include "runtime/state_words.h"

namespace vk::views {

using runtime::AcknowledgedText;
using runtime::Alarm;
using runtime::AlarmGroup;
using runtime::AlarmKind;
using runtime::AlarmList;
using runtime::CauseText;
using runtime::DescriptionText;
using runtime::EventTimeText;
using runtime::GroupByCause;
using runtime::SourceText;
using runtime::StateText;
using runtime::Words;

namespace {

// Indexed by the Column enum, so the order here must be the enum's. The assertion below checks
// only the number of keys: two keys swapped would still compile and put wrong headings over their
// columns.
const char* const kHeadingKeys[] = {
    "@Varkelon.Alarm.Column.Time",         "@Varkelon.Alarm.Column.State",
    "@Varkelon.Alarm.Column.Station",      "@Varkelon.Alarm.Column.Number",
    "@Varkelon.Alarm.Column.Cause",        "@Varkelon.Alarm.Column.Count",
    "@Varkelon.Alarm.Column.Last",         "@Varkelon.Alarm.Column.End",
    "@Varkelon.Alarm.Column.Acknowledged", "@Varkelon.Alarm.Column.Description",
    "@Varkelon.Alarm.Column.Source",
};
static_assert(std::size(kHeadingKeys) == AlarmListModel::kColumns);

}  // namespace

AlarmListModel::AlarmListModel(AlarmList& alarms, Languages& languages, Mode mode, QObject* parent)
    : QAbstractTableModel(parent), alarms_(alarms), languages_(languages), mode_(mode) {
  // The first rows need no model signals, as no view can be attached yet.
  rows_ = Build();
  alarms_.AddListener(this);
  listener_ = languages_.AddListener([this](int32_t) {
    emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
    Refresh();  // the groups are by the cause's words
  });
}

AlarmListModel::~AlarmListModel() {
  languages_.RemoveListener(listener_);
  alarms_.RemoveListener(this);
}

// Does not alter the rows of a History model, since Build returns there before it looks at
// grouped_. The early return spares callers that pass the same state repeatedly a Refresh, which
// announces every row as changed.
void AlarmListModel::SetGrouped(bool grouped) {
  if (grouped == grouped_) return;
  grouped_ = grouped;
  Refresh();
}

std::vector<AlarmListModel::Row> AlarmListModel::Build() const {
  std::vector<Row> rows;
  if (mode_ == Mode::History) {
    for (const Alarm* a : alarms_.History()) rows.push_back({"a" + std::to_string(a->id), {a->id}});
    return rows;
  }
  const std::vector<const Alarm*> current = alarms_.Current();
  if (!grouped_) {
    for (const Alarm* a : current) rows.push_back({"a" + std::to_string(a->id), {a->id}});
    return rows;
  }
  for (const AlarmGroup& g : GroupByCause(current, languages_)) {
    const Alarm& first = *g.alarms.front();
    // A cause with one alarm gets the same key as in the ungrouped list, so its row can stay when
    // grouping is switched. When a second alarm joins, the key turns from, say, "a7" into a "g"
    // key, and Refresh replaces the row.
    if (g.alarms.size() == 1) {
      rows.push_back({"a" + std::to_string(first.id), {first.id}});
      continue;
    }
    Row row;
    // The key holds no ids, so a group keeps its row while alarms join or leave it, as long as two
    // remain. It does hold words of the current language, so a change of language can make it a
    // new row.
    row.key = "g" + std::to_string(static_cast<int>(first.kind)) + "\n" +
              std::to_string(first.number) + "\n" + CauseText(first, languages_) + "\n" +
              SourceText(first, languages_);
    for (const Alarm* a : g.alarms) row.ids.push_back(a->id);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Example: shown are a1 a2 a3, wanted are a4 a1 a3. The keys kept are a1 a3 in both, so no reset
// is needed: a2 is removed at index 1, then a4 is inserted at index 0.
void AlarmListModel::Refresh() {
  std::vector<Row> next = Build();
  std::set<std::string> next_keys, old_keys;
  for (const Row& r : next) next_keys.insert(r.key);
  for (const Row& r : rows_) old_keys.insert(r.key);
  std::vector<std::string> kept_old, kept_next;
  for (const Row& r : rows_) {
    if (next_keys.count(r.key) != 0) kept_old.push_back(r.key);
  }
  for (const Row& r : next) {
    if (old_keys.count(r.key) != 0) kept_next.push_back(r.key);
  }
  if (kept_old != kept_next) {  // the order changed: no rows to move by, all anew
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
    return;
  }
  // Rows that stay keep their order (and a view its selection): what went goes, what
  // came comes in at its place.
  for (size_t i = rows_.size(); i-- > 0;) {
    // Going from back to front, an erase does not shift the rows still to be looked at. Each
    // change of rows_ must stand between its begin and end call, or attached views lose track of
    // their indexes.
    if (next_keys.count(rows_[i].key) != 0) continue;
    beginRemoveRows(QModelIndex(), static_cast<int>(i), static_cast<int>(i));
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    endRemoveRows();
  }
  for (size_t i = 0; i < next.size(); ++i) {
    // Rows 0 to i-1 already match next, so a different key at i is a new row that belongs here. It
    // is copied, not moved, because the ids in next are still needed below.
    if (i < rows_.size() && rows_[i].key == next[i].key) continue;
    beginInsertRows(QModelIndex(), static_cast<int>(i), static_cast<int>(i));
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), next[i]);
    endInsertRows();
  }
  // Both lists now have the same keys in the same places. A group may have kept its key while its
  // alarms changed, so the ids are replaced in every row.
  for (size_t i = 0; i < rows_.size(); ++i) rows_[i].ids = std::move(next[i].ids);
  if (!rows_.empty()) {
    emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumns - 1));
  }
}

void AlarmListModel::AlarmChanged(const Alarm& alarm, AlarmList::Change change) {
  switch (change) {
    case AlarmList::Change::Repeated:
    case AlarmList::Change::Described:
      for (size_t i = 0; i < rows_.size(); ++i) {
        const auto& ids = rows_[i].ids;
        if (std::find(ids.begin(), ids.end(), alarm.id) == ids.end()) continue;
        const int r = static_cast<int>(i);
        emit dataChanged(index(r, 0), index(r, kColumns - 1));
        return;
      }
      return;
    case AlarmList::Change::Dropped:
      // Told before it goes: its row goes now.
      for (size_t i = 0; i < rows_.size(); ++i) {
        // A Refresh would not do, as Build would still find the alarm in the list. Only a row of
        // this one alarm is removed; in a group's row, AlarmsOf passes over an id that Find no
        // longer knows.
        if (rows_[i].ids.size() != 1 || rows_[i].ids.front() != alarm.id) continue;
        beginRemoveRows(QModelIndex(), static_cast<int>(i), static_cast<int>(i));
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
        endRemoveRows();
        return;
      }
      return;
    default:
      Refresh();
  }
}

int AlarmListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int AlarmListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

// The result can be shorter than row.ids, or empty, when alarms have left the list; callers must
// allow for that.
std::vector<const Alarm*> AlarmListModel::AlarmsOf(const Row& row) const {
  std::vector<const Alarm*> list;
  for (uint64_t id : row.ids) {
    if (const Alarm* a = alarms_.Find(id)) list.push_back(a);
  }
  return list;
}

// One such alarm is enough to mark a whole group. An alarm that is no longer active does not
// count, even if nobody acknowledged it.
bool AlarmListModel::Unacknowledged(const Row& row) const {
  for (const Alarm* a : AlarmsOf(row)) {
    if (a->active && !a->acknowledged) return true;
  }
  return false;
}

std::vector<uint64_t> AlarmListModel::IdsOf(int row) const {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return {};
  return rows_[static_cast<size_t>(row)].ids;
}

std::string AlarmListModel::CellText(int row, int column) const {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return "";
  const std::vector<const Alarm*> list = AlarmsOf(rows_[static_cast<size_t>(row)]);
  if (list.empty()) return "";
  const Alarm& newest = *list.front();
  const bool group = list.size() > 1;
  // Time, state, count, last, end and the acknowledged flag come from this summary of the row's
  // alarms; number, cause and source come from the first alarm alone.
  const Alarm state = AlarmGroup{list}.Summary();
  switch (column) {
    case kTime:
      return EventTimeText(state.raised);
    case kState:
      return (Unacknowledged(rows_[static_cast<size_t>(row)]) ? kMark : "") +
             StateText(state, languages_);
    case kStation:
      return group ? AlarmGroup{list}.Sources() : newest.station;
    case kNumber: {
      if (newest.kind == AlarmKind::Program && newest.number == 0) return "";
      char text[32];
      // Prints without decimals, so 4.0 becomes "4"; a number too long for the buffer is cut at 31
      // characters.
      std::snprintf(text, sizeof text, "%.0f", newest.number);
      return text;
    }
    case kCause:
      return CauseText(newest, languages_);
    case kCount:
      return std::to_string(state.count);
    case kLast:
      return EventTimeText(state.last);
    case kEnd:
      return state.cleared ? EventTimeText(*state.cleared) : "";
    case kAcknowledged:
      return state.acknowledged ? AcknowledgedText(newest, languages_) : "";
    case kDescription:
      // This count is the number of alarms in the row, while the Count column shows the summary's
      // own count.
      return group ? Words(languages_, "@Varkelon.Alarm.Group",
                           {{"count", std::to_string(list.size())}})
                   : DescriptionText(newest, languages_);
    case kSource:
      return SourceText(newest, languages_);
    default:
      return "";
  }
}

QVariant AlarmListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= rows_.size()) {
    return {};
  }
  const Row& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(CellText(index.row(), index.column()));
    case Qt::ToolTipRole: {
      std::string tip = CellText(index.row(), index.column());
      // The cause stands for a key or a place in the program: say which; the
      // description in the operator's words stands for its source's own.
      if (row.ids.size() == 1) {
        if (const Alarm* a = alarms_.Find(row.ids.front())) {
          if (index.column() == kCause && !a->context.empty()) tip += "\n" + a->context;
          // At this point tip is still the cell's text, so the source's own words are added only
          // where they differ from what is shown.
          if (index.column() == kDescription && a->description != tip) {
            tip += "\n" + a->description;
          }
        }
      }
      return QString::fromStdString(tip);
    }
    case kUnacknowledgedRole:
      return Unacknowledged(row);
    case kIdsRole: {
      QList<QVariant> ids;
      for (uint64_t id : row.ids) ids.append(QVariant::fromValue<qulonglong>(id));
      return ids;
    }
    default:
      return {};
  }
}

QVariant AlarmListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // The bounds check also protects the access to kHeadingKeys below.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= kColumns) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  return QString::fromStdString(languages_.Text(kHeadingKeys[section]));
}

}  // namespace vk::views
