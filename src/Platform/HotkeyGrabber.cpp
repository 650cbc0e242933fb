/*
 * Anchors the abstract grabber's vtable in one unit through its destructor.
 */
#include "Platform/HotkeyGrabber.h"

HotkeyGrabber::~HotkeyGrabber() = default;
