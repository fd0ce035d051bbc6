#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>

#include "platform/language/languages.h"
#include "platform/qt/widgets/stamp_widget.h"

namespace vk {

/// A StampWidget that a form creates: Qt Designer (through the Varkelon plugin) and the
/// code uic writes make it with its parent alone, and the station it shows is set there
/// as properties: stationNumber, machineNumber and designation, what the host passes to
/// its Stamp's Init. The widget only holds them; the host reads them when it creates the
/// Stamp, and a change later has no effect on a Stamp that runs.
///
/// Its texts come from the Languages that UseLanguages named when it was created (the
/// runtime's, so every Stamp of the host shares them); before any call, from an empty
/// set, in which every key shows as itself (so it is in Designer).
class FormStampWidget : public StampWidget {
  Q_OBJECT
  Q_PROPERTY(int stationNumber READ stationNumber WRITE setStationNumber)
  Q_PROPERTY(int machineNumber READ machineNumber WRITE setMachineNumber)
  Q_PROPERTY(QString designation READ designation WRITE setDesignation)

 public:
  explicit FormStampWidget(QWidget* parent = nullptr);
  ~FormStampWidget() override;

  /// The languages of the widgets created from now on; they must outlive those widgets.
  /// Null: the empty set again.
  static void UseLanguages(Languages* languages);

  /// The numbers are 16-bit, as Init takes them: a value beyond is held at the nearest
  /// end of that range.
  int stationNumber() const { return station_number_; }
  void setStationNumber(int number);
  int machineNumber() const { return machine_number_; }
  void setMachineNumber(int number);
  QString designation() const { return designation_; }
  void setDesignation(const QString& designation) { designation_ = designation; }

 private:
  int16_t station_number_ = 1;
  int16_t machine_number_ = 1;
  QString designation_ = QStringLiteral("M1");
};

}  // namespace vk
