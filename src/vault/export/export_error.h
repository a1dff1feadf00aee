// The failures of sealing and opening an export, each with the code the
// commands answer and a message that only the log sees. Plain values; any
// thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zolvet::vault {

enum class ExportErrorKind {
    PasswordRequired,
    PasswordTooShort,
    PasswordTooLong,
    PasswordWrong,
    Unsupported,
    Corrupt,
    Failed,
};

// Not a zolvet::Error on purpose: its message names what was wrong with an
// envelope and must never reach the caller. Every one passes through
// export_error_code on its way out.
class ExportError : public std::exception {
public:
    // The four password kinds carry their fixed message.
    explicit ExportError(ExportErrorKind kind);
    ExportError(ExportErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    ExportErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    ExportErrorKind kind_;
    std::string message_;
};

// "export_password_required", "export_password_too_short", ... for the kind.
std::string_view export_error_code_of(ExportErrorKind kind);

// Logs the warning "vault: export refused (<message>)" and answers the code.
std::string_view export_error_code(const ExportError& error);

}  // namespace zolvet::vault
