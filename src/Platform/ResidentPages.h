#pragma once

#include <QByteArray>

#include <cstddef>
#include <vector>

// Resident pages of the files this process maps. The code and read-only data of libraries
// loaded for a piece of work stay resident, and counted as the process's own, long after the
// work is over; letting go of them leaves the pages in the page cache, so using the library
// again costs minor faults, not reads from disk.
namespace ResidentPages {

// The files mapped now, sorted.
std::vector<QByteArray> mappedFiles();

// The files mapped now that are not in before (a result of mappedFiles()).
std::vector<QByteArray> mappedSince(const std::vector<QByteArray>& before);

// Lets go of the resident pages of the files' read-only mappings that hold no private copy of a
// page; returns the bytes let go. Writable and relocated mappings are left alone: what they
// hold is the process's own. Only for files that stay mapped for the life of the process (a
// library that is never unloaded).
std::size_t release(const std::vector<QByteArray>& files);

} // namespace ResidentPages
