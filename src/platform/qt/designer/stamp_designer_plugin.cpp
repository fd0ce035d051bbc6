#include "platform/qt/designer/stamp_designer_plugin.h"

#include <QIcon>

#include "platform/qt/widgets/form_stamp_widget.h"

namespace vk {

StampDesignerPlugin::StampDesignerPlugin(QObject* parent) : QObject(parent) {}

QString StampDesignerPlugin::name() const { return QStringLiteral("vk::FormStampWidget"); }

QString StampDesignerPlugin::group() const { return QStringLiteral("Varkelon"); }

QString StampDesignerPlugin::toolTip() const {
  return QStringLiteral("Stamp: the link of one inspection station");
}

QString StampDesignerPlugin::whatsThis() const {
  return QStringLiteral(
      "The operator surface of one Stamp control. Set the station number, the machine "
      "number and the designation here; the host creates the Stamp on it and calls Init "
      "with them.");
}

// As the form's code includes it, from the SDK's include folder.
QString StampDesignerPlugin::includeFile() const {
  return QStringLiteral("platform/qt/widgets/form_stamp_widget.h");
}

QIcon StampDesignerPlugin::icon() const { return {}; }

bool StampDesignerPlugin::isContainer() const { return false; }

QWidget* StampDesignerPlugin::createWidget(QWidget* parent) { return new FormStampWidget(parent); }

bool StampDesignerPlugin::isInitialized() const { return initialized_; }

void StampDesignerPlugin::initialize(QDesignerFormEditorInterface*) { initialized_ = true; }

// A new Stamp on a form: named "stamp" (Designer numbers the next ones) and showing the
// first station of machine M1 until its properties are set.
QString StampDesignerPlugin::domXml() const {
  return QStringLiteral(R"(<ui language="c++">
 <widget class="vk::FormStampWidget" name="stamp">
  <property name="stationNumber"><number>1</number></property>
  <property name="machineNumber"><number>1</number></property>
  <property name="designation"><string>M1</string></property>
 </widget>
</ui>
)");
}

}  // namespace vk
