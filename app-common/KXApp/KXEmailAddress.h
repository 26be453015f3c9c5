// A guess at the e-mail address of the logged-in user, for the "From" of bug
// and crash reports.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The server of the secret-store item whose account is the user's address:
// the maker's secure web host.
extern const char *const KXSecureWebHost;

// Tries, in order: the secret store (a network-password item for the secure
// web host, protocol "https", authentication type "form": its account; the
// secret is never read), then the user's record in the password database
// (its second name).  Null when no source has an address.
std::optional<std::string> KXEmailAddressForCurrentUser();

namespace kxemail {
// The sources, replaceable in tests; null functions restore the real ones.
struct Sources {
  std::function<std::optional<std::string>(const std::string &server, const std::string &protocol,
                                           const std::string &authenticationType)>
      keychainAccount;
  // The names of the user record with the given id, login name first.
  std::function<std::optional<std::vector<std::string>>(unsigned uid)> userRecordNames;
};
void setSourcesForTesting(Sources sources);
} // namespace kxemail
