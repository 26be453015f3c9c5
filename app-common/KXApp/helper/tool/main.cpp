// Tamsel Helper, the program installed set-user-ID root beside the
// application.
#include "app-common/KXApp/helper/tool/helper_main.h"

int main(int argc, char **argv) { return helper_main(argc, argv, helper_build{}); }
