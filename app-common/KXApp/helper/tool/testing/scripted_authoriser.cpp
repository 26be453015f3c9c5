#include "app-common/KXApp/helper/tool/testing/scripted_authoriser.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <time.h>

#include "platform/auth/authorization.h"

namespace {

struct Rule {
  std::string answer;
  bool slow = false;
};

// The rule for `name`: its own line, else the "*" line, else deny.
Rule find_rule(const std::string &path, const std::string &name) {
  Rule exact, any{"deny", false};
  bool have_exact = false;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string right, answer, option;
    if (!(words >> right >> answer) || right[0] == '#')
      continue;
    Rule rule{answer, static_cast<bool>(words >> option) && option == "slow"};
    if (right == name && !have_exact) {
      exact = rule;
      have_exact = true;
    } else if (right == "*") {
      any = rule;
    }
  }
  return have_exact ? exact : any;
}

int32_t answer_status(const std::string &answer, bool interaction) {
  if (answer == "grant")
    return kAuthorizationSuccess;
  if (answer == "cancel")
    return interaction ? int32_t{kAuthorizationErrorCanceled} : int32_t{kAuthorizationErrorInteractionNotAllowed};
  if (answer == "needs-interaction")
    return interaction ? int32_t{kAuthorizationSuccess} : int32_t{kAuthorizationErrorInteractionNotAllowed};
  return kAuthorizationErrorDenied;
}

} // namespace

int32_t ScriptedAuthoriser::check(const Subject &, const std::string &right, const std::optional<std::string> &path,
                                  bool interaction) {
  std::string name = right + path.value_or("");
  if (running_.fetch_add(1) != 0)
    fprintf(stderr, "scripted authoriser: overlapping requests\n");
  int32_t status = kAuthorizationErrorDenied;
  if (polkit_request_for(right, path)) {
    Rule rule = find_rule(rules_path_, name);
    if (rule.slow) {
      struct timespec pause = {0, 100 * 1000 * 1000};
      while (nanosleep(&pause, &pause) != 0) {
      }
    }
    status = answer_status(rule.answer, interaction);
  }
  fprintf(stderr, "scripted authoriser: %s interaction %d -> %d\n", name.c_str(), interaction ? 1 : 0, status);
  running_.fetch_sub(1);
  return status;
}

int32_t ScriptedAuthoriser::defined(const std::string &right) {
  std::pair<std::string, std::optional<std::string>> split = split_right_name(right);
  return polkit_request_for(split.first, split.second) ? int32_t{kAuthorizationSuccess} : int32_t{kAuthorizationErrorDenied};
}
