#include "Annotate/SegmentedControl.h"

#include "Annotate/SegmentFaults.h"
#include "support/Desktop.h"
#include "support/LabelInk.h"

#include <QHBoxLayout>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

namespace {

// A window holding one control, as a toolbar does; the screen as it shows it once drawn.
QImage shown(QWidget& window) {
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QImage shot;
    Desktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            const QImage now = Desktop::grabScreen();
            const QRect where = LabelInk::onScreen(window);
            const bool same = !shot.isNull() && now.copy(where) == shot.copy(where);
            shot = now;
            return same;
        },
        5000, 100);
    return shot;
}

struct Case {
    const char* name;
    // Spoils the control the way a person would see it spoilt; nothing for the control as built.
    std::function<void(SegmentedControl&)> spoil;
    // A part of the fault expected; empty: none.
    const char* fault;
};

class SegmentFaultsFound : public ::testing::TestWithParam<Case> {};

} // namespace

// The check the toolbars' tests rely on sees what a person sees: a control as built has no
// fault, a label cut short and a missing divider are both found. Screenshots: segments-<case>.png.
TEST_P(SegmentFaultsFound, OnlyInASpoiltControl) {
    const Case& c = GetParam();
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(20, 20, 20, 20);
    auto* control = new SegmentedControl(
        {QStringLiteral("矩形"), QStringLiteral("文字"), QStringLiteral("马赛克"), QStringLiteral("序号")});
    control->setSelectedSegment(0);
    row->addWidget(control);
    if (c.spoil)
        c.spoil(*control);
    const QImage shot = shown(window);
    LabelInk::saveEnlarged(shot, LabelInk::onScreen(*control), QStringLiteral("segments-%1.png").arg(c.name));

    const QString faults = SegmentFaults::of(shot, *control).join(u'\n');
    if (*c.fault == '\0')
        EXPECT_TRUE(faults.isEmpty()) << faults.toStdString();
    else
        EXPECT_TRUE(faults.contains(QString::fromUtf8(c.fault))) << faults.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Controls, SegmentFaultsFound,
                         ::testing::Values(Case{"AsBuilt", nullptr, ""},
                                           Case{"LabelCutShort",
                                                [](SegmentedControl& control) {
                                                    SegmentFaults::segments(control)[2]->setFixedWidth(30);
                                                },
                                                "“马赛克” is cut"},
                                           Case{"NoDivider",
                                                [](SegmentedControl& control) {
                                                    control.setStyleSheet(
                                                        control.styleSheet() +
                                                        QStringLiteral(
                                                            "QToolButton { border-right-width: 0; }"));
                                                },
                                                "no divider between “马赛克” and “序号”"}),
                         [](const auto& info) { return info.param.name; });
