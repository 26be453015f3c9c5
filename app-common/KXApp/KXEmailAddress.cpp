#include "app-common/KXApp/KXEmailAddress.h"

#include <cerrno>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "platform/crypto/keychain.h"
#include "platform/foundation/log.h"

const char *const KXSecureWebHost = "secure.osgrove-systems.com";

namespace kxemail {
namespace {

std::mutex g_sourcesLock;
Sources g_sources;

// The user's record in the password database.  It has one name, the login
// name, so a second name (the address some directories keep there) is only
// found when a replacement source supplies one.
std::optional<std::vector<std::string>> password_database_names(unsigned uid) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd *result = nullptr;
  int rc;
  while ((rc = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (rc != 0) {
    log_printf("getpwuid_r (uid, &entry, buffer, size, &result) (line %u) failed: %d", __LINE__, rc);
    return std::nullopt;
  }
  if (!result)
    return std::nullopt;
  return std::vector<std::string>{entry.pw_name};
}

} // namespace

void setSourcesForTesting(Sources sources) {
  std::lock_guard<std::mutex> guard(g_sourcesLock);
  g_sources = std::move(sources);
}

static Sources current_sources() {
  std::lock_guard<std::mutex> guard(g_sourcesLock);
  Sources sources = g_sources;
  if (!sources.keychainAccount)
    sources.keychainAccount = keychain::find_internet_password_account;
  if (!sources.userRecordNames)
    sources.userRecordNames = password_database_names;
  return sources;
}

} // namespace kxemail

std::optional<std::string> KXEmailAddressForCurrentUser() {
  kxemail::Sources sources = kxemail::current_sources();

  // The secret store: only the item's account is read.
  if (auto account = sources.keychainAccount(KXSecureWebHost, "https", "form"); account && !account->empty())
    return account;

  // A mail client's account list and the address book have no common store
  // on this platform: those sources are skipped.

  // The user record: its second name.
  auto names = sources.userRecordNames(static_cast<unsigned>(getuid()));
  if (!names || names->size() < 2)
    return std::nullopt;
  return (*names)[1];
}
