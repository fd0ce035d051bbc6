// Loads the Designer plugin as Designer does and creates a Stamp widget through it.
//   designer-check PLUGIN.so
// Prints "created vk::FormStampWidget" and exits 0, else names what failed and exits 1.

#include <QApplication>
#include <QPluginLoader>
#include <QWidget>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>
#include <cstdio>

namespace {

// Takes one widget plugin through the steps a form needs. The plugin's root object is asked for
// both Designer interfaces, the widgets found go into one list, and the first entry named
// vk::FormStampWidget has its group, XML, creation, properties and size hint checked. The first
// check that does not hold leaves main through Fail, whose result is the exit code.
int Fail(const QString& what) {
  std::fprintf(stderr, "designer-check: %s\n", qPrintable(what));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // QApplication takes argc by reference and removes the options it knows, such as -platform
  // offscreen, so the count here covers only the program name and the plugin path.
  if (argc != 2) return Fail("usage: designer-check PLUGIN");
  QPluginLoader loader(QString::fromLocal8Bit(argv[1]));
  QObject* instance = loader.instance();
  if (!instance) return Fail("cannot load: " + loader.errorString());
  QList<QDesignerCustomWidgetInterface*> widgets;
  if (auto* one = qobject_cast<QDesignerCustomWidgetInterface*>(instance)) widgets << one;
  if (auto* many = qobject_cast<QDesignerCustomWidgetCollectionInterface*>(instance)) {
    widgets << many->customWidgets();
  }
  for (QDesignerCustomWidgetInterface* widget : widgets) {
    if (widget->name() != "vk::FormStampWidget") continue;
    if (widget->group() != "Varkelon") return Fail("in the group " + widget->group());
    if (!widget->domXml().contains("stationNumber")) return Fail("no stationNumber in domXml");
    QWidget parent;
    QWidget* stamp = widget->createWidget(&parent);
    if (!stamp) return Fail("createWidget gave nothing");
    // className() names the object's actual class with its namespace, so a plain QWidget handed
    // back is caught here.
    if (QString(stamp->metaObject()->className()) != widget->name()) {
      return Fail(QString("created a ") + stamp->metaObject()->className());
    }
    // The properties Designer's editor sets, as a form sets them.
    if (!stamp->setProperty("stationNumber", 7) || !stamp->setProperty("machineNumber", 2) ||
        !stamp->setProperty("designation", "M4")) {
      return Fail("a station property cannot be set");
    }
    if (stamp->property("stationNumber").toInt() != 7 ||
        stamp->property("machineNumber").toInt() != 2 ||
        stamp->property("designation").toString() != "M4") {
      return Fail("a station property does not read back as set");
    }
    if (stamp->sizeHint().isEmpty()) return Fail("no size hint");
    std::printf("created %s from %s\n", stamp->metaObject()->className(),
                qPrintable(widget->includeFile()));
    return 0;
  }
  return Fail("no vk::FormStampWidget among the plugin's widgets");
}
