// The scripted authoriser of the helper's test build (never installed): the
// answer to each right comes from a rules file, and every request is logged.
//
// The file, named by $TAMSEL_TEST_AUTH_RULES and read at each request, has
// one rule a line: a whole right name (or "*" for every other right), an
// answer and optionally "slow":
//   grant              granted
//   deny               -60005
//   cancel             -60006 when a dialog may be shown, else -60007
//   needs-interaction  granted when a dialog may be shown, else -60007
// "slow" holds the request for a tenth of a second, so that a second one
// made meanwhile would overlap it.  A right without a rule, and every right
// when there is no file, is denied; a right outside the policy's table is
// refused as polkit's authoriser refuses it.  Standard error gets
//   scripted authoriser: RIGHT interaction 0|1 -> STATUS
// for each request, and "scripted authoriser: overlapping requests" when a
// request starts while another runs.
#pragma once

#include <atomic>
#include <string>

#include "platform/auth/authoriser.h"

class ScriptedAuthoriser : public Authoriser {
public:
  explicit ScriptedAuthoriser(std::string rules_path) : rules_path_(std::move(rules_path)) {}

  int32_t check(const Subject &subject, const std::string &right, const std::optional<std::string> &path,
                bool interaction) override;
  // Defined: every right of the policy's table.
  int32_t defined(const std::string &right) override;

private:
  std::string rules_path_;
  std::atomic<int> running_{0};
};
