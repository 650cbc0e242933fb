/*
 * Tests the reader and writer for pasteboard entries kept as binary property lists. Files go both
 * ways between BinaryPlist and Python's plistlib, so a mistake shared by our encoder and decoder
 * cannot hide. Files assembled byte by byte add layouts that the two writers need not produce, and
 * damaged files check that decode returns no value instead of reading out of bounds. The Python
 * helpers exchange payloads as base64 inside JSON and need python3 on the path.
 */
#include "Storage/BinaryPlist.h"
#include "Storage/BlobStore.h"

#include "support/Desktop.h"
#include "support/TestEnvironment.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <gtest/gtest.h>

// GoogleTest finds this by the argument's type, so it must share PasteboardEntry's namespace and
// stay outside the unnamed one below. It prints the size, as a failed comparison would otherwise
// dump megabytes of data.
void PrintTo(const PasteboardEntry& e, std::ostream* os) {
    *os << e.type.toStdString() << ":" << e.data.size() << " bytes";
}

namespace {

// python3's plistlib is the independent reader and writer.
const char* kPythonRead = R"(
import base64, json, plistlib, sys
with open(sys.argv[1], 'rb') as f:
    data = f.read()
assert data.startswith(b'bplist00')
root = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
out = [{'keys': sorted(d.keys()), 'type': d['type'], 'data': base64.b64encode(d['data']).decode()} for d in root]
print(json.dumps(out))
)";

// Takes the entries on stdin and the output path as its argument. With sorting on, "data" comes
// before "type" in each dictionary; with sorting off, the order is "type" first.
const char* kPythonWrite = R"(
import base64, json, plistlib, sys
request = json.loads(sys.stdin.read())
root = [{'type': e['type'], 'data': base64.b64decode(e['data'])} for e in request['entries']]
with open(sys.argv[1], 'wb') as f:
    f.write(plistlib.dumps(root, fmt=plistlib.FMT_BINARY, sort_keys=request['sort']))
)";

// The file is closed as it goes out of scope on return, so the bytes are on disk before a caller
// passes the path to another process.
QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = TestEnvironment::home() + QLatin1Char('/') + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// The script itself asserts the header and the binary format, so a malformed file surfaces as a
// non-zero exit code with Python's error text.
PasteboardEntries readWithPython(const QString& path) {
    const auto result = Desktop::run(QStringLiteral("python3"),
                                     {QStringLiteral("-c"), QString::fromUtf8(kPythonRead), path}, 60000);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    PasteboardEntries entries;
    for (const QJsonValue& v : QJsonDocument::fromJson(result.out).array()) {
        const QJsonObject o = v.toObject();
        // The script sorts the keys, so this comparison holds for either order in the file and
        // catches a surplus key.
        EXPECT_EQ(o.value("keys").toArray(), (QJsonArray{"data", "type"}));
        entries.append(
            {o.value("type").toString(), QByteArray::fromBase64(o.value("data").toString().toLatin1())});
    }
    return entries;
}

QString writeWithPython(const QString& name, const PasteboardEntries& entries, bool sortKeys) {
    QJsonArray list;
    for (const PasteboardEntry& e : entries)
        list.append(QJsonObject{{"type", e.type}, {"data", QString::fromLatin1(e.data.toBase64())}});
    const QByteArray input = QJsonDocument(QJsonObject{{"entries", list}, {"sort", sortKeys}}).toJson();
    const QString path = TestEnvironment::home() + QLatin1Char('/') + name;
    const auto result =
        Desktop::run(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(kPythonWrite), path},
                     60000, input);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    return path;
}

// The same seed gives the same bytes, which keeps failures repeatable. The buffer may start
// uninitialized because the loop writes each byte.
QByteArray randomBytes(int size, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = char(rng.bounded(256));
    return bytes;
}

// Payload lists that exercise the encodings: empty list and data, long counts (>= 15),
// UTF-16 type names, many objects (2- and 4-byte refs), large data (wide offsets).
QList<PasteboardEntries> samples() {
    // 300 dictionaries alone exceed the 256 objects a 1-byte reference can number. Data sizes run
    // from 0 to 39, on both sides of the 15-byte limit for short counts.
    PasteboardEntries many;
    for (int i = 0; i < 300; ++i)
        many.append({QStringLiteral("public.type-%1").arg(i), randomBytes(i % 40, quint32(i))});
    // Each entry brings a distinct type, distinct data and its own dictionary: 3 x 33000 = 99000
    // objects, more than the 65536 that 2-byte references reach.
    PasteboardEntries huge;
    for (int i = 0; i < 33000; ++i)
        huge.append({QStringLiteral("t%1").arg(i), QByteArray::number(i)});
    // The order matters: the mutation test takes the first seven and so leaves out the huge list,
    // which comes last.
    return {
        {},
        {{QStringLiteral("public.utf8-plain-text"), QByteArray()}},
        {{QStringLiteral("public.utf8-plain-text"), QByteArray("hello")},
         {QStringLiteral("public.html"), QByteArray("<b>hello</b> with a longer body")}},
        {{QStringLiteral("类型/中文😀"), QStringLiteral("你好，世界").toUtf8()},
         {QStringLiteral("public.utf8-plain-text"), QByteArray("x")},
         {QStringLiteral("public.utf8-plain-text"), QByteArray("second with same type")}},
        {{QStringLiteral("public.png"), randomBytes(70000, 7)}},
        {{QStringLiteral("public.tiff"), randomBytes(5 * 1024 * 1024 / 4, 8)}},
        many,
        huge,
    };
}

} // namespace

TEST(BinaryPlist, OurFilesReadBackByPlistlib) {
    int n = 0;
    for (const PasteboardEntries& entries : samples()) {
        const QString path = writeFile(QStringLiteral("ours-%1.clip").arg(n++), BinaryPlist::encode(entries));
        EXPECT_EQ(readWithPython(path), entries) << "sample " << n - 1;
        // The same file also goes through BlobStore, which covers loading from disk as well as the
        // format.
        EXPECT_EQ(BlobStore::loadPayload(path), entries) << "sample " << n - 1;
    }
}

TEST(BinaryPlist, PlistlibFilesReadBackByUs) {
    int n = 0;
    for (const PasteboardEntries& entries : samples()) {
        // A reader that expects the keys in a fixed order would fail in one of the two rounds.
        for (bool sortKeys : {true, false}) {
            const QString path =
                writeWithPython(QStringLiteral("theirs-%1-%2.clip").arg(n).arg(sortKeys), entries, sortKeys);
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const auto decoded = BinaryPlist::decode(file.readAll());
            ASSERT_TRUE(decoded.has_value()) << "sample " << n;
            EXPECT_EQ(*decoded, entries) << "sample " << n;
        }
        ++n;
    }
}

namespace {

// A hand-made file: each dictionary has its own key strings (unshared keys), with the
// ref and offset widths chosen by the caller.
QByteArray handMade(int refSize, int offsetSize, const PasteboardEntries& entries, bool dataFirst) {
    // The position in this list is the object's number. Each entry takes five places: dictionary,
    // key, type, key, data. Two entries thus give 11 objects, with the dictionaries at 1 and 6.
    QList<QByteArray> objects;
    // Writes a number in big-endian order, highest byte first: be(0x1234, 2) gives 12 34.
    auto be = [](quint64 v, int size) {
        QByteArray out;
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
            out.append(char((v >> shift) & 0xFF));
        return out;
    };
    // Lengths below 15 fit in the marker: "public.rtf" has 10 characters and starts with 5A.
    // Longer text needs 5F, then 10 for a one-byte integer, then the length: 22 characters give 5F
    // 10 16. This form holds up to 255 characters.
    auto ascii = [](const QByteArray& s) {
        if (s.size() < 15)
            return QByteArray(1, char(0x50 | s.size())) + s;
        return QByteArray("\x5F\x10", 2) + QByteArray(1, char(s.size())) + s;
    };
    objects.append(QByteArray()); // root
    QList<quint64> dicts;
    for (const PasteboardEntry& e : entries) {
        const quint64 dict = quint64(objects.size());
        dicts.append(dict);
        // Reserves the dictionary's number; its content waits until the numbers of its keys and
        // values are known.
        objects.append(QByteArray());
        const quint64 k1 = quint64(objects.size());
        objects.append(ascii("type"));
        const quint64 v1 = quint64(objects.size());
        objects.append(ascii(e.type.toLatin1()));
        const quint64 k2 = quint64(objects.size());
        objects.append(ascii("data"));
        const quint64 v2 = quint64(objects.size());
        // Writes a 4-byte length even for short data, which is valid though wasteful: "abc"
        // becomes 4F 12 00 00 00 03 and then the text.
        objects.append(QByteArray(1, char(0x4F)) + QByteArray(1, char(0x12)) + be(quint64(e.data.size()), 4) +
                       e.data);
        // D2 is a dictionary of two pairs. All key references come first, then the values in the
        // same order, so swapping the keys means swapping the values too.
        QByteArray d(1, char(0xD2));
        if (dataFirst)
            d += be(k2, refSize) + be(k1, refSize) + be(v2, refSize) + be(v1, refSize);
        else
            d += be(k1, refSize) + be(k2, refSize) + be(v1, refSize) + be(v2, refSize);
        objects[qsizetype(dict)] = d;
    }
    // The count sits in the marker's low four bits, where 15 means that a longer count follows, so
    // this helper takes at most 14 entries.
    QByteArray root(1, char(0xA0 | entries.size()));
    for (quint64 d : dicts)
        root += be(d, refSize);
    objects[0] = root;
    QByteArray out("bplist00");
    QList<quint64> offsets;
    for (const QByteArray& o : objects) {
        // Offsets count from the start of the file, so the root, written right after the 8-byte
        // header, gets 8.
        offsets.append(quint64(out.size()));
        out += o;
    }
    const quint64 table = quint64(out.size());
    for (quint64 o : offsets)
        out += be(o, offsetSize);
    // The trailer has 32 bytes: six zeros, the two widths, then the object count, the root's
    // number 0 and the table's position in 8 bytes each.
    out += QByteArray(6, '\0');
    out += char(offsetSize);
    out += char(refSize);
    out += be(quint64(objects.size()), 8) + be(0, 8) + be(table, 8);
    return out;
}

} // namespace

// Tries 4 x 4 x 2 = 32 layouts. The entries are short on purpose: even with 8-byte references the
// objects end at byte 169, within reach of a 1-byte offset.
TEST(BinaryPlist, AcceptsUnsharedKeysAndEveryRefWidth) {
    const PasteboardEntries entries{{QStringLiteral("public.utf8-plain-text"), QByteArray("abc")},
                                    {QStringLiteral("public.rtf"), QByteArray("{\\rtf1}")}};
    for (int refSize : {1, 2, 4, 8}) {
        for (int offsetSize : {1, 2, 4, 8}) {
            for (bool dataFirst : {false, true}) {
                const QByteArray bytes = handMade(refSize, offsetSize, entries, dataFirst);
                const auto decoded = BinaryPlist::decode(bytes);
                ASSERT_TRUE(decoded.has_value()) << refSize << "/" << offsetSize;
                EXPECT_EQ(*decoded, entries);
                // The oracle agrees that the hand-made file is valid.
                if (refSize <= 2 && offsetSize == 2 && !dataFirst)
                    EXPECT_EQ(readWithPython(writeFile(QStringLiteral("hand.clip"), bytes)), entries);
            }
        }
    }
}

TEST(BinaryPlist, OutsideTheSubsetReadsAsNothing) {
    const PasteboardEntries one{{QStringLiteral("a"), QByteArray("b")}};
    QByteArray good = BinaryPlist::encode(one);
    // Makes sure the unedited file is accepted, so that the later refusal comes from the edit.
    ASSERT_TRUE(BinaryPlist::decode(good).has_value());

    // "data" that is a string, a dictionary without "data", a root that is not an array.
    QByteArray stringData = handMade(1, 1, one, false);
    // 4F 12 begins the data object in the hand-made layout, and changing that one byte leaves all
    // offsets valid.
    const qsizetype at = stringData.indexOf(QByteArray("\x4F\x12", 2));
    ASSERT_GT(at, 0);
    stringData[at] = char(0x5F); // a string object of the same length
    EXPECT_FALSE(BinaryPlist::decode(stringData).has_value());

    QByteArray noData = handMade(1, 1, one, false);
    // The new key has the same length, so the file stays well formed and merely lacks "data". The
    // literals are split because the "da" would otherwise join the hex escape.
    noData.replace(QByteArray("\x54"
                              "data"),
                   QByteArray("\x54"
                              "dat_"));
    EXPECT_FALSE(BinaryPlist::decode(noData).has_value());

    QByteArray notArray = good;
    // Byte 8 is the first after the header, where the encoder puts the root array. D1 turns it
    // into a dictionary with one pair.
    notArray[8] = char(0xD1);
    EXPECT_FALSE(BinaryPlist::decode(notArray).has_value());

    EXPECT_FALSE(BinaryPlist::decode(QByteArray()).has_value());
    EXPECT_FALSE(BinaryPlist::decode(QByteArray("bplist00")).has_value());
    EXPECT_FALSE(BinaryPlist::decode(QByteArray("<?xml version=\"1.0\"?><plist/>")).has_value());
}

TEST(BinaryPlist, HostileTrailersAreRejectedWithoutReadingOutside) {
    const QByteArray good = BinaryPlist::encode({{QStringLiteral("a"), QByteArray("b")}});
    // The trailer is the last 32 bytes, and the patches address its fields from here: widths at 6
    // and 7, object count at 8, root number at 16, table offset at 24.
    const qsizetype t = good.size() - 32;
    struct Patch {
        qsizetype at;
        QByteArray bytes;
    };
    // One entry makes six objects, numbered 0 to 5, so both 9 and 0x0F point to nothing. The
    // values close to 2^64 also test sums that could wrap round and slip past a bounds check.
    const Patch patches[] = {
        {t + 6, QByteArray(1, char(3))},                             // offset width 3
        {t + 7, QByteArray(1, char(0))},                             // ref width 0
        {t + 8, QByteArray("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)},  // object count
        {t + 16, QByteArray("\x00\x00\x00\x00\x00\x00\x00\x09", 8)}, // top object past the end
        {t + 24, QByteArray("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF0", 8)}, // table offset
        {t + 24, QByteArray("\x00\x00\x00\x00\x00\x00\x00\x00", 8)}, // table inside the header
        {9, QByteArray(1, char(0x0F))},                              // root's first ref into nowhere
    };
    for (const Patch& p : patches) {
        QByteArray bad = good;
        bad.replace(p.at, p.bytes.size(), p.bytes);
        // Copied into an exact-size buffer so that ASan sees any read past the end.
        const QByteArray exact(bad.constData(), bad.size());
        EXPECT_FALSE(BinaryPlist::decode(exact).has_value()) << "patch at " << p.at;
    }
}

TEST(BinaryPlist, RandomFlipsAndTruncationsNeverCrash) {
    QList<QByteArray> seeds;
    // The first seven samples go up to the list of 300; encoding the 33000 entries is left out.
    for (const PasteboardEntries& entries : samples().mid(0, 7))
        seeds.append(BinaryPlist::encode(entries));
    // Adds a layout with unshared keys, 2-byte references, 4-byte offsets and an empty data
    // object.
    seeds.append(
        handMade(2, 4, {{QStringLiteral("x"), QByteArray("yz")}, {QStringLiteral("u"), QByteArray()}}, true));
    // The fixed seed repeats the same 20000 mutations in each run, so a crash can be reproduced.
    QRandomGenerator rng(20261217);
    int decoded = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray bytes = seeds[rng.bounded(int(seeds.size()))];
        if (bytes.size() > 4096 && rng.bounded(2) == 0)
            bytes = bytes.right(4096); // keep rounds quick; trailers are what matter
        const int flips = 1 + int(rng.bounded(6));
        for (int i = 0; i < flips && !bytes.isEmpty(); ++i) {
            // Half the flips in longer files land in the last 40 bytes: the 32-byte trailer and
            // the 8 bytes before it. Spread evenly, they would seldom hit these in a large file.
            const qsizetype at = rng.bounded(2) == 0 && bytes.size() > 40
                                     ? bytes.size() - 1 - qsizetype(rng.bounded(40)) // the trailer and table
                                     : qsizetype(rng.bounded(quint32(bytes.size())));
            bytes[at] = char(bytes[at] ^ char(1 << rng.bounded(8)));
        }
        // A quarter of the rounds also cut the file, to any length from zero up to its full size.
        if (rng.bounded(4) == 0)
            bytes.truncate(qsizetype(rng.bounded(quint32(bytes.size() + 1))));
        const QByteArray exact(bytes.constData(), bytes.size());
        if (BinaryPlist::decode(exact))
            ++decoded;
    }
    // Some mutations (inside data bytes) stay valid files; most do not.
    EXPECT_GT(decoded, 0);
    // If all rounds decoded, the damage would be going unnoticed.
    EXPECT_LT(decoded, 20000);
}
