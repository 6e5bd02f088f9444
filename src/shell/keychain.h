// The system keychain: generic password items found by a service and an
// account name. On Linux this is the Secret Service (gnome-keyring, KWallet)
// reached through libsecret; nothing is ever written anywhere else.
//
// Every call talks to the session bus and waits for the answer (a few
// milliseconds). Any thread; calls do not share state except libsecret's
// own connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct KeychainEntry {
    std::string_view service;
    std::string_view account;
};

// How a keychain call ended. `message` is the keychain service's own
// description of a failure ("" on success).
struct KeychainStatus {
    enum class Kind {
        Ok,
        NotFound,    // no such item (lookups only)
        Unavailable, // no session bus or no Secret Service on it
        Failed,      // the service refused or failed the operation
    };
    Kind kind = Kind::Ok;
    std::string message;
};

// Creates the item, or replaces the password of the one that exists.
KeychainStatus keychain_set(KeychainEntry entry, std::string_view password);
// The item's password as UTF-8 text, or NotFound.
KeychainStatus keychain_get(KeychainEntry entry, std::string& password);
// Deletes the item; NotFound when there was none.
KeychainStatus keychain_delete(KeychainEntry entry);

} // namespace shell
