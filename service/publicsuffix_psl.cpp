#include "publicsuffix.h"

#include <libpsl.h>

#include <dlfcn.h>

namespace {

// libpsl, with libidn2 and libunistring behind it, is opened on the first question: most
// settings name no "*." site, and loaded at start the three cost about 0.2 MiB resident for
// the life of the process.
constexpr char LibraryName[] = "libpsl.so.5";

struct Library
{
    decltype(&psl_is_public_suffix2) isPublicSuffix = nullptr;
    // The newer of the list built into libpsl and the system's copy; kept for the process.
    const psl_ctx_t *context = nullptr;
};

Library openLibrary()
{
    Library library;
    // Kept open for the process: the context lives in it.
    void *const handle = ::dlopen(LibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return library;
    const auto latest = reinterpret_cast<decltype(&psl_latest)>(::dlsym(handle, "psl_latest"));
    const auto builtin = reinterpret_cast<decltype(&psl_builtin)>(::dlsym(handle, "psl_builtin"));
    library.isPublicSuffix = reinterpret_cast<decltype(&psl_is_public_suffix2)>(
        ::dlsym(handle, "psl_is_public_suffix2"));
    if (!latest || !builtin || !library.isPublicSuffix)
        return library;
    const psl_ctx_t *const context = latest(nullptr);
    library.context = context ? context : builtin();
    return library;
}

} // namespace

bool PublicSuffix::isPublicSuffix(const QByteArray &domain)
{
    static const Library library = openLibrary();
    // Without a list, no wildcard can be told safe.
    if (!library.context)
        return true;
    return library.isPublicSuffix(library.context, domain.constData(), PSL_TYPE_ANY) != 0;
}
