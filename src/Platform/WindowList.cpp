/*
 * Gives the abstract window list its out-of-line virtual destructor.
 */
#include "Platform/WindowList.h"

WindowList::~WindowList() = default;
