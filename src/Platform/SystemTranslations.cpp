/*
 * Loads Qt's own Chinese catalogue from Qt's translations folder and installs it, or logs that
 * folder and reports false.
 */
#include "Platform/SystemTranslations.h"

#include "Platform/Log.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

bool SystemTranslations::install(QCoreApplication& application) {
    // Larkspan's interface is Chinese whatever the locale, so Qt's texts are too.
    auto* translator = new QTranslator(&application);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
        delete translator;
        Log::line(u"[Larkspan] 没有找到 Qt 的中文翻译：%@", {folder});
        return false;
    }
    // Installing does not take ownership; the application, as parent, keeps the translator alive.
    QCoreApplication::installTranslator(translator);
    return true;
}
