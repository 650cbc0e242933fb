/*
 * Keeps the undo history as two lists: undo and redo move the last element from one to the other,
 * and a new annotation empties the redo side. The callback runs only after both lists have reached
 * their new state.
 */
#include "Annotate/AnnotationDocument.h"

#include <algorithm>

void AnnotationDocument::add(Annotation annotation) {
    m_annotations.append(std::move(annotation));
    m_redoStack.clear();
    changed();
}

bool AnnotationDocument::undo() {
    if (m_annotations.isEmpty())
        return false;
    m_redoStack.append(m_annotations.takeLast());
    changed();
    return true;
}

bool AnnotationDocument::redo() {
    if (m_redoStack.isEmpty())
        return false;
    m_annotations.append(m_redoStack.takeLast());
    changed();
    return true;
}

int AnnotationDocument::nextNumber() const {
    // Derived from the badges present, so undoing badge 3 makes the next one 3 again.
    int largest = 0;
    for (const Annotation& a : m_annotations)
        if (const auto* n = a.as<Annotation::Number>())
            largest = std::max(largest, n->value);
    return largest + 1;
}

void AnnotationDocument::changed() {
    // A copy, so a callback that replaces onChange does not destroy the running one.
    if (auto callback = onChange)
        callback();
}
