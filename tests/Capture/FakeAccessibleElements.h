#pragma once

#include "Platform/AccessibleElements.h"

#include <QPoint>

#include <optional>

// Answers element questions from a table: at once, or only when the test releases the answer.
class FakeAccessibleElements : public AccessibleElements {
public:
    // The chain given for every question; empty for none.
    Chain chain;
    // Holds each answer until answer() (an application that is slow or hangs).
    bool holds = false;

    int questions = 0;
    std::optional<QPoint> lastPoint;
    std::optional<qint64> lastPid;

    void prepare() override {}
    void elementsAt(QPoint native, qint64 pid, int, std::chrono::milliseconds, Reply reply) override {
        ++questions;
        lastPoint = native;
        lastPid = pid;
        if (holds) {
            m_pending = std::move(reply);
            return;
        }
        reply(chain);
    }
    void cancel() override { m_pending = nullptr; }

    bool isPending() const { return bool(m_pending); }
    // Gives the held question its answer (an empty chain is what a time-out gives).
    void answer(const Chain& answer) {
        Reply reply = std::move(m_pending);
        m_pending = nullptr;
        if (reply)
            reply(answer);
    }

private:
    Reply m_pending;
};
