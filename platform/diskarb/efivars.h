// The firmware's boot variables as efivarfs shows them: one file per
// variable, named "<Name>-<vendor GUID>", holding four attribute bytes and
// then the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace diskarb {

// The folder where the kernel shows the variables.
inline constexpr const char *kEfiVariablesFolder = "/sys/firmware/efi/efivars";

// The device path (FilePathList) of an EFI_LOAD_OPTION value: attributes
// (4 bytes), FilePathListLength (2, little-endian), a NUL-terminated UTF-16
// description, then that many bytes of device path.  Nothing when a field
// runs past the end of the value.
std::optional<std::vector<uint8_t>> loadOptionDevicePath(const std::vector<uint8_t> &option);

// The device path of the load option that BootCurrent names, read from the
// variables in `folder`; nothing when a variable is missing or short.
std::optional<std::vector<uint8_t>> bootCurrentDevicePath(const std::string &folder);

} // namespace diskarb
