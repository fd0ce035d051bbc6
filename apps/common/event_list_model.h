#pragma once

#include <QAbstractTableModel>

#include "common/event_list.h"
#include "platform/language/languages.h"

namespace vk::host {

/// The event list as a Qt table model for a view: newest row first, the columns of
/// the CSV form (Time, Station, Number, Description, Source, Context, End) with
/// headings from the language files, following every change of the list and of the
/// language (a fault on an error line that has not ended has an empty End); every
/// cell's whole text is its tooltip. The list and the languages must outlive it.
class EventListModel : public QAbstractTableModel, private EventList::Listener {
 public:
  enum Column { kTime, kStation, kNumber, kDescription, kSource, kContext, kEnd, kColumns };

  EventListModel(EventList& events, Languages& languages, QObject* parent = nullptr);
  ~EventListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  /// The text of a cell as shown.
  static std::string CellText(const EventRow& row, int column);

 private:
  void BeforeAdd() override;
  void Added(const EventRow&) override;
  void BeforeDropOldest(size_t index) override;
  void DroppedOldest() override;
  void Ended(const EventRow&, size_t index) override;

  EventList& events_;
  Languages& languages_;
  int listener_ = 0;
};

}  // namespace vk::host
