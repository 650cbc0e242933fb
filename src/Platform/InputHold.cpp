/*
 * Defines the virtual destructor through which concrete holds are destroyed.
 */
#include "Platform/InputHold.h"

InputHold::~InputHold() = default;
