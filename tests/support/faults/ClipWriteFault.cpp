// Loaded into Larkspan with LD_PRELOAD: while the file that LARKSPAN_CLIP_WRITE_FAULT names
// exists, the next temporary file of a payload in the blobs folder is not made; the call
// throws std::bad_alloc instead, as a write that runs out of memory would, and the file goes,
// so that it happens once.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

void failIfArmed(const char* path) {
    const char* trigger = std::getenv("LARKSPAN_CLIP_WRITE_FAULT");
    if (trigger && std::strstr(path, "/blobs/.") && std::strstr(path, ".clip.") && ::unlink(trigger) == 0)
        throw std::bad_alloc();
}

} // namespace

extern "C" int mkostemp(char* path, int flags) {
    using Real = int (*)(char*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "mkostemp"));
    failIfArmed(path);
    return real(path, flags);
}
