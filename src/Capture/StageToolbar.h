#pragma once

#include "Annotate/Annotation.h"
#include "Capture/CaptureStage.h"

#include <QList>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>

class AnnotationDocument;
class AppSettings;
class InkDotButton;
class QFrame;
class QHBoxLayout;
class SegmentedControl;

// The capture stage's floating toolbar: the six tools, the seven inks, three widths, undo and
// redo, and copy, recognise, save, pin, finish and cancel. It reports the user's choices; the
// ink and width chosen are saved at once and start the next stage.
class StageToolbar : public QWidget {
    Q_OBJECT
public:
    static constexpr int barHeight = 42;

    explicit StageToolbar(AppSettings& settings, QWidget* parent = nullptr);
    ~StageToolbar() override;

    std::function<void(CaptureStage::Action)> onAction;
    std::function<void()> onCancel;
    std::function<void()> onRecognize;
    std::function<void(AnnotationTool)> onTool;
    std::function<void(Ink)> onInk;
    std::function<void(double points)> onWidth;
    std::function<void(double points)> onFontSize;
    std::function<void()> onUndo;
    std::function<void()> onRedo;

    // Read to enable undo and redo; the toolbar never keeps the document alive.
    void setDocument(std::weak_ptr<AnnotationDocument> document);

    AnnotationTool currentTool() const { return m_currentTool; }
    // A tool chosen elsewhere (a digit key): shown, not reported and not saved.
    void showTool(AnnotationTool tool);
    Ink currentInk() const { return m_currentInk; }
    double currentWidth() const { return m_currentWidth; }
    double currentFontSize() const { return m_currentFontSize; }

    QWidget& stack() const { return *m_stack; }
    SegmentedControl& toolControl() const { return *m_toolControl; }
    SegmentedControl& widthControl() const { return *m_widthControl; }
    const QList<InkDotButton*>& dots() const { return m_dots; }
    QToolButton* undoButton() const { return m_undoButton; }
    QToolButton* redoButton() const { return m_redoButton; }
    // The buttons in stack order: undo, redo, copy, recognise, save, pin, finish, cancel.
    const QList<QToolButton*>& buttons() const { return m_buttons; }

    // The toolbar's width: the stack's fitting width, rounded up, plus 20.
    int fittingWidth() const;

    void refreshUndoState();

    // The controls' actions.
    void toolChanged();
    void inkChanged(int tag);
    void widthChanged();
    void undoTapped();
    void redoTapped();
    void copyTapped();
    void recognizeTapped();
    void saveTapped();
    void pinTapped();
    void doneTapped();
    void cancelTapped();

    // Tooltip of a tool's segment: its name and its digit key, "矩形 (1)".
    static QString toolTip(AnnotationTool tool);
    // The picture of a toolbar symbol in the button text colour; empty for an unknown name.
    static QIcon symbol(const QString& name);
    // A separator 1 pixel wide and 16 high.
    static QFrame* divider();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QToolButton* addButton(const QString& symbolName, const QString& tip, void (StageToolbar::*action)());
    void layoutStack();

    AppSettings& m_settings;
    std::weak_ptr<AnnotationDocument> m_document;
    AnnotationTool m_currentTool = AnnotationTool::rectangle;
    Ink m_currentInk;
    double m_currentWidth = 0;
    double m_currentFontSize = 0;
    QWidget* m_stack = nullptr;
    QHBoxLayout* m_row = nullptr;
    SegmentedControl* m_toolControl = nullptr;
    SegmentedControl* m_widthControl = nullptr;
    QList<InkDotButton*> m_dots;
    QToolButton* m_undoButton = nullptr;
    QToolButton* m_redoButton = nullptr;
    QList<QToolButton*> m_buttons;
};
