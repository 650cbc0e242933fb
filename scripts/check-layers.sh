#!/usr/bin/env bash
# Fails when a folder of src includes a folder above it, or one its library does not link.
# The layers are the order in which src/CMakeLists.txt adds the folders; what a folder's
# library links is read from its own CMakeLists.txt. XCB headers belong to Platform/X11 alone.
# Every form the compiler takes counts: <...> and "...", "../Folder/..." paths, spaces
# before or after the "#".
set -euo pipefail
cd "$(dirname "$0")/../src"

mapfile -t layers < <(sed -n 's/^add_subdirectory(\([A-Za-z0-9]*\))$/\1/p' CMakeLists.txt)
links=()
for folder in "${layers[@]}"; do
    links+=("$folder=$(grep -o 'larkspan_[a-z0-9]*' "$folder/CMakeLists.txt" | sort -u | tr '\n' ' ')")
done

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' --include='*.h' --include='*.cpp' "${layers[@]}" |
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
    # The path without "." and "folder/.." steps; a path that leaves src keeps its leading "..".
    function normal(path,    parts, count, out, kept, i) {
        count = split(path, parts, "/")
        kept = 0
        for (i = 1; i <= count; i++) {
            if (parts[i] == "" || parts[i] == ".") continue
            if (parts[i] == ".." && kept > 0 && out[kept] != "..") { kept--; continue }
            out[++kept] = parts[i]
        }
        path = ""
        for (i = 1; i <= kept; i++) path = path (i > 1 ? "/" : "") out[i]
        return path
    }
    function exists(path,    line) {
        if ((getline line < path) < 0) return 0
        close(path)
        return 1
    }
    {
        split($0, parts, ":")
        file = parts[1]; line = parts[2]
        folder = substr(file, 1, index(file, "/") - 1)
        text = substr($0, length(file) + length(line) + 3)
        sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*/, "", text)
        quoted = substr(text, 1, 1) == "\""
        header = substr(text, 2)
        sub(quoted ? "\".*" : ">.*", "", header)
        if (header ~ /^xcb\//) {
            if (file !~ /^Platform\/X11\//) { print "src/" file ":" line ": XCB outside Platform/X11"; faults++ }
            next
        }
        # A quoted name is looked for beside the file first, then in src, as the compiler does.
        resolved = normal(header)
        if (quoted) {
            beside = normal(substr(file, 1, match(file, /[^\/]*$/) - 1) header)
            if (beside !~ /^\.\.\// && exists(beside)) resolved = beside
        }
        if (index(resolved, "/") == 0) next
        other = substr(resolved, 1, index(resolved, "/") - 1)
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
