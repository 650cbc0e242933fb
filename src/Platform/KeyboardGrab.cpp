/*
 * Defines the virtual destructor through which concrete grabs are destroyed.
 */
#include "Platform/KeyboardGrab.h"

KeyboardGrab::~KeyboardGrab() = default;
