#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

// Qt's own connection to the X server, shared by the platform pieces that watch events.
namespace XcbConnection {

// None unless the application runs on Qt's xcb platform.
xcb_connection_t* get();
xcb_window_t root();
xcb_atom_t atom(const char* name);

} // namespace XcbConnection

// Owns one reply or error that xcb allocated with malloc.
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using XcbReply = std::unique_ptr<T, XcbFree>;
