// The files a host keeps beside the logs (a station's lock, the --events journal), in a
// folder that others may write to: what is planted at their names is refused, never
// followed or waited on, and new files are 0640 whatever the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "runtime/event_journal.h"
#include "runtime/mqtt/mqtt_settings.h"
#include "runtime/station_locks.h"
#include "test.h"

namespace vk::runtime {
namespace {

namespace fs = std::filesystem;

std::string OpenLock(StationLocks& locks, const std::string& log) {
  std::string why;
  return locks.Lock(log, why) == StationLocks::Result::Locked ? "" : why;
}

std::string OpenJournal(EventJournal& journal, const std::string& path) {
  std::string error;
  return journal.Open(path, error) ? "" : error;
}

TEST(SharedFolderTest, LockAndJournalRefuseLinksFifosAndSecondNamesAndAreMade0640) {
  // Given a link to another file, a FIFO and a second name of another file at the name
  // of a lock and of a journal, each should be refused at once with words for what was
  // found, the other file left as it was; at a free name, each should be made 0640 under
  // a umask that takes nothing away.
  test::TempDir dir;
  const std::string other = dir.File("other");
  test::WriteFile(other, "keep\n");
  StationLocks locks;
  Languages languages;
  EventJournal journal(languages);
  static const struct {
    const char* name;
    bool lock;  // else the journal
  } files[] = {{"lock", true}, {"journal", false}};
  static const struct {
    const char* name;
    const char* words;
  } plants[] = {
      {"link", "it is a symbolic link, which is not followed"},
      {"fifo", "it is not a regular file"},
      {"hard link", "it has other names (hard links)"},
  };
  const mode_t umask_before = ::umask(0);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // The lock is "<log>.lock"; the journal is the path itself.
    const std::string log = dir.File(std::string(f.name) + ".log");
    const std::string path = f.lock ? log + kLockSuffix : log;
    auto open = [&] { return f.lock ? OpenLock(locks, log) : OpenJournal(journal, path); };
    for (const auto& p : plants) {
      SCOPED_TRACE(p.name);
      const std::string kind = p.name;
      const int planted = kind == "link"   ? ::symlink(other.c_str(), path.c_str())
                          : kind == "fifo" ? ::mkfifo(path.c_str(), 0666)
                                           : ::link(other.c_str(), path.c_str());
      ASSERT_EQ(0, planted);
      ::alarm(20);  // an open that waits on the FIFO ends the test instead of hanging it
      const std::string message = open();
      ::alarm(0);
      EXPECT_NE(std::string::npos, message.find(p.words)) << message;
      EXPECT_NE(std::string::npos, message.find(path)) << message;
      EXPECT_EQ("keep\n", test::ReadFile(other));
      ASSERT_EQ(0, ::unlink(path.c_str()));
    }
    EXPECT_EQ("", open());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0640u, st.st_mode & 07777);
  }
  ::umask(umask_before);
}

TEST(SharedFolderTest, AFifoAtTheLogsNameNeitherHoldsNorStopsTheHost) {
  // Given a FIFO at a station's log name (made by anyone who may write the log folder),
  // `varkelon-host --station FD:1 --run-for 3` should say once that the station writes no
  // log, run the exchange and end by itself; a run that waits for SIGTERM should end on
  // it. The FIFO stays a FIFO, never opened.
  test::TempDir dir;
  const std::string logs = dir.File("logs");
  fs::create_directory(logs);
  const std::string fifo = logs + "/Varkelon-FD_1.log";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
  const std::string ini = dir.File("host.ini");
  test::WriteFile(ini, "[General]\r\nLogfilePath=" + logs + "\r\nTimerTimeOut=1\r\n");
  const std::string host = VARKELON_BIN_DIR "/varkelon-host";
  {
    test::ChildProcess run(host, {"--station", "FD:1", "--settings", ini, "--run-for", "3"}, dir);
    ASSERT_TRUE(run.started());
    ASSERT_EQ(0, run.Wait(std::chrono::seconds(30))) << run.Err();
    const std::string err = run.Err();
    EXPECT_NE(std::string::npos,
              err.find("varkelon-host: warning: station FD:1 writes no log: the log file '" + fifo +
                       "' cannot be written (it is not a regular file)"))
        << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_NE(std::string::npos, run.Out().find("] comm: ")) << "the exchange runs";
  }
  {
    test::ChildProcess run(host, {"--station", "FD:1", "--settings", ini, "--run-for", "2592000"},
                           dir);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitForOutput("] comm: ", std::chrono::seconds(30))) << run.Err();
    run.Signal(SIGTERM);
    EXPECT_EQ(0, run.Wait(std::chrono::seconds(30))) << run.Err();
  }
  struct stat st {};
  ASSERT_EQ(0, ::lstat(fifo.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(PasswordFileTest, AFileEveryUserMayReadIsWarnedOfWithItsMode) {
  // Given password files of several modes, only those every user may read should be
  // warned of, naming the file and its mode; no file, or none named, gives no warning.
  test::TempDir dir;
  const std::string file = dir.File("password.txt");
  test::WriteFile(file, "secret\n");
  static const struct {
    mode_t mode;
    const char* warning;  // a part of it; null: none
  } cases[] = {
      {0644, "can be read by every user (mode 0644)"},
      {0604, "can be read by every user (mode 0604)"},
      {0640, nullptr},
      {0600, nullptr},
      {0400, nullptr},
  };
  mqtt::MqttConfig config;
  config.password_file = file;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(0, ::chmod(file.c_str(), c.mode));
    const std::string warning = PasswordFileWarning(config);
    if (c.warning == nullptr) {
      EXPECT_EQ("", warning);
    } else {
      EXPECT_NE(std::string::npos, warning.find(c.warning)) << warning;
      EXPECT_NE(std::string::npos, warning.find("'" + file + "' ([Mqtt] PasswordFile)")) << warning;
    }
  }
  config.password_file = dir.File("missing.txt");
  EXPECT_EQ("", PasswordFileWarning(config));
  config.password_file.clear();
  EXPECT_EQ("", PasswordFileWarning(config));
}

TEST(PasswordFileTest, TheHostWarnsOnceAtTheStartAndNeverShowsThePassword) {
  // Given a host on MQTT (no broker on the port) whose password file every user may
  // read, it should warn once on standard error and in the --events file, and run on;
  // kept from others, no warning.
  test::TempDir dir;
  const std::string secret = "n0t-for-others";
  test::WriteFile(dir.File("password.txt"), secret + "\n");
  const std::string ini = dir.File("host.ini");
  test::WriteFile(ini, "[General]\r\nLogfilePath=" + dir.path.string() +
                           "\r\nTimerTimeOut=1\r\n[Backends]\r\nServer=mqtt\r\n[Mqtt]\r\n"
                           "Host=127.0.0.1\r\nPort=1\r\nUsername=line2\r\n"
                           "PasswordFile=password.txt\r\n");
  const std::string host = VARKELON_BIN_DIR "/varkelon-host";
  for (mode_t mode : {0644, 0640}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(0, ::chmod(dir.File("password.txt").c_str(), mode));
    const std::string events = dir.File("events-" + std::to_string(mode) + ".csv");
    test::ChildProcess run(
        host, {"--station", "M1:1", "--settings", ini, "--run-for", "1", "--events", events}, dir);
    ASSERT_TRUE(run.started());
    ASSERT_EQ(0, run.Wait(std::chrono::seconds(30))) << run.Err();
    const std::string err = run.Err();
    const std::string warning = "varkelon-host: warning: the password file '" +
                                dir.File("password.txt") +
                                "' ([Mqtt] PasswordFile) can be read by every user (mode 0644)";
    const std::string journal = test::ReadFile(events);
    if (mode == 0644) {
      EXPECT_NE(std::string::npos, err.find(warning)) << err;
      EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
      EXPECT_NE(std::string::npos, journal.find("can be read by every user")) << journal;
    } else {
      EXPECT_EQ(std::string::npos, err.find("password file")) << err;
      EXPECT_EQ(std::string::npos, journal.find("password file")) << journal;
    }
    EXPECT_EQ(std::string::npos, err.find(secret));
    EXPECT_EQ(std::string::npos, journal.find(secret));
  }
}

}  // namespace
}  // namespace vk::runtime
