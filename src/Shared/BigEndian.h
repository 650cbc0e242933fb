#pragma once

#include <QtGlobal>

// The unsigned number stored in count bytes (at most 8), most significant first, as PNG,
// SQLite's header and binary property lists store theirs.
inline quint64 bigEndian(const uchar* bytes, int count) {
    quint64 value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}
