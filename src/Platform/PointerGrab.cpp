/*
 * Gives the abstract interface's virtual destructor its one out-of-line definition.
 */
#include "Platform/PointerGrab.h"

PointerGrab::~PointerGrab() = default;
