#include "Input/InputSourceLock.h"

#include "Platform/FcitxInputSources.h"
#include "Platform/UserDefaults.h"
#include "support/Desktop.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

const char kProfile[] = R"([Groups/0]
Name=Default
Default Layout=us
DefaultIM=keyboard-us

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=keyboard-de
Layout=

[GroupOrder]
0=Default
)";

// A private session bus, Fcitx 5 on it with two keyboard input methods, and a client whose
// input context has the focus (Fcitx's current input method is the focused context's).
class FcitxSession {
public:
    bool start() {
        m_bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!m_bus.waitForReadyRead(5000))
            return false;
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.readLine().trimmed());
        const QString config =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/fcitx5";
        QDir().mkpath(config);
        QFile profile(config + "/profile");
        if (!profile.open(QIODevice::WriteOnly) || profile.write(kProfile) < 0)
            return false;
        profile.close();
        m_fcitx.start("fcitx5", {"--disable=all", "--enable=dbus,dbusfrontend,keyboard"});
        if (!m_fcitx.waitForStarted(5000))
            return false;
        if (!Desktop::waitUntil([] { return !currentInputMethod().isNull(); }, 10000, 100))
            return false;
        m_client.start(LARKSPAN_TEST_HELPER, {"fcitx-client"});
        return m_client.waitForReadyRead(10000) && m_client.readLine().startsWith("ic=") &&
               Desktop::waitUntil([] { return !currentInputMethod().isEmpty(); }, 5000);
    }
    ~FcitxSession() {
        for (QProcess* process : {&m_client, &m_fcitx, &m_bus}) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
            process->waitForFinished(1000);
        }
    }

    // What Fcitx itself reports; null while it does not answer.
    static QString currentInputMethod() {
        const auto result = Desktop::run("gdbus", {"call", "--session", "--dest", "org.fcitx.Fcitx5",
                                                   "--object-path", "/controller", "--method",
                                                   "org.fcitx.Fcitx.Controller1.CurrentInputMethod"});
        if (result.exitCode != 0)
            return {};
        // "('keyboard-us',)"
        const QString out = QString::fromUtf8(result.out).trimmed();
        return out.section('\'', 1, 1).isNull() ? QString("") : out.section('\'', 1, 1);
    }
    static bool switchTo(const QString& name) {
        return Desktop::run("gdbus",
                            {"call", "--session", "--dest", "org.fcitx.Fcitx5", "--object-path",
                             "/controller", "--method", "org.fcitx.Fcitx.Controller1.SetCurrentIM", name})
                   .exitCode == 0;
    }

private:
    QProcess m_bus;
    QProcess m_fcitx;
    QProcess m_client;
};

TEST(InputSourceLockFcitxX11Test, LockedInputMethodIsRestoredAfterASwitch) {
    if (QStandardPaths::findExecutable("fcitx5").isEmpty())
        GTEST_SKIP() << "fcitx5 is not installed (scripts/install-deps.sh installs it)";
    FcitxSession session;
    ASSERT_TRUE(session.start());
    const QString domain = QStringLiteral("ink.moro.larkspan.inputlockfcitxtest");
    QFile::remove(UserDefaults::filePath(domain));
    UserDefaults defaults(domain);

    FcitxInputSources fcitx;
    InputSourceLock lock({&fcitx}, defaults);
    const QList<InputSourceOption> expected{{"fcitx5:keyboard-us", "Keyboard - English (US)", true, true},
                                            {"fcitx5:keyboard-de", "Keyboard - German", true, true}};
    EXPECT_EQ(lock.options(), expected);

    lock.lock("fcitx5:keyboard-de");
    ASSERT_TRUE(Desktop::waitUntil([] { return FcitxSession::currentInputMethod() == "keyboard-de"; }, 5000));
    ASSERT_TRUE(FcitxSession::switchTo("keyboard-us"));
    ASSERT_EQ(FcitxSession::currentInputMethod(), "keyboard-us");
    // Fcitx announces no switch: the lock's timer finds it.
    EXPECT_TRUE(Desktop::waitUntil([] { return FcitxSession::currentInputMethod() == "keyboard-de"; }, 5000));
}

TEST(FcitxInputSourcesTest, KeyboardLayoutOfAnInputMethodName) {
    using Layout = std::optional<std::pair<QString, QString>>;
    EXPECT_EQ(FcitxInputSources::keyboardLayout("keyboard-us"), (Layout{{"us", ""}}));
    EXPECT_EQ(FcitxInputSources::keyboardLayout("keyboard-de-nodeadkeys"), (Layout{{"de", "nodeadkeys"}}));
    EXPECT_EQ(FcitxInputSources::keyboardLayout("pinyin"), Layout{});
}

} // namespace
