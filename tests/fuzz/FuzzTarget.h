#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// One reader of outside bytes under test. The entry point has libFuzzer's signature, so the same
// file also builds as a libFuzzer target; it aborts when the reader breaks one of its promises.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Rewrites the checksums a mutation broke, so that mutations reach past the first check.
void repairChecksums(QByteArray& input);
