/*
 * Converts a list of pasteboard entries, each a type string and a block of bytes, to and from the
 * binary property list format. Encoding gives each object a number, fills in the references once
 * the object count is known, and then writes header, objects, offset table and trailer. Decoding
 * goes the other way: Reader takes the table's place from the trailer and follows references from
 * the root array to dictionaries to their strings and data. Each level demands a fixed object
 * type, so a reference cycle cannot make it loop. One bad object on that path rejects the whole
 * input.
 */
#include "Storage/BinaryPlist.h"

#include "Shared/BigEndian.h"

#include <QHash>
#include <QVector>

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr char kMagic[] = "bplist00";
// The eight characters of kMagic without its terminating NUL.
constexpr qsizetype kHeaderSize = 8;
constexpr qsizetype kTrailerSize = 32;

// ---- writing ----

int bytesFor(quint64 value) {
    // The widths are the ones validWidth accepts: 256 takes 2 bytes and 65536 takes 4, not 3.
    if (value <= 0xFF)
        return 1;
    if (value <= 0xFFFF)
        return 2;
    if (value <= 0xFFFFFFFFu)
        return 4;
    return 8;
}

// Bits above size bytes are dropped silently, so the caller must pick a width that holds the
// value. 0x0102 in 2 bytes gives 01 02.
void appendBigEndian(QByteArray& out, quint64 value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xFF));
}

// Marker with a count in its low nibble; 15 and more go in a following integer object.
void appendMarker(QByteArray& out, quint8 type, quint64 count) {
    // For type 0x50, a count of 5 gives the single byte 55. A count of 20 gives 5F 10 14: nibble
    // 15, a one-byte integer marker, then the count. 300 gives 5F 11 01 2C.
    if (count < 15) {
        out.append(char(type | count));
        return;
    }
    out.append(char(type | 0x0F));
    const int size = bytesFor(count);
    // The integer marker holds the width as a power of two: 1, 2, 4 or 8 bytes become 0 to 3.
    const quint8 power = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
    out.append(char(0x10 | power));
    appendBigEndian(out, count, size);
}

QByteArray stringObject(const QString& text) {
    QByteArray out;
    // One character outside ASCII switches the whole string to two bytes per unit.
    bool ascii = true;
    for (QChar c : text) {
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        appendMarker(out, 0x50, quint64(text.size()));
        out.append(text.toLatin1());
    } else {
        // The count is in UTF-16 units, not bytes, so a surrogate pair counts as 2. A lone é
        // becomes 61 00 E9.
        appendMarker(out, 0x60, quint64(text.size()));
        for (QChar c : text)
            appendBigEndian(out, c.unicode(), 2);
    }
    return out;
}

// ---- reading ----

class Reader {
public:
    // Keeps a bare pointer into bytes, which must outlive the reader. What read() returns holds
    // copies and does not depend on it.
    explicit Reader(const QByteArray& bytes)
        : m_data(reinterpret_cast<const quint8*>(bytes.constData())), m_size(quint64(bytes.size())) {}

    std::optional<PasteboardEntries> read() {
        // The size test has to come first: it makes both the header comparison and the trailer's
        // address valid.
        if (m_size < quint64(kHeaderSize + kTrailerSize) || std::memcmp(m_data, kMagic, kHeaderSize) != 0)
            return std::nullopt;
        const quint8* trailer = m_data + m_size - kTrailerSize;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        if (!validWidth(m_offsetSize) || !validWidth(m_refSize))
            return std::nullopt;
        m_objectCount = bigEndian(trailer + 8, 8);
        const quint64 top = bigEndian(trailer + 16, 8);
        m_tableOffset = bigEndian(trailer + 24, 8);
        // Dividing the room by the entry width avoids a product that could overflow. In a 100-byte
        // file the objects and table end at 68; a table at 60 with 1-byte offsets has room for 8
        // objects. Once this holds, offsetOf can read the entry of any ref below m_objectCount
        // without running into the trailer.
        const quint64 objectsEnd = m_size - kTrailerSize;
        if (m_objectCount == 0 || top >= m_objectCount || m_tableOffset < quint64(kHeaderSize) ||
            m_tableOffset > objectsEnd)
            return std::nullopt;
        // The offset table must lie between the objects and the trailer.
        if (m_objectCount > (objectsEnd - m_tableOffset) / m_offsetSize)
            return std::nullopt;
        m_strings.clear();
        m_blobs.clear();
        return readRoot(top);
    }

private:
    static bool validWidth(quint8 width) { return width == 1 || width == 2 || width == 4 || width == 8; }

    // Start of an object, inside the object area [8, tableOffset).
    std::optional<quint64> offsetOf(quint64 ref) const {
        // A ref comes straight from the input, so it is checked before it indexes the table, and
        // the offset found there is checked before anyone reads at it.
        if (ref >= m_objectCount)
            return std::nullopt;
        const quint64 offset = bigEndian(m_data + m_tableOffset + ref * m_offsetSize, m_offsetSize);
        if (offset < quint64(kHeaderSize) || offset >= m_tableOffset)
            return std::nullopt;
        return offset;
    }

    bool available(quint64 at, quint64 length) const {
        // Compares by subtraction because at + length could wrap around. The limit is the offset
        // table, not the end of the file, so no object may reach into the table.
        return at <= m_tableOffset && length <= m_tableOffset - at;
    }

    // The count of a marker at offset; sets `body` to where the object's content starts.
    std::optional<quint64> countAt(quint64 offset, quint64& body) const {
        // The offset must come from offsetOf, which makes this byte readable. body may end up
        // equal to m_tableOffset, so callers check the content's range before reading it.
        const quint8 nibble = m_data[offset] & 0x0F;
        if (nibble != 0x0F) {
            body = offset + 1;
            return nibble;
        }
        // A nibble of 15 means that an integer object with the real count follows: in 5F 10 14,
        // power is 0, size is 1 and the count is 20, with the body three bytes after the marker.
        const quint64 intAt = offset + 1;
        if (!available(intAt, 1) || (m_data[intAt] & 0xF0) != 0x10)
            return std::nullopt;
        const int power = m_data[intAt] & 0x0F;
        if (power > 3)
            return std::nullopt;
        const int size = 1 << power;
        if (!available(intAt + 1, quint64(size)))
            return std::nullopt;
        const quint64 count = bigEndian(m_data + intAt + 1, size);
        // Counts are later cast to qsizetype, which is signed; the narrower widths cannot exceed
        // this limit.
        if (size == 8 && count > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        body = intAt + 1 + quint64(size);
        return count;
    }

    // Reads `count` refs at `at`.
    bool refsAt(quint64 at, quint64 count, QVector<quint64>& refs) const {
        // The division comes first so that count * m_refSize cannot overflow in the second test,
        // and min() keeps the subtraction from wrapping. A huge count is thus refused before
        // memory is reserved for it.
        if (count > (m_tableOffset - std::min(at, m_tableOffset)) / m_refSize ||
            !available(at, count * m_refSize))
            return false;
        refs.resize(qsizetype(count));
        for (quint64 i = 0; i < count; ++i)
            refs[qsizetype(i)] = bigEndian(m_data + at + i * m_refSize, m_refSize);
        return true;
    }

    std::optional<QString> stringObject(quint64 ref) {
        // Keys such as "type" are usually shared by many dictionaries, so each string is decoded
        // once per ref. Failures need no caching, as the first one ends the decoding.
        if (auto it = m_strings.constFind(ref); it != m_strings.constEnd())
            return *it;
        const auto offset = offsetOf(ref);
        if (!offset)
            return std::nullopt;
        const quint8 type = m_data[*offset] & 0xF0;
        if (type != 0x50 && type != 0x60)
            return std::nullopt;
        quint64 body = 0;
        const auto count = countAt(*offset, body);
        if (!count)
            return std::nullopt;
        QString text;
        if (type == 0x50) {
            if (!available(body, *count))
                return std::nullopt;
            text = QString::fromLatin1(reinterpret_cast<const char*>(m_data + body), qsizetype(*count));
        } else {
            // Halving the limit first keeps *count * 2 from wrapping around.
            if (*count > m_tableOffset / 2 || !available(body, *count * 2))
                return std::nullopt;
            text.resize(qsizetype(*count));
            for (quint64 i = 0; i < *count; ++i)
                text[qsizetype(i)] = QChar(char16_t(bigEndian(m_data + body + 2 * i, 2)));
        }
        m_strings.insert(ref, text);
        return text;
    }

    std::optional<QByteArray> dataObject(quint64 ref) {
        if (auto it = m_blobs.constFind(ref); it != m_blobs.constEnd())
            return *it;
        const auto offset = offsetOf(ref);
        if (!offset || (m_data[*offset] & 0xF0) != 0x40)
            return std::nullopt;
        quint64 body = 0;
        const auto count = countAt(*offset, body);
        if (!count || !available(body, *count))
            return std::nullopt;
        // Cached so that many references to one object share its bytes.
        QByteArray data(reinterpret_cast<const char*>(m_data + body), qsizetype(*count));
        m_blobs.insert(ref, data);
        return data;
    }

    // Decodes one dictionary, which must have both a "type" string and a "data" object. Other keys
    // are allowed, but must be strings; their values are not looked at. If a key occurs twice, the
    // last value wins.
    std::optional<PasteboardEntry> entry(quint64 ref) {
        if (auto it = m_entries.constFind(ref); it != m_entries.constEnd())
            return *it;
        const auto offset = offsetOf(ref);
        if (!offset || (m_data[*offset] & 0xF0) != 0xD0)
            return std::nullopt;
        quint64 body = 0;
        const auto count = countAt(*offset, body);
        // Bounds the count so that doubling it for refsAt cannot overflow.
        if (!count || *count > m_tableOffset)
            return std::nullopt;
        // All key refs come first, then all value refs. With a count of 2 the order is key 0, key
        // 1, value 0, value 1, so the value for key i is at count + i.
        QVector<quint64> refs;
        if (!refsAt(body, *count * 2, refs))
            return std::nullopt;
        std::optional<QString> type;
        std::optional<QByteArray> data;
        for (quint64 i = 0; i < *count; ++i) {
            const auto key = stringObject(refs[qsizetype(i)]);
            if (!key)
                return std::nullopt;
            const quint64 valueRef = refs[qsizetype(*count + i)];
            if (*key == QLatin1String("type")) {
                type = stringObject(valueRef);
                if (!type)
                    return std::nullopt;
            } else if (*key == QLatin1String("data")) {
                data = dataObject(valueRef);
                if (!data)
                    return std::nullopt;
            }
        }
        if (!type || !data)
            return std::nullopt;
        PasteboardEntry result{*type, *data};
        // A root that names the same dictionary many times gets the finished entry from here,
        // sharing its data buffer.
        m_entries.insert(ref, result);
        return result;
    }

    // Keeps the array's order and its repeated refs. An empty array is valid and gives an empty
    // list, which differs from the nullopt of a failure.
    std::optional<PasteboardEntries> readRoot(quint64 top) {
        const auto offset = offsetOf(top);
        if (!offset || (m_data[*offset] & 0xF0) != 0xA0)
            return std::nullopt;
        quint64 body = 0;
        const auto count = countAt(*offset, body);
        if (!count)
            return std::nullopt;
        QVector<quint64> refs;
        if (!refsAt(body, *count, refs))
            return std::nullopt;
        PasteboardEntries entries;
        entries.reserve(refs.size());
        for (quint64 ref : refs) {
            auto e = entry(ref);
            if (!e)
                return std::nullopt;
            entries.append(std::move(*e));
        }
        return entries;
    }

    const quint8* m_data;
    quint64 m_size;
    quint8 m_offsetSize = 0;
    quint8 m_refSize = 0;
    quint64 m_objectCount = 0;
    quint64 m_tableOffset = 0;
    QHash<quint64, QString> m_strings;
    QHash<quint64, QByteArray> m_blobs;
    QHash<quint64, PasteboardEntry> m_entries;
};

} // namespace

QByteArray BinaryPlist::encode(const PasteboardEntries& entries) {
    return encodeParts(entries).join();
}

// The parts must be written in order and without gaps; joined, they are the file that encode
// returns.
QByteArrayList BinaryPlist::encodeParts(const PasteboardEntries& entries) {
    // Objects: the root array, then per entry its dictionary, its type string and its data.
    // Strings are written once and shared, as the platform's encoder does. A data object is its
    // marker and then the entry's own buffer, which is never copied.
    struct Object {
        QByteArray head;
        QByteArray data;
    };
    QVector<Object> objects;
    QHash<QString, quint64> stringRefs;
    // Returns the object number of a string, appending the object on first use. An entry whose
    // type is itself "type" or "data" shares the key's object.
    const auto stringRef = [&](const QString& text) -> quint64 {
        if (auto it = stringRefs.constFind(text); it != stringRefs.constEnd())
            return *it;
        objects.append(Object{stringObject(text), {}});
        const quint64 ref = quint64(objects.size() - 1);
        stringRefs.insert(text, ref);
        return ref;
    };

    objects.append(Object{}); // root, filled in once the refs are known
    struct Refs {
        quint64 dict, type, data;
    };
    QVector<Refs> refs;
    const quint64 typeKey = stringRef(QStringLiteral("type"));
    const quint64 dataKey = stringRef(QStringLiteral("data"));
    for (const PasteboardEntry& e : entries) {
        Refs r{};
        // The dictionary is an empty placeholder for now, because the width of its refs depends on
        // the final number of objects. Its index is kept, not a reference, since later appends may
        // move the objects.
        objects.append(Object{});
        r.dict = quint64(objects.size() - 1);
        r.type = stringRef(e.type);
        Object data{{}, e.data};
        appendMarker(data.head, 0x40, quint64(e.data.size()));
        objects.append(data);
        r.data = quint64(objects.size() - 1);
        refs.append(r);
    }
    // The highest ref is one less than the count, so 256 objects still fit 1-byte refs and 257
    // need 2. No object may be added after this: it could outgrow the width and would leave the
    // root reference below dangling.
    const int refSize = bytesFor(quint64(objects.size()) - 1);
    QByteArray& root = objects[0].head;
    appendMarker(root, 0xA0, quint64(refs.size()));
    for (const Refs& r : refs) {
        appendBigEndian(root, r.dict, refSize);
        QByteArray& dict = objects[qsizetype(r.dict)].head;
        // Two pairs, key refs before value refs, in the order that Reader::entry expects.
        appendMarker(dict, 0xD0, 2);
        appendBigEndian(dict, typeKey, refSize);
        appendBigEndian(dict, dataKey, refSize);
        appendBigEndian(dict, r.type, refSize);
        appendBigEndian(dict, r.data, refSize);
    }

    QByteArrayList parts;
    QByteArray out(kMagic, kHeaderSize);
    quint64 offset = 0;
    QVector<quint64> offsets;
    offsets.reserve(objects.size());
    // Small objects collect in out. A non-empty data buffer closes that part and becomes a part of
    // its own, sharing the entry's bytes. Empty data consists of its marker alone and adds no
    // part.
    for (const Object& object : std::as_const(objects)) {
        offsets.append(quint64(kHeaderSize) + offset);
        offset += quint64(object.head.size() + object.data.size());
        out.append(object.head);
        if (!object.data.isEmpty()) {
            parts.append(out);
            parts.append(object.data);
            out.clear();
        }
    }
    const quint64 tableOffset = quint64(kHeaderSize) + offset;
    // Offsets ascend, so the last one is the largest and sets the width for all. The table's own
    // position may need more bytes, but it has an 8-byte field in the trailer.
    const int offsetSize = bytesFor(offsets.isEmpty() ? 0 : offsets.last());
    for (quint64 at : std::as_const(offsets))
        appendBigEndian(out, at, offsetSize);
    // The 32-byte trailer: 6 zero bytes, the two widths, then the object count, the root's number
    // (0, as it was appended first) and the table's position in 8 bytes each. read() finds these
    // at 6, 7, 8, 16 and 24.
    out.append(QByteArray(6, '\0'));
    out.append(char(offsetSize));
    out.append(char(refSize));
    appendBigEndian(out, quint64(objects.size()), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, tableOffset, 8);
    parts.append(out);
    return parts;
}

std::optional<PasteboardEntries> BinaryPlist::decode(const QByteArray& bytes) {
    return Reader(bytes).read();
}
