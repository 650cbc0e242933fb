#pragma once

class QCoreApplication;

// Qt's own Chinese texts (file dialogs, standard buttons, network errors), so that nothing
// of the system's speaks English inside Larkspan's Chinese interface.
namespace SystemTranslations {

// Installs Qt's zh_CN translations on the application; false when they are not installed
// (Debian's qt6-translations-l10n), and Qt's English texts stay.
bool install(QCoreApplication& application);

} // namespace SystemTranslations
