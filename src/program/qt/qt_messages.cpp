/*
 * Installs a process-wide Qt message handler that maps Qt's message types to three priorities and
 * prints each message as one diagnostic line.
 */
#include "program/qt/qt_messages.h"

#include <QString>
#include <QtGlobal>

#include "program/output_lines.h"

namespace vk::program {

void RouteQtMessages() {
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Debug and info messages keep this default.
    Priority priority = Priority::Info;
    if (type == QtWarningMsg) priority = Priority::Warning;
    if (type == QtCriticalMsg || type == QtFatalMsg) priority = Priority::Error;
    PrintDiagnostic(message.toStdString(), priority);
  });
}

}  // namespace vk::program
