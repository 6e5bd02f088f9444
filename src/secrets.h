// The signed-in account's session token, kept in the system keychain as one
// generic password item (service: the application identifier, account
// "session"), stored exactly as the page gave it. There is no other copy:
// when the keychain cannot be used the operations fail, and the token is
// never written to a file or a log.
//
// Nothing is cached: every load asks the keychain again. Each call waits
// for the keychain service; see shell/keychain.h.
#pragma once

#include "base/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace secrets {

inline constexpr std::string_view session_account = "session";

// Creates the item or replaces its password. Errors: "keychain unavailable: …",
// "could not save to keychain: …".
base::Result<void> store_session_token(std::string_view service, std::string_view token);
// The token, or none when no item exists. Errors: "keychain unavailable: …",
// "could not read keychain: …".
base::Result<std::optional<std::string>> load_session_token(std::string_view service);
// Deletes the item; succeeds when there was none. Errors: "keychain
// unavailable: …", "could not clear keychain: …".
base::Result<void> clear_session_token(std::string_view service);

} // namespace secrets
