#include "Storage/StoreError.h"

QString FileError::description() const {
    return reason + QStringLiteral("：") + path;
}

QString StoreError::description() const {
    return std::visit([](const auto& e) { return e.description(); }, error);
}
