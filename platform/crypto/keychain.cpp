#include "platform/crypto/keychain.h"

// Searching for item paths (rather than item objects) is part of libsecret's
// unstable interface; it lets us read one attribute with a single call
// instead of building an object, with its properties, per item.
#define SECRET_API_SUBJECT_TO_CHANGE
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

constexpr int kCallTimeoutMilliseconds = 5000;

// The "user" attribute of the item at `path`, read from its properties.
std::optional<std::string> item_user(SecretService *service, const char *path) {
  GDBusProxy *proxy = G_DBUS_PROXY(service);
  GError *gerror = nullptr;
  GVariant *reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path, "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, nullptr, &gerror);
  if (!reply) {
    g_clear_error(&gerror);
    return std::nullopt;
  }
  std::optional<std::string> user;
  GVariant *boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}"))) {
    const char *value = nullptr;
    if (g_variant_lookup(boxed, "user", "&s", &value) && value)
      user = std::string(value);
  }
  if (boxed)
    g_variant_unref(boxed);
  g_variant_unref(reply);
  return user;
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
  // SECRET_SERVICE_NONE: no session is opened, so no secret can travel.
  SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &gerror);
  if (!service) {
    g_clear_error(&gerror);
    return std::nullopt;
  }
  GHashTable *attributes = secret_attributes_build(network_password_schema(), "server", server.c_str(), "protocol",
                                                   protocol.c_str(), "authtype", authenticationType.c_str(), nullptr);
  gchar **unlocked = nullptr, **locked = nullptr;
  std::optional<std::string> account;
  if (attributes && secret_service_search_for_dbus_paths_sync(service, network_password_schema(), attributes, nullptr,
                                                              &unlocked, &locked, &gerror)) {
    // Attributes of locked items are readable too; nothing is unlocked.
    for (gchar **list : {unlocked, locked})
      for (gchar **path = list; path && *path && !account; ++path)
        account = item_user(service, *path);
  }
  g_clear_error(&gerror);
  g_strfreev(unlocked);
  g_strfreev(locked);
  if (attributes)
    g_hash_table_unref(attributes);
  g_object_unref(service);
  return account;
}

} // namespace keychain
