#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

// One enabled, selectable text input source as a backend reports it.
struct InputSource {
    QString id;
    // Empty when the source has no name of its own.
    QString name;
    bool isASCII = false;
    // A keyboard layout; otherwise an input-method engine.
    bool isLayout = false;

    friend bool operator==(const InputSource&, const InputSource&) = default;
};

// One kind of text input source of the session: XKB layout groups, or the engines of an
// input-method framework. Main thread only; nothing here waits on another process.
class InputSourceBackend : public QObject {
    Q_OBJECT
public:
    ~InputSourceBackend() override;

    // The enabled, selectable sources in the system's order; empty while unreachable.
    virtual QList<InputSource> sources() const = 0;
    // The selected source of this backend; none while unreachable.
    virtual std::optional<QString> currentID() const = 0;
    // Selects one of this backend's sources; the result is not reported.
    virtual void select(const QString& id) = 0;
    // Caps Lock is locked on (only the keyboard backend knows; the others say no).
    virtual bool isCapsLockOn() const { return false; }
    // While true, this backend's selection is what the user types with, whichever backend
    // changed last: a framework that sets the keyboard layout itself.
    virtual bool ownsSelection() const { return false; }

signals:
    // The enabled sources, or the backend's reachability, changed.
    void sourcesChanged();
    // Another source of this backend was selected.
    void selectionChanged();
};

namespace InputSources {

// The backends of this session, input-method frameworks first: Fcitx 5 and IBus (each watched
// on the bus and empty while not running), then XKB layout groups when the session is X11.
std::vector<std::unique_ptr<InputSourceBackend>> backends();

} // namespace InputSources
