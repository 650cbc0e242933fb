#pragma once

#include "Annotate/AnnotationWindowController.h"
#include "Storage/ClipItem.h"
#include "Storage/Expected.h"
#include "Storage/PasteboardEntry.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>

class AppSettings;
class ClipStore;
class ClipboardService;

// Opens the annotation editor on history images, keeps at most one open, and files each
// result: the PNG on the clipboard and a new image entry in the history. Main thread only.
class AnnotationService : public QObject {
    Q_OBJECT
public:
    AnnotationService(ClipStore& store, ClipboardService& clipboard, AppSettings& settings,
                      QObject* parent = nullptr);
    ~AnnotationService() override;

    // Opens the editor on a history entry's image once it is decoded, off the main thread;
    // false when the entry holds no image data. An image that turns out not to decode is
    // refused then, with a beep, a log line and an alert that says why.
    bool begin(const ClipItem& item);
    // Opens the editor on an image, closing an open one without its callbacks; a decode still
    // running for an earlier request is dropped.
    void begin(const QImage& image);

    // The open editor, if any.
    AnnotationWindowController* controller() const { return m_controller; }

    // After a result was filed, with its size in pixels.
    std::function<void(QSize)> onFinish;
    // When a result cannot be encoded.
    std::function<void(const QString& message)> onFailure;

    // The image data of a payload: non-empty PNG, else non-empty TIFF, else the first
    // non-empty entry of any type; empty when there is none.
    static QByteArray imageData(const PasteboardEntries& entries);
    // The image data of a history entry, or why there is none.
    static Expected<QByteArray, QString> imageData(const ClipItem& item);
    // The first image of the data, refused when it is empty or has more pixels than the
    // clipboard reader accepts; the error says why.
    static Expected<QImage, QString> decodeImage(const QByteArray& data);
    // The history preview of a result: "标注 1280×720".
    static QString preview(QSize size);

    // Files a finished editor's result.
    void persist(const AnnotationOutput& output);

private:
    void closeExisting();
    void record(const AnnotationOutput& output);
    // Lets go of the editor after its own callback has returned.
    void release(AnnotationWindowController* editor);

    ClipStore& m_store;
    ClipboardService& m_clipboard;
    AppSettings& m_settings;
    QPointer<AnnotationWindowController> m_controller;
    // Raised by every request; a decode that finishes after a later request is dropped.
    quint64 m_request = 0;
};
