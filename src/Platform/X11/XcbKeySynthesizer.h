/*
 * Declares the XTest paste sender, which owns its connection from constructor to destructor and
 * remembers whether the server offered the extension.
 */
#pragma once

#include "Platform/KeySynthesizer.h"

#include <xcb/xcb.h>

// XTest on a connection of our own.
class XcbKeySynthesizer : public KeySynthesizer {
public:
    explicit XcbKeySynthesizer(const QByteArray& display = {});
    ~XcbKeySynthesizer() override;

    bool isAvailable() override;
    bool sendPaste(PasteKeystroke keystroke) override;

private:
    xcb_connection_t* m_connection = nullptr;
    bool m_hasXTest = false;
};
