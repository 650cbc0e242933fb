#include "App/QuitSequence.h"

#include "Capture/ScreenshotService.h"
#include "Clipboard/ClipboardService.h"
#include "OCR/TextRecognizer.h"
#include "Platform/InputHold.h"
#include "Platform/KeyboardGrab.h"
#include "Platform/Log.h"
#include "Platform/PointerGrab.h"
#include "Platform/WorkQueue.h"
#include "Shared/HotkeyManager.h"

void QuitSequence::run() {
    const auto now = WorkQueue::Clock::now();
    // 0. every grab goes first: nothing of another application waits for the steps below;
    releaseGrabs();
    // 1. the pasteboard watcher: no clip arrives any more, and its read is cut short (image work
    //    included); a step that does not look at the cancellation is not waited out;
    if (m_clipboard)
        m_clipboard->watcher().shutdown(now + PasteboardWatcher::quitGrace);
    // 2. recognition: running jobs cancelled through the engine's cancel hook, waiting ones
    //    completed as cancelled, both threads joined. One still in page layout, which does not
    //    look at the cancellation, is not waited out: the process ends around it (see main);
    if (!TextRecognizer::shutdown(now + TextRecognizer::quitGrace))
        Log::line(u"[Larkspan] 文字识别未能及时结束，随进程退出");
    // 3. the screenshot deliveries: the waiting ones still run, until the deadline, and those
    //    done go to the store here: what they posted to the main thread never runs now that
    //    the event loop has ended.
    if (m_screenshots)
        m_screenshots->finishDeliveries(now + deliveriesStopWait);
}

void QuitSequence::releaseGrabs() {
    m_hotkeys.releaseAll();
    InputHold::shared().release();
    PointerGrab::shared().release();
    KeyboardGrab::shared().release();
}
