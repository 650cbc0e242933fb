#include "Capture/ElementProbe.h"

#include "Capture/WindowIndex.h"
#include "support/Desktop.h"
#include "support/HelperWindow.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// A private session bus; the accessibility bus is started on it on demand by its launcher.
class AccessibilitySession {
public:
    AccessibilitySession() {
        m_bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!m_bus.waitForReadyRead(5000))
            return;
        m_address = m_bus.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
        const auto reply = Desktop::run("gdbus", {"call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                                  "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"});
        m_ready = reply.exitCode == 0 && reply.out.contains("unix:");
        m_why = reply.err;
    }
    ~AccessibilitySession() {
        m_bus.terminate();
        if (!m_bus.waitForFinished(3000))
            m_bus.kill();
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    bool ready() const { return m_ready; }
    QByteArray why() const { return m_why.isEmpty() ? QByteArray("dbus-daemon did not start") : m_why; }

private:
    QProcess m_bus;
    QByteArray m_address;
    QByteArray m_why;
    bool m_ready = false;
};

std::optional<WindowTarget> targetOf(std::uint32_t window) {
    for (const WindowTarget& t : WindowIndex::onScreen()) {
        if (t.id == window)
            return t;
    }
    return std::nullopt;
}

// Asks once and waits for the answer, which always comes.
std::optional<HoverRect> probeOnce(ElementProbe& probe, QPointF point, const WindowTarget& target) {
    std::optional<std::optional<HoverRect>> answer;
    probe.elementHover(point, target, [&](std::optional<HoverRect> hover) { answer = hover; });
    EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }, 5000)) << "no answer";
    return answer.value_or(std::nullopt);
}

// The client area's top-left corner of a window, in root coordinates.
QPoint clientOrigin(std::uint32_t window) {
    const auto geometry = Desktop::run("xdotool", {"getwindowgeometry", "--shell", QString::number(window)});
    QPoint origin;
    for (const QByteArray& line : geometry.out.split('\n')) {
        if (line.startsWith("X="))
            origin.setX(line.mid(2).toInt());
        if (line.startsWith("Y="))
            origin.setY(line.mid(2).toInt());
    }
    return origin;
}

} // namespace

TEST(ElementProbeX11Test, ButtonOfARealAccessibleWindowAndATimeOutWhenItHangs) {
    AccessibilitySession session;
    if (!session.ready())
        GTEST_SKIP() << "no accessibility bus could be started here: " << session.why().constData();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    HelperWindow helper({}, {"accessible", "Probe"}, environment);
    ASSERT_NE(helper.window, 0u);
    std::optional<WindowTarget> target;
    ASSERT_TRUE(pumpUntil([&] { return (target = targetOf(helper.window)).has_value(); }));

    // The button sits at the top left of the client area, inside the layout's margin.
    const QPointF onButton = clientOrigin(helper.window) + QPointF(60, 25);
    // A loaded test machine with sanitizers needs more than the desktop's 100 ms for the
    // dozen calls of a probe; the hanging application below shows that the limit holds.
    ElementProbe patient(AccessibleElements::shared(), std::chrono::seconds(3));
    std::optional<HoverRect> hover;
    // The helper registers on the accessibility bus shortly after it shows.
    pumpUntil(
        [&] {
            patient.prepare();
            hover = probeOnce(patient, onButton, *target);
            return hover.has_value();
        },
        15000);
    ASSERT_TRUE(hover) << "no element under the button";
    EXPECT_EQ(hover->rect.size(), QSizeF(160, 40));
    EXPECT_TRUE(hover->rect.contains(onButton));
    EXPECT_EQ(hover->label, QStringLiteral("larkspan_test_helper — Big Button"));
    EXPECT_FALSE(hover->window);

    // An application that never answers: the probe gives none once its time is up.
    ElementProbe probe;
    ::kill(pid_t(helper.pid()), SIGSTOP);
    EXPECT_FALSE(probeOnce(probe, onButton, *target));
    ::kill(pid_t(helper.pid()), SIGCONT);
}

TEST(ElementProbeX11Test, WithoutASessionBusTheAnswerIsNoneAtOnce) {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    HelperWindow helper;
    ASSERT_NE(helper.window, 0u);
    // The window manager lists a new window a moment after it is mapped.
    std::optional<WindowTarget> target;
    ASSERT_TRUE(pumpUntil([&] { return (target = targetOf(helper.window)).has_value(); }));
    ElementProbe probe;
    bool answered = false;
    probe.elementHover(target->appKitRect.center(), *target, [&](std::optional<HoverRect> hover) {
        answered = true;
        EXPECT_FALSE(hover);
    });
    EXPECT_TRUE(answered) << "answered before elementHover returned";
}
