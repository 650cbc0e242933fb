#pragma once

#include "OCR/OCREngine.h"

#include <QString>

#include <memory>

// The Tesseract LSTM engine with "chi_sim+eng": the lines are found once, and each is read by the
// engine of its script. Each engine keeps its work on its own thread: two engines each spinning
// up their own worker threads would oversubscribe the cores. The library is opened at run time, so a machine
// without it still runs Larkspan.
class TesseractEngine : public OCREngine {
public:
    // Opens the library once per process; later calls do nothing.
    static bool loadLibrary();
    // Why the library or its language data could not be used; empty when fine.
    static QString libraryError();

    TesseractEngine();
    ~TesseractEngine() override;
    TesseractEngine(const TesseractEngine&) = delete;
    TesseractEngine& operator=(const TesseractEngine&) = delete;

    OCROutcome recognize(const QImage& image, const std::atomic<bool>& cancelled) override;

private:
    struct Api;
    struct Handle;
    bool ensureInitialised();

    std::unique_ptr<Handle> m_handle;
    QString m_error;
};
