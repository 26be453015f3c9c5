// A program for the bundle and folder tests: staged as a bundle's program it
// prints where the bundle's rules lead; run as another user it prints that
// user's folders.  One "name value" line each; "-" for none.
//
//   bundle_probe bundle    the main bundle and the paths its programs use
//   bundle_probe folders   the folders of folders.h
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/foundation/bundle.h"
#include "platform/foundation/folders.h"

namespace {

void print(const char *name, const std::optional<std::string> &value) {
  printf("%s %s\n", name, value ? value->c_str() : "-");
}

std::string parentFolder(const std::string &path) { return path.substr(0, path.rfind('/')); }
std::string lastComponent(const std::string &path) { return path.substr(path.rfind('/') + 1); }

int bundle() {
  std::shared_ptr<const KXBundle> main = KXBundle::mainBundle();
  if (!main) {
    printf("bundle -\n");
    return 0;
  }
  const std::string &path = main->bundlePath();
  std::string executable = main->executablePath();
  print("bundle", path);
  print("executable", executable);
  const plist::Value *identifier = main->objectForInfoDictionaryKey("CFBundleIdentifier");
  print("identifier", identifier && identifier->string() ? std::optional<std::string>(*identifier->string()) : std::nullopt);
  // The helper: the program's path plus " Helper".
  std::string helper = executable + " Helper";
  print("helper", helper);
  // The reporter: two levels above the helper.
  print("reporter", parentFolder(parentFolder(helper)) + "/Osgrove Crash Reporter.app/Contents/MacOS/Osgrove Crash Reporter");
  // The helper's resources: "../Resources/" beside it.
  print("helper-resources", parentFolder(helper) + "/../Resources/");
  print("resource-types", main->pathForResource("partitionTypeInfo", "plist"));
  // A new bundle: the executable's name with the bundle's extension.
  std::string name = lastComponent(path);
  size_t dot = name.rfind('.');
  print("new-bundle", lastComponent(executable) + (dot == std::string::npos ? "" : name.substr(dot)));
  // The bundle holding the folder "Contents" that holds this bundle.
  std::string outer = parentFolder(path);
  if (lastComponent(outer) == "Contents") {
    std::shared_ptr<const KXBundle> enclosing = KXBundle::bundleWithPath(parentFolder(outer));
    print("enclosing", enclosing ? std::optional<std::string>(enclosing->bundlePath()) : std::nullopt);
  } else {
    print("enclosing", std::nullopt);
  }
  print("local-applications", applicationsFolder(FolderDomain::Local));
  return 0;
}

int folders() {
  const char *relatives[] = {"Logs/DiagnosticReports", "Logs/CrashReporter", "Logs/Osgrove",
                             "Application Support/Osgrove/KXMail Plugins", "Preferences"};
  const char *domains[] = {"user", "local", "network", "system"};
  for (const char *relative : relatives) {
    for (size_t d = 0; d < 4; ++d) {
      std::string name = std::string(domains[d]) + ":" + relative;
      for (char &c : name)
        if (c == ' ')
          c = '_';
      print(name.c_str(), libraryPath(kAllFolderDomains[d], relative));
    }
  }
  print("applications:user", applicationsFolder(FolderDomain::User));
  print("applications:local", applicationsFolder(FolderDomain::Local));
  print("downloads", downloadsFolder());
  print("home", homeFolder());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "bundle") == 0)
    return bundle();
  if (argc == 2 && strcmp(argv[1], "folders") == 0)
    return folders();
  fprintf(stderr, "usage: bundle_probe bundle|folders\n");
  return 2;
}
