/*
 * Drops read-only library pages from this process by walking the program headers that the dynamic
 * loader reports. A caller can take loadedLibraries() before some work, pass it to loadedSince()
 * afterwards and hand the result to release(), which runs releaseLibrary() on the loaded objects.
 * Names must match the loader's paths exactly, and loadedSince() needs both of its lists sorted.
 */
#include "Platform/ResidentPages.h"

#include <algorithm>
#include <cstdint>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ResidentPages {

namespace {

// Text relocations would make private copies of code pages: such a library is left alone.
bool hasTextRelocations(const dl_phdr_info& info) {
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type != PT_DYNAMIC)
            continue;
        // Either form of the mark counts, the DT_TEXTREL tag or the DF_TEXTREL bit in DT_FLAGS.
        for (auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
             entry->d_tag != DT_NULL; ++entry)
            if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)))
                return true;
    }
    return false;
}

struct Release {
    std::vector<QByteArray> libraries;
    std::uintptr_t pageSize = 4096;
    std::size_t advised = 0;
};

// Runs under the dynamic loader's lock: no library is unmapped while its pages are advised.
int releaseLibrary(dl_phdr_info* info, size_t, void* data) {
    auto& release = *static_cast<Release*>(data);
    // Returning 0 keeps the walk going to the next object; an empty name, as glibc gives the main
    // program, is passed over.
    if (!info->dlpi_name || !*info->dlpi_name ||
        !std::binary_search(release.libraries.begin(), release.libraries.end(), info->dlpi_name) ||
        hasTextRelocations(*info))
        return 0;
    const ElfW(Phdr)* relro = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO)
            relro = &info->dlpi_phdr[i];
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        // Memory beyond p_filesz is zero-filled rather than read from the file, so only segments
        // of equal sizes qualify.
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) || segment.p_memsz != segment.p_filesz)
            continue;
        // The loader writes relocations into the RELRO range before making it read-only, and
        // dropping those pages would lose them. The test is for two half-open ranges that overlap.
        if (relro && segment.p_vaddr < relro->p_vaddr + relro->p_memsz &&
            relro->p_vaddr < segment.p_vaddr + segment.p_memsz)
            continue;
        // Whole pages only: a page shared with the next segment belongs to that one's mapping.
        const std::uintptr_t mask = release.pageSize - 1;
        // With 4096-byte pages, a segment from 0x1234 to 0x5678 gives 0x2000 to 0x5000, so 0x3000
        // bytes; one lying inside a single page leaves nothing to advise.
        const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr + mask) & ~mask;
        const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz) & ~mask;
        if (end > start && madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0)
            release.advised += end - start;
    }
    return 0;
}

} // namespace

std::vector<QByteArray> loadedLibraries() {
    std::vector<QByteArray> libraries;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::vector<QByteArray>*>(data)->emplace_back(info->dlpi_name);
            return 0;
        },
        &libraries);
    std::sort(libraries.begin(), libraries.end());
    libraries.erase(std::unique(libraries.begin(), libraries.end()), libraries.end());
    return libraries;
}

std::vector<QByteArray> loadedSince(const std::vector<QByteArray>& before) {
    const std::vector<QByteArray> now = loadedLibraries();
    std::vector<QByteArray> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

std::size_t release(const std::vector<QByteArray>& libraries) {
    Release release;
    release.libraries = libraries;
    // The binary search in releaseLibrary() needs this order; callers may pass any.
    std::sort(release.libraries.begin(), release.libraries.end());
    release.pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    if (release.libraries.empty())
        return 0;
    dl_iterate_phdr(releaseLibrary, &release);
    return release.advised;
}

} // namespace ResidentPages
