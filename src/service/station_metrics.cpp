/*
 * Keeps a record for each station of its transfers, error lines and log shortenings, and renders
 * these together with values read live from the station's Stamp and surface, as Prometheus text or
 * as JSON. Add gives a station its index; Initialised then ties the station's array names and log
 * path to that index, which is how PlcWritten, ServerWritten and LogShortened find the record to
 * change. Until Initialised has run, writes of that station's arrays are not counted, while
 * shortenings of its log are kept aside. Callbacks that are set add alarms, page words and the
 * pair's state to the answers. The free functions at the end hold no state and turn a pair status,
 * alarms or languages into such text and JSON.
 */
#include "service/station_metrics.h"

#include <cmath>
#include <cstdio>

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/qt/core/headless_surface.h"
#include "platform/qt/core/qt_services.h"
#include "platform/surface.h"
#include "runtime/alarm_keeper.h"
#include "runtime/alarm_responses.h"
#include "runtime/event_journal.h"
#include "runtime/pair/pair_words.h"

namespace vk::service {

using runtime::AcknowledgedText;
using runtime::Alarm;
using runtime::AlarmGroup;
using runtime::AlarmList;
using runtime::GroupByCause;
using runtime::SeverityName;
using runtime::StateText;

using runtime::AlarmFlood;
using runtime::AlarmKind;
using runtime::CauseText;
using runtime::ConnectionNotices;
using runtime::DescriptionText;
using runtime::EventTimeText;
using runtime::FloodText;
using runtime::MetricLabel;
using runtime::ResponseText;
using runtime::SourceText;

namespace {

/// A part of the surface, or its empty value when reading it fails.
template <class F>
auto Read(F&& read) -> decltype(read()) {
  // On a throw the empty value is that of read's own return type, such as 0 or an empty string.
  // Wrapping each reading by itself means that one failure costs one field and not the whole
  // answer.
  try {
    return read();
  } catch (...) {
    return {};
  }
}

// The lowest byte is red: 0x000080FF has FF in the low byte, 80 in the middle and 00 above, and
// gives "#FF8000". The top byte is dropped.
std::string Rgb(int32_t colour) {  // &H00BBGGRR as #RRGGBB
  // Room for the '#', six digits and the closing zero; the masks keep each part to two digits.
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", colour & 0xFF, (colour >> 8) & 0xFF,
                (colour >> 16) & 0xFF);
  return text;
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

StationMetrics::StationMetrics(Clock clock) : clock_(std::move(clock)) {}

// An empty clock_ means the real steady clock; a clock given to the constructor replaces it for
// the transfer times and the ages reckoned from them.
std::chrono::steady_clock::time_point StationMetrics::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Keeps pointers to the stamp and the surface, so both must outlive this object. The index
// returned is the position in stations_ and is what Initialised and ErrorLineShown expect.
size_t StationMetrics::Add(const std::string& name, Stamp& stamp, StampSurface& surface) {
  Station s;
  s.name = name;
  s.stamp = &stamp;
  s.surface = &surface;
  // With all three times set to the start, a station that has not transferred yet shows its age
  // since Add.
  s.last_transfer = s.last_to_plc = s.last_from_plc = Now();
  stations_.push_back(std::move(s));
  return stations_.size() - 1;
}

// Needs the stamp's data points and log file name filled in, since it copies the names as they
// stand now. An index that is out of range is ignored.
void StationMetrics::Initialised(size_t station) {
  if (station >= stations_.size()) return;
  Stamp& stamp = *stations_[station].stamp;
  // Data points count from 1, and the loop stops at the smaller of the configured count and the
  // slots there are.
  for (int i = 1; i <= stamp.InterfaceState.DataPointCount && i <= kDataPointSlots; ++i) {
    // Assignment through the index operator lets a later station with the same name take the entry
    // over.
    plc_arrays_[stamp.DataPoints(i).ToPlcDataName] = station;
    server_arrays_[stamp.DataPoints(i).FromPlcServerName] = station;
    // The key here is the address of the name object, not its text. It holds good as long as the
    // stamp keeps its table in place; a moved name would be found by its text alone.
    plc_array_objects_[&stamp.DataPoints(i).ToPlcDataName.name()] = station;
    server_array_objects_[&stamp.DataPoints(i).FromPlcServerName] = station;
  }
  const std::string& log = stamp.InterfaceState.LogfileName;
  logs_[log] = station;
  // Shortenings reported before the path had a station are added now: with two kept aside,
  // log_shortenings rises by two. Erasing the entry keeps a second call from adding them again.
  auto unclaimed = unclaimed_shortenings_.find(log);
  if (unclaimed != unclaimed_shortenings_.end()) {
    stations_[station].log_shortenings += unclaimed->second;
    unclaimed_shortenings_.erase(unclaimed);
  }
}

void StationMetrics::ErrorLineShown(size_t station) {
  if (station < stations_.size()) ++stations_[station].error_lines;
}

// The path is compared as exact text, so it must be spelled as in the station's LogfileName; any
// other spelling is counted under unclaimed_shortenings_ instead.
void StationMetrics::LogShortened(const std::string& path) {
  auto it = logs_.find(path);
  if (it != logs_.end()) {
    ++stations_[it->second].log_shortenings;
  } else {
    ++unclaimed_shortenings_[path];  // only the stations' logs are ever shortened
  }
}

namespace {

/// The station a written name belongs to: by the name's own object first (a station's
/// transfers pass the names of its table, so thousands of stations' writes are told
/// apart without hashing and comparing names), else by its text.
template <class Objects, class Names>
const size_t* StationOfName(const std::string& name, const Objects& objects, const Names& names) {
  // Looks for the caller's own string object. A copy of a name has another address, misses here
  // and goes on to the search by text.
  auto object = objects.find(&name);
  if (object != objects.end()) return &object->second;
  auto text = names.find(name);
  // The result points into the map, so callers use it at once; null means that no station has
  // claimed the name.
  return text == names.end() ? nullptr : &text->second;
}

}  // namespace

void StationMetrics::PlcWritten(const std::string& name) {
  const size_t* station = StationOfName(name, plc_array_objects_, plc_arrays_);
  if (station == nullptr) return;  // the status code, or another station's
  Station& s = stations_[*station];
  ++s.to_plc;
  // One clock reading serves both, which keeps last_transfer equal to the later of the two
  // directions.
  s.last_transfer = s.last_to_plc = Now();
}

// The mirror of PlcWritten: an array written on the server's side has come from the PLC, so
// last_to_plc stays as it is.
void StationMetrics::ServerWritten(const std::string& name) {
  const size_t* station = StationOfName(name, server_array_objects_, server_arrays_);
  if (station == nullptr) return;
  Station& s = stations_[*station];
  ++s.from_plc;
  s.last_transfer = s.last_from_plc = Now();
}

// Seconds with their fraction: 1500 ms apart gives 1.5.
double StationMetrics::Age(std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(now - since).count();
}

std::string StationMetrics::MetricsText() const {
  std::string text;
  // Writes one metric whole, the HELP and TYPE lines once and then a sample for each station. The
  // text format wants the lines of one metric together, hence metrics outside and stations inside.
  // With no stations the two header lines remain.
  auto family = [&](const char* name, const char* type, const char* help,
                    const std::function<std::string(const Station&)>& value) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    for (const Station& s : stations_) {
      text += std::string(name) + "{station=\"" + MetricLabel(s.name) + "\"} " + value(s) + "\n";
    }
  };
  auto number = [](auto v) { return std::to_string(v); };
  family("varkelon_station_status_code", "gauge",
         "The status code the station keeps in the PLC (3: in order).",
         [&](const Station& s) { return number(s.stamp->CurrentValues.StatusCode); });
  family("varkelon_station_state", "gauge",
         "The station's interface state (0 starting, 1 connected, 2 connecting, 3 no server, "
         "4 station error, 5 transfer fault).",
         [&](const Station& s) { return number(s.stamp->InterfaceState.State); });
  family("varkelon_station_connected", "gauge",
         "1 when the station's last connection set-up succeeded, else 0.",
         [&](const Station& s) { return number(s.stamp->InterfaceState.Connected ? 1 : 0); });
  family("varkelon_transfers_to_plc_total", "counter", "Arrays of the station written to the PLC.",
         [&](const Station& s) { return number(s.to_plc); });
  family("varkelon_transfers_from_plc_total", "counter",
         "Arrays of the PLC written to the station.",
         [&](const Station& s) { return number(s.from_plc); });
  // Read once for the three age metrics below, so that the ages in one answer can be compared with
  // each other.
  const auto now = Now();
  auto seconds = [](double age) {
    char shown[32];
    // Three decimals, so 1.23456 is shown as 1.235.
    std::snprintf(shown, sizeof shown, "%.3f", age);
    return std::string(shown);
  };
  family("varkelon_last_transfer_age_seconds", "gauge",
         "Seconds since the station's last transfer either way (since its start before the "
         "first).",
         [&](const Station& s) { return seconds(Age(now, s.last_transfer)); });
  family("varkelon_last_transfer_to_plc_age_seconds", "gauge",
         "Seconds since the station's last array written to the PLC (since its start before "
         "the first).",
         [&](const Station& s) { return seconds(Age(now, s.last_to_plc)); });
  family("varkelon_last_transfer_from_plc_age_seconds", "gauge",
         "Seconds since the PLC's last array written to the station (since its start before "
         "the first).",
         [&](const Station& s) { return seconds(Age(now, s.last_from_plc)); });
  family("varkelon_error_lines_total", "counter", "Error lines the station showed.",
         [&](const Station& s) { return number(s.error_lines); });
  family("varkelon_log_shortenings_total", "counter", "Shortenings of the station's log file.",
         [&](const Station& s) { return number(s.log_shortenings); });
  // These two count for the whole process and carry no station label, so they are written once
  // here and not through family.
  text +=
      "# HELP varkelon_error_reports_total Run-time error reports of the process.\n"
      "# TYPE varkelon_error_reports_total counter\n"
      "varkelon_error_reports_total " +
      number(error_reports_) +
      "\n"
      "# HELP varkelon_ticks_late_total Cycle ticks that ran more than " +
      number(QtCycleTimer::kLateTickMs) +
      " ms late.\n"
      "# TYPE varkelon_ticks_late_total counter\n"
      "varkelon_ticks_late_total " +
      number(QtCycleTimer::LateTicks()) + "\n";
  // An unset callback adds nothing, and one that throws adds an empty text, leaving the metrics
  // above intact.
  if (alarm_metrics) text += Read([&] { return alarm_metrics(); });
  // The qualified name is needed: plain Now would find the member, which gives a steady time,
  // while PairMetricsText subtracts the DateTime of the last role change.
  if (pair) text += PairMetricsText(pair(), vk::Now());
  return text;
}

// True with no stations at all. HealthJson applies the same test for its "healthy", so a change of
// the rule belongs in both.
bool StationMetrics::Healthy() const {
  for (const Station& s : stations_) {
    if (s.stamp->CurrentValues.StatusCode != 3) return false;
  }
  return true;
}

// "healthy" follows from the list being empty: codes 3, 5 and 3 give false, "stations" 3 and one
// entry in "not_in_order".
QJsonObject StationMetrics::HealthJson() const {
  QJsonArray not_in_order;
  for (const Station& s : stations_) {
    if (s.stamp->CurrentValues.StatusCode == 3) continue;
    not_in_order.append(QJsonObject{{"station", Q(s.name)},
                                    {"status_code", s.stamp->CurrentValues.StatusCode},
                                    {"state", s.stamp->InterfaceState.State}});
  }
  // The count is cast because a size_t converts to QJsonValue ambiguously.
  QJsonObject health{{"healthy", not_in_order.isEmpty()},
                     {"stations", static_cast<qint64>(stations_.size())},
                     {"not_in_order", not_in_order}};
  // Both are needed, since PairJson takes its wording from the languages. The role and the pair
  // are added beside "healthy" and do not change it.
  if (pair && pair_languages) {
    // A standby is healthy as long as it could take over: its stations are in order as
    // far as it sees them (it writes none of their codes).
    const QJsonObject p = PairJson(pair(), *pair_languages);
    health.insert("role", p["role"]);
    health.insert("pair", p);
  }
  return health;
}

QJsonObject StationMetrics::StationsJson() const {
  QJsonArray list;
  // One reading for all stations, so their ages refer to the same moment.
  const auto now = Now();
  // As on /metrics: milliseconds are enough, and keep the page's numbers short.
  auto seconds = [](double age) { return std::round(age * 1000) / 1000; };
  for (const Station& s : stations_) {
    StampSurface& surface = *s.surface;
    // Read once, so the colour's name and its RGB form agree. A failed reading gives 0, which Rgb
    // shows as "#000000".
    const int32_t colour = Read([&] { return surface.Indicator().FillColor(); });
    // Held once so that "status_code" and "state_word" speak of the same code.
    const int16_t code = s.stamp->CurrentValues.StatusCode;
    list.append(QJsonObject{
        {"station", Q(s.name)},
        {"designation", Q(s.stamp->CurrentValues.MaschinenBezeichnung)},
        {"number", s.stamp->CurrentValues.Nummer},
        {"heading", Q(Read([&] { return surface.Heading().Text(); }))},
        {"comm_line", Q(Read([&] { return surface.CommText().Text(); }))},
        {"error_line", Q(Read([&] { return surface.ErrorText().Text(); }))},
        {"indicator", Q(ColourName(colour))},
        {"indicator_rgb", Q(Rgb(colour))},
        {"status_code", code},
        {"state", s.stamp->InterfaceState.State},
        {"state_word", Q(state_word ? Read([&] { return state_word(code); }) : std::string())},
        {"connected", s.stamp->InterfaceState.Connected},
        {"to_plc_age_seconds", seconds(Age(now, s.last_to_plc))},
        {"from_plc_age_seconds", seconds(Age(now, s.last_from_plc))},
    });
  }
  QJsonObject result{{"stations", list}};
  if (alarms) {
    // The callback's keys go in at the top level beside "stations", and insert replaces a key of
    // the same name, so the callback must not use "stations" itself. If it throws, its keys are
    // simply missing.
    const QJsonObject more = Read([&] { return alarms(); });
    for (auto it = more.begin(); it != more.end(); ++it) result.insert(it.key(), it.value());
  }
  // Unlike the alarms, the words have a key of their own, which is still there with an empty value
  // when the callback throws.
  if (words) result.insert("words", Read([&] { return words(); }));
  if (pair && pair_languages) result.insert("pair", PairJson(pair(), *pair_languages));
  return result;
}

QJsonObject PairJson(const runtime::pair::PairStatus& status, const Languages& languages) {
  using runtime::pair::Role;
  // A claim under way is a moment of standby: it writes nothing yet.
  const Role role = status.role.role == Role::Active ? Role::Active : Role::Standby;
  // "role" is the fixed name and "role_word" its wording in the current languages; both come from
  // the reduced role, so a claim under way shows as standby in each.
  return QJsonObject{
      {"pair", Q(status.pair_id)},
      {"host", Q(status.host_id)},
      {"role", runtime::pair::RoleName(role)},
      {"role_word", Q(runtime::pair::RoleWord(role, languages))},
      {"active_host", Q(status.role.holder)},
      {"epoch", status.role.epoch},
      {"since", Q(EventTimeText(status.since))},
      {"since_ms", static_cast<qint64>(status.since_ms)},
      {"why", Q(runtime::pair::WhyWords(status, languages))},
      {"line", Q(runtime::pair::PairLine(status, languages))},
      {"take_overs", status.role.switch_overs},
      {"writes_held", QJsonObject{{"plc", static_cast<qint64>(status.held.plc_held)},
                                  {"broker", static_cast<qint64>(status.held.server_held)}}},
  };
}

std::string PairMetricsText(const runtime::pair::PairStatus& status, DateTime now) {
  // The label set is left open: line and the two samples at the end close it after adding their
  // own label, as in {pair="A",host="B",side="plc"}.
  const std::string labels =
      "{pair=\"" + MetricLabel(status.pair_id) + "\",host=\"" + MetricLabel(status.host_id) + "\"";
  // Writes the header lines and a single sample, so it suits metrics that have one value for this
  // host.
  auto line = [&](const char* name, const char* type, const char* help, const std::string& extra,
                  int64_t value) {
    return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           name + labels + extra + "} " + std::to_string(value) + "\n";
  };
  // A claim under way counts as 0, in step with the standby that PairJson reports.
  const bool active = status.role.role == runtime::pair::Role::Active;
  // DateTime differences are in days: a quarter of a day times 86400 gives 21600 seconds. The cast
  // drops the fraction.
  const int64_t since = static_cast<int64_t>((now - status.since) * 86400.0);
  std::string text;
  text += line("varkelon_pair_active", "gauge",
               "1 while this host of the pair holds the line (writes the PLC), else 0.", "",
               active ? 1 : 0);
  text += line("varkelon_pair_epoch", "gauge",
               "The epoch of the active host as this host knows it (the PLC's owner register).", "",
               status.role.epoch);
  // The wall clock can be set back past the moment of the change; the age is then shown as 0 and
  // not as a negative number.
  text += line("varkelon_pair_role_seconds", "gauge",
               "Seconds since this host's role last changed.", "", since < 0 ? 0 : since);
  text += line("varkelon_pair_take_overs_total", "counter", "Take-overs made by this host.", "",
               status.role.switch_overs);
  // Two samples share this metric, one for each side, so the header is written by hand: calling
  // line twice would repeat HELP and TYPE, which the format allows once for a metric.
  text +=
      "# HELP varkelon_pair_writes_held_total Writes held back while the PLC did not name this "
      "host.\n# TYPE varkelon_pair_writes_held_total counter\n";
  text += "varkelon_pair_writes_held_total" + labels + ",side=\"plc\"} " +
          std::to_string(status.held.plc_held) + "\n";
  text += "varkelon_pair_writes_held_total" + labels + ",side=\"broker\"} " +
          std::to_string(status.held.server_held) + "\n";
  return text;
}

// "description" is the text worded through the languages, while "detail" is the alarm's stored
// description as it stands. A kind other than the three tested reads as "program", and so would a
// kind added later.
QJsonObject AlarmJson(const Alarm& a, const Languages& languages) {
  // A time that is not set becomes an empty string, so the key is present either way; "end" is
  // empty while the alarm has no cleared time.
  auto time = [](std::optional<DateTime> t) { return Q(t ? EventTimeText(*t) : std::string()); };
  return QJsonObject{
      {"id", static_cast<qint64>(a.id)},
      {"time", time(a.raised)},
      {"first", time(a.first)},
      {"last", time(a.last)},
      {"end", time(a.cleared)},
      {"station", Q(a.station)},
      {"number", a.number},
      {"cause", Q(CauseText(a, languages))},
      {"count", static_cast<qint64>(a.count)},
      {"description", Q(DescriptionText(a, languages))},
      {"detail", Q(a.description)},
      {"response", Q(ResponseText(a, languages))},
      {"source", Q(SourceText(a, languages))},
      {"context", Q(a.context)},
      {"kind", a.kind == AlarmKind::Connection ? "connection"
               : a.kind == AlarmKind::Station  ? "station"
               : a.kind == AlarmKind::RunTime  ? "run-time error"
                                               : "program"},
      {"severity", SeverityName(a.severity)},
      {"active", a.active},
      {"acknowledged", a.acknowledged.has_value()},
      {"acknowledged_time", time(a.acknowledged)},
      {"acknowledged_by", Q(a.acknowledged_by)},
      {"state", Q(StateText(a, languages))},
      {"acknowledged_text", Q(AcknowledgedText(a, languages))},
  };
}

// The limit holds for the history alone; the current alarms and the notices are given in full.
QJsonObject AlarmsJson(const AlarmList& alarms, const Languages& languages, size_t limit) {
  // Taken once, so the list under "alarms" and the groups of a flood are made from the same
  // alarms.
  const std::vector<const Alarm*> current = alarms.Current();
  QJsonArray active;
  for (const Alarm* a : current) active.append(AlarmJson(*a, languages));
  QJsonArray history;
  for (const Alarm* a : alarms.History()) {
    // Tested before appending, so a limit of 0 gives an empty list; otherwise the first entries in
    // History's own order are kept.
    if (static_cast<size_t>(history.size()) >= limit) break;
    history.append(AlarmJson(*a, languages));
  }
  QJsonArray notices;
  for (const std::string& n : ConnectionNotices(alarms, languages)) notices.append(Q(n));
  QJsonObject result{{"alarms", active}, {"events", history}, {"notices", notices}};
  // The "flood" key exists only during a flood. The groups come in addition to "alarms", which
  // still lists each alarm singly.
  if (std::optional<AlarmFlood> flood = alarms.Flood()) {
    QJsonArray groups;
    for (const AlarmGroup& g : GroupByCause(current, languages)) {
      // One alarm standing for the whole group, so the same text functions serve groups and single
      // alarms.
      const Alarm shown = g.Summary();
      // These are the same numbers as "id" in AlarmJson, which ties a group to its alarms in the
      // "alarms" list.
      QJsonArray ids;
      for (const Alarm* a : g.alarms) ids.append(static_cast<qint64>(a->id));
      groups.append(QJsonObject{
          {"ids", ids},
          {"alarms", static_cast<qint64>(g.alarms.size())},
          {"stations", Q(g.Sources())},
          {"cause", Q(CauseText(shown, languages))},
          {"number", shown.number},
          {"source", Q(SourceText(shown, languages))},
          {"time", Q(EventTimeText(shown.raised))},
          {"last", Q(EventTimeText(shown.last))},
          {"count", static_cast<qint64>(shown.count)},
          {"active", shown.active},
          {"acknowledged", shown.acknowledged.has_value()},
          {"state", Q(StateText(shown, languages))},
          {"response", Q(ResponseText(shown, languages))},
      });
    }
    result.insert("flood", QJsonObject{{"count", static_cast<qint64>(flood->count)},
                                       {"minutes", flood->minutes},
                                       {"text", Q(FloodText(*flood, languages))},
                                       {"groups", groups}});
  }
  return result;
}

// The table of names and keys is built once, but the texts are looked up on each call and so
// follow the language then current. A further word for the page needs a row here.
QJsonObject PageWords(const Languages& languages) {
  static const struct {
    const char* name;
    const char* key;
  } kWords[] = {
      {"comm", "@RazoZovuriviz.System.1"},
      {"error", "@RazoZovuriviz.System.2"},
      {"title", "@Varkelon.Page.Title"},
      {"waiting", "@Varkelon.Page.Waiting"},
      {"summary_one", "@Varkelon.Page.OneStation"},
      {"summary", "@Varkelon.Page.Stations"},
      {"not_in_order", "@Varkelon.Page.NotInOrder"},
      {"status_code", "@Varkelon.Page.StatusCode"},
      {"state_of", "@Varkelon.Page.State"},
      {"updated", "@Varkelon.Page.Updated"},
      {"no_answer", "@Varkelon.Page.NoAnswer"},
      {"no_alarms", "@Varkelon.Alarm.None"},
      {"alarms", "@Varkelon.Alarm.Active"},
      {"history", "@Varkelon.Alarm.History"},
      {"group", "@Varkelon.Alarm.Group"},
      {"time", "@Varkelon.Alarm.Column.Time"},
      {"state", "@Varkelon.Alarm.Column.State"},
      {"station", "@Varkelon.Alarm.Column.Station"},
      {"number", "@Varkelon.Alarm.Column.Number"},
      {"cause", "@Varkelon.Alarm.Column.Cause"},
      {"count", "@Varkelon.Alarm.Column.Count"},
      {"last", "@Varkelon.Alarm.Column.Last"},
      {"end", "@Varkelon.Alarm.Column.End"},
      {"acknowledged_text", "@Varkelon.Alarm.Column.Acknowledged"},
      {"description", "@Varkelon.Alarm.Column.Description"},
      {"source", "@Varkelon.Alarm.Column.Source"},
      {"response", "@Varkelon.Response.Title"},
  };
  // Set before the loop, whose insert replaces equal names, so no row of the table may be called
  // "lang".
  QJsonObject words{{"lang", Q(languages.current())}};
  for (const auto& w : kWords) words.insert(w.name, Q(languages.Text(w.key)));
  return words;
}

}  // namespace vk::service
