#pragma once

#include <QCoreApplication>
#include <memory>

namespace vk::test {

/// A QCoreApplication for the lifetime of this object, unless the process has an
/// application already (then that one serves).
class ScopedCoreApplication {
 public:
  ScopedCoreApplication() {
    if (QCoreApplication::instance() == nullptr) {
      app_ = std::make_unique<QCoreApplication>(argc_, argv_);
    }
  }

 private:
  int argc_ = 1;
  char name_[20] = "varkelon_qt_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

}  // namespace vk::test
