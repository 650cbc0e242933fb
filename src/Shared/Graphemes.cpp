/*
 * Walks Qt's grapheme boundaries, so text is counted and cut by user-perceived characters instead
 * of UTF-16 units.
 */
#include "Shared/Graphemes.h"

#include <QTextBoundaryFinder>

namespace Graphemes {

int count(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString prefix(const QString& text, int n) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int taken = 0;
    qsizetype end = 0;
    // For "😀😀" and n = 1, end becomes 2, past both surrogates; n of zero or less gives an empty
    // string.
    while (taken < n) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
        ++taken;
    }
    return text.left(end);
}

} // namespace Graphemes
