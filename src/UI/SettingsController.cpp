/*
 * Turns what the user does on the settings form into writes to AppSettings and cleanup passes over
 * the clip store, and announces new state through stateChanged. A retention limit travels in a
 * loop: a stepper writes the setting, the setting's change signal reaches cleanupAndRefresh, and
 * the store deletes in steps and calls back when it is done. The item count, byte count, note and
 * trust flag are cached, so the form shows the last reading and not a live one. The static
 * functions take what they need as arguments and can run without a controller.
 */
#include "UI/SettingsController.h"

#include "Clipboard/ClipboardService.h"
#include "Platform/Bundle.h"
#include "Platform/DesktopEntries.h"
#include "Shared/AppPaths.h"
#include "Shared/ByteCountText.h"
#include "Shared/HotkeyBinding.h"
#include "Storage/ClipStore.h"

#include <QCollator>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>

#include <algorithm>

SettingsController::SettingsController(AppSettings& settings, ClipStore* store,
                                       std::function<bool()> isTrusted, QObject* parent)
    : QObject(parent), m_settings(settings), m_store(store), m_isTrusted(std::move(isTrusted)) {
    // The trust test is optional. Calling an empty std::function throws, so without one the flag
    // is simply false.
    m_accessibilityGranted = m_isTrusted && m_isTrusted();
    // Every change of a limit after the current value, whoever made it, is applied at once.
    connect(&m_settings, &AppSettings::maxItemsChanged, this, &SettingsController::cleanupAndRefresh);
    connect(&m_settings, &AppSettings::maxDaysChanged, this, &SettingsController::cleanupAndRefresh);
    connect(&m_settings, &AppSettings::maxMegabytesChanged, this, &SettingsController::cleanupAndRefresh);
}

// Assigns the trust flag directly and not through setAccessibilityGranted, so that one signal at
// the end covers both the flag and the usage figures.
void SettingsController::formShown() {
    m_settings.syncLaunchAtLogin();
    m_accessibilityGranted = m_isTrusted && m_isTrusted();
    readUsage();
    emit stateChanged();
}

// Goes through the comparing setter, so returning to the application with an unchanged answer
// emits nothing.
void SettingsController::applicationBecameActive() {
    setAccessibilityGranted(m_isTrusted && m_isTrusted());
}

void SettingsController::setAccessibilityGranted(bool granted) {
    if (granted == m_accessibilityGranted)
        return;
    m_accessibilityGranted = granted;
    emit stateChanged();
}

// Without a store the figures keep their initial zeros. No signal is emitted here: callers do that
// once they have finished their other changes.
void SettingsController::readUsage() {
    if (!m_store)
        return;
    const ClipStore::Usage usage = m_store->usage();
    m_itemCount = usage.items;
    m_usageBytes = usage.bytes;
}

// Runs on each change of a limit as well as from cleanupNow. The callback may come after this
// function has returned, so the form can be told of new figures twice for one pass.
void SettingsController::cleanupAndRefresh() {
    if (!m_store)
        return;
    // In steps: a pass after a lowered limit may delete thousands of rows, and the window
    // must not freeze meanwhile. The figures are read now and again when the pass is done.
    m_store->enforceRetentionInSteps(
        m_settings.maxItems(), m_settings.maxDays(), ClipboardService::bytesOf(m_settings.maxMegabytes()),
        [self = QPointer(this)](const StoreResult<qint64>& deleted, bool joined) {
            // The QPointer turns null when the controller is destroyed, so a pass that outlives
            // the form ends here without touching freed memory.
            if (!self || !self->m_store)
                return;
            // Only the log entry depends on joined; the figures and the signal follow in both
            // cases.
            if (!joined)
                ClipboardService::logRetention(deleted, *self->m_store, self->m_settings);
            self->readUsage();
            emit self->stateChanged();
        });
    readUsage();
    emit stateChanged();
}

// The second stateChanged is needed for the note: the one from cleanupAndRefresh goes out before
// the note is set, and without a store that call emits none at all.
void SettingsController::cleanupNow() {
    cleanupAndRefresh();
    m_note = QStringLiteral("已按当前策略清理");
    emit stateChanged();
}

// The figures are read as soon as the callback returns. If the user declines the confirmation, the
// reading just gives the old figures again.
void SettingsController::clearAll() {
    if (onClearAll)
        onClearAll();
    readUsage();
    emit stateChanged();
}

// The callback stays empty until someone sets it, and a click before then does nothing.
void SettingsController::checkForUpdates() {
    if (onCheckForUpdates)
        onCheckForUpdates();
}

// A direction above 0 steps up, anything else steps down. The clamp also brings a stored value
// from outside the range back in: with itemLimits, 4980 up gives 5030 and is cut to 5000, and 20
// down gives -30 and is raised to 50. Values are not rounded to the step, so 75 up becomes 125.
qint64 SettingsController::stepped(qint64 value, int direction, const Limits& limits) {
    const qint64 next = direction > 0 ? value + limits.step : value - limits.step;
    return std::clamp(next, limits.minimum, limits.maximum);
}

// A stepper at the end of its range stores nothing, so no retention pass runs.
void SettingsController::stepMaxItems(int direction) {
    // No cleanup is called here, because the constructor tied the limit's change signal to it.
    if (const qint64 value = stepped(m_settings.maxItems(), direction, itemLimits);
        value != m_settings.maxItems())
        m_settings.setMaxItems(value);
}

// With 365 stored, a step up gives 366, the clamp returns 365, and the comparison stops the write.
void SettingsController::stepMaxDays(int direction) {
    if (const qint64 value = stepped(m_settings.maxDays(), direction, dayLimits);
        value != m_settings.maxDays())
        m_settings.setMaxDays(value);
}

// The limit stays in megabytes here; cleanupAndRefresh converts it to bytes for the store.
void SettingsController::stepMaxMegabytes(int direction) {
    if (const qint64 value = stepped(m_settings.maxMegabytes(), direction, megabyteLimits);
        value != m_settings.maxMegabytes())
        m_settings.setMaxMegabytes(value);
}

// A QSet has no dependable order, so the ids are sorted to keep the rows in place from one call to
// the next. The name is passed on as looked up, without the fallback to the id that candidates()
// has.
QList<SettingsController::AppCandidate> SettingsController::excludedApplications() const {
    QStringList ids(m_settings.excludedBundleIDs().begin(), m_settings.excludedBundleIDs().end());
    ids.sort();
    QList<AppCandidate> rows;
    for (const QString& id : ids)
        rows << AppCandidate{id, DesktopEntries::applicationName(id)};
    return rows;
}

// Edits a copy of the set and writes it back only when the id is new, so an empty or known id
// causes no write.
void SettingsController::add(const QString& bundleID) {
    if (bundleID.isEmpty())
        return;
    QSet<QString> excluded = m_settings.excludedBundleIDs();
    if (excluded.contains(bundleID))
        return;
    excluded.insert(bundleID);
    m_settings.setExcludedBundleIDs(excluded);
}

void SettingsController::remove(const QString& bundleID) {
    QSet<QString> excluded = m_settings.excludedBundleIDs();
    // QSet::remove tells whether the id was present; an unknown one leaves the setting alone.
    if (!excluded.remove(bundleID))
        return;
    m_settings.setExcludedBundleIDs(excluded);
}

QList<SettingsController::AppCandidate>
SettingsController::runningCandidates(const QList<std::optional<QString>>& windowApplicationIds) const {
    return candidates(windowApplicationIds, Bundle::identifier(), m_settings.excludedBundleIDs(),
                      &DesktopEntries::applicationName);
}

// Keeps the first window of each application that is neither ours nor excluded, then sorts by
// name. With own id "a" and "b" excluded, the ids a, c, b, c and none leave a single row for c.
QList<SettingsController::AppCandidate>
SettingsController::candidates(const QList<std::optional<QString>>& windowApplicationIds,
                               const QString& ownID, const QSet<QString>& excluded,
                               const std::function<QString(const QString&)>& nameOf) {
    // Starting with our own id lets one test drop both our own windows and repeated ones.
    QSet<QString> seen{ownID};
    QList<AppCandidate> result;
    for (const auto& id : windowApplicationIds) {
        if (!id || id->isEmpty() || seen.contains(*id) || excluded.contains(*id))
            continue;
        seen.insert(*id);
        const QString name = nameOf ? nameOf(*id) : QString();
        // The id is known to be non-empty here, so a row without a found name still has something
        // to show.
        result << AppCandidate{*id, name.isEmpty() ? *id : name};
    }
    QCollator collator{QLocale(QLocale::Chinese, QLocale::China)};
    // Digits compare by value, so "App 2" comes before "App 10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Stable, so applications whose names compare equal stay in window order.
    std::stable_sort(result.begin(), result.end(), [&](const AppCandidate& a, const AppCandidate& b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return result;
}

std::optional<QString> SettingsController::launchAtLoginHint() const {
    // An autostart entry never waits for an approval, so only a failure has something to say.
    return m_settings.launchAtLoginError();
}

QString SettingsController::displayPath() const {
    return AppPaths::displayPath(m_settings.screenshotDirectoryURL());
}

QString SettingsController::lastCheckText() const {
    return lastCheckText(m_settings.lastUpdateCheck(), QDateTime::currentDateTimeUtc());
}

// QString::number adds no thousands separators: 1200 items start the text with "1200 条 · ".
QString SettingsController::usageText(qint64 items, qint64 bytes) {
    return QString::number(items) + QStringLiteral(" 条 · ") + byteCountText(bytes);
}

QString SettingsController::lastCheckText(const std::optional<QDateTime>& lastCheck, const QDateTime& now) {
    if (!lastCheck)
        return QStringLiteral("还没检查过");
    return QStringLiteral("上次检查：") + relativeText(*lastCheck, now);
}

// Names the largest unit that fits at least once, rounded down: 90 seconds ago reads "1分钟前", 8
// days ago "1周前". Months and years follow the calendar in UTC, while the shorter units divide
// elapsed seconds. The moments are put in order first, so the difference is not negative for a
// future date.
QString SettingsController::relativeText(const QDateTime& date, const QDateTime& now) {
    const bool future = date > now;
    const QDateTime earlier = future ? now : date;
    const QDateTime later = future ? date : now;
    const qint64 seconds = earlier.secsTo(later);
    // Whole calendar months between the two moments.
    const QDate from = earlier.toUTC().date();
    const QDate to = later.toUTC().date();
    // Counts month borders, which can be one too many. From 31 January to 1 March it gives 2, but
    // two months after 31 January is 31 March, past the later moment, so 1 remains.
    int months = (to.year() - from.year()) * 12 + (to.month() - from.month());
    if (months > 0 && earlier.toUTC().addMonths(months) > later.toUTC())
        --months;
    // Tested from the longest unit down. Weeks can reach 4, as 30 days inside a 31-day month are
    // not yet a whole month.
    QString amount;
    if (months >= 12)
        amount = QString::number(months / 12) + QStringLiteral("年");
    else if (months >= 1)
        amount = QString::number(months) + QStringLiteral("个月");
    else if (seconds >= 7 * 86400)
        amount = QString::number(seconds / (7 * 86400)) + QStringLiteral("周");
    else if (seconds >= 86400)
        amount = QString::number(seconds / 86400) + QStringLiteral("天");
    else if (seconds >= 3600)
        amount = QString::number(seconds / 3600) + QStringLiteral("小时");
    else if (seconds >= 60)
        amount = QString::number(seconds / 60) + QStringLiteral("分钟");
    else
        amount = QString::number(seconds) + QStringLiteral("秒钟");
    // Equal moments do not count as future, so they read "0秒钟前".
    return amount + (future ? QStringLiteral("后") : QStringLiteral("前"));
}

// Only the bindings fetched through text() follow the user's settings. The other keys are written
// into the sentence and must be changed here by hand when the capture keys change.
QString SettingsController::screenshotFooter(const AppSettings::Hotkeys& hotkeys) {
    const auto text = [&](HotkeyAction action) {
        // An action missing from the map shows its default binding.
        return hotkeys.value(action, HotkeyActions::defaultBinding(action)).displayString();
    };
    return QStringLiteral("热键：") + text(HotkeyAction::fullScreen) + QStringLiteral(" 全屏、") +
           text(HotkeyAction::region) + QStringLiteral(" 区域、") + text(HotkeyAction::window) +
           QStringLiteral(
               " 窗口。截之前先把屏幕冻住：拖框选区域，鼠标停在哪就高亮哪个窗口、点一下就截它；"
               "面板上实时显示光标处的颜色，C 复制颜色、Tab 切 HEX/RGB。截完停在蒙版上：⏎ 完成、") +
           HotkeyBinding::windowKeyText(QStringLiteral("C")) + QStringLiteral(" 复制、") +
           HotkeyBinding::windowKeyText(QStringLiteral("S")) + QStringLiteral(" 存文件、") +
           HotkeyBinding::windowKeyText(QStringLiteral("D")) +
           QStringLiteral(" 钉在屏幕上，⎋ 放弃。截图也会进剪贴板历史，") + text(HotkeyAction::history) +
           QStringLiteral(" 里能翻到、能搜到。");
}

// Without the grant, choosing an entry only copies it, so the text names the key the user then has
// to press.
QString SettingsController::accessibilityText(bool granted) {
    return granted ? QStringLiteral("已获「辅助功能」授权，选中即落进光标处")
                   : QStringLiteral("缺「辅助功能」授权：选中只复制，还得你自己按 ") +
                         HotkeyBinding::windowKeyText(QStringLiteral("V"));
}

QString SettingsController::dataFooter(const QString& historyFolder) {
    return QStringLiteral("所有内容只存在本机 ") + historyFolder + QStringLiteral("，不上传任何服务器。");
}

// isDir() is false for a missing path and also for a plain file, so both lead to home.
QString SettingsController::pickerStart(const QString& screenshotFolder, const QString& home) {
    return QFileInfo(screenshotFolder).isDir() ? screenshotFolder : home;
}
