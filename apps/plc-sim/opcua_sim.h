#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/opcua/node_map.h"
#include "plc_sim.h"

namespace vk::plcsim {

/// The simulated PLC program behind an OPC UA server (open62541), one variable node per
/// row of the node map (under Objects, in the row's namespace, registered by its URI),
/// of the row's type and length, readable and writable. A value a client writes goes to
/// the PLC program; what the program changes is written into its node, so monitored
/// items see it. The program runs in a cycle of 10 ms, as in the Modbus simulator.
///
/// Without a certificate the server offers security mode None only; with one (and its
/// key) also Sign and SignAndEncrypt with every policy open62541 has, and accepts every
/// client certificate. With a user, sessions need its name and password (no anonymous
/// ones).
class OpcUaSimulator {
 public:
  OpcUaSimulator(const Options& options, std::vector<opcua::NodeRow> rows);
  ~OpcUaSimulator();
  OpcUaSimulator(const OpcUaSimulator&) = delete;
  OpcUaSimulator& operator=(const OpcUaSimulator&) = delete;

  /// Makes the server and its nodes and starts listening; false with a message.
  /// port() is then the real port (a free one for port 0).
  bool Listen(std::string& error);
  int port() const;
  /// Serves until `stop` becomes true (checked at least every 10 ms).
  void Run(const std::atomic<bool>& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk::plcsim
