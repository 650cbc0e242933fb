/*
 * Tabulates Session::isWayland over pairs of session type and display name. Either a type of
 * wayland, with or without a capital, or a non-empty display is enough, so x11 with wayland-0
 * counts as Wayland.
 */
#include "Platform/Session.h"

#include <gtest/gtest.h>

TEST(Session, WaylandWhenTheSessionSaysSoOrAWaylandDisplayIsSet) {
    const struct {
        const char* type;
        const char* display;
        bool wayland;
    } cases[] = {
        {"x11", "", false},         {"", "", false},         {"wayland", "", true}, {"Wayland", "", true},
        {"x11", "wayland-0", true}, {"", "wayland-1", true}, {"tty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Session::isWayland(QString::fromLatin1(c.type), QString::fromLatin1(c.display)), c.wayland)
            << c.type << " " << c.display;
}
