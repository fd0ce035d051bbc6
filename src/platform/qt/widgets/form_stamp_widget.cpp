/*
 * Builds a form's Stamp widget on the Languages pointer set at that moment, or on an empty static
 * set, and clamps its station and machine numbers to 16 bits.
 */
#include "platform/qt/widgets/form_stamp_widget.h"

#include <algorithm>
#include <limits>

namespace vk {

namespace {

Languages* form_languages = nullptr;

Languages& FormLanguages() {
  static Languages empty;
  return form_languages ? *form_languages : empty;
}

int16_t SixteenBits(int value) {
  // Clamped before the cast, which would wrap: 40000 is held as 32767, not as -25536.
  return static_cast<int16_t>(std::clamp<int>(value, std::numeric_limits<int16_t>::min(),
                                              std::numeric_limits<int16_t>::max()));
}

}  // namespace

FormStampWidget::FormStampWidget(QWidget* parent) : StampWidget(FormLanguages(), parent) {}

FormStampWidget::~FormStampWidget() = default;

void FormStampWidget::UseLanguages(Languages* languages) { form_languages = languages; }

void FormStampWidget::setStationNumber(int number) { station_number_ = SixteenBits(number); }

void FormStampWidget::setMachineNumber(int number) { machine_number_ = SixteenBits(number); }

}  // namespace vk
