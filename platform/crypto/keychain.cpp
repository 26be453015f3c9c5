#include "platform/crypto/keychain.h"

#include <libsecret/secret.h>

namespace keychain {
namespace {

// The network-password schema that desktop secret stores share; its
// attributes name server, protocol, authentication type and user.
const SecretSchema *network_password_schema() {
  static const SecretSchema schema = {
      "org.gnome.keyring.NetworkPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"domain", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"object", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"authtype", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

} // namespace

std::optional<std::string> find_internet_password_account(const std::string &server,
                                                           const std::string &protocol,
                                                           const std::string &authenticationType) {
  // Without a session bus there is no secret store; do not let GDBus try to
  // start one.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS") && !g_getenv("XDG_RUNTIME_DIR"))
    return std::nullopt;

  GError *gerror = nullptr;
  // SECRET_SEARCH_NONE: neither unlock nor load secrets.
  GList *items = secret_password_search_sync(network_password_schema(), SECRET_SEARCH_NONE, nullptr, &gerror,
                                             "server", server.c_str(), "protocol", protocol.c_str(), "authtype",
                                             authenticationType.c_str(), nullptr);
  std::optional<std::string> account;
  if (gerror) {
    g_error_free(gerror);
    return account;
  }
  for (GList *l = items; l && !account; l = l->next) {
    SecretRetrievable *item = SECRET_RETRIEVABLE(l->data);
    GHashTable *itemAttributes = secret_retrievable_get_attributes(item);
    if (itemAttributes) {
      const char *user = static_cast<const char *>(g_hash_table_lookup(itemAttributes, "user"));
      if (user)
        account = std::string(user);
      g_hash_table_unref(itemAttributes);
    }
  }
  g_list_free_full(items, g_object_unref);
  return account;
}

} // namespace keychain
