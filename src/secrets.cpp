/*
 * Each operation builds the keychain entry for a service, makes one keychain call and turns its
 * status into a Result. The status kind decides between success, absence and error.
 */
#include "secrets.h"

#include "base/text.h"
#include "shell/keychain.h"

namespace secrets {

namespace {

using Kind = shell::KeychainStatus::Kind;

shell::KeychainEntry entry(std::string_view service) { return { service, session_account }; }

// An unavailable keychain replaces the operation's prefix, so that case reads the same whichever
// operation met it.
base::Error failure(shell::KeychainStatus const& s, char const* operation_prefix)
{
    return base::Error((s.kind == Kind::Unavailable ? "keychain unavailable: " : operation_prefix) + s.message);
}

} // namespace

base::Result<void> store_session_token(std::string_view service, std::string_view token)
{
    auto s = shell::keychain_set(entry(service), token);
    if (s.kind != Kind::Ok)
        return failure(s, "could not save to keychain: ");
    return base::ok();
}

base::Result<std::optional<std::string>> load_session_token(std::string_view service)
{
    std::string token;
    auto s = shell::keychain_get(entry(service), token);
    // Tested before the general failure check, since a missing item is a successful load with no
    // value, not an error.
    if (s.kind == Kind::NotFound)
        return std::optional<std::string>();
    if (s.kind != Kind::Ok)
        return failure(s, "could not read keychain: ");
    if (!base::is_valid_utf8(token))
        return base::Error("could not read keychain: the stored password is not UTF-8 text");
    return std::optional<std::string>(std::move(token));
}

base::Result<void> clear_session_token(std::string_view service)
{
    auto s = shell::keychain_delete(entry(service));
    // A missing item counts as cleared, so clearing twice succeeds.
    if (s.kind != Kind::Ok && s.kind != Kind::NotFound)
        return failure(s, "could not clear keychain: ");
    return base::ok();
}

} // namespace secrets
