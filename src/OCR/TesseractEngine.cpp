#include "OCR/TesseractEngine.h"

#include "OCR/RecognitionImage.h"

#include <tesseract/capi.h>

#include <algorithm>
#include <atomic>
#include <dlfcn.h>

namespace {

constexpr const char* kLanguages = "chi_sim+eng";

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

// The engine handle with its language data loaded.
struct TesseractEngine::Handle {
    const Api& api;
    TessBaseAPI* base = nullptr;

    explicit Handle(const Api& a) : api(a), base(a.TessBaseAPICreate()) {}
    ~Handle() {
        if (base) {
            api.TessBaseAPIEnd(base);
            // The library keeps the dictionaries of every engine in a process-wide cache,
            // megabytes that would outlive the engine; those no other engine uses go now.
            api.TessBaseAPIClearPersistentCache(base);
            api.TessBaseAPIDelete(base);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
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

    OCRResult result;
    auto iterator = owned(api.TessBaseAPIGetIterator(base), api.TessResultIteratorDelete);
    if (iterator) {
        const TessPageIterator* page = api.TessResultIteratorGetPageIterator(iterator.get());
        const double width = gray.width() - 2.0 * prepared.padding;
        const double height = gray.height() - 2.0 * prepared.padding;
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
            const double x0 = std::clamp((left - prepared.padding) / width, 0.0, 1.0);
            const double x1 = std::clamp((right - prepared.padding) / width, 0.0, 1.0);
            const double y0 = std::clamp((top - prepared.padding) / height, 0.0, 1.0);
            const double y1 = std::clamp((bottom - prepared.padding) / height, 0.0, 1.0);
            // Origin at the bottom left.
            result.lines.push_back(OCRLine{text, QRectF(x0, 1.0 - y1, x1 - x0, y1 - y0)});
        } while (api.TessResultIteratorNext(iterator.get(), tesseract::RIL_TEXTLINE));
    }
    iterator.reset();
    api.TessBaseAPIClear(base);
    return result;
}
