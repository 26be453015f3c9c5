// The test build of Tamsel Helper, never installed: any parent may talk to
// it, it logs the subject it recorded for the client, and its authoriser is
// scripted by the rules file $TAMSEL_TEST_AUTH_RULES names.  The lsof that
// processes_using_disk runs is $TAMSEL_TEST_LSOF when set, and it is killed
// after $TAMSEL_TEST_LSOF_DEADLINE seconds (5 when unset).  With
// $TAMSEL_TEST_FAIL_INSTALL_RENAME set, the second rename of every install
// fails (EIO).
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
  if (const char *lsof = getenv("TAMSEL_TEST_LSOF"))
    build.disk_commands.lsof_path = lsof;
  const char *deadline = getenv("TAMSEL_TEST_LSOF_DEADLINE");
  build.disk_commands.lsof_deadline_seconds = deadline ? atoi(deadline) : 5;
  build.install.fail_second_rename = getenv("TAMSEL_TEST_FAIL_INSTALL_RENAME") != nullptr;
  return helper_main(argc, argv, build);
}
