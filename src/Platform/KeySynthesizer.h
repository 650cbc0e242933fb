#pragma once

#include "Platform/PasteKeystroke.h"

#include <QByteArray>

#include <memory>

// Synthesised key presses (XTest on X11). Main thread.
class KeySynthesizer {
public:
    virtual ~KeySynthesizer();

    // The X11 synthesiser of $DISPLAY when the session is X11, otherwise one that can do nothing.
    static KeySynthesizer& shared();
    // A synthesiser of the given X display (for a second display, e.g. one without XTEST).
    static std::unique_ptr<KeySynthesizer> forDisplay(const QByteArray& display);

    // True when key events can be synthesised (the session is X11 and has XTEST).
    virtual bool isAvailable() = 0;
    // Releases the modifier keys still held (Shift, Control, Alt, Super, …), then presses the
    // keystroke's modifiers and key and releases them in reverse; keys are found by their
    // keysyms in the current keymap. False when nothing could be sent.
    virtual bool sendPaste(PasteKeystroke keystroke) = 0;
};
