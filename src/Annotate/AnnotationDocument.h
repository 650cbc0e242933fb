#pragma once

#include "Annotate/Annotation.h"

#include <QList>

#include <functional>

// The annotations of one image with their undo history.
class AnnotationDocument {
public:
    AnnotationDocument() = default;
    AnnotationDocument(const AnnotationDocument&) = delete;
    AnnotationDocument& operator=(const AnnotationDocument&) = delete;

    // Committed annotations in drawing order; later ones on top.
    const QList<Annotation>& annotations() const { return m_annotations; }
    // Undone annotations, the most recently undone last.
    const QList<Annotation>& redoStack() const { return m_redoStack; }

    // Called once after every change of the lists, never for a call that changes nothing.
    std::function<void()> onChange;

    // Appends the annotation and forgets what could be redone.
    void add(Annotation annotation);
    // Moves the last annotation onto the redo stack; false when there is none.
    bool undo();
    // Moves the most recently undone annotation back; false when there is none.
    bool redo();
    // One more than the largest badge number present; 1 when there is none.
    int nextNumber() const;

private:
    void changed();

    QList<Annotation> m_annotations;
    QList<Annotation> m_redoStack;
};
