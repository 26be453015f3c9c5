// Look-ups in the user's secret store (the Secret Service, through
// libsecret).  Only the attributes of an item are read, never its secret.
#pragma once

#include <optional>
#include <string>

namespace keychain {

// The account ("user" attribute) of the first network-password item whose
// server, protocol and authentication type are the given ones; null when
// there is none or the store cannot be reached.  Never unlocks anything,
// never prompts, never loads a secret.
std::optional<std::string> find_internet_password_account(const std::string &server,
                                                           const std::string &protocol,
                                                           const std::string &authenticationType);

} // namespace keychain
