// Alert sheets on a window: every failure sheet and question of the main
// window goes through TMBeginAlertSheet.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

// What a sheet's end tells its delegate: the sheet window, the return code
// (1000, 1001, 1002 for the first to third button) and the context.
using TMAlertSheetDidEnd = std::function<void(QWidget *sheet, int returnCode, void *context)>;

// An alert whose message is `title` and whose informative text is `format`
// (looked up, "%@" and "%u" filled from `arguments`), with the buttons that
// are given (none: the single default button), begun as a sheet on
// `window`.  When it ends, `didEnd` (when given) gets the code.
void TMBeginAlertSheet(const std::string &title, const std::optional<std::string> &firstButton,
                       const std::optional<std::string> &secondButton, const std::optional<std::string> &thirdButton,
                       QWidget *window, TMAlertSheetDidEnd didEnd, void *context, const std::string &format,
                       const std::vector<std::string> &arguments = {});
