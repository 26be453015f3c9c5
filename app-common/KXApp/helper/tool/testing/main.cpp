// The test build of Tamsel Helper, never installed: any parent may talk to
// it, and it logs the subject it recorded for the client.
#include "app-common/KXApp/helper/tool/helper_main.h"

int main(int argc, char **argv) {
  helper_build build;
  build.any_parent = true;
  build.log_subject = true;
  return helper_main(argc, argv, build);
}
