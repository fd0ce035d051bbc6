#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "stamp_fixture.h"
#include "support/settings.h"

namespace vk::test {
namespace {

class CommandsTest : public StampTest {
 protected:
  const InterfaceStateRecord& r() { return stamp->InterfaceState; }
  int16_t StoredLevel() { return LoadIniInteger("General", "LogfileLevel", SettingsFile(), false); }
};

// Given level 0, four clicks should show 1, 2, 3, 0 and store each in the settings.
TEST_F(CommandsTest, LevelCyclesAndIsStored) {
  WriteSettings();
  InitStation();
  for (const char* expected : {"1", "2", "3", "0"}) {
    surface.level.Click();
    EXPECT_EQ(expected, surface.level.caption);
    EXPECT_EQ(std::stoi(expected), StoredLevel());
    EXPECT_EQ(std::stoi(expected), r().LogfileLevel);
  }
  EXPECT_TRUE(LogTexts("S").empty());  // the command logs nothing
}

// Given level 7 from the settings, the first click should set 0.
TEST_F(CommandsTest, LargeLevelReturnsToZero) {
  WriteSettings("LogfileLevel=7\n");
  InitStation();
  EXPECT_EQ("7", surface.level.caption);
  surface.level.Click();
  EXPECT_EQ("0", surface.level.caption);
  EXPECT_EQ(0, StoredLevel());
}

// Given the settings on a mount made read-only, the level button should still switch the
// level and the log should follow it while the file stays as it was, the fault told once;
// the exchange goes on meanwhile.
TEST_F(CommandsTest, LevelOnAReadOnlySettingsFileSwitchesWithoutStoring) {
  std::string why;
  if (!OwnMounts(why)) GTEST_SKIP() << why;
  module.folder = dir.File("etc");
  std::filesystem::create_directory(module.folder);
  const std::string before = "[General]\nLogfilePath=" + dir.path.string() + "\n";
  WriteFile(SettingsFile(), before);
  ScopedMount mount = ScopedMount::ReadOnlyBind(module.folder);
  ASSERT_TRUE(mount.ok());
  InitStation();
  for (const char* expected : {"1", "2", "3"}) {
    surface.level.Click();
    EXPECT_EQ(expected, surface.level.caption);
    EXPECT_EQ(std::stoi(expected), r().LogfileLevel);
  }
  Tick(3);
  EXPECT_EQ(before, ReadFile(SettingsFile()));
  ASSERT_EQ(1u, file_faults.size());
  EXPECT_EQ(FileFault::Action::WriteSettings, file_faults[0].action);
  EXPECT_EQ(EROFS, file_faults[0].error);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(3, StatusWrites().back());
  // Level 3 now writes the communication lines, so the log holds them.
  EXPECT_FALSE(LogTexts("K").empty());
}

// Given no Editor setting, the log-file command should open the log with xdg-open.
TEST_F(CommandsTest, LogFileOpensWithTheDefaultEditor) {
  WriteSettings();
  InitStation();
  surface.logfile.back = 0x0000FF;
  processes.waits_before_end = 3;
  int pumps = surface.pump.pumps;
  surface.logfile.Click();
  EXPECT_EQ(0xC0C0C0, surface.logfile.back);
  ASSERT_EQ(1u, processes.started.size());
  EXPECT_EQ((std::vector<std::string>{"xdg-open", r().LogfileName}), processes.started[0]);
  EXPECT_EQ(4, processes.waits);
  EXPECT_EQ(pumps + 3, surface.pump.pumps);  // one pump per timed-out wait
}

// Given an Editor setting, should split it like a shell but never run one.
TEST_F(CommandsTest, EditorSettingIsSplitIntoWords) {
  TempDir spaced;
  WriteFile(SettingsFile(), "[General]\nLogfilePath=" + dir.path.string() +
                                "/with space\nEditor=gedit --new-window \"--title=Log $HOME\"\n");
  std::filesystem::create_directories(dir.path / "with space");
  InitStation();
  surface.logfile.Click();
  ASSERT_EQ(1u, processes.started.size());
  EXPECT_EQ((std::vector<std::string>{"gedit", "--new-window", "--title=Log $HOME",
                                      dir.path.string() + "/with space/Varkelon-M1_3.log"}),
            processes.started[0]);
}

// Given an editor that cannot start, the command should return at once, button grey.
TEST_F(CommandsTest, EditorThatCannotStartReturnsAtOnce) {
  WriteSettings();
  InitStation();
  processes.start_fails = true;
  surface.logfile.back = 0x0000FF;
  surface.logfile.Click();
  EXPECT_EQ(0xC0C0C0, surface.logfile.back);
  EXPECT_EQ(0, processes.waits);
  EXPECT_TRUE(reports.empty());
}

// Given an Editor setting with an open quote, should report it and start nothing.
TEST_F(CommandsTest, MalformedEditorSettingIsReported) {
  WriteSettings("Editor=gedit \"unclosed\n");
  InitStation();
  surface.logfile.Click();
  EXPECT_TRUE(processes.started.empty());
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(5, reports[0].number);
  EXPECT_NE(std::string::npos, reports[0].text.find("###Varkelon.CommandLogFile_Click"));
}

TEST(SplitCommandLineTest, SplitsLikeAShell) {
  struct Case {
    const char* command;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"xdg-open", {"xdg-open"}},
      {"  a   b\tc ", {"a", "b", "c"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"a\\ b", {"a b"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"x';'y", {"x;y"}},
      {"rm -rf / ; echo $(id)", {"rm", "-rf", "/", ";", "echo", "$(id)"}},
      {"''", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.words, SplitCommandLine(c.command)) << c.command;
  EXPECT_THROW(SplitCommandLine("'open"), RuntimeError);
}

// Given a connected control, Reset should unsubscribe, release, restart and write 0.
TEST_F(CommandsTest, ResetWhileConnected) {
  WriteSettings();
  InitStation();
  Tick(3);
  ASSERT_EQ(3, StatusWrites().back());
  size_t from = server.calls.size();
  surface.logfile.back = 0x0000FF;
  surface.reset.Click();
  EXPECT_EQ(
      (std::vector<std::string>{"Unsubscribe M1_StampInspection_3\\Data_ToPlc",
                                "Unsubscribe M1_StampInspection_3\\Handshake_ToPlc", "~Instance",
                                "~Access", "~Runtime"}),
      std::vector<std::string>(server.calls.begin() + static_cast<long>(from), server.calls.end()));
  EXPECT_FALSE(r().Connected);
  EXPECT_EQ(10, r().Step);
  EXPECT_EQ(1, r().StepTicks);
  EXPECT_EQ(0, r().State);
  EXPECT_FALSE(r().FullTransfer);
  EXPECT_FALSE(surface.reset.enabled);
  EXPECT_TRUE(surface.timer.enabled);
  EXPECT_EQ(0xC0C0C0, surface.logfile.back);
  EXPECT_EQ(0, StatusWrites().back());
  EXPECT_EQ(std::string(kSystem11) + " : 00:01", r().CommLineInput);
  EXPECT_EQ((std::vector<std::string>{"Varkelon.SchrittStart", "Reset"}), LogTexts("S"));
  // The restarted machine reconnects two ticks later.
  Tick(2);
  EXPECT_TRUE(r().Connected);
  EXPECT_TRUE(surface.reset.enabled);
}

// Given no connection, Reset should make no server calls and still write status 0.
TEST_F(CommandsTest, ResetWhileNotConnected) {
  WriteSettings();
  server.fail_connect = true;
  InitStation();
  Tick(2);
  ASSERT_FALSE(r().Connected);
  Plc().vars[r().StatusVariable] = Value::Int16(0);
  size_t from = server.calls.size();
  size_t writes = StatusWrites().size();
  surface.reset.Click();
  EXPECT_EQ(from, server.calls.size());
  EXPECT_EQ(writes + 1, StatusWrites().size());
  EXPECT_EQ(0, StatusWrites().back());
  EXPECT_EQ(10, r().Step);
}

// Given a Reset clicked while the connection attempt lets events run, should defer it
// until the attempt's tick has ended, then run it.
TEST_F(CommandsTest, ResetDuringAConnectionAttemptIsDeferred) {
  WriteSettings();
  InitStation();
  Tick();
  bool clicked = false;
  server.during_call = [&] {
    if (!clicked && server.calls.back() == "CreateRuntime") {
      clicked = true;
      surface.reset.Click();
      EXPECT_TRUE(stamp->reset_pending());
      EXPECT_TRUE(stamp->connecting());
    }
  };
  Tick();
  ASSERT_TRUE(clicked);
  EXPECT_FALSE(stamp->reset_pending());
  // The attempt ran to its end with every object, then the Reset released them.
  auto count = [&](const std::string& call) {
    return std::count(server.calls.begin(), server.calls.end(), call);
  };
  EXPECT_EQ(1, count("Subscribe M1_StampInspection_3\\Handshake_ToPlc"));
  EXPECT_EQ(1, count("Unsubscribe M1_StampInspection_3\\Handshake_ToPlc"));
  EXPECT_EQ(0, server.live_objects);
  EXPECT_FALSE(r().Connected);
  EXPECT_EQ(10, r().Step);
  EXPECT_EQ(1, r().StepTicks);
  EXPECT_TRUE(surface.timer.enabled);
}

// Given a Terminate delivered through the attempt's pump, the attempt should stop, keep
// no object, and leave the shutdown's status 0 as the last word to the PLC.
TEST_F(CommandsTest, TerminateThroughTheAttemptsPump) {
  WriteSettings();
  InitStation();
  Tick();
  bool done = false;
  surface.pump.on_pump = [&] {
    if (!done && stamp->connecting() && server.calls.back() == "CreateRuntime") {
      done = true;
      bool t = true;
      stamp->Terminate(t);
    }
  };
  Tick();
  ASSERT_TRUE(done);
  EXPECT_TRUE(r().Terminating);
  EXPECT_FALSE(surface.timer.enabled);
  EXPECT_FALSE(r().Connected);
  EXPECT_EQ(0, server.live_objects);
  EXPECT_FALSE(server.notify);
  EXPECT_EQ(0, StatusWrites().back());
  EXPECT_EQ(0, std::count(server.calls.begin(), server.calls.end(), "CreateDataAccess"));
  EXPECT_TRUE(reports.empty());
}

// Given a Terminate inside a server call of the attempt, the object that call returns
// should not be kept or bound.
TEST_F(CommandsTest, TerminateInsideACreationKeepsNoObject) {
  WriteSettings();
  InitStation();
  Tick();
  bool done = false;
  server.during_call = [&] {
    if (!done && server.calls.back() == "CreateDataAccess") {
      done = true;
      bool t = true;
      stamp->Terminate(t);
    }
  };
  Tick();
  ASSERT_TRUE(done);
  EXPECT_FALSE(r().Connected);
  EXPECT_EQ(3, r().State);
  EXPECT_EQ(0, server.live_objects);
  EXPECT_FALSE(server.notify);
  EXPECT_EQ(0, StatusWrites().back());
  EXPECT_FALSE(surface.timer.enabled);
}

// Given a Terminate during the display's pump of the handing-over pass, the handed-over
// connection step should not run at all.
TEST_F(CommandsTest, TerminateInTheFirstPassEndsTheTick) {
  WriteSettings();
  InitStation();
  Tick();
  bool done = false;
  surface.pump.on_pump = [&] {
    if (!done && r().Step == 20) {
      done = true;
      bool t = true;
      stamp->Terminate(t);
    }
  };
  Tick();
  ASSERT_TRUE(done);
  EXPECT_TRUE(server.calls.empty());
  EXPECT_EQ(0, StatusWrites().back());
}

// Given a Log file click delivered inside a tick, the editor should open after the tick,
// so the timer runs again while the editor is open.
TEST_F(CommandsTest, LogFileClickInsideATickWaitsForTheTick) {
  WriteSettings();
  InitStation();
  bool clicked = false;
  surface.pump.on_pump = [&] {
    if (!clicked) {
      clicked = true;
      surface.logfile.Click();
      EXPECT_TRUE(processes.started.empty());
    }
  };
  bool timer_on_while_waiting = false;
  processes.on_wait = [&] { timer_on_while_waiting = surface.timer.enabled; };
  Tick();
  ASSERT_TRUE(clicked);
  ASSERT_EQ(1u, processes.started.size());
  EXPECT_TRUE(timer_on_while_waiting);
}

// Given a Reset clicked in the same tick as a Terminate, the Reset should be dropped.
TEST_F(CommandsTest, DeferredResetIsDroppedAfterAShutdown) {
  WriteSettings();
  InitStation();
  Tick(2);
  bool done = false;
  surface.pump.on_pump = [&] {
    if (!done) {
      done = true;
      surface.reset.Click();
      bool t = true;
      stamp->Terminate(t);
    }
  };
  Tick();
  ASSERT_TRUE(done);
  EXPECT_FALSE(stamp->reset_pending());
  EXPECT_EQ((std::vector<std::string>{"Varkelon.SchrittStart"}), LogTexts("S"));
  EXPECT_EQ(30, r().Step);
}

// Given a connection and Reset, the station status should be asked afresh: the first
// code after reconnecting is 2 (connected, not yet confirmed), not the old 3.
TEST_F(CommandsTest, ResetForgetsTheStationStatus) {
  WriteSettings();
  InitStation();
  Tick(3);
  ASSERT_EQ(3, StatusWrites().back());
  surface.reset.Click();
  EXPECT_EQ(0, r().ErrorStatus);
  Tick(2);
  ASSERT_TRUE(r().Connected);
  EXPECT_EQ(2, StatusWrites().back());
}

// Given a fake that fails inside each handler, the report should carry its context.
TEST_F(CommandsTest, EachHandlerReportsUnderItsOwnContext) {
  WriteSettings();
  InitStation();
  struct Case {
    std::function<void()> fail_and_run;
    const char* context;
  } cases[] = {
      {[&] {
         surface.level.fail = true;
         surface.level.Click();
         surface.level.fail = false;
       },
       "Varkelon.CommandLevel_Click"},
      {[&] {
         surface.logfile.fail = true;
         surface.logfile.Click();
         surface.logfile.fail = false;
       },
       "Varkelon.CommandLogFile_Click"},
      {[&] {
         surface.reset.fail = true;
         stamp->CommandReset_Click();
         surface.reset.fail = false;
       },
       "Varkelon.CommandReset_Click"},
      {[&] {
         surface.shape.fail_read = true;
         stamp->Timer_Timer();
         surface.shape.fail_read = false;
       },
       "Varkelon.Timer_Timer.Anzeigen"},
  };
  for (const Case& c : cases) {
    reports.clear();
    c.fail_and_run();
    ASSERT_FALSE(reports.empty()) << c.context;
    EXPECT_NE(std::string::npos, reports[0].text.find(std::string("###") + c.context))
        << reports[0].text;
  }
}

// Given a Reset button that fails, the start step should report under its own context.
TEST_F(CommandsTest, StartStepReportsUnderItsContext) {
  WriteSettings();
  InitStation();
  surface.reset.fail = true;
  Tick(2);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(std::string::npos, reports[0].text.find("###Varkelon.SchrittStart"));
  EXPECT_TRUE(r().Connected);  // the failing statement did not stop the tick
}

}  // namespace
}  // namespace vk::test
