#pragma once

#include "Platform/InputSources.h"

// One enabled, selectable keyboard input source, as the status menu lists it.
using InputSourceOption = InputSource;
