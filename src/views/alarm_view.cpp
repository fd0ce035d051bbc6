/*
 * Builds the alarm panel: two tables over their own AlarmListModel, the buttons and shortcuts, and
 * a pane with the response to one alarm. Alarm changes reach the panel through Watch, which
 * regroups the active list and refreshes the response; selection and tab changes refresh the
 * response too, and a timer regroups each second. Every resize of a table, move of the splitter
 * and change of language ends in FitColumns, which shares out the width that ColumnWidths asks
 * for. The constructor's order matters, because these handlers use widgets that must exist before
 * the first signal arrives.
 */
#include "views/alarm_view.h"

#include <QAction>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <vector>

#include "platform/environment.h"
#include "runtime/alarm_responses.h"
#include "runtime/event_journal.h"
#include "runtime/state_words.h"

namespace vk::views {

namespace {

// Rows of the alarm list in view at its first size: the stations come first.
constexpr int kRowsShown = 5;
// The response beside the list, in average characters: its few sentences in as many
// lines as the list has rows; at least half of it where the window is narrow.
constexpr int kResponseChars = 52;

QString Text(const Languages& languages, const char* key) {
  return QString::fromStdString(languages.Text(key));
}

/// The alarm table asks for room for a few rows only, and tells when its size changed.
class EventTableView : public QTableView {
 public:
  // Empty until MakeTable sets it, hence the check in resizeEvent.
  std::function<void()> resized;
  // The width is Qt's own; the height is the heading, kRowsShown rows, the frame and a horizontal
  // scroll bar. With rows 20 pixels high, the rows take 5 x 20 = 100 pixels.
  QSize sizeHint() const override {
    int rows = kRowsShown * verticalHeader()->defaultSectionSize();
    return QSize(QTableView::sizeHint().width(), horizontalHeader()->sizeHint().height() + rows +
                                                     2 * frameWidth() +
                                                     horizontalScrollBar()->sizeHint().height());
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // The base class handles the new size first, then the columns are fitted to it. A vertical
    // scroll bar that comes or goes also changes the viewport's width and so leads here.
    QTableView::resizeEvent(event);
    if (resized) resized();
  }
};

/// Shows the row of an active alarm that nobody acknowledged in bold.
class AlarmDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // Must follow the base call, which fills in the option's font and would undo the bold.
    if (index.data(AlarmListModel::kUnacknowledgedRole).toBool()) option->font.setBold(true);
  }
};

}  // namespace

// Listens to the alarm list on behalf of the view. Regroup runs on every change except a repeat,
// so that a flood groups the rows without waiting for the timer; the response is refreshed on each
// change, repeats included, since the shown alarm or the most urgent one may be another now.
struct AlarmView::Watch : runtime::AlarmList::Listener {
  explicit Watch(AlarmView& v) : view(v) {}
  void AlarmChanged(const runtime::Alarm&, runtime::AlarmList::Change change) override {
    if (change != runtime::AlarmList::Change::Repeated) view.Regroup();
    view.UpdateResponse();
  }
  AlarmView& view;
};

AlarmView::AlarmView(runtime::ExchangeRuntime& runtime, QWidget* parent)
    : QWidget(parent), runtime_(runtime), languages_(runtime.languages()) {
  setObjectName("AlarmView");
  alarm_model_ =
      new AlarmListModel(runtime_.alarms(), languages_, AlarmListModel::Mode::Active, this);
  history_model_ =
      new AlarmListModel(runtime_.alarms(), languages_, AlarmListModel::Mode::History, this);
  alarm_view_ = MakeTable(alarm_model_, "AlarmTable");
  history_view_ = MakeTable(history_model_, "HistoryTable");
  tabs_ = new QTabWidget;
  tabs_->setObjectName("AlarmTabs");
  tabs_->addTab(alarm_view_, "");
  tabs_->addTab(history_view_, "");
  // Connected only after both tabs are in: adding the first tab already emits currentChanged, and
  // UpdateResponse would then use response labels that are still null.
  connect(tabs_, &QTabWidget::currentChanged, this, [this] { UpdateResponse(); });

  acknowledge_action_ = new QAction(this);
  acknowledge_action_->setObjectName("Acknowledge");
  acknowledge_action_->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  // With the widget context, Return and Enter act only while the active table itself has the
  // focus, so they keep their usual meaning elsewhere in the window.
  acknowledge_action_->setShortcutContext(Qt::WidgetShortcut);
  alarm_view_->addAction(acknowledge_action_);
  connect(acknowledge_action_, &QAction::triggered, this, [this] { AcknowledgeSelected(); });
  acknowledge_all_action_ = new QAction(this);
  acknowledge_all_action_->setObjectName("AcknowledgeAll");
  acknowledge_all_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));
  acknowledge_all_action_->setShortcutContext(Qt::WindowShortcut);
  // A shortcut works only if its action belongs to a widget. Adding it to the panel with the
  // window context makes it work wherever the focus is in the window.
  addAction(acknowledge_all_action_);
  connect(acknowledge_all_action_, &QAction::triggered, this, [this] { AcknowledgeAll(); });
  acknowledge_ = new QPushButton;
  acknowledge_->setObjectName("AcknowledgeButton");
  connect(acknowledge_, &QPushButton::clicked, this, [this] { AcknowledgeSelected(); });
  acknowledge_all_ = new QPushButton;
  acknowledge_all_->setObjectName("AcknowledgeAllButton");
  connect(acknowledge_all_, &QPushButton::clicked, this, [this] { AcknowledgeAll(); });
  export_ = new QPushButton;
  export_->setObjectName("ExportEvents");
  connect(export_, &QPushButton::clicked, this, [this] {
    QString file = QFileDialog::getSaveFileName(
        this, Text(languages_, "@Varkelon.Events.ExportTitle"), "alarms.csv", "CSV (*.csv)");
    // The path is empty when the dialog was cancelled; nothing is written then.
    if (!file.isEmpty()) ExportEvents(file.toStdString());
  });

  auto* list = new QWidget;
  auto* list_rows = new QVBoxLayout(list);
  list_rows->setContentsMargins(0, 0, 0, 0);
  list_rows->addWidget(tabs_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(acknowledge_);
  buttons->addWidget(acknowledge_all_);
  buttons->addStretch(1);
  buttons->addWidget(export_);
  list_rows->addLayout(buttons);

  // The response: its heading, the alarm it is of, and what to do, wrapped; it scrolls
  // where the list is lower than its lines.
  auto* pane = new QWidget;
  auto* pane_rows = new QVBoxLayout(pane);
  response_title_ = new QLabel;
  response_title_->setObjectName("ResponseTitle");
  QFont bold = response_title_->font();
  bold.setBold(true);
  response_title_->setFont(bold);
  response_alarm_text_ = new QLabel;
  response_alarm_text_->setObjectName("ResponseAlarm");
  response_alarm_text_->setFont(bold);
  response_alarm_text_->setWordWrap(true);
  // Plain text, so that a station or cause containing characters like "<" is shown as it is and
  // not taken for rich text, which a QLabel otherwise detects by itself.
  response_alarm_text_->setTextFormat(Qt::PlainText);
  response_text_ = new QLabel;
  response_text_->setObjectName("ResponseText");
  response_text_->setWordWrap(true);
  response_text_->setTextFormat(Qt::PlainText);
  response_text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  for (QLabel* l : {response_title_, response_alarm_text_, response_text_}) {
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pane_rows->addWidget(l);
  }
  pane_rows->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("ResponsePane");
  // The pane takes the width of the scroll area, so the labels wrap to it. Without this, and with
  // the horizontal scroll bar switched off, long lines could run out of reach.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(pane);
  // Half the starting width: with an average character of 7 pixels, 7 x 52 / 2 = 182 pixels,
  // against 364 at the start.
  scroll->setMinimumWidth(fontMetrics().averageCharWidth() * kResponseChars / 2);
  response_pane_ = scroll;

  splitter_ = new QSplitter(Qt::Horizontal);
  splitter_->setObjectName("AlarmSplitter");
  splitter_->setChildrenCollapsible(false);
  splitter_->addWidget(list);
  splitter_->addWidget(response_pane_);
  // Extra width goes to the list; the response keeps its own until the splitter is moved.
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  const int pane_width = fontMetrics().averageCharWidth() * kResponseChars;
  // sizeHint reads the active table, the tabs and the Acknowledge button, so all three must have
  // been made before this line.
  splitter_->setSizes({sizeHint().width() - pane_width, pane_width});
  connect(splitter_, &QSplitter::splitterMoved, this, [this] { FitColumns(); });
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(2, 2, 2, 2);
  rows->addWidget(splitter_);

  // A view gets its selection model from setModel, called in MakeTable. Setting another model
  // later would bring a new selection model, without these connections.
  for (QTableView* view : {alarm_view_, history_view_}) {
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { UpdateResponse(); });
  }
  watch_ = std::make_unique<Watch>(*this);
  // The models added themselves as listeners in their constructors, before the watch is added
  // here; UpdateResponse reads their rows, so keep that order.
  runtime_.alarms().AddListener(watch_.get());
  language_listener_ = languages_.AddListener([this](int32_t) { Retranslate(); });
  flood_timer_ = new QTimer(this);
  flood_timer_->setInterval(1000);
  connect(flood_timer_, &QTimer::timeout, this, [this] { Regroup(); });
  flood_timer_->start();
  // Comes last because it touches every widget: it gives the buttons, tabs and title their first
  // words, then fits the columns and fills the response.
  Retranslate();
}

// The list and the languages must forget the view before its members go. The two models are its
// children and remove their own listeners when the QWidget destructor deletes them, so the runtime
// must still exist at that point.
AlarmView::~AlarmView() {
  languages_.RemoveListener(language_listener_);
  runtime_.alarms().RemoveListener(watch_.get());
}

QTableView* AlarmView::MakeTable(AlarmListModel* model, const char* name) {
  auto* view = new EventTableView;
  view->resized = [this] { FitColumns(); };
  view->setObjectName(name);
  view->setModel(model);
  // A view does not own its delegate, so the delegate is made the view's child to be deleted with
  // it.
  view->setItemDelegate(new AlarmDelegate(view));
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  // One line per row, with the text cut by an ellipsis where the column is too narrow; the model's
  // tooltip has the whole text.
  view->setWordWrap(false);
  view->verticalHeader()->hide();
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
  view->horizontalHeader()->setTextElideMode(Qt::ElideRight);
  view->setMinimumWidth(100);
  return view;
}

void AlarmView::Retranslate() {
  tabs_->setTabText(0, Text(languages_, "@Varkelon.Alarm.Active"));
  tabs_->setTabText(1, Text(languages_, "@Varkelon.Alarm.History"));
  acknowledge_->setText(Text(languages_, "@Varkelon.Alarm.Acknowledge"));
  acknowledge_->setToolTip(Text(languages_, "@Varkelon.Alarm.AcknowledgeTip"));
  acknowledge_all_->setText(Text(languages_, "@Varkelon.Alarm.AcknowledgeAll"));
  acknowledge_all_->setToolTip(Text(languages_, "@Varkelon.Alarm.AcknowledgeAllTip"));
  acknowledge_action_->setText(acknowledge_->text());
  acknowledge_all_action_->setText(acknowledge_all_->text());
  export_->setText(Text(languages_, "@Varkelon.Events.Export"));
  response_title_->setText(Text(languages_, "@Varkelon.Response.Title"));
  FitColumns();  // the headings' words have other lengths
  UpdateResponse();
}

// Cheap enough for the timer and for every change, since SetGrouped returns at once when the state
// is the same. The history is never grouped.
void AlarmView::Regroup() { alarm_model_->SetGrouped(runtime_.alarms().Flood().has_value()); }

void AlarmView::UpdateResponse() {
  // The selected row of the list in view, else the most urgent active alarm (a
  // connection down before the stations' faults that follow from it), the newest of
  // those: what to see to first.
  uint64_t id = 0;
  QTableView* view = tabs_->currentWidget() == history_view_ ? history_view_ : alarm_view_;
  auto* model = static_cast<AlarmListModel*>(view->model());
  const QModelIndexList selected = view->selectionModel()->selectedRows();
  if (!selected.isEmpty()) {
    // With several rows selected, the first of the selection counts; for a group, the first of its
    // alarms does.
    const std::vector<uint64_t> ids = model->IdsOf(selected.front().row());
    if (!ids.empty()) id = ids.front();
  }
  if (id == 0) {
    const runtime::Alarm* urgent = nullptr;
    for (int row = 0; row < alarm_model_->rowCount(); ++row) {
      const std::vector<uint64_t> ids = alarm_model_->IdsOf(row);
      const runtime::Alarm* a = ids.empty() ? nullptr : runtime_.alarms().Find(ids.front());
      // A lower severity value is more urgent. The strict comparison keeps the earlier row on a
      // tie, which is the newer alarm: severities 2, 1, 1 from the top give the second row. Of a
      // group only the first alarm is compared.
      if (a != nullptr && a->active && (urgent == nullptr || a->severity < urgent->severity)) {
        urgent = a;
      }
    }
    // Without any active alarm, the top row of the active list is taken, if there is one. This
    // fallback reads the active model even while the history is in view.
    if (urgent == nullptr && alarm_model_->rowCount() > 0) {
      const std::vector<uint64_t> ids = alarm_model_->IdsOf(0);
      if (!ids.empty()) id = ids.front();
    }
    if (urgent != nullptr) id = urgent->id;
  }
  response_alarm_ = id;
  const runtime::Alarm* alarm = id != 0 ? runtime_.alarms().Find(id) : nullptr;
  // Reached with id 0, and also when a row still names an alarm the list no longer has;
  // response_alarm_ goes back to 0 so that ResponseAlarm agrees with the pane.
  if (alarm == nullptr) {
    response_alarm_ = 0;
    response_alarm_text_->clear();
    response_alarm_text_->setVisible(false);
    response_text_->setText(Text(languages_, "@Varkelon.Response.None"));
    return;
  }
  std::string what = alarm->station.empty() ? "" : alarm->station + ": ";
  what += runtime::CauseText(*alarm, languages_);
  response_alarm_text_->setText(QString::fromStdString(what));
  response_alarm_text_->setVisible(true);
  response_text_->setText(QString::fromStdString(runtime::ResponseText(*alarm, languages_)));
}

std::string AlarmView::ResponseText() const {
  std::string text = response_title_->text().toStdString() + "\n";
  // isHidden tells whether UpdateResponse hid the label. isVisible would also be false while the
  // window itself is not shown, and the alarm's line would be missing from the text.
  if (!response_alarm_text_->isHidden()) text += response_alarm_text_->text().toStdString() + "\n";
  return text + response_text_->text().toStdString();
}

// Works on the active table's selection, whichever tab is in view. All ids are collected first,
// because an acknowledgement can make the model refresh and its rows move. Only the ids for which
// Acknowledge returns true are counted.
size_t AlarmView::AcknowledgeSelected() {
  std::vector<uint64_t> ids;
  for (const QModelIndex& row : alarm_view_->selectionModel()->selectedRows()) {
    for (uint64_t id : alarm_model_->IdsOf(row.row())) ids.push_back(id);
  }
  size_t done = 0;
  for (uint64_t id : ids) done += runtime_.Acknowledge(id) ? 1 : 0;
  return done;
}

size_t AlarmView::AcknowledgeAll() { return runtime_.AcknowledgeAll(); }

bool AlarmView::ExportEvents(const std::string& path) {
  std::string error;
  if (runtime::WriteCsv(runtime_.alarms(), languages_, path, error)) return true;
  const std::string text =
      runtime::Words(languages_, "@Varkelon.Events.ExportFailed", {{"reason", error}});
  // Where the environment has no message box, the return value alone tells of the failure.
  if (MessageBox* box = Env().message_box) box->ShowOk(text);
  return false;
}

// Measures with the active table's fonts, and FitColumns uses the result for both tables. The
// starting width is the wider of heading and sample, the least width that of the heading's first
// characters, each plus the same padding.
void AlarmView::ColumnWidths(std::vector<int>& natural, std::vector<int>& least) const {
  // An alarm nobody acknowledged is in bold: the widths are those of bold text.
  QFont bold = alarm_view_->font();
  bold.setBold(true);
  const QFontMetrics fm(bold);
  const QFontMetrics header = alarm_view_->horizontalHeader()->fontMetrics();
  const int pad = 2 * alarm_view_->style()->pixelMetric(QStyle::PM_HeaderMargin) + 8;
  const int chars = fm.averageCharWidth();
  // What each column usually holds, or its width in characters.
  auto sample = [&](int column) -> int {
    using C = AlarmListModel::Column;
    switch (column) {
      case C::kTime:
      case C::kLast:
      case C::kEnd:
        return fm.horizontalAdvance("0000-00-00 00:00:00");
      case C::kState: {
        int widest = 0;
        for (const char* key :
             {"@Varkelon.Alarm.State.Active", "@Varkelon.Alarm.State.ActiveAcknowledged",
              "@Varkelon.Alarm.State.Cleared", "@Varkelon.Alarm.State.ClearedAcknowledged"}) {
          widest =
              std::max(widest, fm.horizontalAdvance(AlarmListModel::kMark +
                                                    QString::fromStdString(languages_.Text(key))));
        }
        // Long translations are capped, so that the state cannot crowd out the other columns: with
        // 7 pixels per character, at 182 pixels before the padding.
        return std::min(widest, 26 * chars);
      }
      case C::kStation:
        return fm.horizontalAdvance("M1:10");
      case C::kNumber:
      case C::kCount:
        return fm.horizontalAdvance("00000");
      case C::kCause:
        return 26 * chars;
      case C::kAcknowledged:
        return 22 * chars;
      case C::kDescription:
        return 40 * chars;
      default:
        return 10 * chars;
    }
  };
  natural.assign(AlarmListModel::kColumns, 0);
  least.assign(AlarmListModel::kColumns, 0);
  for (int c = 0; c < AlarmListModel::kColumns; ++c) {
    const QString heading = alarm_model_->headerData(c, Qt::Horizontal).toString();
    natural[static_cast<size_t>(c)] = std::max(header.horizontalAdvance(heading), sample(c)) + pad;
    // The first characters: three of the heading, or all of a shorter one.
    least[static_cast<size_t>(c)] = header.horizontalAdvance(heading.left(3)) + pad;
  }
}

// Each column but the last gets its least width plus the same share of what it lacks to its
// starting width. Example: starting widths 100 and 60, least 40 and 20, least of the last 30, room
// 140. Free is 140 - 30 - 60 = 50, the share 50 / 100 = 0.5, the widths 70 and 40, and the last
// column gets the remaining 30.
void AlarmView::FitColumns() {
  std::vector<int> natural, least;
  ColumnWidths(natural, least);
  for (QTableView* view : {alarm_view_, history_view_}) {
    const int room = view->viewport()->width();
    // Every column but the last, which takes the rest, and keeps at least its least.
    int sum_natural = 0, sum_least = 0;
    for (size_t c = 0; c + 1 < natural.size(); ++c) {
      sum_natural += natural[c];
      sum_least += least[c];
    }
    const int free = room - least.back() - sum_least;
    // The first case avoids a division by zero when no column can shrink. The clamp keeps columns
    // from growing past their starting width in a wide window and from falling below their least
    // in a narrow one; there the table becomes wider than its viewport.
    const double share =
        sum_natural <= sum_least
            ? 1.0
            : std::clamp(static_cast<double>(free) / (sum_natural - sum_least), 0.0, 1.0);
    int taken = 0;
    for (size_t c = 0; c + 1 < natural.size(); ++c) {
      // The cast rounds down; the pixels lost this way go to the last column through taken.
      const int width = least[c] + static_cast<int>((natural[c] - least[c]) * share);
      view->setColumnWidth(static_cast<int>(c), width);
      taken += width;
    }
    // The last takes the rest (Qt's stretch of the last section would keep a width of
    // its own where the others leave less).
    view->setColumnWidth(static_cast<int>(natural.size()) - 1,
                         std::max(least.back(), room - taken));
  }
}

// The height follows from the active table's own hint, with its few rows, plus the tab bar and one
// row of buttons. The constructor subtracts the response's width from this width to get the list's
// first share of the splitter.
QSize AlarmView::sizeHint() const {
  std::vector<int> natural, least;
  ColumnWidths(natural, least);
  int width = 2 * alarm_view_->frameWidth() + 8;
  for (int w : natural) width += w;
  width += fontMetrics().averageCharWidth() * kResponseChars + 12;
  const int height = alarm_view_->sizeHint().height() + tabs_->tabBar()->sizeHint().height() +
                     acknowledge_->sizeHint().height() + 16;
  return QSize(width, height);
}

}  // namespace vk::views
