#pragma once

#include "Platform/KeyboardGrab.h"

#include <QList>

// Records the grabs asked for and counts the releases; every grab succeeds.
class FakeKeyboardGrab : public KeyboardGrab {
public:
    bool grab(std::uint64_t window) override {
        grabs.append(window);
        m_held = true;
        return true;
    }
    void release() override {
        if (m_held)
            ++releases;
        m_held = false;
    }
    bool isHeld() const override { return m_held; }

    QList<std::uint64_t> grabs;
    int releases = 0;

private:
    bool m_held = false;
};
