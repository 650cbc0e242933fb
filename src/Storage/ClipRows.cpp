/*
 * Reads and changes the rows of clip_item and keeps the search index in step with them. Reads
 * prepare a statement, and collect() steps through it while makeItem() turns each row into a
 * ClipItem with file paths mapped into this store. fetch() and add() wrap a single attempt: when
 * it fails because the index is damaged, they have the index repaired and try once more. Once the
 * index is out of service, searches fall back to LIKE on the row's own text.
 */
#include "Storage/ClipRows.h"

#include "Platform/Log.h"
#include "Shared/Graphemes.h"
#include "Storage/BlobStore.h"
#include "Storage/ClipSchema.h"
#include "Storage/Database.h"
#include "Storage/SearchIndex.h"
#include "Storage/StoreSQL.h"

#include <QUuid>

using StoreSQL::optionalText;
using StoreSQL::run;
using StoreSQL::scalar;
using StoreSQL::text;

namespace {

// One column list serves the SELECTs and the INSERT, and its order is relied on twice: by the
// values bound in addOnce() and by the column numbers in makeItem().
const QString kColumns = ClipSchema::itemColumns();

} // namespace

StoreResult<QList<ClipItem>> ClipRows::fetch(const ClipQuery& query) const {
    auto rows = fetchOnce(query);
    // A search index damaged while Larkspan runs is rebuilt in place, and the search asked
    // again; without it when it could not be rebuilt.
    if (!rows && !m_index.outOfService() && m_index.isDamage(rows.error())) {
        (void)m_index.repair(rows.error().description());
        // The second attempt looks at outOfService() afresh, so after a failed repair the same
        // text can be searched with LIKE. Its result is final, which rules out an endless repair
        // loop.
        return fetchOnce(query);
    }
    return rows;
}

// Builds the SQL text and the value list side by side: the placeholders are positional, so values
// must be pushed in the order their conditions are appended. "WHERE 1 = 1" lets each condition
// start with AND.
StoreResult<QList<ClipItem>> ClipRows::fetchOnce(const ClipQuery& query) const {
    const QString trimmed = query.text.trimmed();
    QString sql = QStringLiteral("SELECT ") + kColumns + QStringLiteral(" FROM clip_item WHERE 1 = 1");
    std::vector<SQLValue> values;
    if (query.filter == ClipFilter::pinned)
        sql += QStringLiteral(" AND pinned = 1");
    // The text filter gives two kinds and so "kind IN (?, ?)". The set's order is arbitrary, which
    // is harmless as each mark is pushed with its value.
    if (const auto set = kinds(query.filter)) {
        QStringList marks;
        for (ClipKind kind : *set) {
            marks << QStringLiteral("?");
            values.push_back(qint64(rawValue(kind)));
        }
        sql += QStringLiteral(" AND kind IN (") + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    // Text of fewer than three graphemes goes to LIKE instead of the index, as does any text while
    // the index is out of service.
    if (!trimmed.isEmpty() && (Graphemes::count(trimmed) < 3 || m_index.outOfService())) {
        QString escaped = trimmed;
        // The backslash has to be doubled first, or the ones added for % and _ would be doubled as
        // well. Typing 5% gives the pattern %5\%%, which finds a literal "5%".
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        escaped.replace(QLatin1Char('%'), QStringLiteral("\\%"));
        escaped.replace(QLatin1Char('_'), QStringLiteral("\\_"));
        const QString pattern = QLatin1Char('%') + escaped + QLatin1Char('%');
        sql += QStringLiteral(" AND (preview LIKE ? ESCAPE '\\' OR ocr_text LIKE ? ESCAPE '\\')");
        values.push_back(pattern);
        values.push_back(pattern);
    } else if (!trimmed.isEmpty()) {
        // One FTS5 phrase: whatever the user typed is matched literally.
        QString phrase = trimmed;
        // A quote inside an FTS5 phrase is written twice, so say "hi" becomes "say ""hi""" once
        // the outer quotes are added.
        phrase.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        values.push_back(QLatin1Char('"') + phrase + QLatin1Char('"'));
        sql += m_index.matchCondition();
    }
    // The limit applies after sorting, so pinned rows use it up first: with a limit of 300 and 10
    // matching pinned rows, at most 290 others are returned.
    sql += QStringLiteral(" ORDER BY pinned DESC, created_at DESC LIMIT ?");
    values.push_back(qint64(query.limit));
    auto statement = m_database.prepare(sql);
    if (!statement)
        return statement.error();
    return collect((*statement)->bind(values));
}

StoreResult<std::optional<ClipItem>> ClipRows::item(const QString& id) const {
    auto statement = m_database.prepare(QStringLiteral("SELECT ") + kColumns +
                                        QStringLiteral(" FROM clip_item WHERE id = ? LIMIT 1"));
    if (!statement)
        return statement.error();
    auto rows = collect((*statement)->bind({text(id)}));
    if (!rows)
        return rows.error();
    if (rows->isEmpty())
        return std::optional<ClipItem>{};
    return std::optional<ClipItem>(rows->first());
}

StoreResult<std::optional<ClipItem>> ClipRows::recentDuplicate(const QString& hash, double within) const {
    auto statement =
        m_database.prepare(QStringLiteral("SELECT ") + kColumns +
                           QStringLiteral(" FROM clip_item WHERE content_hash = ? AND created_at > ? "
                                          "ORDER BY created_at DESC LIMIT 1"));
    if (!statement)
        return statement.error();
    // The comparison is strict: with within at 5 and the time at 100, a row made at 95.5 matches
    // and one made at exactly 95 does not.
    auto rows = collect((*statement)->bind({text(hash), StoreSQL::nowSeconds() - within}));
    if (!rows)
        return rows.error();
    if (rows->isEmpty())
        return std::optional<ClipItem>{};
    return std::optional<ClipItem>(rows->first());
}

std::optional<bool> ClipRows::hasContent(const QString& hash) const {
    auto named =
        scalar(m_database, QStringLiteral("SELECT EXISTS (SELECT 1 FROM clip_item WHERE content_hash = ?)"),
               {text(hash)});
    // A failed query and a missing value both become "cannot be told", so a caller does not
    // mistake an error for content that no row names.
    if (!named || !*named)
        return std::nullopt;
    return **named != 0;
}

// The condition is joined to the SQL as it stands, with no values bound, so it must be complete
// SQL with its own leading space. Paths are not made unique: rows with the same content can name
// the same file twice.
StoreResult<QStringList> ClipRows::filesNamed(const QString& condition) const {
    auto statement =
        m_database.prepare(QStringLiteral("SELECT payload_path, thumb_path FROM clip_item") + condition);
    if (!statement)
        return statement.error();
    QStringList paths;
    for (;;) {
        auto row = (*statement)->step();
        if (!row)
            return row.error();
        if (!*row)
            return paths;
        for (int column : {0, 1})
            if (const auto path = (*statement)->columnText(column))
                paths << m_blobs.localPath(*path);
    }
}

qint64 ClipRows::count() const {
    const auto count = scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM clip_item"));
    return count && *count ? **count : 0;
}

qint64 ClipRows::unpinnedCount() const {
    const auto count = scalar(m_database, QStringLiteral("SELECT COUNT(*) FROM clip_item WHERE pinned = 0"));
    return count && *count ? **count : 0;
}

qint64 ClipRows::summedBytes() const {
    // SUM over no rows is NULL in SQL; COALESCE turns that into 0.
    const auto sum = scalar(m_database, QStringLiteral("SELECT COALESCE(SUM(byte_size), 0) FROM clip_item"));
    return sum && *sum ? **sum : 0;
}

StoreResult<void> ClipRows::add(const ClipItem& item) {
    auto added = addOnce(item);
    // A search index damaged while Larkspan runs fails the commit of every new row: it is
    // rebuilt from the rows in place, or left out of service, and this one is stored again.
    if (!added && !m_index.outOfService() && m_index.isDamage(added.error())) {
        (void)m_index.repair(added.error().description());
        // addOnce() reports an error only when its commit was not reached or failed, so a second
        // run with the same id does not store the item twice.
        return addOnce(item);
    }
    return added;
}

StoreResult<void> ClipRows::addOnce(const ClipItem& item) {
    auto transaction = Transaction::begin(m_database);
    if (!transaction)
        return transaction.error();
    if (auto done = run(m_database,
                        QStringLiteral("INSERT INTO clip_item (") + kColumns +
                            QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                        {text(item.id), qint64(rawValue(item.kind)), text(item.preview),
                         text(item.payloadPath), optionalText(item.thumbPath), text(item.contentHash),
                         item.byteSize, optionalText(item.sourceApp), StoreSQL::secondsOf(item.createdAt),
                         qint64(item.pinned ? 1 : 0), text(item.ocrText)});
        !done)
        return done.error();
    // The result is kept rather than returned, so that a failed search insert does not stop the
    // commit of the row.
    const StoreResult<void> indexed = m_index.add(item.id, item.preview);
    // Repair has to come after this commit, since the rebuild takes its content from the stored
    // rows. A search error that is not damage, or that repair cannot cure, is only logged.
    if (auto committed = transaction->commit(); !committed)
        return committed.error();
    // The row is stored; a damaged index is made anew with it.
    if (!indexed && !(m_index.isDamage(indexed.error()) && m_index.repair(indexed.error().description())))
        Log::line(u"[Larkspan] 搜索索引写入失败，记录已保存：%@", {indexed.error().description()});
    return {};
}

StoreResult<void> ClipRows::setCreated(const QString& id, double seconds) {
    return run(m_database, QStringLiteral("UPDATE clip_item SET created_at = ? WHERE id = ?"),
               {seconds, text(id)});
}

StoreResult<void> ClipRows::setPinned(bool pinned, const QString& id) {
    return run(m_database, QStringLiteral("UPDATE clip_item SET pinned = ? WHERE id = ?"),
               {qint64(pinned ? 1 : 0), text(id)});
}

StoreResult<void> ClipRows::setOCRText(const QString& textValue, const QString& id) {
    if (auto done = run(m_database, QStringLiteral("UPDATE clip_item SET ocr_text = ? WHERE id = ?"),
                        {text(textValue), text(id)});
        !done)
        return done;
    // Reached only once the row holds the text, so the index is not given text that the row failed
    // to take.
    return m_index.setOCRText(textValue, id);
}

StoreResult<void> ClipRows::remove(const QString& id) {
    // The search entry is fetched while the row still exists and handed to the index after the
    // delete. If it cannot be read, nothing is deleted.
    const auto entry = m_index.entryOf(id);
    if (!entry)
        return entry.error();
    if (auto done = run(m_database, QStringLiteral("DELETE FROM clip_item WHERE id = ?"), {text(id)}); !done)
        return done;
    return m_index.remove(*entry);
}

// Each step gives an error, a row, or the end. An error part way drops the items read so far, so a
// caller never takes a partial list for the whole.
StoreResult<QList<ClipItem>> ClipRows::collect(Statement& statement) const {
    QList<ClipItem> items;
    for (;;) {
        auto row = statement.step();
        if (!row)
            return row.error();
        if (!*row)
            return items;
        items.append(makeItem(statement));
    }
}

ClipItem ClipRows::makeItem(const Statement& s) const {
    ClipItem item;
    // Made only for a row without one: a new identifier for every row read costs more than the
    // rest of the row.
    std::optional<QString> id = s.columnText(0);
    item.id = id ? std::move(*id) : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    item.kind = clipKindFromRaw(s.columnInt64(1));
    item.preview = s.columnText(2).value_or(QString());
    // A missing payload path becomes an empty string, which localPath() hands back unchanged; a
    // missing thumbnail path stays absent.
    item.payloadPath = m_blobs.localPath(s.columnText(3).value_or(QString()));
    item.thumbPath = s.columnText(4);
    if (item.thumbPath)
        item.thumbPath = m_blobs.localPath(*item.thumbPath);
    item.contentHash = s.columnText(5).value_or(QString());
    item.byteSize = s.columnInt64(6);
    item.sourceApp = s.columnText(7);
    item.createdAt = StoreSQL::dateOf(s.columnDouble(8));
    item.pinned = s.columnInt64(9) != 0;
    item.ocrText = s.columnText(10).value_or(QString());
    return item;
}
