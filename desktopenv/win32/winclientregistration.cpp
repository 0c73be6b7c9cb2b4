#include "winclientregistration.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace WinDesktop {

namespace {

const wchar_t OpenCommandKey[] = L"TavroWorkStation\\shell\\open\\command";
// A command line is far shorter; a value beyond this is not one.
constexpr DWORD MaxValueBytes = 64 * 1024; // 64 KiB

class RegKey
{
public:
    RegKey() = default;
    ~RegKey()
    {
        if (key_)
            RegCloseKey(key_);
    }
    RegKey(const RegKey &) = delete;
    RegKey &operator=(const RegKey &) = delete;
    HKEY *out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

} // namespace

std::wstring classesRootDefaultValue(const std::wstring &subKey)
{
    RegKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, key.out()) !=
        ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size > MaxValueBytes)
        return {};
    // Room for a terminator that the stored value may lack.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type,
                         reinterpret_cast<BYTE *>(buffer.data()), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    const size_t stored = std::min<size_t>(size / sizeof(wchar_t), buffer.size() - 1);
    std::wstring value(buffer.data(), stored);
    // Stored strings usually end with their terminator.
    const size_t end = value.find(L'\0');
    if (end != std::wstring::npos)
        value.resize(end);
    return value;
}

std::wstring clientOpenCommand()
{
    return classesRootDefaultValue(OpenCommandKey);
}

} // namespace WinDesktop
