#pragma once

#include <QProcess>

#include <cstdint>

// Another X client (the test helper) holding a passive grab of one key combination, given in
// stored key codes and masks, for as long as this object lives.
class ForeignGrab {
public:
    ForeignGrab(std::uint32_t keyCode, std::uint32_t modifiers);
    ~ForeignGrab();
    ForeignGrab(const ForeignGrab&) = delete;
    ForeignGrab& operator=(const ForeignGrab&) = delete;

    // The helper's answer: 0 when it holds the combination, 10 when another client holds it,
    // -1 when it gave none.
    int status() const { return m_status; }

private:
    QProcess m_process;
    int m_status = -1;
};
