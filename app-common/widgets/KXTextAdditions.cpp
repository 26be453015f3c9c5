#include "app-common/widgets/KXTextAdditions.h"

#include <cstdlib>

#include "platform/foundation/defaults.h"

void replaceDollarsWith(AttributedText &text, const std::vector<AttributedText> &elements) {
  const std::u16string &source = text.text();
  if (source.empty())
    return;
  AttributedText result;
  size_t literalStart = 0;
  auto appendLiteral = [&](size_t end) {
    // Each run of the template keeps its own attributes.
    size_t at = literalStart;
    while (at < end) {
      size_t runLocation = 0, runLength = 0;
      const TextAttributes &attributes = text.attributesAt(at, &runLocation, &runLength);
      size_t stop = std::min(end, runLocation + runLength);
      result.append(std::u16string_view(source).substr(at, stop - at), attributes);
      at = stop;
    }
  };
  size_t i = 0;
  while (i < source.size()) {
    if (source[i] == u'$' && i + 1 < source.size() && source[i + 1] >= u'1' && source[i + 1] <= u'9') {
      size_t index = static_cast<size_t>(source[i + 1] - u'1');
      if (index < elements.size()) {
        appendLiteral(i);
        result.append(elements[index]);
        i += 2;
        literalStart = i;
        continue;
      }
    }
    ++i;
  }
  if (literalStart == 0)
    return;
  appendLiteral(source.size());
  text = std::move(result);
}

namespace {

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\n\"");
  if (b == std::string::npos)
    return {};
  size_t e = s.find_last_not_of(" \t\n\"");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string &s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(separator, start);
    std::string part = trim(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!part.empty())
      parts.push_back(part);
    if (end == std::string::npos)
      return parts;
    start = end + 1;
  }
}

std::vector<std::string> languagesOfValue(const plist::Value &value) {
  std::vector<std::string> languages;
  if (const plist::Array *array = value.array()) {
    for (const plist::Value &element : *array)
      if (const std::string *language = element.string(); language && !language->empty())
        languages.push_back(*language);
  } else if (const std::string *string = value.string()) {
    std::string text = trim(*string);
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')')
      languages = split(text.substr(1, text.size() - 2), ',');
    else if (!text.empty())
      languages.push_back(text);
  }
  return languages;
}

// "de_DE.UTF-8@euro" -> "de-DE"; "" for C and POSIX.
std::string languageOfLocale(const std::string &locale) {
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX")
    return {};
  for (char &c : name)
    if (c == '_')
      c = '-';
  return name;
}

std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

} // namespace

std::vector<std::string> preferredLanguages(const UserDefaults &defaults) {
  for (const plist::Dictionary &domain : {defaults.argumentDomain(), defaults.persistentDomain()}) {
    auto found = domain.find("AppleLanguages");
    if (found != domain.end()) {
      std::vector<std::string> languages = languagesOfValue(found->second);
      if (!languages.empty())
        return languages;
    }
  }
  std::vector<std::string> languages;
  std::string list = environment("LANGUAGE");
  if (!list.empty()) {
    for (const std::string &locale : split(list, ':'))
      if (std::string language = languageOfLocale(locale); !language.empty())
        languages.push_back(language);
    if (!languages.empty())
      return languages;
  }
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string locale = environment(name);
    if (locale.empty())
      continue;
    if (std::string language = languageOfLocale(locale); !language.empty())
      languages.push_back(language);
    break;
  }
  return languages;
}

std::vector<std::string> preferredLanguages() { return preferredLanguages(UserDefaults::standard()); }

const plist::Value *localizedObjectForKey(const plist::Dictionary &dictionary, const std::string &key,
                                          const std::vector<std::string> &languages) {
  for (const std::string &language : languages) {
    if (language == "en" || language.rfind("en-", 0) == 0)
      break;
    auto found = dictionary.find(key + "_" + language);
    if (found != dictionary.end())
      return &found->second;
  }
  auto found = dictionary.find(key);
  return found != dictionary.end() ? &found->second : nullptr;
}

const plist::Value *localizedObjectForKey(const plist::Dictionary &dictionary, const std::string &key) {
  return localizedObjectForKey(dictionary, key, preferredLanguages());
}
