/*
 * Stands in for the desktop in tests, so that code which activates windows and sends paste
 * keystrokes can run without a display. The window half answers from tables the test fills through
 * its setters, and activate() feeds back into what activeWindow() and hasFocus() report. The
 * keystroke half sends nothing and notes each keystroke with its time. Neither half locks, so
 * setup, calls and checks belong on one thread.
 */
#pragma once

#include "Platform/KeySynthesizer.h"
#include "Platform/WindowSystem.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>

// A window system held in memory: windows with owners, one active window, the focus.
class FakeWindowSystem : public WindowSystem {
public:
    bool isAvailable() const override { return true; }
    // Counts the query even when there is no answer. Window 0 stands for "no active window" and
    // comes back as nullopt.
    std::optional<std::uint32_t> activeWindow() override {
        ++activeQueries;
        if (!m_active)
            return std::nullopt;
        return m_active;
    }
    std::optional<WindowOwner> owner(std::uint32_t window) override {
        if (!m_owners.contains(window))
            return std::nullopt;
        return WindowOwner{window, m_owners.value(window), std::nullopt};
    }
    // Searches the table by value. QHash has no fixed order, so a test that cares which window it
    // gets should give a process just one.
    std::optional<std::uint32_t> windowOfProcess(qint64 pid) override {
        for (auto it = m_owners.cbegin(); it != m_owners.cend(); ++it)
            if (it.value() == pid)
                return it.key();
        return std::nullopt;
    }
    // Reports success even after setObeysActivation(false), when the active window stays as it
    // was. A caller notices the refusal by asking activeWindow() again.
    bool activate(std::uint32_t window) override {
        activations.append(window);
        if (m_obeysActivation)
            m_active = window;
        return true;
    }
    QStringList windowClass(std::uint32_t window) override { return m_classes.value(window); }
    bool hasFocus(std::uint32_t window) override { return m_focusFollowsActive && window == m_active; }
    bool joinAllSpaces(std::uint32_t) override { return true; }
    bool setInputArea(std::uint32_t, const std::optional<QRect>& area) override {
        inputAreas.append(area);
        return true;
    }
    void startWatching() override {}

    void addWindow(std::uint32_t window, qint64 pid) { m_owners.insert(window, pid); }
    void setActive(std::uint32_t window) { m_active = window; }
    void setWindowClass(std::uint32_t window, const QStringList& names) { m_classes.insert(window, names); }
    void setObeysActivation(bool obeys) { m_obeysActivation = obeys; }
    void setFocusFollowsActive(bool follows) { m_focusFollowsActive = follows; }

    QList<std::uint32_t> activations;
    QList<std::optional<QRect>> inputAreas;
    int activeQueries = 0;

private:
    QHash<std::uint32_t, qint64> m_owners;
    QHash<std::uint32_t, QStringList> m_classes;
    std::uint32_t m_active = 0;
    bool m_obeysActivation = true;
    bool m_focusFollowsActive = true;
};

class FakeKeySynthesizer : public KeySynthesizer {
public:
    // The clock starts here, so sentAt holds milliseconds since construction.
    explicit FakeKeySynthesizer(bool available = true) : m_available(available) { clock.start(); }
    bool isAvailable() override { return m_available; }
    bool sendPaste(PasteKeystroke keystroke) override {
        sentAt.append(clock.elapsed());
        sent.append(keystroke);
        return true;
    }
    QElapsedTimer clock;
    QList<qint64> sentAt;
    QList<PasteKeystroke> sent;

private:
    bool m_available;
};
