#include "Platform/Sound.h"

#include <QStringList>

#include <gtest/gtest.h>

TEST(Sound, RequestsReachTheSinkAndAMissingSoundSystemStaysSilent) {
    QStringList heard;
    Sound::setSink([](const QString& name, void* list) { static_cast<QStringList*>(list)->append(name); },
                   &heard);
    // Twice: the second request reuses whatever the first found (or did not find).
    Sound::play(QStringLiteral("Pop"));
    Sound::play(QStringLiteral("Pop"));
    Sound::beep();
    Sound::setSink(nullptr, nullptr);
    Sound::play(QStringLiteral("Pop"));
    EXPECT_EQ(heard, (QStringList{u"Pop"_qs, u"Pop"_qs, u"beep"_qs}));
}
