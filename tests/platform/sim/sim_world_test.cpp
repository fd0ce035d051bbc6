#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime_error.h"
#include "platform/sim/recording_queue.h"

namespace vk::sim {
namespace {

/// The number of the RuntimeError `f` raises (0 when it raises none); a raised
/// error must name the simulation as its source.
int32_t ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(kSource, e.source());
    return e.number();
  }
  return 0;
}

const std::string kVar = "M1_StampInspection_1\\Data_ToPlc";
const std::string kPlcVar = "Ch1.M1_T_bstampin<.mM1_bsi_datazs1>";

class SimWorldTest : public ::testing::Test {
 protected:
  SimWorldTest() {
    world.wait = [this](int ms) { waits.push_back(ms); };
    world.SetServerValue(kVar, Value::Int16Zeros(50));
    world.SetPlcValue(kPlcVar, Value::Int16Zeros(50));
    queue.tasks.clear();
  }

  /// A connected data-access object that records its notifications.
  std::unique_ptr<OrviDataAccess> Connected(std::vector<std::string>* notified) {
    auto access = world.CreateDataAccess();
    access->Connect();
    access->SetNotifyHandler([notified](const std::string& name) { notified->push_back(name); });
    return access;
  }

  RecordingQueue queue;
  SimWorld world{queue};
  std::vector<int> waits;
};

TEST_F(SimWorldTest, NotifyArrivesOnlyThroughTheQueue) {
  // Given a subscribed access object, a station write should post the notification,
  // not deliver it inside the write.
  std::vector<std::string> notified;
  auto access = Connected(&notified);
  access->Subscribe(kVar);
  world.SetServerValue(kVar, Value::Int16Zeros(50));
  EXPECT_TRUE(notified.empty());
  ASSERT_EQ(1u, queue.tasks.size());
  queue.RunAll();
  EXPECT_EQ(std::vector<std::string>({kVar}), notified);
}

TEST_F(SimWorldTest, WritesBeforeTheQueueRunsNotifyOncePerObjectAndName) {
  // Given two subscribers and three writes of a name (and one of another) before the
  // queue runs, each subscriber should be notified once per name, and read the last
  // value; a write after the queue ran notifies again.
  std::vector<std::string> first, second;
  auto a = Connected(&first);
  auto b = Connected(&second);
  const std::string hand = "M1_StampInspection_1\\Handshake_ToPlc";
  for (auto* access : {a.get(), b.get()}) {
    access->Subscribe(kVar);
    access->Subscribe(hand);
  }
  for (int16_t i = 1; i <= 3; ++i) world.SetServerValue(kVar, Value::Int16(i));
  world.SetServerValue(hand, Value::Int16(9));
  EXPECT_EQ(4u, queue.tasks.size());
  queue.RunAll();
  EXPECT_EQ((std::vector<std::string>{kVar, hand}), first);
  EXPECT_EQ((std::vector<std::string>{kVar, hand}), second);
  EXPECT_EQ(Value::Int16(3), a->ReadWithTimeout(kVar, 1));
  world.SetServerValue(kVar, Value::Int16(4));
  queue.RunAll();
  EXPECT_EQ((std::vector<std::string>{kVar, hand, kVar}), first);
}

TEST_F(SimWorldTest, NoNotifyBeforeSubscribeOrForOtherNames) {
  // Given an access object not subscribed to a name, should post nothing for it.
  std::vector<std::string> notified;
  auto access = Connected(&notified);
  world.SetServerValue(kVar, Value::Int16(1));
  access->Subscribe("other");
  world.SetServerValue(kVar, Value::Int16(2));
  queue.RunAll();
  EXPECT_TRUE(notified.empty());
}

TEST_F(SimWorldTest, UnsubscribeStopsEvenAPostedNotification) {
  // Given a notification posted before Unsubscribe, should drop it when it runs after.
  std::vector<std::string> notified;
  auto access = Connected(&notified);
  access->Subscribe(kVar);
  world.SetServerValue(kVar, Value::Int16(1));
  access->Unsubscribe(kVar);
  world.SetServerValue(kVar, Value::Int16(2));
  queue.RunAll();
  EXPECT_TRUE(notified.empty());
}

TEST_F(SimWorldTest, DestroyedAccessObjectIsNotReached) {
  // Given a notification posted for an access object destroyed before the task runs,
  // should run the task harmlessly (nothing is called).
  std::vector<std::string> notified;
  auto access = Connected(&notified);
  access->Subscribe(kVar);
  world.SetServerValue(kVar, Value::Int16(1));
  access.reset();
  EXPECT_EQ(0, world.live_data_access());
  queue.RunAll();
  EXPECT_TRUE(notified.empty());
}

TEST_F(SimWorldTest, WriterIsNotNotifiedOfItsOwnWriteButOthersAre) {
  // Given two access objects subscribed to a name, a write by one should notify only
  // the other.
  std::vector<std::string> mine, theirs;
  auto writer = Connected(&mine);
  auto other = Connected(&theirs);
  writer->Subscribe(kVar);
  other->Subscribe(kVar);
  writer->SetValueWithTimeout(kVar, 3, Value::Int16Array({1, 2}));
  queue.RunAll();
  EXPECT_TRUE(mine.empty());
  EXPECT_EQ(std::vector<std::string>({kVar}), theirs);
  EXPECT_EQ(Value::Int16Array({1, 2}), world.ServerValue(kVar));
}

TEST_F(SimWorldTest, SubscribersOfANameAreNotifiedInTheOrderTheyWereMade) {
  // Given three access objects subscribed to one name in another order than they were
  // made (one twice), a write should notify each once, oldest first; one that went is
  // skipped, and a name nobody subscribed notifies nobody.
  std::vector<std::string> order;
  auto make = [&](const std::string& who) {
    auto access = world.CreateDataAccess();
    access->Connect();
    access->SetNotifyHandler([&order, who](const std::string&) { order.push_back(who); });
    return access;
  };
  auto first = make("first");
  auto second = make("second");
  auto third = make("third");
  third->Subscribe(kVar);
  first->Subscribe(kVar);
  second->Subscribe(kVar);
  first->Subscribe(kVar);
  second->Subscribe("M1_StampInspection_1\\Handshake_ToPlc");
  world.SetServerValue(kVar, Value::Int16(1));
  queue.RunAll();
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), order);
  order.clear();
  second.reset();
  world.SetServerValue(kVar, Value::Int16(2));
  world.SetServerValue("M1_StampInspection_1\\Data_FromPlc", Value::Int16(2));
  queue.RunAll();
  EXPECT_EQ((std::vector<std::string>{"first", "third"}), order);
}

TEST_F(SimWorldTest, ResolvedVariablesReadWriteAndWatchAsByName) {
  // Given variables resolved once, a write through one should be the by-name write (a
  // server write notifies) and reach its watchers, however it was made, until unwatched;
  // a name resolved but never written does not exist.
  std::vector<std::string> notified;
  auto access = Connected(&notified);
  access->Subscribe(kVar);
  SimWorld::Variable& server = world.ServerVariable(kVar);
  SimWorld::Variable& plc = world.PlcVariable(kPlcVar);
  SimWorld::Variable& unknown = world.PlcVariable("never written");
  EXPECT_FALSE(world.HasPlcVariable("never written"));
  EXPECT_TRUE(SimWorld::Get(unknown).IsEmpty());
  int watched = 0;
  int owner = 0;
  world.Watch(plc, &owner, [&] { ++watched; });
  world.Set(server, Value::Int16(4));
  world.Set(plc, Value::Int16(5));
  world.SetPlcValue(kPlcVar, Value::Int16(6));
  world.PlcFactory()()->WriteVariable(kPlcVar, Value::Int16(7));
  EXPECT_EQ(3, watched);
  EXPECT_EQ(Value::Int16(4), world.ServerValue(kVar));
  EXPECT_EQ(Value::Int16(7), SimWorld::Get(plc));
  EXPECT_EQ(&plc, &world.PlcVariable(kPlcVar));
  queue.RunAll();
  EXPECT_EQ(std::vector<std::string>({kVar}), notified);
  world.Unwatch(plc, &owner);
  world.Set(plc, Value::Int16(8));
  EXPECT_EQ(3, watched);
}

TEST_F(SimWorldTest, HandlerMayDestroyItsAccessObjectWhileNotified) {
  // Given a handler that drops its own access object, should finish the delivery safely.
  std::unique_ptr<OrviDataAccess> access = world.CreateDataAccess();
  access->Connect();
  access->Subscribe(kVar);
  int calls = 0;
  access->SetNotifyHandler([&](const std::string&) {
    ++calls;
    access.reset();
  });
  world.SetServerValue(kVar, Value::Int16(1));
  world.SetServerValue(kVar, Value::Int16(2));
  queue.RunAll();
  EXPECT_EQ(1, calls);
}

TEST_F(SimWorldTest, CreationFaults) {
  // Given each creation fault, should fail that creation alone with error 1002.
  struct Case {
    bool SimWorld::*flag;
    int failing;  // 0 instance, 1 runtime, 2 access
  } cases[] = {
      {&SimWorld::instance_fails, 0}, {&SimWorld::runtime_fails, 1}, {&SimWorld::access_fails, 2}};
  for (const Case& c : cases) {
    RecordingQueue q;
    SimWorld w(q);
    w.*c.flag = true;
    int32_t numbers[] = {ErrorOf([&] { w.CreateInstance(); }), ErrorOf([&] { w.CreateRuntime(); }),
                         ErrorOf([&] { w.CreateDataAccess(); })};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(i == c.failing ? simerr::kCannotCreate : 0, numbers[i]) << c.failing << " " << i;
    }
  }
}

TEST_F(SimWorldTest, ConnectFaultAndCallsBeforeConnect) {
  // Given Connect refused, should raise 1003 and leave the object unconnected, so
  // reads, writes and subscriptions raise 1004.
  world.connect_fails = true;
  auto access = world.CreateDataAccess();
  EXPECT_EQ(simerr::kConnectFailed, ErrorOf([&] { access->Connect(); }));
  EXPECT_EQ(simerr::kNotConnected, ErrorOf([&] { access->ReadWithTimeout(kVar, 3); }));
  EXPECT_EQ(simerr::kNotConnected, ErrorOf([&] { access->Subscribe(kVar); }));
  EXPECT_EQ(simerr::kNotConnected,
            ErrorOf([&] { access->SetValueWithTimeout(kVar, 3, Value::Int16Zeros(1)); }));
  world.connect_fails = false;
  access->Connect();
  EXPECT_EQ(0, ErrorOf([&] { access->ReadWithTimeout(kVar, 3); }));
}

TEST_F(SimWorldTest, ServerDownFailsEveryServerCallButNotThePlc) {
  // Given objects made while the server was up, taking it down should fail every
  // server creation and call with 1001, leave the PLC working, and bringing it up
  // again should need no new objects.
  auto runtime = world.CreateRuntime();
  auto access = world.CreateDataAccess();
  access->Connect();
  auto plc = world.PlcFactory()();
  world.server_down = true;
  std::vector<std::function<void()>> calls = {
      [&] { world.CreateInstance(); },
      [&] { world.CreateRuntime(); },
      [&] { world.CreateDataAccess(); },
      [&] { runtime->Start(); },
      [&] { runtime->ErrorStatus("M1_StampInspection_1", 3); },
      [&] { access->Connect(); },
      [&] { access->Subscribe(kVar); },
      [&] { access->ReadWithTimeout(kVar, 3); },
      [&] { access->SetValueWithTimeout(kVar, 3, Value::Int16Zeros(1)); },
  };
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(simerr::kServerDown, ErrorOf(calls[i])) << i;
  EXPECT_EQ(0, ErrorOf([&] { access->Unsubscribe(kVar); }));
  EXPECT_EQ(0, ErrorOf([&] { plc->WriteVariable(kPlcVar, Value::Int16(3)); }));
  world.server_down = false;
  EXPECT_EQ(0, ErrorOf([&] { access->ReadWithTimeout(kVar, 3); }));
}

TEST_F(SimWorldTest, StationStatusIsOneUnlessSet) {
  // Given no status set, should report 1; a set status only for its station.
  auto runtime = world.CreateRuntime();
  runtime->Start();
  world.SetStationStatus("M1_StampInspection_2", Value::Int16(4));
  EXPECT_EQ(Value::Int16(1), runtime->ErrorStatus("M1_StampInspection_1", 3));
  EXPECT_EQ(Value::Int16(4), runtime->ErrorStatus("M1_StampInspection_2", 3));
}

TEST_F(SimWorldTest, FailNextAndFailAllPerKindOfCall) {
  // Given each of the four fault switches, FailNext should fail exactly the next call
  // of its kind and no other kind; `all` every call until cleared.
  auto access = world.CreateDataAccess();
  access->Connect();
  auto plc = world.PlcFactory()();
  struct Kind {
    FailSwitch SimWorld::*fault;
    int32_t number;
  } kinds[] = {{&SimWorld::server_reads, simerr::kReadFailed},
               {&SimWorld::server_writes, simerr::kWriteFailed},
               {&SimWorld::plc_reads, simerr::kReadFailed},
               {&SimWorld::plc_writes, simerr::kWriteFailed}};
  std::function<void()> call[] = {
      [&] { access->ReadWithTimeout(kVar, 3); },
      [&] { access->SetValueWithTimeout(kVar, 3, Value::Int16Zeros(50)); },
      [&] { plc->ReadVariable(kPlcVar); },
      [&] { plc->WriteVariable(kPlcVar, Value::Int16Zeros(50)); },
  };
  for (int k = 0; k < 4; ++k) {
    (world.*kinds[k].fault).FailNext();
    for (int other = 0; other < 4; ++other) {
      if (other == k) continue;
      EXPECT_EQ(0, ErrorOf(call[other])) << k << " " << other;
    }
    EXPECT_EQ(kinds[k].number, ErrorOf(call[k])) << k;
    EXPECT_EQ(0, ErrorOf(call[k])) << k;
    (world.*kinds[k].fault).all = true;
    EXPECT_EQ(kinds[k].number, ErrorOf(call[k])) << k;
    EXPECT_EQ(kinds[k].number, ErrorOf(call[k])) << k;
    (world.*kinds[k].fault).all = false;
    EXPECT_EQ(0, ErrorOf(call[k])) << k;
  }
}

TEST_F(SimWorldTest, FailedWritesChangeNothing) {
  // Given a failing write, should keep the old value and notify nobody.
  std::vector<std::string> notified;
  auto writer = Connected(&notified);
  auto watcher = Connected(&notified);
  watcher->Subscribe(kVar);
  auto plc = world.PlcFactory()();
  world.server_writes.FailNext();
  world.plc_writes.FailNext();
  ErrorOf([&] { writer->SetValueWithTimeout(kVar, 3, Value::Int16(9)); });
  ErrorOf([&] { plc->WriteVariable(kPlcVar, Value::Int16(9)); });
  queue.RunAll();
  EXPECT_TRUE(notified.empty());
  EXPECT_EQ(Value::Int16Zeros(50), world.ServerValue(kVar));
  EXPECT_EQ(Value::Int16Zeros(50), world.PlcValue(kPlcVar));
}

TEST_F(SimWorldTest, SlowCallsWaitAndTimeOut) {
  // Given a delay, a call should wait that long; a delay beyond the time-out should
  // wait the time-out only and fail with 1008 (server time-outs are seconds).
  auto access = world.CreateDataAccess();
  access->Connect();
  auto plc = world.PlcFactory()();
  world.plc_timeout_ms = 500;
  struct Case {
    int SimWorld::*delay;
    int delay_ms;
    std::function<void()> call;
    int expected_wait;
    int32_t expected_error;
  } cases[] = {
      {&SimWorld::server_read_delay_ms, 800, [&] { access->ReadWithTimeout(kVar, 1); }, 800, 0},
      {&SimWorld::server_read_delay_ms, 1200, [&] { access->ReadWithTimeout(kVar, 1); }, 1000,
       simerr::kTimeOut},
      {&SimWorld::server_write_delay_ms, 2000,
       [&] { access->SetValueWithTimeout(kVar, 3, Value::Int16Zeros(50)); }, 2000, 0},
      {&SimWorld::server_write_delay_ms, 10,
       [&] { access->SetValueWithTimeout(kVar, 0, Value::Int16Zeros(50)); }, -1, simerr::kTimeOut},
      {&SimWorld::plc_read_delay_ms, 500, [&] { plc->ReadVariable(kPlcVar); }, 500, 0},
      {&SimWorld::plc_write_delay_ms, 501, [&] { plc->WriteVariable(kPlcVar, Value::Int16(1)); },
       500, simerr::kTimeOut},
  };
  int row = 0;
  for (const Case& c : cases) {
    waits.clear();
    world.*c.delay = c.delay_ms;
    EXPECT_EQ(c.expected_error, ErrorOf(c.call)) << row;
    std::vector<int> expected;
    if (c.expected_wait >= 0) expected.push_back(c.expected_wait);
    EXPECT_EQ(expected, waits) << row;
    world.*c.delay = 0;
    ++row;
  }
}

TEST_F(SimWorldTest, ShapeFaultsApplyToReadsOfTheNamedVariable) {
  // Given a length or a scalar for a name, reads of it through both interfaces should
  // deliver that shape while the stored value stays as it was.
  auto access = world.CreateDataAccess();
  access->Connect();
  auto plc = world.PlcFactory()();
  world.SetServerValue(kVar, Value::Int16Array({7, 1, 2}));
  world.array_length[kVar] = 5;
  EXPECT_EQ(Value::Int16Array({7, 1, 2, 0, 0}), access->ReadWithTimeout(kVar, 3));
  world.array_length[kVar] = 2;
  EXPECT_EQ(Value::Int16Array({7, 1}), access->ReadWithTimeout(kVar, 3));
  world.array_length[kPlcVar] = 49;
  EXPECT_EQ(48, plc->ReadVariable(kPlcVar).UBound());
  world.array_length.clear();
  world.scalar_instead.insert(kVar);
  EXPECT_EQ(Value::Int16(7), access->ReadWithTimeout(kVar, 3));
  EXPECT_EQ(Value::Int16Array({7, 1, 2}), world.ServerValue(kVar));
}

TEST_F(SimWorldTest, UnknownVariablesFailToReadAndAreCreatedByWrites) {
  // Given a name the world does not hold, a read should raise 1005 and a write create it.
  auto access = world.CreateDataAccess();
  access->Connect();
  auto plc = world.PlcFactory()();
  EXPECT_EQ(simerr::kUnknownVariable, ErrorOf([&] { access->ReadWithTimeout("nope", 3); }));
  EXPECT_EQ(simerr::kUnknownVariable, ErrorOf([&] { plc->ReadVariable("nope"); }));
  plc->WriteVariable("new", Value::Int16(5));
  EXPECT_EQ(Value::Int16(5), plc->ReadVariable("new"));
}

TEST_F(SimWorldTest, PlcCallsByHandleActAsByName) {
  // Given a handle resolved for each name, including a name that does not exist yet,
  // reads and writes by it should give what the calls by name give, faults and
  // observers included; a name resolved twice should keep its handle, and a handle no
  // name has should act by the name passed with it.
  auto plc = world.PlcFactory()();
  std::vector<std::string> seen;
  world.on_plc_write = [&](const std::string& n, const Value& v) {
    seen.push_back(n + " " + v.Describe());
  };
  const PlcHandle known = plc->Resolve(kPlcVar), fresh = plc->Resolve("later");
  EXPECT_EQ(known, plc->Resolve(kPlcVar));
  EXPECT_NE(known, fresh);
  EXPECT_EQ(Value::Int16Zeros(50), plc->Read(known, kPlcVar));
  EXPECT_EQ(simerr::kUnknownVariable, ErrorOf([&] { plc->Read(fresh, "later"); }));
  EXPECT_FALSE(world.HasPlcVariable("later"));
  plc->Write(fresh, "later", Value::Int16(4));
  EXPECT_EQ(Value::Int16(4), plc->ReadVariable("later"));
  EXPECT_EQ(Value::Int16(4), plc->Read(fresh, "later"));
  world.plc_reads.FailNext();
  EXPECT_EQ(simerr::kReadFailed, ErrorOf([&] { plc->Read(known, kPlcVar); }));
  world.plc_writes.FailNext();
  EXPECT_EQ(simerr::kWriteFailed, ErrorOf([&] { plc->Write(known, kPlcVar, Value::Int16(1)); }));
  world.array_length[kPlcVar] = 3;
  EXPECT_EQ(Value::Int16Zeros(3), plc->Read(known, kPlcVar));
  world.array_length.clear();
  EXPECT_EQ(Value::Int16(4), plc->Read(kNoPlcHandle, "later"));
  EXPECT_EQ(simerr::kUnknownVariable, ErrorOf([&] { plc->Read(9999, "nope"); }));
  // Another object of the same world reaches the same variables by the same handles.
  auto other = world.PlcFactory()();
  EXPECT_EQ(fresh, other->Resolve("later"));
  EXPECT_EQ(std::vector<std::string>({"later 4"}), seen);
}

TEST_F(SimWorldTest, ObserversSeeInterfaceWritesThatTookEffect) {
  // Given both observers, should see each successful write through the interfaces,
  // not failed ones and not the station's or PLC program's direct writes.
  std::vector<std::string> seen;
  world.on_plc_write = [&](const std::string& n, const Value& v) {
    seen.push_back("PLC " + n + " " + v.Describe());
  };
  world.on_server_write = [&](const std::string& n, const Value& v) {
    seen.push_back("Server " + n + " " + v.Describe());
  };
  auto access = world.CreateDataAccess();
  access->Connect();
  auto plc = world.PlcFactory()();
  plc->WriteVariable("s", Value::Int16(3));
  access->SetValueWithTimeout("d", 3, Value::Int16Array({1, 2}));
  world.plc_writes.FailNext();
  ErrorOf([&] { plc->WriteVariable("s", Value::Int16(4)); });
  world.SetPlcValue("s", Value::Int16(5));
  world.SetServerValue("d", Value::Int16(6));
  EXPECT_EQ(std::vector<std::string>({"PLC s 3", "Server d {1, 2}"}), seen);
}

TEST_F(SimWorldTest, RefusedWritesAreSeenByTheirOwnObserver) {
  // Given a write refused on command, its observer should see it, the write observers not.
  std::vector<std::string> refused;
  int written = 0;
  world.on_write_refused = [&](const char* side, const std::string& n, const Value& v) {
    refused.push_back(std::string(side) + " " + n + " " + v.Describe());
  };
  world.on_plc_write = [&](const std::string&, const Value&) { ++written; };
  world.on_server_write = [&](const std::string&, const Value&) { ++written; };
  auto access = world.CreateDataAccess();
  access->Connect();
  auto plc = world.PlcFactory()();
  world.plc_writes.FailNext();
  world.server_writes.FailNext();
  ErrorOf([&] { plc->WriteVariable("s", Value::Int16(4)); });
  ErrorOf([&] { access->SetValueWithTimeout("d", 3, Value::Int16Array({1})); });
  EXPECT_EQ(std::vector<std::string>({"PLC s 4", "Server d {1}"}), refused);
  EXPECT_EQ(0, written);
}

TEST_F(SimWorldTest, ObjectsOutlivingTheWorldFailSafely) {
  // Given objects kept after their world is gone, their calls should raise 1001 and
  // their destruction should be harmless.
  auto q = std::make_unique<RecordingQueue>();
  auto w = std::make_unique<SimWorld>(*q);
  auto runtime = w->CreateRuntime();
  auto access = w->CreateDataAccess();
  auto plc = w->PlcFactory()();
  w.reset();
  EXPECT_EQ(simerr::kServerDown, ErrorOf([&] { runtime->Start(); }));
  EXPECT_EQ(simerr::kServerDown, ErrorOf([&] { access->Connect(); }));
  EXPECT_EQ(simerr::kServerDown, ErrorOf([&] { plc->ReadVariable(kPlcVar); }));
  access.reset();
  runtime.reset();
  plc.reset();
}

TEST(FailSwitchTest, NextCountsDown) {
  // Given FailNext(2), should fail twice and then pass.
  FailSwitch s;
  s.FailNext(2);
  EXPECT_TRUE(s.Trip());
  EXPECT_TRUE(s.Trip());
  EXPECT_FALSE(s.Trip());
}

}  // namespace
}  // namespace vk::sim
