#!/usr/bin/env bash
# Fails when a folder of src includes a folder above it, or one its library does not link.
# The layers are the order in which src/CMakeLists.txt adds the folders; what a folder's
# library links is read from its own CMakeLists.txt. XCB headers belong to Platform/X11 alone.
set -euo pipefail
cd "$(dirname "$0")/../src"

mapfile -t layers < <(sed -n 's/^add_subdirectory(\([A-Za-z0-9]*\))$/\1/p' CMakeLists.txt)
links=()
for folder in "${layers[@]}"; do
    links+=("$folder=$(grep -o 'larkspan_[a-z0-9]*' "$folder/CMakeLists.txt" | sort -u | tr '\n' ' ')")
done

grep -rnE '^#include ["<]([A-Za-z0-9]+/|xcb/)' --include='*.h' --include='*.cpp' "${layers[@]}" |
    awk -v layers="${layers[*]}" -v links="$(printf '%s\n' "${links[@]}")" '
    BEGIN {
        n = split(layers, names, " ")
        for (i = 1; i <= n; i++) rank[names[i]] = i
        split(links, rows, "\n")
        for (r in rows) {
            eq = index(rows[r], "=")
            if (eq) linked[substr(rows[r], 1, eq - 1)] = " " substr(rows[r], eq + 1)
        }
    }
    {
        split($0, parts, ":")
        file = parts[1]; line = parts[2]
        folder = substr(file, 1, index(file, "/") - 1)
        text = substr($0, length(file) + length(line) + 3)
        if (text ~ /^#include <xcb\//) {
            if (file !~ /^Platform\/X11\//) { print "src/" file ":" line ": XCB outside Platform/X11"; faults++ }
            next
        }
        other = text; sub(/^#include "/, "", other); sub(/\/.*/, "", other)
        if (!(other in rank) || other == folder) next
        if (rank[other] > rank[folder]) {
            print "src/" file ":" line ": " folder " includes " other ", a layer above it"; faults++
        } else if (index(linked[folder], " larkspan_" tolower(other) " ") == 0) {
            print "src/" file ":" line ": " folder " includes " other ", but larkspan_" tolower(folder) \
                  " does not link larkspan_" tolower(other); faults++
        }
    }
    END {
        if (faults) { print faults " include(s) against the layering"; exit 1 }
    }'
echo "layering: ${layers[*]}: no upward or unlisted include"
