#include "qt_test_app.h"

#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

// fontconfig keeps its configuration to the end of the process and Qt never frees
// it; LeakSanitizer (in the sanitizer build) is told so, and nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vk::qttest {

QApplication& TestApp() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    return *existing;
  }
  // argc and argv must outlive the application, which lives to the end of the
  // process (destroying it among the static objects at exit is not safe).
  static int argc = 1;
  static char name[] = "varkelon_qt_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

ScratchDir::ScratchDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() /
         ("varkelon-qt-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void WriteText(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ShippedLanguageFolder() {
  // VARKELON_TEST_DATA is <source>/tests/data; taken apart lexically, since the
  // folder itself need not exist.
  return (std::filesystem::path(VARKELON_TEST_DATA).parent_path().parent_path() / "lang").string();
}

QImage Render(QWidget& widget) {
  widget.ensurePolished();
  return widget.grab().toImage();
}

QColor PixelAt(const QImage& image, QPoint point) {
  qreal ratio = image.devicePixelRatio();
  return image.pixelColor(QPoint(qRound(point.x() * ratio), qRound(point.y() * ratio)));
}

std::string Describe(const QColor& c) {
  return "rgb(" + std::to_string(c.red()) + ", " + std::to_string(c.green()) + ", " +
         std::to_string(c.blue()) + ")";
}

}  // namespace vk::qttest
