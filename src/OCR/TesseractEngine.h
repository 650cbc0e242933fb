#pragma once

#include "OCR/OCREngine.h"

#include <QString>

#include <memory>

// The Tesseract LSTM engine with "chi_sim+eng": the lines are found once, and each is read by the
// engine of its script. The library's own worker threads are kept off: engines that each spun up
// their own would oversubscribe the cores. With two line readers, a page of many lines is
// shared out with a second pair of engines on a thread of its own (a WorkQueue), for a user who
// waits on the result. The library is opened at run time, so a machine without it still runs Larkspan.
class TesseractEngine : public OCREngine {
public:
    // Opens the library once per process; later calls do nothing.
    static bool loadLibrary();
    // Why the library or its language data could not be used; empty when fine.
    static QString libraryError();

    // lineReaders: 1, or 2 for a second reader of lines.
    explicit TesseractEngine(int lineReaders = 1);
    ~TesseractEngine() override;
    TesseractEngine(const TesseractEngine&) = delete;
    TesseractEngine& operator=(const TesseractEngine&) = delete;

    OCROutcome recognize(const QImage& image, const std::atomic<bool>& cancelled) override;

private:
    struct Api;
    struct Handle;
    struct LineReader;
    bool ensureInitialised();

    const int m_lineReaders;
    std::unique_ptr<Handle> m_handle;
    // After the handle: it goes first, and its thread is joined then.
    std::unique_ptr<LineReader> m_reader;
    QString m_error;
};
