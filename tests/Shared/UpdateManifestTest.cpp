/*
 * Pins down the update check from the feed's answer to the text the user reads. An answer's
 * status, content type and body either decode into a manifest or become an error of a definite
 * kind; errors turn into messages, and a manifest turns into the offer text with a readable
 * download size. Version comparison is tested separately, on strings. Everything here works on
 * values in memory, with no network or disk, and mostly in tables, so a new rule usually means a
 * new row.
 */
#include "Shared/ByteCountText.h"
#include "Shared/UpdateChecker.h"
#include "Shared/UpdateManifest.h"

#include <gtest/gtest.h>

namespace {

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores, and it must be unique within the table.
struct DecodeCase {
    const char* name;
    const char* json;
    bool ok;
};

class ManifestDecoding : public ::testing::TestWithParam<DecodeCase> {};

// Only success or failure of decoding is checked here, not the decoded values.
TEST_P(ManifestDecoding, FollowsStrictRules) {
    const auto& c = GetParam();
    EXPECT_EQ(UpdateManifest::decode(QByteArray(c.json)).has_value(), c.ok) << c.json;
}

// Version and download address are required strings; the other fields may be absent or null, but a
// value of the wrong type rejects the whole manifest instead of being ignored. So a size of "5" or
// 1.5 fails, as does a build of true. The large size, 9007199254740993, is 2^53 + 1, the first
// whole number a double cannot hold, and must still be accepted. Unknown keys are skipped, while
// text after the closing brace is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestDecoding,
    ::testing::Values(
        DecodeCase{"minimal", R"({"version":"1.2","downloadURL":"https://x/a.tar.gz"})", true},
        DecodeCase{"allFields", R"({"version":"1.2","build":7,"notes":"n","downloadURL":"u","pageURL":"p","sha256":"ab","size":5})", true},
        DecodeCase{"nullOptionals", R"({"version":"1","downloadURL":"u","notes":null,"size":null,"build":null})", true},
        DecodeCase{"extraKeysIgnored", R"({"version":"1","downloadURL":"u","channel":{"a":[1]}})", true},
        DecodeCase{"leadingWhitespace", " \n\t{\"version\":\"1\",\"downloadURL\":\"u\"}", true},
        DecodeCase{"largeSize", R"({"version":"1","downloadURL":"u","size":9007199254740993})", true},
        DecodeCase{"noVersion", R"({"downloadURL":"u"})", false},
        DecodeCase{"noDownloadURL", R"({"version":"1"})", false},
        DecodeCase{"nullVersion", R"({"version":null,"downloadURL":"u"})", false},
        DecodeCase{"versionNumber", R"({"version":1.2,"downloadURL":"u"})", false},
        DecodeCase{"sizeAsString", R"({"version":"1","downloadURL":"u","size":"5"})", false},
        DecodeCase{"sizeFraction", R"({"version":"1","downloadURL":"u","size":1.5})", false},
        DecodeCase{"buildBool", R"({"version":"1","downloadURL":"u","build":true})", false},
        DecodeCase{"notesNumber", R"({"version":"1","downloadURL":"u","notes":3})", false},
        DecodeCase{"array", R"([{"version":"1","downloadURL":"u"}])", false},
        DecodeCase{"trailingGarbage", R"({"version":"1","downloadURL":"u"} x)", false},
        DecodeCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The flag is the expected result of left < right. Two versions count as equal when both orders
// give false, which is why some pairs appear twice, swapped.
struct VersionCase {
    const char* left;
    const char* right;
    bool less;
};

// Missing components count as zero, so 1.2 equals 1.2.0, and comparison is by number, so 1.9 is
// below 1.10. Empty parts are dropped: were 1..2 read as 1.0.2, it would be below 1.2. A part
// without leading digits counts as zero, which puts v2.0 below 1.0. A number too large for 64 bits
// must not win either: it sorts below 1. Digits of other scripts are not read as numbers.
TEST(AppVersion, ComparesComponentWise) {
    const VersionCase cases[] = {
        {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false}, {"1.9", "1.10", true},  {"1.10", "1.9", false},
        {"1.0", "v2.0", false},  {"v2.0", "1.0", true},   {"1.2-beta", "1.2", false}, {"1.2", "1.2-beta", false},
        {"0.0.0", "0.0.1", true}, {"0.0.0", "0", false},  {"1..2", "1.2", false},  {".1.2.", "1.2", false},
        {"1.2", "1.2.1", true},  {"99999999999999999999", "1", true}, {"١.٢", "0.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppVersion(QString::fromUtf8(c.left)) < AppVersion(QString::fromUtf8(c.right)), c.less)
            << c.left << " < " << c.right;
    // "2-beta" keeps its leading 2 and "x3" becomes 0. The parentheses around the list stop the
    // macro from splitting it at its commas.
    EXPECT_EQ(AppVersion(QStringLiteral("1.2-beta.x3")).components, (QList<qint64>{1, 2, 0}));
}

// The same error has two texts: a short description of its own, and the checker's message, which
// adds advice for the cases it knows.
TEST(UpdateError, TextsAndMessages) {
    using C = UpdateError::Case;
    EXPECT_EQ(UpdateError::badStatus(502).errorDescription(), QStringLiteral("服务器返回 HTTP 502"));
    EXPECT_EQ(UpdateError::installFailed(QStringLiteral("x")).errorDescription(), QStringLiteral("x"));
    EXPECT_EQ(UpdateError::of(C::feedIsHTML).errorDescription(), QStringLiteral("版本清单是一个网页，不是 JSON"));
    EXPECT_EQ(UpdateError::of(C::badManifest).errorDescription(), QStringLiteral("版本清单解析失败"));
    EXPECT_EQ(UpdateError::of(C::checksumMismatch).errorDescription(), QStringLiteral("下载回来的安装包校验不通过，可能没下完整"));
    EXPECT_EQ(UpdateError::of(C::mountFailed).errorDescription(), QStringLiteral("打不开下载回来的磁盘映像"));
    EXPECT_EQ(UpdateError::of(C::noAppInImage).errorDescription(), QStringLiteral("安装包里没有找到应用"));

    // The parameter type lets both an UpdateError and a PlatformError convert on the way in, so
    // one helper serves all the calls below.
    const auto message = [](UpdateFailure f) { return UpdateChecker::message(f); };
    EXPECT_EQ(message(UpdateError::badStatus(401)),
              QStringLiteral("更新源拒绝了请求（HTTP 401）。清单是公开的静态文件，这个错一般是域名绑错项目、或者防护规则把人机验证拦在了前面。"));
    EXPECT_TRUE(message(UpdateError::badStatus(403)).startsWith(QStringLiteral("更新源拒绝了请求（HTTP 403）。")));
    EXPECT_EQ(message(UpdateError::badStatus(404)), QStringLiteral("找不到版本清单（HTTP 404）。检查下载服务器上是否已经部署过 version.json。"));
    // Statuses without a text of their own share one sentence. The number goes in as plain digits,
    // so 12345 gets no thousands separator.
    EXPECT_EQ(message(UpdateError::badStatus(304)), QStringLiteral("更新服务返回 HTTP 304，稍后再试。"));
    EXPECT_EQ(message(UpdateError::badStatus(12345)), QStringLiteral("更新服务返回 HTTP 12345，稍后再试。"));
    EXPECT_TRUE(message(UpdateError::of(C::feedIsHTML)).startsWith(QStringLiteral("清单地址回来的是网页，不是 JSON——")));
    EXPECT_EQ(message(UpdateError::of(C::badManifest)), QStringLiteral("版本清单格式不对，可能是发版时漏了字段。"));
    // With no advice for this case, the message falls back to the error's own description; a
    // platform error's text likewise passes through unchanged.
    EXPECT_EQ(message(UpdateError::of(C::mountFailed)), QStringLiteral("打不开下载回来的磁盘映像"));
    EXPECT_EQ(message(PlatformError{QStringLiteral("Connection refused")}), QStringLiteral("Connection refused"));
}

// The status is judged first, then the content type, then the first character of the body, and
// decoding comes last. Each step has its own error, so the order decides which one is reported.
TEST(UpdateChecker, InterpretsFeedAnswers) {
    const QByteArray json = R"({"version":"2","downloadURL":"u"})";
    // Gives the kind of error, or nothing when the answer decoded into a manifest.
    const auto failure = [](const std::variant<UpdateManifest, UpdateError>& r) -> std::optional<UpdateError::Case> {
        if (const auto* e = std::get_if<UpdateError>(&r))
            return e->kind;
        return std::nullopt;
    };
    using C = UpdateError::Case;
    EXPECT_EQ(failure(UpdateChecker::interpret(200, "application/json", json)), std::nullopt);
    EXPECT_EQ(failure(UpdateChecker::interpret(std::nullopt, {}, " \r\n\t" + json)), std::nullopt);
    // The type is matched without regard to case or the charset after it, and it decides even
    // though the body is valid JSON.
    EXPECT_EQ(failure(UpdateChecker::interpret(200, "Text/HTML; charset=utf-8", json)), C::feedIsHTML);
    // An empty or blank body has no opening brace, so it is reported as a web page and not as a
    // bad manifest. A byte order mark ahead of the JSON ends the same way, since it is not skipped
    // like white space.
    EXPECT_EQ(failure(UpdateChecker::interpret(200, "application/json", "")), C::feedIsHTML);
    EXPECT_EQ(failure(UpdateChecker::interpret(200, "application/json", "  \n")), C::feedIsHTML);
    EXPECT_EQ(failure(UpdateChecker::interpret(200, "application/json", "\xEF\xBB\xBF" + json)), C::feedIsHTML);
    EXPECT_EQ(failure(UpdateChecker::interpret(200, "application/json", "<html>{}</html>")), C::feedIsHTML);
    EXPECT_EQ(failure(UpdateChecker::interpret(200, "application/json", R"({"version":"2"})")), C::badManifest);
    // The body is good in these three calls, so the status alone decides: 199 and 304 fail, 299
    // still passes.
    EXPECT_EQ(failure(UpdateChecker::interpret(304, {}, json)), C::badStatus);
    EXPECT_EQ(failure(UpdateChecker::interpret(199, {}, json)), C::badStatus);
    EXPECT_EQ(failure(UpdateChecker::interpret(299, {}, json)), std::nullopt);
    // A file address has no status and no content type to test.
    EXPECT_EQ(failure(UpdateChecker::interpret(std::nullopt, "text/html", json)), std::nullopt);
}

TEST(UpdateChecker, OfferTextAndUserAgent) {
    UpdateManifest m{QStringLiteral("2.0"), {}, {}, QStringLiteral("u"), {}, {}, {}};
    EXPECT_EQ(UpdateChecker::offerText(m, QStringLiteral("1.0")), QStringLiteral("当前版本 1.0。"));
    // Notes that are present but empty, and a size of zero, must add nothing, just as when they
    // are absent; otherwise the text would end in blank lines or offer a package of 0 bytes.
    m.notes = QString();
    m.size = 0;
    EXPECT_EQ(UpdateChecker::offerText(m, QStringLiteral("1.0")), QStringLiteral("当前版本 1.0。"));
    m.notes = QStringLiteral("修了两个问题");
    EXPECT_EQ(UpdateChecker::offerText(m, QStringLiteral("1.0")), QStringLiteral("当前版本 1.0。\n\n修了两个问题"));
    // 12,345,678 bytes divided by 1,000,000 and rounded to one decimal gives 12.3 MB.
    m.size = 12'345'678;
    EXPECT_EQ(UpdateChecker::offerText(m, QStringLiteral("1.0")),
              QStringLiteral("当前版本 1.0。\n\n修了两个问题\n\n安装包 12.3 MB"));
    // Without notes the size follows the version line after a single blank line, so no gap is left
    // for the missing part.
    m.notes.reset();
    EXPECT_EQ(UpdateChecker::offerText(m, QStringLiteral("1.0")), QStringLiteral("当前版本 1.0。\n\n安装包 12.3 MB"));
    EXPECT_EQ(UpdateChecker::userAgent(QStringLiteral("0.1.0"), QStringLiteral("Debian GNU/Linux 12 (bookworm)")),
              QStringLiteral("Larkspan/0.1.0 (Linux Debian GNU/Linux 12 (bookworm))"));
    EXPECT_EQ(UpdateChecker::defaultFeedURL.scheme(), QStringLiteral("https"));
    EXPECT_EQ(UpdateChecker::defaultFeedURL.path(), QStringLiteral("/version.json"));
}

// Units step by 1000, not 1024: 1500 bytes is 1.5 kB, while 999 stays a whole number of bytes.
// Larger values are rounded to one decimal, so 3.456 GB becomes 3.5 GB.
TEST(ByteCountText, DecimalUnitsInTheChineseLocale) {
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 字节"}, {999, "999 字节"}, {1500, "1.5 kB"}, {1'500'000, "1.5 MB"}, {12'345'678, "12.3 MB"}, {3'456'000'000, "3.5 GB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(byteCountText(bytes), QString::fromUtf8(text)) << bytes;
}

} // namespace
