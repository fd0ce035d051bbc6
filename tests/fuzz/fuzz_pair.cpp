// A host of a pair fed whatever may come: leases and STATEs from the broker (any client
// of it may write there), reads of the owner and heartbeat registers, its own
// connections, time. The input is a script, one step per byte and its operands; the
// machine must keep its promises whatever it hears:
//  - it opens the gate only under the epoch it wrote, once a read younger than that
//    write (by more than the image's age) showed the epoch in the owner register;
//  - it is active exactly while its gate is open;
//  - once it leaves it never opens the gate again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "runtime/pair/lease.h"
#include "runtime/pair/role_machine.h"

namespace {

using vk::runtime::pair::Action;
using vk::runtime::pair::HostState;
using vk::runtime::pair::Lease;
using vk::runtime::pair::Role;
using vk::runtime::pair::RoleMachine;

struct Input {
  std::string_view data;
  size_t at = 0;
  bool done() const { return at >= data.size(); }
  uint8_t Byte() { return done() ? 0 : static_cast<uint8_t>(data[at++]); }
  /// A payload: the bytes up to the next NUL.
  std::string Text() {
    const size_t end = std::min(data.find('\0', at), data.size());
    std::string text(data.substr(at, end - at));
    at = end + 1;
    return text;
  }
};

const char* const kHosts[] = {"a", "b", "", "c"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Input in{std::string_view(reinterpret_cast<const char*>(bytes), size)};
  vk::runtime::pair::MachineSettings settings;
  settings.host_id = "b";
  int64_t now = 0;
  RoleMachine machine(settings, now);
  bool gate_open = false, left = false, answer = true;
  std::map<int, int64_t> written;  // epoch -> when this host wrote it
  int64_t read_at = -1;
  int read_owner = -1;
  auto drain = [&] {
    for (;;) {
      auto actions = machine.TakeActions();
      if (actions.empty()) return;
      for (const Action& a : actions) {
        switch (a.kind) {
          case Action::Kind::WriteOwner:
            vk::fuzz::Check(a.epoch >= 1 && a.epoch <= 65535, "an epoch is 1 to 65535");
            written[a.epoch] = now;
            machine.OwnerWritten(answer, now);
            break;
          case Action::Kind::OpenGate: {
            vk::fuzz::Check(!left, "a host that left opens no gate");
            auto w = written.find(a.epoch);
            vk::fuzz::Check(w != written.end(), "the gate opens under an epoch it wrote");
            vk::fuzz::Check(
                read_owner == a.epoch && read_at - w->second > settings.image_max_age_ms,
                "the gate opens after the owner read back younger than the write");
            gate_open = true;
            break;
          }
          case Action::Kind::CloseGate:
            gate_open = false;
            break;
          default:
            break;
        }
      }
    }
  };
  while (!in.done()) {
    const uint8_t op = in.Byte();
    now += in.Byte() * 10;
    switch (op % 9) {
      case 0: {
        const bool ok = (in.Byte() & 1) != 0;
        const int owner = in.Byte() | (in.Byte() << 8);
        const int beat = in.Byte();
        if (ok) {
          read_at = now;
          read_owner = owner & 0xFFFF;
        }
        machine.PlcRead(ok, owner, beat, now);
        break;
      }
      case 1: {
        std::string fault;
        machine.LeaseHeard(vk::runtime::pair::ParseLease(in.Text(), fault), now);
        break;
      }
      case 2: {
        const char* holder = kHosts[in.Byte() % 4];
        const int epoch = in.Byte() | (in.Byte() << 8);
        machine.LeaseHeard(Lease{holder, epoch & 0xFFFF, 0}, now);
        break;
      }
      case 3: {
        const char* host = kHosts[in.Byte() % 4];
        if (auto state = vk::runtime::pair::ParseHostState(in.Text())) {
          machine.StateHeard(host, *state, now);
        } else {
          machine.StateHeard(host, HostState{(in.Byte() & 1) != 0, in.Byte()}, now);
        }
        break;
      }
      case 4:
        machine.BrokerUp((in.Byte() & 1) != 0, now);
        break;
      case 5:
        machine.ForeignOwner(in.Byte() | (in.Byte() << 8), now);
        break;
      case 6:
        answer = (in.Byte() & 1) != 0;
        break;
      case 7:
        if ((in.Byte() & 7) == 0) {
          left = true;
          machine.Leave(now);
        }
        break;
      default:
        machine.Tick(now);
        break;
    }
    drain();
    vk::fuzz::Check((machine.role() == Role::Active) == gate_open,
                    "active exactly while the gate is open");
  }
  return 0;
}
