#pragma once

namespace vk::host {

/// The maintenance page served at "/": one HTML document with its style and script
/// inline and nothing fetched from elsewhere. It shows every station as the panel
/// does (heading, both lines, indicator colour, status code, state word) and the event
/// list where the host has one, refreshed from /stations every second; read-only.
extern const char kStatusPage[];

}  // namespace vk::host
