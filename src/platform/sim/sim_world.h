#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/server.h"
#include "platform/value.h"

namespace vk::sim {

// Errors of the simulation; they carry the source "Simulation".
namespace simerr {
inline constexpr int32_t kServerDown = 1001;       // the server is down
inline constexpr int32_t kCannotCreate = 1002;     // a server object could not be created
inline constexpr int32_t kConnectFailed = 1003;    // Connect refused
inline constexpr int32_t kNotConnected = 1004;     // a data call before Connect
inline constexpr int32_t kUnknownVariable = 1005;  // a read of a variable that does not exist
inline constexpr int32_t kReadFailed = 1006;       // a read failed on command
inline constexpr int32_t kWriteFailed = 1007;      // a write failed on command
inline constexpr int32_t kTimeOut = 1008;          // a delay longer than the time-out
}  // namespace simerr

inline constexpr const char* kSource = "Simulation";

/// A fault switch for one kind of call: `FailNext(n)` fails the next n calls,
/// `all = true` fails every call until it is cleared.
struct FailSwitch {
  bool all = false;
  int next = 0;
  void FailNext(int n = 1) { next += n; }
  /// Consumes one pending failure; true when this call is to fail.
  bool Trip();
};

/// An in-process communication server and PLC, holding variables by name, for
/// demonstrations and tests (the embedded default backend).
///
/// It is the server factory (install it as Env().server) and, through
/// PlcFactory(), the maker of the PLC-variable object (Env().plc_factory). The
/// objects it hands out share its state and may outlive it; once the world is
/// gone their calls fail with kServerDown.
///
/// Notifications: every write of a server variable - by the station (SetServerValue)
/// or through any data-access object - notifies every data-access object subscribed
/// to that name, in the order the objects were made, except the object that wrote it
/// (it knows already). A notification is posted to the TaskQueue and never delivered
/// inside a call; when its task runs it reaches the object only if the object still
/// exists and is still subscribed to the name. Notifications are coalesced: while one
/// for an object and a name waits in the queue, further writes of that name post no
/// other (only the last value counts, and the handler reads it). Subscriptions are kept
/// by name, so a write costs the same however many stations the world holds.
///
/// Faults are public fields, flipped by a test or the panel's menu; they act only
/// on calls through the interfaces, never on the direct accessors below. Time-outs
/// of server calls are in seconds; the PLC has a time-out of its own
/// (`plc_timeout_ms`). All calls are made on the UI thread.
class SimWorld : public OrviServerFactory {
 public:
  /// `queue` must outlive the world and every object it hands out.
  explicit SimWorld(TaskQueue& queue);
  ~SimWorld() override;
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  // OrviServerFactory.
  std::unique_ptr<OrviServerInstance> CreateInstance() override;
  std::unique_ptr<OrviServerRuntime> CreateRuntime() override;
  std::unique_ptr<OrviDataAccess> CreateDataAccess() override;

  /// Makes PLC-variable objects on this world's PLC, for Env().plc_factory.
  std::function<std::unique_ptr<PlcVariables>()> PlcFactory();

  // Direct access, as the station and the PLC program see their variables: no
  // faults, no observers. A server write notifies the subscribers.
  void SetServerValue(const std::string& name, const Value& value);
  /// The stored value; empty when the variable does not exist.
  Value ServerValue(const std::string& name) const;
  bool HasServerVariable(const std::string& name) const;
  void SetPlcValue(const std::string& name, const Value& value);
  Value PlcValue(const std::string& name) const;
  bool HasPlcVariable(const std::string& name) const;

  /// The error status the server reports for `station`; 1 (in order) unless set.
  void SetStationStatus(const std::string& station, const Value& status);

  /// A variable resolved once by name, for callers that touch the same variables
  /// every round (the moving process): no lookup by name, and Watch tells of its
  /// writes. A reference stays valid as long as the world. Resolving a name that
  /// does not exist yet creates nothing visible: it exists once it is written.
  struct Variable;
  Variable& ServerVariable(const std::string& name);
  Variable& PlcVariable(const std::string& name);
  /// The value, as ServerValue / PlcValue give it (empty when it does not exist).
  static const Value& Get(const Variable& variable);
  /// Writes it as SetServerValue / SetPlcValue do (a server write notifies).
  void Set(Variable& variable, Value value);
  /// Calls `changed` after every write of `variable`, whoever makes it, until
  /// Unwatch with the same `owner`. `changed` must not write variables.
  void Watch(Variable& variable, const void* owner, std::function<void()> changed);
  void Unwatch(Variable& variable, const void* owner);

  // Faults.
  bool instance_fails = false;  // CreateInstance raises
  bool runtime_fails = false;   // CreateRuntime raises
  bool access_fails = false;    // CreateDataAccess raises
  bool connect_fails = false;   // Connect raises
  bool server_down = false;     // every server creation and call raises (not the PLC)
  FailSwitch server_reads, server_writes, plc_reads, plc_writes;
  int server_read_delay_ms = 0, server_write_delay_ms = 0;
  int plc_read_delay_ms = 0, plc_write_delay_ms = 0;
  int plc_timeout_ms = 1000;
  /// Reads of these variables (server or PLC) give an array of this many
  /// elements: cut, or padded with 16-bit zeros.
  std::map<std::string, int> array_length;
  /// Reads of these variables give element 0 of the stored array (a scalar).
  std::set<std::string> scalar_instead;
  /// How a delay passes; the default sleeps. Tests record instead.
  std::function<void(int milliseconds)> wait;

  /// Observers of the writes made through the interfaces that took effect.
  std::function<void(const std::string& name, const Value& value)> on_plc_write;
  std::function<void(const std::string& name, const Value& value)> on_server_write;
  /// Observer of the writes a fault switch refused ("PLC" or "Server", name, value).
  std::function<void(const char* side, const std::string& name, const Value& value)>
      on_write_refused;

  /// Data-access objects alive now (for tests of the release).
  int live_data_access() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vk::sim
