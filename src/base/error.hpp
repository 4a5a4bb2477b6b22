#pragma once
// Failure as a value: every operation that can fail returns Result<T>, whose error
// carries the Chinese message shown to the operator and, for wrapped errors, the cause.

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace orvinex {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // True when this error or one of its causes has the given message.
    bool is(std::string_view message) const {
        for (const Error* e = this; e != nullptr; e = e->cause())
            if (e->message_ == message) return true;
        return false;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// An error value with a formatted message: `return fail("账号不存在");`
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Wraps a cause: the format's single "{}" receives the cause's message, and the
// resulting error keeps the cause.
template <typename... Args>
std::unexpected<Error> wrap(const Error& cause, fmt::format_string<Args..., const std::string&> format,
                            Args&&... args) {
    return std::unexpected(
        Error(fmt::format(format, std::forward<Args>(args)..., cause.message()), cause));
}

}  // namespace orvinex

template <>
struct fmt::formatter<orvinex::Error> : fmt::formatter<std::string_view> {
    auto format(const orvinex::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
