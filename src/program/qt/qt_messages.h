#pragma once

namespace vk::host {

/// Sends Qt's own messages (warnings of its plugins and sockets) through
/// PrintDiagnostic, warnings as "warning", critical ones as "err".
void RouteQtMessages();

}  // namespace vk::host
