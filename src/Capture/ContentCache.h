#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

// The last list of displays and windows, kept for a short while so that the captures of one
// screenshot (one per screen) ask the X server for it only once. A failed fetch keeps what
// was there. Used on the capture thread only.
template <class Content, class Error> class ContentCache {
public:
    using Result = std::variant<Content, Error>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds lifetime{1500};

    explicit ContentCache(Clock clock = [] { return std::chrono::steady_clock::now(); })
        : m_clock(std::move(clock)) {}

    // The cached content while it is younger than the lifetime, else what fetch() returns
    // (a Result). The time is taken after the answer arrived.
    template <class Fetch> Result get(Fetch&& fetch) {
        if (m_content && m_clock() - m_timestamp < lifetime)
            return *m_content;
        Result fresh = fetch();
        if (const Content* content = std::get_if<Content>(&fresh)) {
            m_content = *content;
            m_timestamp = m_clock();
        }
        return fresh;
    }

    // The next get() fetches.
    void forget() { m_content.reset(); }

private:
    Clock m_clock;
    std::optional<Content> m_content;
    std::chrono::steady_clock::time_point m_timestamp{};
};
