#pragma once

namespace vk::program {

/// Sends Qt's own messages (warnings of its plugins and sockets) through
/// PrintDiagnostic, warnings as "warning", critical ones as "err".
void RouteQtMessages();

}  // namespace vk::program
