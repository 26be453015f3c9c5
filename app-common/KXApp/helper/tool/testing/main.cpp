// The test build of Tamsel Helper, never installed: any parent may talk to
// it, it logs the subject it recorded for the client, and its authoriser is
// scripted by the rules file $TAMSEL_TEST_AUTH_RULES names.
#include <cstdlib>

#include "app-common/KXApp/helper/tool/helper_main.h"
#include "app-common/KXApp/helper/tool/testing/scripted_authoriser.h"

namespace {

std::unique_ptr<Authoriser> make_scripted_authoriser() {
  const char *rules = getenv("TAMSEL_TEST_AUTH_RULES");
  return std::make_unique<ScriptedAuthoriser>(rules ? rules : "");
}

} // namespace

int main(int argc, char **argv) {
  helper_build build;
  build.any_parent = true;
  build.log_subject = true;
  build.make_authoriser = make_scripted_authoriser;
  return helper_main(argc, argv, build);
}
