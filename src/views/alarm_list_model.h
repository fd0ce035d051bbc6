#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "runtime/alarm_list.h"

namespace vk::views {

/// The alarm list as a Qt table model for a view, following every change of the list
/// and of the language. Active: the active list, newest first; while the host is in a
/// flood (SetGrouped), the alarms of one cause are one row with their count and
/// sources. History: every alarm kept, newest first. Columns, Time first: Time (raised),
/// State, Station, Number, Cause, Count, Last, End, Acknowledged, Description, Source,
/// headings from the language files. The state of an unacknowledged active alarm
/// carries a mark, and kUnacknowledgedRole tells a view to show its row in bold, so it
/// stands out without colour. The description is the operator's (DescriptionText).
/// Every cell's whole text is its tooltip; the cause's adds the internal key or context
/// it stands for, the description's the words of the alarm's source. The list and the
/// languages must outlive it.
class AlarmListModel : public QAbstractTableModel, private runtime::AlarmList::Listener {
 public:
  enum class Mode { Active, History };
  enum Column {
    kTime,
    kState,
    kStation,
    kNumber,
    kCause,
    kCount,
    kLast,
    kEnd,
    kAcknowledged,
    kDescription,
    kSource,
    kColumns
  };
  /// The alarms of a row (several for a cause's group), for Qt::UserRole as a list.
  static constexpr int kIdsRole = Qt::UserRole;
  /// True for a row with an active alarm nobody has acknowledged.
  static constexpr int kUnacknowledgedRole = Qt::UserRole + 1;
  /// In front of the state of an unacknowledged active alarm.
  static constexpr const char* kMark = "\xE2\x9A\xA0 ";

  AlarmListModel(runtime::AlarmList& alarms, Languages& languages, Mode mode,
                 QObject* parent = nullptr);
  ~AlarmListModel() override;

  /// Groups the active list by cause (a flood) or not.
  void SetGrouped(bool grouped);
  bool grouped() const { return grouped_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  /// The alarms of row `row`.
  std::vector<uint64_t> IdsOf(int row) const;
  /// The text of a cell as shown.
  std::string CellText(int row, int column) const;

 private:
  struct Row {
    std::string key;  // "a" and the id, or "g" and the cause of a group
    std::vector<uint64_t> ids;
  };
  std::vector<Row> Build() const;
  void Refresh();
  void AlarmChanged(const runtime::Alarm& alarm, runtime::AlarmList::Change change) override;
  std::vector<const runtime::Alarm*> AlarmsOf(const Row& row) const;
  bool Unacknowledged(const Row& row) const;

  runtime::AlarmList& alarms_;
  Languages& languages_;
  Mode mode_;
  bool grouped_ = false;
  std::vector<Row> rows_;
  int listener_ = 0;
};

}  // namespace vk::views
