// A settings file in place of the one beside the library, for as long as it lives.

#include "runtime/settings_override.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/environment.h"
#include "test.h"

namespace vk::runtime {
namespace {

using SettingsOverrideTest = test::CoreTest;

TEST_F(SettingsOverrideTest, KeepsTheLibraryFolderAndGoesBackInTurn) {
  // Given two overrides, one in the other, the settings file should be the inner
  // one's, the library folder the installed one's, and each going should bring back
  // what was before it; an empty name should change nothing.
  const std::string installed = Env().module->SettingsFile();
  {
    SettingsOverride outer(dir.File("outer.ini"));
    {
      SettingsOverride inner(dir.File("inner.ini"));
      EXPECT_EQ(dir.File("inner.ini"), Env().module->SettingsFile());
      EXPECT_EQ(dir.path.string(), Env().module->LibraryFolder());
      SettingsOverride none("");
      EXPECT_EQ(dir.File("inner.ini"), Env().module->SettingsFile());
    }
    EXPECT_EQ(dir.File("outer.ini"), Env().module->SettingsFile());
  }
  EXPECT_EQ(installed, Env().module->SettingsFile());
  EXPECT_EQ(&module, Env().module);
}

}  // namespace
}  // namespace vk::runtime
