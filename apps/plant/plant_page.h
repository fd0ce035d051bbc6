#pragma once

namespace vk::plant {

/// The plant page served at "/": one HTML document with its style (the status page's,
/// service/page_style.h) and script inline and nothing fetched from elsewhere. One card
/// per host, as the status page shows a station: a disc in the colour of its worst
/// state (green in order, yellow connecting, dark red a fault or a host gone), the
/// host's id, its stations in order of all, the connections that are down and a host
/// that is gone first, the stations not in order with their state words, the active
/// alarms per severity, its newest alarm records, its version and since when it runs;
/// above them a summary that names every line not in order. Its words are those
/// /plant gives in the program's language; it refreshes from /plant every second and
/// is read-only.
extern const char kPlantPage[];

}  // namespace vk::plant
