/*
 * Defines the interface's virtual destructor in a single translation unit.
 */
#include "UI/PasteBackEnvironment.h"

PasteBackEnvironment::~PasteBackEnvironment() = default;
