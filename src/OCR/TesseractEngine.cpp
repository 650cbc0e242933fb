#include "OCR/TesseractEngine.h"

#include "OCR/ReadingChoice.h"
#include "OCR/RecognitionImage.h"
#include "Platform/WorkQueue.h"

#include <QByteArray>
#include <QRect>
#include <QRectF>
#include <QScopeGuard>

#include <tesseract/capi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kLanguages = "chi_sim+eng";
// Each line is read by an engine that knows its script alone. With both languages in one engine,
// a short Chinese word between full-width marks is taken for English ("（重要）" as "(BE)"), and
// English words lose their spaces to the Chinese model ("foxjumps overthe").
constexpr const char* kChineseLanguage = "chi_sim";
constexpr const char* kEnglishLanguage = "eng";
// The engine alone, as it reads a picture by itself: both languages in one engine, its own
// layout, thresholding and inversion.
constexpr const char* kPlainLanguages = "chi_sim+eng";
// A line the English engine reads with a word less sure than this is read by the Chinese one as
// well: English words come back at 80 and more, Chinese read as English at 45 at most.
constexpr int kSureEnglish = 70;
// A second reader of lines loads in about the time one reader takes for this many lines.
constexpr std::size_t kLinesForASecondReader = 12;
// The buttons of a title bar are read as a few characters the engine is unsure of (frames as
// 回 and 四, at 45 at most); a line of such characters written plainly is read surer.
constexpr int kSureOfButtons = 50;
// A line or cell narrower than this many times its height is short.
constexpr int kShortCell = 4;

template <class T, class Deleter> auto owned(T* pointer, Deleter deleter) {
    return std::unique_ptr<T, Deleter>(pointer, deleter);
}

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
    LARKSPAN_TESS_FN(TessBaseAPIGetUTF8Text);
    LARKSPAN_TESS_FN(TessBaseAPIAnalyseLayout);
    LARKSPAN_TESS_FN(TessBaseAPIAllWordConfidences);
    LARKSPAN_TESS_FN(TessDeleteIntArray);
    LARKSPAN_TESS_FN(TessPageIteratorNext);
    LARKSPAN_TESS_FN(TessPageIteratorDelete);
    LARKSPAN_TESS_FN(TessBaseAPIClear);
    LARKSPAN_TESS_FN(TessPageIteratorBoundingBox);
    LARKSPAN_TESS_FN(TessDeleteText);
    LARKSPAN_TESS_FN(TessMonitorCreate);
    LARKSPAN_TESS_FN(TessMonitorDelete);
    LARKSPAN_TESS_FN(TessMonitorSetCancelFunc);
    LARKSPAN_TESS_FN(TessMonitorSetCancelThis);
    LARKSPAN_TESS_FN(TessBaseAPIMeanTextConf);
    LARKSPAN_TESS_FN(TessBaseAPIGetIterator);
    LARKSPAN_TESS_FN(TessResultIteratorDelete);
    LARKSPAN_TESS_FN(TessResultIteratorNext);
    LARKSPAN_TESS_FN(TessResultIteratorGetUTF8Text);
    LARKSPAN_TESS_FN(TessResultIteratorConfidence);
    LARKSPAN_TESS_FN(TessResultIteratorGetPageIteratorConst);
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
        LARKSPAN_TESS_RESOLVE(TessBaseAPIGetUTF8Text);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIAnalyseLayout);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIAllWordConfidences);
        LARKSPAN_TESS_RESOLVE(TessDeleteIntArray);
        LARKSPAN_TESS_RESOLVE(TessPageIteratorNext);
        LARKSPAN_TESS_RESOLVE(TessPageIteratorDelete);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIClear);
        LARKSPAN_TESS_RESOLVE(TessPageIteratorBoundingBox);
        LARKSPAN_TESS_RESOLVE(TessDeleteText);
        LARKSPAN_TESS_RESOLVE(TessMonitorCreate);
        LARKSPAN_TESS_RESOLVE(TessMonitorDelete);
        LARKSPAN_TESS_RESOLVE(TessMonitorSetCancelFunc);
        LARKSPAN_TESS_RESOLVE(TessMonitorSetCancelThis);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIMeanTextConf);
        LARKSPAN_TESS_RESOLVE(TessBaseAPIGetIterator);
        LARKSPAN_TESS_RESOLVE(TessResultIteratorDelete);
        LARKSPAN_TESS_RESOLVE(TessResultIteratorNext);
        LARKSPAN_TESS_RESOLVE(TessResultIteratorGetUTF8Text);
        LARKSPAN_TESS_RESOLVE(TessResultIteratorConfidence);
        LARKSPAN_TESS_RESOLVE(TessResultIteratorGetPageIteratorConst);
#undef LARKSPAN_TESS_RESOLVE
        if (!complete)
            api.error = QStringLiteral("文字识别库 libtesseract 的版本不受支持");
        return api;
    }
};

// The two engines with their language data loaded: the English one also finds the lines.
struct TesseractEngine::Handle {
    const Api& api;
    TessBaseAPI* chinese = nullptr;
    TessBaseAPI* english = nullptr;
    // The engine alone, made on the first picture it reads.
    TessBaseAPI* plain = nullptr;

    using Monitor = std::unique_ptr<ETEXT_DESC, decltype(&::TessMonitorDelete)>;

    explicit Handle(const Api& a) : api(a) {}
    ~Handle() {
        end(chinese);
        end(english);
        end(plain);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Makes the engine of one language; false when its data cannot be loaded.
    bool load(TessBaseAPI*& engine, const char* language, bool invertsItself = false) {
        engine = api.TessBaseAPICreate();
        if (!engine || api.TessBaseAPIInit2(engine, nullptr, language, tesseract::OEM_LSTM_ONLY) != 0)
            return false;
        // Warnings about resolution and the like would go to our standard error as noise.
        api.TessBaseAPISetVariable(engine, "debug_file", "/dev/null");
        // Dark themes are inverted before reading; the library would otherwise read every
        // line it is unsure of a second time, inverted, and Chinese is such a line to the
        // English engine.
        if (!invertsItself)
            api.TessBaseAPISetVariable(engine, "tessedit_do_invert", "0");
        return true;
    }

    // One line of prepared.source read by the Chinese or the English engine; leastSure, when
    // given, gets the confidence of its least sure word (0-100), and meanSure their mean.
    QString readLine(const RecognitionImage::Prepared& prepared, const QRect& line, bool chineseScript,
                     ETEXT_DESC* monitor, int* leastSure = nullptr, int* meanSure = nullptr) {
        TessBaseAPI* engine = chineseScript ? chinese : english;
        // Chinese is enlarged on its own: small characters lose strokes otherwise. English is read
        // at the scale that keeps its word spaces.
        // A short cell ("77") is enlarged too: at its own size the engine reads a doubled
        // letter once.
        const bool shortCell = line.width() < kShortCell * line.height();
        const double factor = chineseScript ? RecognitionImage::chineseLineScale(line.height())
                              : shortCell ? std::max(2.0, RecognitionImage::englishLineScale(prepared.scale))
                                          : RecognitionImage::englishLineScale(prepared.scale);
        const QImage piece = RecognitionImage::lineImage(prepared.source, line, factor);
        if (piece.isNull())
            return {};
        api.TessBaseAPISetImage(engine, piece.constBits(), piece.width(), piece.height(), 1,
                                int(piece.bytesPerLine()));
        api.TessBaseAPISetSourceResolution(engine, 96);
        QString text;
        if (api.TessBaseAPIRecognize(engine, monitor) == 0) {
            if (char* raw = api.TessBaseAPIGetUTF8Text(engine)) {
                text = RecognitionImage::joinCJK(QString::fromUtf8(raw).simplified());
                api.TessDeleteText(raw);
            }
            if (meanSure)
                *meanSure = api.TessBaseAPIMeanTextConf(engine);
            if (leastSure) {
                *leastSure = 100;
                if (int* sureness = api.TessBaseAPIAllWordConfidences(engine)) {
                    for (const int* word = sureness; *word >= 0; ++word)
                        *leastSure = std::min(*leastSure, *word);
                    api.TessDeleteIntArray(sureness);
                }
            }
        }
        api.TessBaseAPIClear(engine);
        return text;
    }

    // One line read cell by cell (a table's row mixes scripts, and the engine reads marks into
    // the wide gaps between cells), the cells' texts joined; sure gets their confidence.
    QString readLineByCells(const RecognitionImage::Prepared& prepared, const QRect& line,
                            ETEXT_DESC* monitor, const std::atomic<bool>& cancelled, double& sure) {
        const std::vector<QRect> cells = RecognitionImage::cellsOf(prepared.source, line);
        if (cells.size() == 1)
            return readLineOfItsScript(prepared, line, monitor, cancelled, sure);
        QString text;
        double weighted = 0;
        int characters = 0;
        for (const QRect& cell : cells) {
            if (cancelled.load())
                break;
            double cellSure = 0;
            const QString read = readLineOfItsScript(prepared, cell, monitor, cancelled, cellSure);
            if (read.isEmpty())
                continue;
            text = text.isEmpty() ? read : RecognitionImage::joinCJK(text + u' ' + read);
            weighted += cellSure * read.size();
            characters += int(read.size());
        }
        sure = characters ? weighted / characters : 0;
        return text;
    }

    // One line read first by the engine that the ink's shape suggests; the other engine reads
    // only what the first did not make sense of. sure gets the confidence of the reading kept.
    QString readLineOfItsScript(const RecognitionImage::Prepared& prepared, const QRect& line,
                                ETEXT_DESC* monitor, const std::atomic<bool>& cancelled, double& sure) {
        QString text;
        int leastSure = 100; // of the reading kept
        int meanSure = 0;
        if (RecognitionImage::looksCJK(prepared.source, line)) {
            text = readLine(prepared, line, true, monitor, &leastSure, &meanSure);
            if (!holdsCJK(text) && !cancelled.load()) {
                // No Chinese after all: English keeps its word spaces with its own engine.
                int englishSure = 0, englishMean = 0;
                const QString english = readLine(prepared, line, false, monitor, &englishSure, &englishMean);
                if (!english.isEmpty()) {
                    text = english;
                    leastSure = englishSure;
                    meanSure = englishMean;
                }
            }
        } else {
            text = readLine(prepared, line, false, monitor, &leastSure, &meanSure);
            if ((text.isEmpty() || leastSure < kSureEnglish) && !cancelled.load()) {
                int chineseSure = 0, chineseMean = 0;
                const QString chinese = readLine(prepared, line, true, monitor, &chineseSure, &chineseMean);
                if (holdsCJK(chinese) || text.isEmpty()) {
                    text = chinese;
                    leastSure = chineseSure;
                    meanSure = chineseMean;
                }
            }
        }
        sure = meanSure;
        if (leastSure < kSureOfButtons && RecognitionImage::looksLikeButtons(prepared.source, line))
            return {};
        return text;
    }

    // The lines of the plain picture (Format_RGB888) as the engine alone reads them, with their
    // confidence; nothing when its engine cannot be made.
    std::vector<ReadingChoice::Line> readPlain(const QImage& picture, ETEXT_DESC* monitor) {
        if (!plain && !load(plain, kPlainLanguages, true)) {
            end(plain);
            plain = nullptr;
            return {};
        }
        std::vector<ReadingChoice::Line> lines;
        api.TessBaseAPISetPageSegMode(plain, tesseract::PSM_AUTO);
        api.TessBaseAPISetImage(plain, picture.constBits(), picture.width(), picture.height(), 3,
                                int(picture.bytesPerLine()));
        api.TessBaseAPISetSourceResolution(plain, 96);
        if (api.TessBaseAPIRecognize(plain, monitor) == 0) {
            if (auto it = owned(api.TessBaseAPIGetIterator(plain), api.TessResultIteratorDelete)) {
                do {
                    int left = 0, top = 0, right = 0, bottom = 0;
                    if (!api.TessPageIteratorBoundingBox(api.TessResultIteratorGetPageIteratorConst(it.get()),
                                                         tesseract::RIL_TEXTLINE, &left, &top, &right,
                                                         &bottom))
                        continue;
                    QString text;
                    if (char* raw = api.TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_TEXTLINE)) {
                        text = RecognitionImage::joinCJK(
                            ReadingChoice::withoutRules(QString::fromUtf8(raw).simplified()));
                        api.TessDeleteText(raw);
                    }
                    lines.push_back({QRect(left, top, right - left, bottom - top), text,
                                     api.TessResultIteratorConfidence(it.get(), tesseract::RIL_TEXTLINE)});
                } while (api.TessResultIteratorNext(it.get(), tesseract::RIL_TEXTLINE));
            }
        }
        api.TessBaseAPIClear(plain);
        return lines;
    }

    // A monitor that ends the engine's work once cancelled turns true.
    Monitor monitorOf(const std::atomic<bool>& cancelled) {
        Monitor monitor(api.TessMonitorCreate(), api.TessMonitorDelete);
        api.TessMonitorSetCancelThis(monitor.get(), const_cast<std::atomic<bool>*>(&cancelled));
        api.TessMonitorSetCancelFunc(
            monitor.get(), [](void* flag, int) { return static_cast<std::atomic<bool>*>(flag)->load(); });
        return monitor;
    }

    // Reads the lines that no other reader has taken yet, into texts, until none is left or the
    // work is cancelled.
    void readTakenLines(const RecognitionImage::Prepared& prepared, const std::vector<QRect>& lines,
                        std::vector<ReadingChoice::Line>& texts, std::atomic<std::size_t>& next,
                        const std::atomic<bool>& cancelled) {
        api.TessBaseAPISetPageSegMode(chinese, tesseract::PSM_SINGLE_LINE);
        api.TessBaseAPISetPageSegMode(english, tesseract::PSM_SINGLE_LINE);
        // A monitor per reader: the library writes its progress into it.
        const auto monitor = monitorOf(cancelled);
        for (std::size_t i = next++; i < lines.size() && !cancelled.load(); i = next++) {
            texts[i].box = lines[i];
            texts[i].text = readLineByCells(prepared, lines[i], monitor.get(), cancelled, texts[i].sure);
        }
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

} // namespace

// A second reader of lines, with engines of its own on a thread of its own: the lines of one
// picture are shared out between it and the engine's thread as each becomes free.
struct TesseractEngine::LineReader {
    // Made and used on the reader's thread.
    std::unique_ptr<Handle> handle;
    // Last: its thread is joined before the engines go.
    WorkQueue thread;

    explicit LineReader(const Api& api)
        : thread(QStringLiteral("ink.moro.larkspan.ocr.lines"),
                 WorkQueue::Options{
                     WorkQueue::Importance::userInitiated, QByteArrayLiteral("ocr-lines"), {}, {}}) {
        // Loaded while the engine's own thread already reads.
        thread.post([this, &api](std::stop_token) {
            limitOpenMPToThisThread();
            auto loaded = std::make_unique<Handle>(api);
            if (loaded->load(loaded->chinese, kChineseLanguage) &&
                loaded->load(loaded->english, kEnglishLanguage))
                handle = std::move(loaded);
        });
    }
};

bool TesseractEngine::loadLibrary() {
    return Api::instance().error.isEmpty();
}

QString TesseractEngine::libraryError() {
    return Api::instance().error;
}

TesseractEngine::TesseractEngine(int lineReaders) : m_lineReaders(std::max(1, lineReaders)) {}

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
    if (!handle->load(handle->chinese, kChineseLanguage) ||
        !handle->load(handle->english, kEnglishLanguage)) {
        m_error = QStringLiteral("无法加载文字识别语言数据（%1）").arg(QLatin1String(kLanguages));
        return false;
    }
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
    const RecognitionImage::Prepared prepared = RecognitionImage::prepare(image);
    const QImage& gray = prepared.gray;
    // Preparing a large picture takes a while, and the layout step that follows does not look
    // at the cancellation.
    if (cancelled.load())
        return OCRError::cancelled();

    // The lines are found once, without reading them: each is read afterwards by the engine of
    // its script alone.
    TessBaseAPI* finder = m_handle->english;
    api.TessBaseAPISetPageSegMode(finder, tesseract::PSM_AUTO);
    api.TessBaseAPISetImage(finder, gray.constBits(), gray.width(), gray.height(), 1,
                            int(gray.bytesPerLine()));
    api.TessBaseAPISetSourceResolution(finder, 96);
    std::vector<QRect> boxes; // prepared pixels
    if (auto layout = owned(api.TessBaseAPIAnalyseLayout(finder), api.TessPageIteratorDelete)) {
        do {
            int left = 0, top = 0, right = 0, bottom = 0;
            if (api.TessPageIteratorBoundingBox(layout.get(), tesseract::RIL_WORD, &left, &top, &right,
                                                &bottom))
                boxes.emplace_back(left, top, right - left, bottom - top);
        } while (api.TessPageIteratorNext(layout.get(), tesseract::RIL_WORD));
    }
    api.TessBaseAPIClear(finder);
    if (cancelled.load())
        return OCRError::cancelled();

    // The lines in source pixels, to be cut from the unscaled image.
    std::vector<QRect> pieces;
    pieces.reserve(boxes.size());
    for (const QRect& box : boxes)
        pieces.push_back(QRectF((box.x() - prepared.padding) / prepared.scale,
                                (box.y() - prepared.padding) / prepared.scale, box.width() / prepared.scale,
                                box.height() / prepared.scale)
                             .toAlignedRect());
    const std::vector<QRect> lines =
        RecognitionImage::textLines(prepared.source, pieces, prepared.background, prepared.lineHeight);
    std::vector<ReadingChoice::Line> texts(lines.size());
    std::atomic<std::size_t> next{0};
    // Made for a page, not for a few lines: its engines cost tens of megabytes until released.
    if (m_lineReaders > 1 && lines.size() >= kLinesForASecondReader && !m_reader)
        m_reader = std::make_unique<LineReader>(api);
    // The reader joins in once its engines are loaded; lines it would take after this thread has
    // read the last one are none of its business, and this thread never waits for its loading.
    struct Sharing {
        std::mutex mutex;
        std::condition_variable idle;
        bool closed = false;
        bool reading = false;
    };
    const auto sharing = std::make_shared<Sharing>();
    if (m_reader && lines.size() >= kLinesForASecondReader) {
        m_reader->thread.post([reader = m_reader.get(), sharing, &prepared, &lines, &texts, &next,
                               &cancelled](std::stop_token) {
            {
                std::lock_guard lock(sharing->mutex);
                if (sharing->closed || !reader->handle)
                    return;
                sharing->reading = true;
            }
            // What it reads belongs to the recognition, which waits while it reads.
            const auto done = qScopeGuard([&] {
                std::lock_guard lock(sharing->mutex);
                sharing->reading = false;
                sharing->idle.notify_all();
            });
            reader->handle->readTakenLines(prepared, lines, texts, next, cancelled);
        });
    }
    {
        const auto close = qScopeGuard([&] {
            std::unique_lock lock(sharing->mutex);
            sharing->closed = true;
            sharing->idle.wait(lock, [&] { return !sharing->reading; });
        });
        m_handle->readTakenLines(prepared, lines, texts, next, cancelled);
    }
    if (cancelled.load())
        return OCRError::cancelled();

    // Where the preparation misfired (a rule it took for text, strokes it took for a rule), the
    // engine alone on the plain picture may read surer: that reading is taken there. Read only
    // round the lines the preparation is unsure of: on the whole of a screen it would take
    // longer than all the rest.
    std::vector<ReadingChoice::Line> plain;
    const std::vector<QRect> regions = ReadingChoice::unsureRegions(texts, image.rect());
    if (!regions.empty()) {
        const auto monitor = m_handle->monitorOf(cancelled);
        for (const QRect& region : regions) {
            if (cancelled.load())
                break;
            // Only the region is made plain: it is a small part of the picture.
            const QImage picture = RecognitionImage::plainPicture(image.copy(region));
            for (ReadingChoice::Line& line : m_handle->readPlain(picture, monitor.get())) {
                line.box.translate(region.topLeft());
                plain.push_back(std::move(line));
            }
        }
    }
    if (cancelled.load())
        return OCRError::cancelled();

    OCRResult result;
    const double width = prepared.source.width();
    const double height = prepared.source.height();
    for (const ReadingChoice::Line& line : ReadingChoice::surer(texts, plain)) {
        const QRect& box = line.box;
        const double x0 = std::clamp(box.left() / width, 0.0, 1.0);
        const double x1 = std::clamp((box.left() + box.width()) / width, 0.0, 1.0);
        const double y0 = std::clamp(box.top() / height, 0.0, 1.0);
        const double y1 = std::clamp((box.top() + box.height()) / height, 0.0, 1.0);
        // Origin at the bottom left.
        result.lines.push_back(OCRLine{line.text, QRectF(x0, 1.0 - y1, x1 - x0, y1 - y0)});
    }
    return result;
}
