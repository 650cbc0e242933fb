/*
 * Joins the recognised lines into one text, in the order they are stored.
 */
#include "OCR/OCRResult.h"

#include <QStringList>

QString OCRResult::text() const {
    QStringList texts;
    texts.reserve(qsizetype(lines.size()));
    for (const OCRLine& line : lines)
        texts.append(line.text);
    return texts.join(u'\n');
}
