#include "Storage/SearchIndexCheck.h"

#include "Storage/StoreHealth.h"

#include <QObject>
#include <QThread>

SearchIndexCheck::SearchIndexCheck(const QString& databasePath, QObject* context, Found found) {
    auto damage = std::make_shared<std::optional<QString>>();
    // A thread of its own for the one check of a launch, at low priority: it ends with the check,
    // where a WorkQueue's would stay idle for as long as the store is open.
    m_thread.reset(
        QThread::create([databasePath, damage] { *damage = StoreHealth::searchIndexDamage(databasePath); }));
    // The context object lives and dies with the store, so a late result finds nothing to call.
    QObject::connect(m_thread.get(), &QThread::finished, context,
                     [damage, found = std::move(found)] { found(*damage); });
    m_thread->start(QThread::LowPriority);
}

SearchIndexCheck::~SearchIndexCheck() {
    m_thread->wait();
}
