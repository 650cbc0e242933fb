#pragma once

#include "Storage/PasteboardEntry.h"

#include <QByteArray>
#include <QByteArrayList>

#include <optional>

// The payload file format: a binary property list ("bplist00") whose root is an array of
// dictionaries {"type": string, "data": data}. Only this subset is read and written.
namespace BinaryPlist {

QByteArray encode(const PasteboardEntries& entries);
// The same bytes in parts, each entry's data a part of its own that shares the entry's buffer:
// a large payload is written out without a copy.
QByteArrayList encodeParts(const PasteboardEntries& entries);

// Any valid file of the subset (shared or unshared keys, 1/2/4/8-byte refs and offsets,
// ASCII or UTF-16 strings, keys in any order, extra keys ignored). Absent for anything
// damaged or outside the subset; never reads outside the given bytes.
std::optional<PasteboardEntries> decode(const QByteArray& bytes);

} // namespace BinaryPlist
