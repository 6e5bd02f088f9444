// The keychain over libsecret. The item is a generic password with two
// string attributes, "service" and "account"; its label is for the
// keyring's own manager only.

#include "shell/keychain.h"

#include <libsecret/secret.h>

#include <memory>

namespace shell {

namespace {

SecretSchema const* schema()
{
    // The generic schema's name is not matched, so items written by other
    // tools with the same two attributes are found too.
    static SecretSchema const s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

struct HashTableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

Attributes attributes(KeychainEntry entry)
{
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(t, g_strdup("service"), g_strndup(entry.service.data(), entry.service.size()));
    g_hash_table_insert(t, g_strdup("account"), g_strndup(entry.account.data(), entry.account.size()));
    return Attributes(t);
}

KeychainStatus failure(KeychainStatus::Kind kind, GError* error)
{
    KeychainStatus s { kind, error && error->message ? error->message : "unknown error" };
    if (error)
        g_error_free(error);
    return s;
}

// The Secret Service on the session bus, with an encrypted session, so the
// password never crosses the bus in the clear. libsecret keeps one
// connection per process; a returned reference is ours to drop.
struct Service {
    SecretService* service = nullptr;
    ~Service()
    {
        if (service)
            g_object_unref(service);
    }
};

std::optional<KeychainStatus> open(Service& out)
{
    GError* error = nullptr;
    out.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!out.service)
        return failure(KeychainStatus::Kind::Unavailable, error);
    return std::nullopt;
}

} // namespace

KeychainStatus keychain_set(KeychainEntry entry, std::string_view password)
{
    Service svc;
    if (auto failed = open(svc))
        return *failed;
    std::string label = std::string(entry.service) + " (" + std::string(entry.account) + ")";
    SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_service_store_sync(svc.service, schema(), attributes(entry).get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!stored)
        return failure(KeychainStatus::Kind::Failed, error);
    return {};
}

KeychainStatus keychain_get(KeychainEntry entry, std::string& password)
{
    Service svc;
    if (auto failed = open(svc))
        return *failed;
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(svc.service, schema(), attributes(entry).get(), nullptr, &error);
    if (error)
        return failure(KeychainStatus::Kind::Failed, error);
    if (!value)
        return { KeychainStatus::Kind::NotFound, "" };
    gsize length = 0;
    char const* bytes = secret_value_get(value, &length);
    password.assign(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return {};
}

KeychainStatus keychain_delete(KeychainEntry entry)
{
    Service svc;
    if (auto failed = open(svc))
        return *failed;
    GError* error = nullptr;
    gboolean removed = secret_service_clear_sync(svc.service, schema(), attributes(entry).get(), nullptr, &error);
    if (error)
        return failure(KeychainStatus::Kind::Failed, error);
    if (!removed)
        return { KeychainStatus::Kind::NotFound, "" };
    return {};
}

} // namespace shell
