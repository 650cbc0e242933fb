#pragma once

#include <QString>

// User-perceived characters (grapheme clusters): "😀😀" is two, "e" with a combining accent
// one, a family emoji joined by zero-width joiners one.
namespace Graphemes {

int count(const QString& text);
// The first n of them, or the whole text when it has no more.
QString prefix(const QString& text, int n);

} // namespace Graphemes
