// Whatever the bytes, the reader returns without reading outside them, and what it reads is
// written back and read again unchanged.
#include "Storage/BinaryPlist.h"
#include "fuzz/FuzzTarget.h"

#include <cstdio>
#include <cstdlib>

void repairChecksums(QByteArray&) {} // the format has none

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<PasteboardEntries> entries = BinaryPlist::decode(bytes);
    if (!entries)
        return 0;
    const std::optional<PasteboardEntries> again = BinaryPlist::decode(BinaryPlist::encode(*entries));
    if (!again || *again != *entries) {
        std::fprintf(stderr, "what was read does not survive writing and reading again\n");
        std::abort();
    }
    return 0;
}
