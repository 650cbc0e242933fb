#include "OCR/TesseractEngine.h"

#include "OCR/RecognitionImage.h"

#include <QByteArray>
#include <QRect>
#include <QRectF>

#include <tesseract/capi.h>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>
#include <vector>

namespace {

constexpr const char* kLanguages = "chi_sim+eng";
// Each line is read again by an engine that knows its script alone. With both languages, a
// short Chinese word between full-width marks is taken for English ("（重要）" as "(BE)"), and
// English words lose their spaces to the Chinese model ("foxjumps overthe").
constexpr const char* kChineseLanguage = "chi_sim";
constexpr const char* kEnglishLanguage = "eng";

bool holdsCJK(const QString& text) {
    const QList<uint> points = text.toUcs4();
    return std::any_of(points.begin(), points.end(), [](uint c) { return RecognitionImage::isCJK(c); });
}

} // namespace

// The C interface of the library, resolved with dlsym.
struct TesseractEngine::Api {
#define LARKSPAN_TESS_FN(name) decltype(&::name) name = nullptr
    LARKSPAN_TESS_FN(TessBaseAPICreate);
    LARKSPAN_TESS_FN(TessBaseAPIDelete);
    LARKSPAN_TESS_FN(TessBaseAPIEnd);
    LARKSPAN_TESS_FN(TessBaseAPIClearPersistentCache);
    LARKSPAN_TESS_FN(TessBaseAPIInit2);
    LARKSPAN_TESS_FN(TessBaseAPISetVariable);
    LARKSPAN_TESS_FN(TessBaseAPISetPageSegMode);
    LARKSPAN_TESS_FN(TessBaseAPISetImage);
    LARKSPAN_TESS_FN(TessBaseAPISetSourceResolution);
    LARKSPAN_TESS_FN(TessBaseAPIRecognize);
    LARKSPAN_TESS_FN(TessBaseAPIGetIterator);
    LARKSPAN_TESS_FN(TessBaseAPIGetUTF8Text);
    LARKSPAN_TESS_FN(TessBaseAPIClear);
    LARKSPAN_TESS_FN(TessResultIteratorDelete);
    LARKSPAN_TESS_FN(TessResultIteratorGetPageIterator);
    LARKSPAN_TESS_FN(TessResultIteratorGetUTF8Text);
    LARKSPAN_TESS_FN(TessResultIteratorNext);
    LARKSPAN_TESS_FN(TessPageIteratorBoundingBox);
    LARKSPAN_TESS_FN(TessDeleteText);
    LARKSPAN_TESS_FN(TessMonitorCreate);
    LARKSPAN_TESS_FN(TessMonitorDelete);
    LARKSPAN_TESS_FN(TessMonitorSetCancelFunc);
    LARKSPAN_TESS_FN(TessMonitorSetCancelThis);
#undef LARKSPAN_TESS_FN

    QString error;

    static const Api& instance() {
        static const Api api = load();
        return api;
    }

private:
    static Api load() {
        Api api;
        // Never closed: the library holds unique C++ symbols, which keep it loaded anyway.
        void* library = dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            api.error = QStringLiteral("找不到文字识别库 libtesseract");
            return api;
        }
        bool complete = true;
        auto resolve = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library, name));
            complete = complete && fn;
        };
#define LARKSPAN_TESS_RESOLVE(name) resolve(api.name, #name)
        LARKSPAN_TESS_RESOLVE(TessBaseAPICreate);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIDelete);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIEnd);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIClearPersistentCache);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIInit2);
        LARKSPAN_TESS_RESOLVE(TessBaseAPISetVariable);
        LARKSPAN_TESS_RESOLVE(TessBaseAPISetPageSegMode);
        LARKSPAN_TESS_RESOLVE(TessBaseAPISetImage);
        LARKSPAN_TESS_RESOLVE(TessBaseAPISetSourceResolution);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIRecognize);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIGetIterator);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIGetUTF8Text);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIClear);
        LARKSPAN_TESS_RESOLVE(TessResultIteratorDelete);
        LARKSPAN_TESS_RESOLVE(TessResultIteratorGetPageIterator);
        LARKSPAN_TESS_RESOLVE(TessResultIteratorGetUTF8Text);
        LARKSPAN_TESS_RESOLVE(TessResultIteratorNext);
        LARKSPAN_TESS_RESOLVE(TessPageIteratorBoundingBox);
        LARKSPAN_TESS_RESOLVE(TessDeleteText);
        LARKSPAN_TESS_RESOLVE(TessMonitorCreate);
        LARKSPAN_TESS_RESOLVE(TessMonitorDelete);
        LARKSPAN_TESS_RESOLVE(TessMonitorSetCancelFunc);
        LARKSPAN_TESS_RESOLVE(TessMonitorSetCancelThis);
#undef LARKSPAN_TESS_RESOLVE
        if (!complete)
            api.error = QStringLiteral("文字识别库 libtesseract 的版本不受支持");
        return api;
    }
};

// The engine handle with its language data loaded, and the single-script engines once a line
// has needed them.
struct TesseractEngine::Handle {
    const Api& api;
    TessBaseAPI* base = nullptr;

    explicit Handle(const Api& a) : api(a), base(a.TessBaseAPICreate()) {}
    ~Handle() {
        for (Script& script : m_scripts)
            end(script.engine);
        end(base);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // The engine of one script for single lines, made on first use; null when its data cannot
    // be loaded, and then the mixed reading stands.
    TessBaseAPI* lineEngine(bool chinese) {
        Script& script = m_scripts[chinese ? 0 : 1];
        if (script.engine || script.failed)
            return script.engine;
        TessBaseAPI* made = api.TessBaseAPICreate();
        if (!made || api.TessBaseAPIInit2(made, nullptr, chinese ? kChineseLanguage : kEnglishLanguage,
                                          tesseract::OEM_LSTM_ONLY) != 0) {
            end(made);
            script.failed = true;
            return nullptr;
        }
        api.TessBaseAPISetPageSegMode(made, tesseract::PSM_SINGLE_LINE);
        api.TessBaseAPISetVariable(made, "debug_file", "/dev/null");
        script.engine = made;
        return made;
    }

private:
    void end(TessBaseAPI* engine) {
        if (!engine)
            return;
        api.TessBaseAPIEnd(engine);
        // The library keeps the dictionaries of every engine in a process-wide cache,
        // megabytes that would outlive the engine; those no other engine uses go now.
        api.TessBaseAPIClearPersistentCache(engine);
        api.TessBaseAPIDelete(engine);
    }

    struct Script {
        TessBaseAPI* engine = nullptr;
        bool failed = false;
    };
    Script m_scripts[2];
};

namespace {

// The library parallelises its network layers with OpenMP, four threads per engine. The OpenMP
// runtime is loaded with Qt already (libb2), before any variable set here could reach it, so
// the limit is set per engine thread: no nested levels means every parallel region of this
// thread runs on this thread alone.
void limitOpenMPToThisThread() {
    void* gomp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!gomp)
        return;
    using SetInt = void (*)(int);
    if (auto setLevels = reinterpret_cast<SetInt>(dlsym(gomp, "omp_set_max_active_levels")))
        setLevels(0);
    if (auto setThreads = reinterpret_cast<SetInt>(dlsym(gomp, "omp_set_num_threads")))
        setThreads(1);
    dlclose(gomp);
}

template <class T, class Deleter> auto owned(T* pointer, Deleter deleter) {
    return std::unique_ptr<T, Deleter>(pointer, deleter);
}

} // namespace

bool TesseractEngine::loadLibrary() {
    return Api::instance().error.isEmpty();
}

QString TesseractEngine::libraryError() {
    return Api::instance().error;
}

TesseractEngine::TesseractEngine() = default;

TesseractEngine::~TesseractEngine() = default;

bool TesseractEngine::ensureInitialised() {
    if (m_handle)
        return true;
    const Api& api = Api::instance();
    if (!api.error.isEmpty()) {
        m_error = api.error;
        return false;
    }
    limitOpenMPToThisThread();
    auto handle = std::make_unique<Handle>(api);
    if (!handle->base ||
        api.TessBaseAPIInit2(handle->base, nullptr, kLanguages, tesseract::OEM_LSTM_ONLY) != 0) {
        m_error = QStringLiteral("无法加载文字识别语言数据（%1）").arg(QLatin1String(kLanguages));
        return false;
    }
    api.TessBaseAPISetPageSegMode(handle->base, tesseract::PSM_AUTO);
    // Warnings about resolution and the like would go to our standard error as noise.
    api.TessBaseAPISetVariable(handle->base, "debug_file", "/dev/null");
    m_handle = std::move(handle);
    m_error.clear();
    return true;
}

OCROutcome TesseractEngine::recognize(const QImage& image, const std::atomic<bool>& cancelled) {
    if (!ensureInitialised())
        return OCRError{m_error};
    if (image.isNull())
        return OCRError{QStringLiteral("图像无效")};
    if (cancelled.load())
        return OCRError::cancelled();

    const Api& api = m_handle->api;
    TessBaseAPI* base = m_handle->base;
    const RecognitionImage::Prepared prepared = RecognitionImage::prepare(image);
    const QImage& gray = prepared.gray;
    api.TessBaseAPISetImage(base, gray.constBits(), gray.width(), gray.height(), 1, int(gray.bytesPerLine()));
    api.TessBaseAPISetSourceResolution(base, 96);

    // Preparing a large picture takes a while, and the layout step that follows does not look
    // at the cancellation.
    if (cancelled.load())
        return OCRError::cancelled();
    auto monitor = owned(api.TessMonitorCreate(), api.TessMonitorDelete);
    api.TessMonitorSetCancelThis(monitor.get(), const_cast<std::atomic<bool>*>(&cancelled));
    api.TessMonitorSetCancelFunc(
        monitor.get(), [](void* flag, int) { return static_cast<std::atomic<bool>*>(flag)->load(); });
    const int status = api.TessBaseAPIRecognize(base, monitor.get());
    if (cancelled.load()) {
        api.TessBaseAPIClear(base);
        return OCRError::cancelled();
    }
    if (status != 0) {
        api.TessBaseAPIClear(base);
        return OCRError{QStringLiteral("文字识别未能完成")};
    }

    struct Reading {
        QString text;
        QRect box; // prepared pixels
    };
    std::vector<Reading> readings;
    auto iterator = owned(api.TessBaseAPIGetIterator(base), api.TessResultIteratorDelete);
    if (iterator) {
        const TessPageIterator* page = api.TessResultIteratorGetPageIterator(iterator.get());
        do {
            char* raw = api.TessResultIteratorGetUTF8Text(iterator.get(), tesseract::RIL_TEXTLINE);
            if (!raw)
                continue;
            const QString text = RecognitionImage::joinCJK(QString::fromUtf8(raw));
            api.TessDeleteText(raw);
            int left = 0, top = 0, right = 0, bottom = 0;
            if (text.isEmpty() ||
                !api.TessPageIteratorBoundingBox(page, tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                continue;
            readings.push_back(Reading{text, QRect(left, top, right - left, bottom - top)});
        } while (api.TessResultIteratorNext(iterator.get(), tesseract::RIL_TEXTLINE));
    }
    iterator.reset();
    api.TessBaseAPIClear(base);

    for (Reading& reading : readings) {
        const bool chinese = holdsCJK(reading.text);
        TessBaseAPI* engine = m_handle->lineEngine(chinese);
        if (!engine)
            continue;
        // The line's box in source pixels, cut from the unscaled image. Chinese is enlarged on
        // its own; English keeps the scale that the whole image was read at.
        const QRect line = QRectF((reading.box.x() - prepared.padding) / prepared.scale,
                                  (reading.box.y() - prepared.padding) / prepared.scale,
                                  reading.box.width() / prepared.scale, reading.box.height() / prepared.scale)
                               .toAlignedRect();
        const double factor = chinese ? RecognitionImage::chineseLineScale(line.height()) : prepared.scale;
        const QImage piece = RecognitionImage::lineImage(prepared.source, line, factor);
        if (piece.isNull())
            continue;
        api.TessBaseAPISetImage(engine, piece.constBits(), piece.width(), piece.height(), 1,
                                int(piece.bytesPerLine()));
        api.TessBaseAPISetSourceResolution(engine, 96);
        const int lineStatus = api.TessBaseAPIRecognize(engine, monitor.get());
        if (cancelled.load()) {
            api.TessBaseAPIClear(engine);
            return OCRError::cancelled();
        }
        if (lineStatus == 0) {
            if (char* raw = api.TessBaseAPIGetUTF8Text(engine)) {
                const QString text = RecognitionImage::joinCJK(QString::fromUtf8(raw).simplified());
                api.TessDeleteText(raw);
                // A second reading that lost the Chinese (a glyph cut off, say) is not better.
                if (!text.isEmpty() && holdsCJK(text) == chinese)
                    reading.text = text;
            }
        }
        api.TessBaseAPIClear(engine);
    }

    OCRResult result;
    const double width = gray.width() - 2.0 * prepared.padding;
    const double height = gray.height() - 2.0 * prepared.padding;
    for (const Reading& reading : readings) {
        const QRect& box = reading.box;
        const double x0 = std::clamp((box.left() - prepared.padding) / width, 0.0, 1.0);
        const double x1 = std::clamp((box.left() + box.width() - prepared.padding) / width, 0.0, 1.0);
        const double y0 = std::clamp((box.top() - prepared.padding) / height, 0.0, 1.0);
        const double y1 = std::clamp((box.top() + box.height() - prepared.padding) / height, 0.0, 1.0);
        // Origin at the bottom left.
        result.lines.push_back(OCRLine{reading.text, QRectF(x0, 1.0 - y1, x1 - x0, y1 - y0)});
    }
    return result;
}
