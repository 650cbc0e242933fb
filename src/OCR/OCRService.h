#pragma once

#include "OCR/RecognitionQueue.h"
#include "Storage/Expected.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class ClipStore;
class TextResultPanel;

// Runs the two kinds of recognition: the one the user asked for (result window, clipboard,
// sound) and the silent indexing of screenshots for the history search. Main thread only.
class OCRService : public QObject {
    Q_OBJECT
public:
    static OCRService& shared();

    OCRService(TextResultPanel& panel, RecognitionQueue& manual, RecognitionQueue& background);

    // Opens the result window in its loading state and recognises the image; the text goes to
    // the clipboard and into the window. Returns at once.
    void copyText(const QImage& image);
    // The same for encoded image data, decoded on a worker (the window opens once it is
    // decoded). Data that cannot be used opens no window: failed, when given, gets the reason
    // on this thread.
    void copyTextFromPNG(const QByteArray& data, std::function<void(const QString& reason)> failed = {});

    // Decoded data: the image scaled down to what the recogniser reads (at most
    // maxRecognitionPixels), and a small copy for the window's preview. Else why not: data that
    // is not an image, an empty one, or one whose header claims more pixels than a pasteboard
    // image may have. Runs on any thread.
    struct Decoded {
        QImage image;
        QImage preview;
    };
    static constexpr qint64 maxRecognitionPixels = 24'000'000;
    static Expected<Decoded, QString> decode(const QByteArray& data);
    // Recognises a history entry's screenshot and stores its text in the store. Ignored while
    // the same entry is still in flight. Nothing is stored once the store is gone.
    void indexInBackground(const QString& itemID, const QByteArray& png, ClipStore& store);

    // Identifiers of the entries whose background recognition is in flight.
    const QSet<QString>& indexing() const { return m_indexing; }

private:
    void recognize(const QImage& image, const QImage& preview);
    void finishManual(quint64 ticket, const OCROutcome& outcome);
    void writeToPasteboard(const QString& text);

    TextResultPanel& m_panel;
    RecognitionQueue& m_manual;
    RecognitionQueue& m_background;
    QSet<QString> m_indexing;
    // A decode that a newer request overtook is dropped.
    quint64 m_decodeRequest = 0;
};
