#pragma once

#include <QByteArray>

#include <cstddef>
#include <vector>

// Resident pages of loaded libraries. The code and constants of libraries loaded for a piece of
// work stay resident, and counted as the process's own, long after the work is over; letting go
// of them leaves the pages in the page cache, so using the library again costs minor faults,
// not reads from disk.
namespace ResidentPages {

// The shared libraries loaded now, by the paths the dynamic loader gives them, sorted.
std::vector<QByteArray> loadedLibraries();

// The libraries loaded now that are not in before (a result of loadedLibraries()).
std::vector<QByteArray> loadedSince(const std::vector<QByteArray>& before);

// Lets go of the resident pages of the libraries' read-only segments, whose pages always hold
// the file's own bytes; writable and relocated ones hold the process's own and stay. Returns
// the bytes advised. A library being unloaded meanwhile is waited for, never touched.
std::size_t release(const std::vector<QByteArray>& libraries);

} // namespace ResidentPages
