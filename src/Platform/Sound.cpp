#include "Platform/Sound.h"

#include "Platform/Bundle.h"

#include <QApplication>
#include <QByteArray>
#include <QFileInfo>

#ifdef LARKSPAN_HAVE_CANBERRA
#include <canberra.h>
#endif

namespace Sound {
namespace {

Sink g_sink = nullptr;
void* g_sinkContext = nullptr;

#ifdef LARKSPAN_HAVE_CANBERRA
// One context for the process; null when the sound system cannot be opened.
ca_context* context() {
    static ca_context* shared = [] {
        ca_context* made = nullptr;
        if (ca_context_create(&made) != CA_SUCCESS)
            return static_cast<ca_context*>(nullptr);
        // The desktop's sound server when it runs, else the sound card directly; with neither
        // there is nothing to play on, and the raw fallback would only print complaints.
        const bool server =
            !qEnvironmentVariableIsEmpty("PULSE_SERVER") ||
            QFileInfo::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/pulse/native"));
        const bool card = QFileInfo::exists(QStringLiteral("/dev/snd"));
        if ((!server && !card) || (server && ca_context_set_driver(made, "pulse") != CA_SUCCESS) ||
            ca_context_open(made) != CA_SUCCESS) {
            ca_context_destroy(made);
            return static_cast<ca_context*>(nullptr);
        }
        const QByteArray id = Bundle::identifier().toUtf8();
        ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Larkspan", CA_PROP_APPLICATION_ID,
                                id.constData(), nullptr);
        return made;
    }();
    return shared;
}

// The theme names of the desktop sound theme for the names Larkspan uses.
QByteArray themeId(const QString& name) {
    if (name == u"Pop")
        return "message-new-instant";
    if (name == u"beep")
        return "bell";
    return name.toUtf8();
}

bool playTheme(const QString& name) {
    ca_context* ctx = context();
    if (!ctx)
        return false;
    const QByteArray id = themeId(name);
    return ca_context_play(ctx, 0, CA_PROP_EVENT_ID, id.constData(), CA_PROP_EVENT_DESCRIPTION,
                           name.toUtf8().constData(), nullptr) == CA_SUCCESS;
}
#else
bool playTheme(const QString&) {
    return false;
}
#endif

} // namespace

void play(const QString& name) {
    if (g_sink)
        g_sink(name, g_sinkContext);
    playTheme(name);
}

void beep() {
    if (g_sink)
        g_sink(QStringLiteral("beep"), g_sinkContext);
    if (!playTheme(QStringLiteral("beep")))
        QApplication::beep();
}

void setSink(Sink sink, void* context) {
    g_sink = sink;
    g_sinkContext = context;
}

} // namespace Sound
