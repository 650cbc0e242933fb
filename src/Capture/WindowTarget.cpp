/*
 * Joins owner and title, leaving out a title that adds nothing.
 */
#include "Capture/WindowTarget.h"

QString WindowTarget::label() const {
    if (title.isEmpty() || title == owner)
        return owner;
    return owner + QStringLiteral(" — ") + title;
}
