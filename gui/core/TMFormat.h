// Filling the program's format strings ("%@", "%u", "%%"): the format is
// looked up through KXLocalizedString, the arguments are placed in order and
// never read as formats themselves, so outside text (a disk's name, a
// reason) can only ever be an argument.
#pragma once

#include <string>
#include <vector>

// The localised `format` with each "%@" or "%u" replaced by the next
// argument, "%%" by "%"; a missing argument leaves the conversion empty.
std::string TMLocalizedFormat(const std::string &format, const std::vector<std::string> &arguments);
// The same without the look-up (the format is already localised).
std::string TMFormat(const std::string &format, const std::vector<std::string> &arguments);
