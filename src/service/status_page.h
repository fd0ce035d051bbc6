#pragma once

namespace vk::service {

/// The maintenance page served at "/": one HTML document with its style and script
/// inline and nothing fetched from elsewhere. It shows every station as the panel
/// does (heading, a connection that is down under it, both lines, indicator colour,
/// status code, state word), a summary that names a connection that is down and a
/// flood first, and the alarms where the host has a list: the active ones (grouped by
/// cause in a flood), each with the operator's response in a row under it, and the
/// history, Time first, an unacknowledged active alarm in bold with a mark. Its words are those
/// /stations gives in the host's language, times in the 24-hour form; it refreshes from /stations
/// every second and is read-only.
extern const char kStatusPage[];

}  // namespace vk::service
