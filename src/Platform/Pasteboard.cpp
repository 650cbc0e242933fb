/*
 * Defines the virtual destructor through which concrete pasteboards are destroyed.
 */
#include "Platform/Pasteboard.h"

Pasteboard::~Pasteboard() = default;
