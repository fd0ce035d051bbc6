#pragma once

// The look of the pages the programs serve, the host's status page and the plant's
// page: one style sheet, so that the plant's page reads as every line's own. String
// literals, so each page stays one constant with its style inline.
// clang-format off
#define VARKELON_PAGE_STYLE \
  "  body { font-family: \"Lucida Sans Unicode\", \"DejaVu Sans\", sans-serif; margin: 0;\n" \
  "         background: #f4f4f4; color: #000; }\n" \
  "  header { background: #303030; color: #fff; padding: 10px 16px; }\n" \
  "  header h1 { font-size: 18px; margin: 0 0 4px 0; }\n" \
  "  #summary { font-size: 14px; }\n" \
  "  #summary.alarm { color: #ffb0b0; font-weight: bold; }\n" \
  "  #pair { font-size: 13px; margin-top: 2px; }\n" \
  "  #pair.standby { color: #c0d8ff; }\n" \
  "  main { padding: 12px 16px; }\n" \
  "  .station { background: #c0c0c0; border: 1px solid #808080; margin: 0 0 10px 0;\n" \
  "             padding: 8px 12px; display: grid; grid-template-columns: 28px 1fr auto;\n" \
  "             column-gap: 10px; align-items: center; max-width: 980px; }\n" \
  "  .disc { width: 18px; height: 18px; border-radius: 50%; border: 1px solid #000;\n" \
  "          grid-row: 1 / span 4; }\n" \
  "  .heading { font-weight: bold; font-size: 15px; }\n" \
  "  .line { font-size: 13px; white-space: pre-wrap; overflow-wrap: anywhere; }\n" \
  "  .line .caption { display: inline-block; min-width: 118px; color: #303030; }\n" \
  "  .notice { font-size: 13px; font-weight: bold; color: #900000; background: #fff4c0;\n" \
  "            border: 1px solid #c08000; padding: 1px 4px; grid-column: 2; }\n" \
  "  .code { grid-row: 1 / span 4; grid-column: 3; text-align: right; font-size: 13px; }\n" \
  "  .code b { font-size: 20px; display: block; }\n" \
  "  .code .caption { font-size: 11px; color: #303030; display: block; }\n" \
  "  h2 { font-size: 15px; margin: 18px 0 6px 0; }\n" \
  "  table { border-collapse: collapse; font-size: 12px; background: #fff; max-width: 1400px; }\n" \
  "  th, td { border: 1px solid #b0b0b0; padding: 2px 6px; text-align: left; vertical-align: top; }\n" \
  "  tr.unacknowledged td { font-weight: bold; }\n" \
  "  #updated { color: #606060; font-size: 12px; margin-top: 8px; }\n" \
  "  #updated.stale { color: #c00000; font-weight: bold; }\n"
// clang-format on
