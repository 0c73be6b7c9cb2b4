#pragma once

// The desktop client's registered open command, read from the registry. Plain Win32, no Qt.

#include <string>

namespace WinDesktop {

// The default value of HKEY_CLASSES_ROOT\TavroWorkStation\shell\open\command, as stored (a
// REG_EXPAND_SZ is not expanded, as QSettings does not); empty when it is absent or not text.
std::wstring clientOpenCommand();

// The default value of HKEY_CLASSES_ROOT\<subKey> as text; empty when absent or not text.
std::wstring classesRootDefaultValue(const std::wstring &subKey);

} // namespace WinDesktop
