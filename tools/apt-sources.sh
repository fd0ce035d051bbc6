# Sourced: apt_entries prints "URI SUITE COMPONENT..." for every enabled deb source of
# this machine, from the one-line form (sources.list, *.list) and the deb822 form
# (*.sources); debian_mirror prints the URI of its Debian 12 main source (empty when
# there is none). Both read the machine's own sources, so no address is kept here.
apt_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
           line = $i; for (j = i + 1; j <= NF; j++) line = line " " $j
           print line }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() {
           if (types ~ /(^| )deb( |$)/ && enabled != "no")
             for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uri[u], suite[s], comps
           types = ""; enabled = ""; comps = ""; nu = 0; ns = 0 }
         /^[ \t]*#/ { next }
         /^[ \t]*$/ { flush(); next }
         { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
           if (key == "types") types = $0
           else if (key == "uris") nu = split($0, uri, " ")
           else if (key == "suites") ns = split($0, suite, " ")
           else if (key == "components") comps = $0
           else if (key == "enabled") enabled = tolower($0) }
         END { flush() }' "$f"
  done
}

debian_mirror() {
  local m
  m=$(apt_entries | awk '$2 == "bookworm" && / main( |$)/ { print $1; exit }')
  printf '%s\n' "${m%/}"
}
