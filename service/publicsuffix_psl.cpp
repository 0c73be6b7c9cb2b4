#include "publicsuffix.h"

#include <libpsl.h>

bool PublicSuffix::isPublicSuffix(const QByteArray &domain)
{
    // The newer of the list built into libpsl and the system's copy; kept for the process.
    static const psl_ctx_t *const context = [] {
        const psl_ctx_t *latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    // Without a list, no wildcard can be told safe.
    if (!context)
        return true;
    return psl_is_public_suffix2(context, domain.constData(), PSL_TYPE_ANY) != 0;
}
