/*
 * Gives each export failure a detail message for the log and a fixed code for the caller. The
 * one-argument constructor takes its message from fixed_message, and export_error_code logs the
 * message and returns the code alone.
 */
#include "vault/export/export_error.h"

#include "core/log.h"

namespace zolvet::vault {
namespace {

std::string fixed_message(ExportErrorKind kind) {
    switch (kind) {
    case ExportErrorKind::PasswordRequired: return "no export password supplied";
    case ExportErrorKind::PasswordTooShort: return "export password under the floor";
    case ExportErrorKind::PasswordTooLong: return "export password over the byte cap";
    case ExportErrorKind::PasswordWrong: return "envelope did not open";
    // Reached for Unsupported, Corrupt and Failed, which say more when built with the two-argument
    // constructor.
    default: return "export failed";
    }
}

}  // namespace

ExportError::ExportError(ExportErrorKind kind) : kind_(kind), message_(fixed_message(kind)) {}

std::string_view export_error_code_of(ExportErrorKind kind) {
    // There is no default case, so the compiler can warn about a new kind without a code. The
    // return after the switch covers values outside the enum.
    switch (kind) {
    case ExportErrorKind::PasswordRequired: return "export_password_required";
    case ExportErrorKind::PasswordTooShort: return "export_password_too_short";
    case ExportErrorKind::PasswordTooLong: return "export_password_too_long";
    case ExportErrorKind::PasswordWrong: return "export_password_wrong";
    case ExportErrorKind::Unsupported: return "export_unsupported";
    case ExportErrorKind::Corrupt: return "export_corrupt";
    case ExportErrorKind::Failed: return "export_failed";
    }
    return "export_failed";
}

std::string_view export_error_code(const ExportError& error) {
    log::warn("zolvet::vault", "vault: export refused ({})", error.message());
    return export_error_code_of(error.kind());
}

}  // namespace zolvet::vault
