/*
 * Stacks the Stamp's surface above the connection notice and adds it to the set as a station. A
 * change of the surface goes to the set, then to the badge; a change of language goes to the badge
 * alone.
 */
#include "views/station_view.h"

#include <QVBoxLayout>

#include "control/stamp.h"
#include "runtime/state_words.h"

namespace vk::views {

StationView::StationView(runtime::StationSet& set, const stations::StationOption& option,
                         QWidget* parent)
    : QWidget(parent), languages_(set.runtime().languages()) {
  setObjectName("StationView");
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  surface_ = new StampWidget(languages_, this);
  surface_->setMinimumSize(surface_->sizeHint());
  surface_->setFixedHeight(surface_->sizeHint().height());
  surface_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  rows->addWidget(surface_);
  notice_ = new ConnectionNotice(set.runtime().alarms(), languages_, this);
  // on_resized is looked up at each call, so it may be set after construction.
  notice_->on_shown = [this] {
    if (on_resized) on_resized();
  };
  rows->addWidget(notice_);

  runtime::StationSet::Station& station = set.Add(option, *surface_);
  station_ = &station;
  // The surface's callback holds a reference to the set, so it must go when the station does.
  station.on_removed = [this] {
    surface_->on_change = nullptr;
    station_ = nullptr;
  };
  const size_t index = station.index;
  surface_->on_change = [this, &set, index] {
    set.Changed(index);
    UpdateBadge();
  };
  listener_ = languages_.AddListener([this](int32_t) { UpdateBadge(); });
}

StationView::~StationView() {
  languages_.RemoveListener(listener_);
  // A station still in the set would otherwise call into a destroyed view.
  if (station_ != nullptr) station_->on_removed = nullptr;
  // The surface is a child, deleted only in ~QWidget, after this class's members are gone.
  surface_->on_change = nullptr;
}

void StationView::UpdateBadge() {
  if (station_ == nullptr || !station_->stamp || !station_->stamp->CurrentValues.InitDone) return;
  const int16_t code = station_->stamp->CurrentValues.StatusCode;
  const runtime::StateColours colours = runtime::ColoursOf(runtime::ClassOf(code));
  surface_->SetStateBadge(runtime::StateBadge(code, languages_), colours.back, colours.fore);
}

}  // namespace vk::views
