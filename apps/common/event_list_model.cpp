/*
 * Presents the event list to Qt views by reading rows straight from it, with no copy of its own.
 * Model row numbers equal list indexes, newest at 0. The list's paired before and after calls
 * become Qt's begin and end calls, which keeps views and selections in step. Headings are looked
 * up by key on each request, so a language change needs only a signal.
 */
#include "common/event_list_model.h"

#include <cmath>
#include <cstdio>

namespace vk::host {

namespace {

// Indexed by section in headerData, so the order must match the Column enum.
const char* const kHeadingKeys[] = {
    "@Varkelon.Events.Time",        "@Varkelon.Events.Station", "@Varkelon.Events.Number",
    "@Varkelon.Events.Description", "@Varkelon.Events.Source",  "@Varkelon.Events.Context",
    "@Varkelon.Events.End",
};

}  // namespace

EventListModel::EventListModel(EventList& events, Languages& languages, QObject* parent)
    : QAbstractTableModel(parent), events_(events), languages_(languages) {
  events_.AddListener(this);
  listener_ = languages_.AddListener(
      [this](int32_t) { emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1); });
}

EventListModel::~EventListModel() {
  // Both registrations lead back to this object and must go before it does, or the next change
  // would call into freed memory.
  languages_.RemoveListener(listener_);
  events_.RemoveListener(this);
}

int EventListModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells have no children in a flat table; Qt expects 0 for them.
  return parent.isValid() ? 0 : static_cast<int>(events_.size());
}

int EventListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

std::string EventListModel::CellText(const EventRow& row, int column) {
  switch (column) {
    case kTime:
      return EventTimeText(row.time);
    case kStation:
      return row.station;
    case kNumber: {
      // Only a host row hides its zero; a zero in a row of another kind shows as "0".
      if (row.kind == EventRow::Kind::Host && row.number == 0) return "";
      char text[32];
      std::snprintf(text, sizeof text, "%.0f", row.number);
      return text;
    }
    case kDescription:
      return row.description;
    case kSource:
      return row.source;
    case kContext:
      return row.context;
    case kEnd:
      return row.end ? EventTimeText(*row.end) : "";
    default:
      return "";
  }
}

QVariant EventListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= events_.size()) {
    return {};
  }
  const EventRow& row = events_.at(static_cast<size_t>(index.row()));
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return QString::fromStdString(CellText(row, index.column()));
    default:
      return {};
  }
}

QVariant EventListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= kColumns) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  return QString::fromStdString(languages_.Text(kHeadingKeys[section]));
}

// A new row always enters at position 0. Qt needs the begin call before the data changes and the
// end call after it, which is the order EventList::Add keeps around its push_back.
void EventListModel::BeforeAdd() { beginInsertRows(QModelIndex(), 0, 0); }
void EventListModel::Added(const EventRow&) { endInsertRows(); }

void EventListModel::BeforeDropOldest(size_t index) {
  // At this moment rowCount still includes the row, as Qt requires; EventList::Add removes it
  // before DroppedOldest.
  beginRemoveRows(QModelIndex(), static_cast<int>(index), static_cast<int>(index));
}
void EventListModel::DroppedOldest() { endRemoveRows(); }

void EventListModel::Ended(const EventRow&, size_t index) {
  int row = static_cast<int>(index);
  // The parameter hides the model's index() method, hence this->. The whole row is announced, from
  // column 0 to the last.
  emit dataChanged(this->index(row, 0), this->index(row, kColumns - 1));
}

}  // namespace vk::host
