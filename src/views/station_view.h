#pragma once

#include <QWidget>
#include <functional>

#include "platform/qt/widgets/stamp_widget.h"
#include "runtime/qt/station_set.h"
#include "stations/stations.h"
#include "views/connection_notice.h"

namespace vk::views {

/// One station as the panel shows it: the Stamp's surface (a StampWidget at its design
/// height, as wide as it is given) with the state badge beside the indicator kept in
/// step with the status code the Stamp holds ("in order (3)" on green, "station error
/// 53" on dark red, ..., from the first Init on), and under it the ConnectionNotice.
/// It places the station into `set` on its StampWidget, and hands each change of the
/// surface to the set (the station's alarm, the set's on_change).
///
///   vk::runtime::StationSet set(runtime);
///   for (const auto& option : options) layout->addWidget(new vk::views::StationView(set, option));
///   set.InitAll();
///
/// The set must go before the view (the Stamp before its surface): a set that goes
/// first leaves the view showing what it showed last.
class StationView : public QWidget {
 public:
  StationView(runtime::StationSet& set, const stations::StationOption& option,
              QWidget* parent = nullptr);
  ~StationView() override;

  StampWidget& surface() { return *surface_; }
  ConnectionNotice& notice() { return *notice_; }
  /// The station in the set; null once the set let it go.
  runtime::StationSet::Station* station() { return station_; }
  /// Called after the notice was shown or hidden (the view's height changed).
  std::function<void()> on_resized;

 private:
  void UpdateBadge();

  StampWidget* surface_;
  ConnectionNotice* notice_;
  runtime::StationSet::Station* station_ = nullptr;
  Languages& languages_;
  int listener_ = 0;
};

}  // namespace vk::views
