#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/language/languages.h"

namespace vk::runtime {

/// What an alarm is of: a connection every station of the host uses (the PLC link, the
/// broker link), one station's status, a run-time error report, or the program itself
/// (a log that cannot be written, a setting that cannot be stored).
enum class AlarmKind { Connection, Station, RunTime, Program };

/// How urgent: a connection stops every station, a station stops its own exchange,
/// the rest needs a look but stops nothing.
enum class Severity { High, Medium, Low };
const char* SeverityName(Severity severity);  // "high", "medium", "low"

/// One alarm: a condition of a source (a station or a connection) and a cause, raised
/// once, counted while it repeats, cleared when the condition ends and acknowledged by
/// a person. The fields up to `metric_cause` say what it is; the list keeps the rest.
struct Alarm {
  uint64_t id = 0;  // rising from 1 in the order the alarms were first raised
  AlarmKind kind = AlarmKind::Program;
  std::string station;  // "M1:1"; empty for a connection's or the program's own
  std::string cause;    // the cause within its source, in no language: "plc", "status", ...
  // The cause as the operator reads it: a text key of the language files ("@...") with
  // its {name} values, or a text as it is. A station's alarm reads as its state word.
  std::string cause_text;
  std::vector<std::pair<std::string, std::string>> cause_values;
  double number = 0;        // the error number; a station's status code
  std::string description;  // the latest full description, as its source gave it
  // The description as the operator reads it, where it is not the one above: a text key
  // with its {name} values (a connection's, a run-time error's).
  std::string description_text;
  std::vector<std::pair<std::string, std::string>> description_values;
  // The key of the operator's response, where the raiser names one (AlarmResponse).
  std::string response;
  std::string source;   // who says so: "Modbus", "MQTT", ..., or a text key
  std::string context;  // where: a report's context, a text key, an address, a file
  Severity severity = Severity::Low;
  std::string metric_cause;        // the cause label of the raised-alarms metric
  bool clears_when_quiet = false;  // a run-time error's: cleared after a quiet time

  DateTime first = 0;   // first raised
  DateTime raised = 0;  // raised last (again, after it had cleared)
  DateTime last = 0;    // the latest occurrence
  uint64_t count = 0;   // occurrences
  bool active = false;
  std::optional<DateTime> cleared;
  std::optional<DateTime> acknowledged;
  std::string acknowledged_by;

  /// In the active list: active, or cleared and not yet acknowledged.
  bool Current() const { return active || !acknowledged; }
};

/// The three things that happen to an alarm and are written down (the CSV has a line
/// for each); repeats and new descriptions only update it.
enum class AlarmEvent { Raised, Cleared, Acknowledged };
const char* AlarmEventName(AlarmEvent event);  // "raised", "cleared", "acknowledged"

/// One such happening, with the alarm as it was then.
struct AlarmRecord {
  DateTime time = 0;
  AlarmEvent event = AlarmEvent::Raised;
  Alarm alarm;
};

/// Many alarms raised in a short time: their count and the minutes they span.
struct AlarmFlood {
  size_t count = 0;
  int minutes = 0;
};

/// The alarm list of a host. One alarm per (kind, station, cause): a raise of one that
/// is in the active list counts a repeat (and makes a cleared one active again); one
/// that left the active list (cleared and acknowledged) stays in the history and a new
/// raise starts a new alarm. The history keeps `capacity` alarms, dropping the oldest
/// that left the active list; the records of raises, clears and acknowledgements keep
/// as many. Everything runs on the host's UI thread.
class AlarmList {
 public:
  static constexpr size_t kDefaultCapacity = 10000;
  /// A flood: more than kFloodAlarms raised within kFloodMinutes.
  static constexpr size_t kFloodAlarms = 10;
  static constexpr int kFloodMinutes = 10;
  /// An alarm that clears when quiet does so after this many seconds without a repeat.
  static constexpr int kQuietSeconds = 60;

  enum class Change { Raised, Repeated, Described, Cleared, Acknowledged, Dropped };
  /// Told after each change of an alarm (Dropped: just before it goes).
  struct Listener {
    virtual ~Listener() = default;
    virtual void AlarmChanged(const Alarm& alarm, Change change) = 0;
  };

  explicit AlarmList(size_t capacity = kDefaultCapacity);
  AlarmList(const AlarmList&) = delete;
  AlarmList& operator=(const AlarmList&) = delete;

  /// Raises `alarm` (its identifying and describing fields) at `now` (0: Now()), or
  /// counts a repeat of the one in the active list. Returns its id.
  uint64_t Raise(const Alarm& alarm, DateTime now = 0);
  /// Replaces the description of the active-list alarm, if any; no repeat is counted.
  void Describe(AlarmKind kind, const std::string& station, const std::string& cause,
                const std::string& description);
  /// Clears the active alarm; false when there is none.
  bool Clear(AlarmKind kind, const std::string& station, const std::string& cause,
             DateTime now = 0);
  /// Clears every alarm that clears when quiet and has not repeated for kQuietSeconds.
  void ClearQuiet(DateTime now = 0);
  /// Acknowledges the alarm `id` in the name of `by`; false when it is not in the
  /// active list or acknowledged already.
  bool Acknowledge(uint64_t id, const std::string& by, DateTime now = 0);
  /// Acknowledges every alarm of the active list; returns how many.
  size_t AcknowledgeAll(const std::string& by, DateTime now = 0);

  /// The active alarm of (kind, station, cause), or null.
  const Alarm* FindActive(AlarmKind kind, const std::string& station,
                          const std::string& cause) const;
  const Alarm* Find(uint64_t id) const;
  /// The active list, newest first.
  std::vector<const Alarm*> Current() const;
  /// Every alarm kept, newest first.
  std::vector<const Alarm*> History() const;
  size_t size() const { return alarms_.size(); }
  size_t capacity() const { return capacity_; }
  /// The active alarm raised last, or null.
  const Alarm* NewestActive() const;
  /// The records, oldest first.
  const std::deque<AlarmRecord>& records() const { return records_; }

  /// The flood at `now` (0: Now()), when there is one.
  std::optional<AlarmFlood> Flood(DateTime now = 0) const;
  /// Active alarms per severity, and raises per metric cause since the start.
  size_t ActiveCount(Severity severity) const;
  const std::map<std::string, uint64_t>& raised_per_cause() const { return raised_per_cause_; }

  /// `listener` must outlive the list or be removed first.
  void AddListener(Listener* listener);
  void RemoveListener(Listener* listener);

 private:
  using Key = std::tuple<AlarmKind, std::string, std::string>;
  Alarm* FindCurrent(const Key& key);
  void Record(AlarmEvent event, const Alarm& alarm, DateTime now);
  void Tell(const Alarm& alarm, Change change);
  void Left(const Alarm& alarm);  // it left the active list
  void DropOldest();

  std::map<uint64_t, Alarm> alarms_;  // by id, so the oldest come first
  std::map<Key, uint64_t> current_;   // the active list by identity
  std::deque<AlarmRecord> records_;
  std::deque<DateTime> raises_;  // the raises of the flood window
  std::map<std::string, uint64_t> raised_per_cause_;
  size_t capacity_;
  uint64_t next_id_ = 1;
  std::vector<Listener*> listeners_;
};

/// The cause of an alarm as the operator reads it, in the current language: a
/// station's state word with its code ("transfer fault (5)"), a key's text filled in,
/// for a run-time error the text of @Varkelon.Error.<source>.<number> or else of
/// @Varkelon.Error.<number> where the language files have one, or the cause's text as
/// it is.
std::string CauseText(const Alarm& alarm, const Languages& languages);
/// The description in the current language: its key's text filled in, or the
/// description as it is.
std::string DescriptionText(const Alarm& alarm, const Languages& languages);
/// The source's text in the current language.
std::string SourceText(const Alarm& alarm, const Languages& languages);
/// The alarm's state in words: "active, not acknowledged", ...
std::string StateText(const Alarm& alarm, const Languages& languages);
/// When and by whom it was acknowledged ("21:30:02 by anna@line1"), or empty.
std::string AcknowledgedText(const Alarm& alarm, const Languages& languages);
/// "alarm flood: 37 alarms in 2 minutes".
std::string FloodText(const AlarmFlood& flood, const Languages& languages);

/// The alarms of the active list taken together by cause during a flood: one group per
/// cause (kind, number, cause text, source text), newest first, with its alarms newest
/// first.
struct AlarmGroup {
  std::vector<const Alarm*> alarms;
  /// "M1:1, M1:2": the stations, those that have one.
  std::string Sources() const;
  /// The group read as one alarm, the newest's: active while one is, acknowledged
  /// once all are, the sum of their counts, the latest raise, occurrence and clear.
  Alarm Summary() const;
};
std::vector<AlarmGroup> GroupByCause(const std::vector<const Alarm*>& alarms,
                                     const Languages& languages);

/// `text` as a label value of the Prometheus text format: backslash, double quote and
/// line feed escaped.
std::string MetricLabel(const std::string& text);
/// The metrics of the alarms in the Prometheus text format:
/// varkelon_alarms_active{severity=...} and varkelon_alarms_raised_total{cause=...}.
std::string AlarmMetricsText(const AlarmList& alarms);

/// The part of a run-time error's description that names its cause: without the
/// source's own prefix ("MQTT: ") and without what names a variable, a topic or a
/// time ("PLC read failed: NAME" -> "PLC read failed").
std::string CauseOfDescription(const std::string& description, const std::string& source);

/// Who acknowledges here: "user@host" of the process.
std::string LocalOperator();

}  // namespace vk::runtime
