#include "Platform/AccessibleElements.h"

AccessibleElements::~AccessibleElements() = default;

namespace {

class NoAccessibleElements final : public AccessibleElements {
public:
    void prepare() override {}
    void elementsAt(QPoint, qint64, int, std::chrono::milliseconds, Reply reply) override { reply({}); }
    void cancel() override {}
};

} // namespace

AccessibleElements& AccessibleElements::shared() {
    static NoAccessibleElements instance;
    return instance;
}
