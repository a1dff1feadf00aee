// KdfError: the refusal of a key wrap or a key-derivation block. Thrown by
// wrap.h and keyblock.h; callers report and branch on kdf_error_code().
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace zolvet::vault_core {

enum class KdfErrorKind {
    BadPassphrase,   // the secret did not open the wrap (no message)
    Unsupported,     // a form or cost this build does not accept
    UpdateRequired,  // written by a newer build
    Corrupt,         // the stored data contradicts itself
};

class KdfError : public std::exception {
public:
    static KdfError bad_passphrase() { return KdfError(KdfErrorKind::BadPassphrase, "wrap did not open"); }
    static KdfError unsupported(std::string message) { return {KdfErrorKind::Unsupported, std::move(message)}; }
    static KdfError update_required(std::string message) { return {KdfErrorKind::UpdateRequired, std::move(message)}; }
    static KdfError corrupt(std::string message) { return {KdfErrorKind::Corrupt, std::move(message)}; }

    KdfErrorKind kind() const noexcept { return kind_; }
    // The text form: the message, or "wrap did not open" for BadPassphrase.
    const std::string& description() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    KdfError(KdfErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    KdfErrorKind kind_;
    std::string text_;
};

// "bad_passphrase", "vault_kdf_unsupported", "vault_update_required", "vault_kdf_corrupt".
constexpr std::string_view kdf_error_code(KdfErrorKind kind) {
    switch (kind) {
    case KdfErrorKind::BadPassphrase: return "bad_passphrase";
    case KdfErrorKind::Unsupported: return "vault_kdf_unsupported";
    case KdfErrorKind::UpdateRequired: return "vault_update_required";
    case KdfErrorKind::Corrupt: return "vault_kdf_corrupt";
    }
    return "vault_kdf_corrupt";
}
inline std::string_view kdf_error_code(const KdfError& e) { return kdf_error_code(e.kind()); }

}  // namespace zolvet::vault_core
