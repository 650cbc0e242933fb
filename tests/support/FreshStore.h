#pragma once

#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Storage/ClipStore.h"
#include "support/TestEnvironment.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

// What the services' tests start from: an empty store in a folder of its own, and settings in
// a domain emptied first. Services made by the test are destroyed before these.
struct FreshStore {
    QString root;
    std::unique_ptr<ClipStore> store;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;

    // Fails the calling test when the store does not open.
    void openFreshStore(const QString& folder, const QString& domain) {
        root = TestEnvironment::makeFolder(folder);
        auto opened = ClipStore::open(root);
        ASSERT_TRUE(opened) << opened.error().description().toStdString();
        store = std::move(opened.value());
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
        settings = std::make_unique<AppSettings>(*defaults);
    }
};
