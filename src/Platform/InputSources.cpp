/*
 * Builds a fresh list of input source backends, owned by the caller.
 */
#include "Platform/InputSources.h"

#include "Platform/FcitxInputSources.h"
#include "Platform/IBusInputSources.h"
#include "Platform/X11/XkbInputSources.h"

InputSourceBackend::~InputSourceBackend() = default;

namespace InputSources {

std::vector<std::unique_ptr<InputSourceBackend>> backends() {
    std::vector<std::unique_ptr<InputSourceBackend>> result;
    result.push_back(std::make_unique<FcitxInputSources>());
    result.push_back(std::make_unique<IBusInputSources>());
    // Without a keyboard backend the list ends with the two frameworks, which are added whether or
    // not their daemons run.
    if (auto keyboard = XkbInputSources::create())
        result.push_back(std::move(keyboard));
    return result;
}

} // namespace InputSources
