#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "platform/services.h"

#include "common/host_options.h"
#include "platform/language/languages.h"
#include "platform/qt/widgets/language_chooser.h"
#include "platform/qt/widgets/stamp_widget.h"
#include "platform/services.h"
#include "platform/sim/sim_world.h"

namespace vk {
class Stamp;
}

namespace vk::panel {

class SimulationMenu;

/// The operator panel: one Stamp on its StampWidget per station, stacked top to
/// bottom at the design size with a small gap, in a window titled "Varkelon". One
/// language chooser (at the right of the menu bar) serves every station, and every
/// change of language is kept in `settings_file` (empty: not kept). With a
/// simulated world the menu bar also carries the Simulation menu.
///
/// The window owns the controls and destroys them before their surfaces.
/// `languages` and `world` must outlive it. Closing the window calls `on_close`
/// (the host stops the run there), or, without one, sets Terminate on every control.
class PanelWindow : public QMainWindow {
 public:
  PanelWindow(Languages& languages, const std::vector<host::StationOption>& stations,
              const std::string& settings_file, sim::SimWorld* world = nullptr,
              QWidget* parent = nullptr);
  ~PanelWindow() override;

  /// Sets Init on every station in the order given; stops early once `stop()`
  /// turns true (a signal that came while an earlier station started).
  void InitStations(const std::function<bool()>& stop = nullptr);

  size_t size() const { return stations_.size(); }
  Stamp& control(size_t i) { return *stations_.at(i).stamp; }
  StampWidget& surface(size_t i) { return *stations_.at(i).widget; }
  LanguageChooser& languageChooser() { return *chooser_; }
  SimulationMenu* simulationMenu() { return simulation_; }

  /// The whole panel as a picture, every station included even where the window is
  /// smaller than its content (the window is grown to the content first).
  QPixmap GrabAll();

  /// Shows a run-time error report on the window's status line, for the operator;
  /// the report also goes to standard error.
  void ShowReport(const std::string& line);

  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Station {
    host::StationOption option;
    StampWidget* widget = nullptr;  // owned by the window's content
    std::unique_ptr<Stamp> stamp;
  };
  void FitToContent();
  QSize ContentSize();

  Languages& languages_;
  std::vector<Station> stations_;
  LanguageChooser* chooser_ = nullptr;
  SimulationMenu* simulation_ = nullptr;
  int language_listener_ = 0;
};

/// The panel's error sink: one line per report on standard error, as the default
/// sink writes, and the same line on the window's status line while it exists.
class StatusLineErrorSink : public ErrorSink {
 public:
  explicit StatusLineErrorSink(PanelWindow* window);
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& text, bool first) override;

 private:
  QPointer<PanelWindow> window_;
};

}  // namespace vk::panel
