#include <gtest/gtest.h>

#include <QVariant>
#include <climits>
#include <memory>
#include <string>

#include "platform/language/languages.h"
#include "platform/qt/widgets/form_stamp_widget.h"
#include "qt_test_app.h"

namespace vk {
namespace {

const char kCaptionKey[] = "@RazoZovuriviz.System.1";  // "Communication:"

class FormStampWidgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qttest::TestApp(); }
  void TearDown() override { FormStampWidget::UseLanguages(nullptr); }
};

TEST_F(FormStampWidgetTest, StationPropertiesAreSetAndReadAsAFormDoes) {
  // Given a widget made with its parent alone, as uic's code and Designer make it, its
  // properties should start at the first station of M1 and read back as set by name.
  FormStampWidget widget;
  EXPECT_STREQ("vk::FormStampWidget", widget.metaObject()->className());
  EXPECT_EQ(1, widget.property("stationNumber").toInt());
  EXPECT_EQ(1, widget.property("machineNumber").toInt());
  EXPECT_EQ("M1", widget.property("designation").toString());
  ASSERT_TRUE(widget.setProperty("stationNumber", 12));
  ASSERT_TRUE(widget.setProperty("machineNumber", 3));
  ASSERT_TRUE(widget.setProperty("designation", "Line_2"));
  EXPECT_EQ(12, widget.stationNumber());
  EXPECT_EQ(3, widget.machineNumber());
  EXPECT_EQ("Line_2", widget.designation());
}

TEST_F(FormStampWidgetTest, NumbersBeyondSixteenBitsAreHeldAtTheNearestEnd) {
  // Given numbers Designer's editor lets through (any int), each should be held in the
  // 16-bit range Init takes, not wrapped into another station.
  struct Case {
    int given;
    int held;
  };
  for (const Case& c :
       {Case{32767, 32767}, Case{32768, 32767}, Case{INT_MAX, 32767}, Case{-32768, -32768},
        Case{-32769, -32768}, Case{INT_MIN, -32768}, Case{0, 0}}) {
    FormStampWidget widget;
    widget.setStationNumber(c.given);
    widget.setMachineNumber(c.given);
    EXPECT_EQ(c.held, widget.stationNumber()) << c.given;
    EXPECT_EQ(c.held, widget.machineNumber()) << c.given;
  }
}

TEST_F(FormStampWidgetTest, TextsComeFromTheLanguagesNamedBeforeTheWidgetWasMade) {
  // Given a host's languages named before its form is made, the widgets made then should
  // show its texts; made after the name is taken back, every key shows as itself.
  Languages languages;  // outlives the widgets
  std::string error;
  ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
  ASSERT_NE(kCaptionKey, languages.Text(kCaptionKey));
  FormStampWidget::UseLanguages(&languages);
  auto with_texts = std::make_unique<FormStampWidget>();
  EXPECT_EQ(languages.Text(kCaptionKey), with_texts->Language().GetText(kCaptionKey));
  FormStampWidget::UseLanguages(nullptr);
  FormStampWidget without;
  EXPECT_EQ(kCaptionKey, without.Language().GetText(kCaptionKey));
  // The widget made before keeps the languages it was made with.
  EXPECT_EQ(languages.Text(kCaptionKey), with_texts->Language().GetText(kCaptionKey));
}

}  // namespace
}  // namespace vk
