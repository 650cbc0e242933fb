#pragma once

#include <QString>

// The desktop's event sounds. Silent where no sound system is available.
namespace Sound {

// Plays a named system sound ("Pop") without waiting for it.
void play(const QString& name);

// The alert beep; falls back to the toolkit's beep.
void beep();

// Test hook: every request is also handed to the sink while it is set ("beep" for the beep).
using Sink = void (*)(const QString& name, void* context);
void setSink(Sink sink, void* context);

} // namespace Sound
