#pragma once

#include "OCR/OCRResult.h"

#include <QImage>

#include <atomic>

// One recognition engine. An engine is used by one thread only: the queue that created it.
class OCREngine {
public:
    virtual ~OCREngine() = default;

    // Reads the text lines of image. Returns early (with an error) once cancelled turns true.
    virtual OCROutcome recognize(const QImage& image, const std::atomic<bool>& cancelled) = 0;
};
