// tamsel-cli: the command-line front end of the engines, for as long as the
// main window is not part of the build.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc > 1 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-v") == 0)) {
    printf("Tamsel %s\n", TAMSEL_VERSION);
    return 0;
  }
  printf("Tamsel %s (command-line build)\n", TAMSEL_VERSION);
  printf("The main window is not part of this build yet; the engines are exercised by the test suite.\n");
  return 0;
}
