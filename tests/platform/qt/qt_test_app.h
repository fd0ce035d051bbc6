#pragma once

// Shared by the widget tests: the one QApplication of the test process, scratch
// folders and the product's language folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>
#include <filesystem>
#include <string>

namespace vk::qttest {

/// The process's QApplication, created on first use (offscreen under ctest). Every
/// widget test suite calls it from SetUpTestSuite; a test that already made a
/// QApplication of its own is reused.
QApplication& TestApp();

/// A fresh temporary folder, removed at the end of the test.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir();
  ~ScratchDir();
  std::string File(const std::string& name) const { return (path / name).string(); }
};

void WriteText(const std::string& path, const std::string& content);
std::string ReadText(const std::string& path);

/// The language files shipped with the product (lang/ of the source tree).
std::string ShippedLanguageFolder();

/// The widget drawn into an image, as a person would see it.
QImage Render(QWidget& widget);

/// The colour at a point of the widget in an image made by Render.
QColor PixelAt(const QImage& image, QPoint point);

/// "rgb(r, g, b)" for readable failure messages.
std::string Describe(const QColor& colour);

}  // namespace vk::qttest
