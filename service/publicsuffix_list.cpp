/*
 * Answers from the compiled-in rules, which are parsed on the first call.
 */
#include "publicsuffix.h"

#include "publicsuffixlist.h"

bool PublicSuffix::isPublicSuffix(const QByteArray &domain)
{
    return PublicSuffixList::compiledIn().isPublicSuffix(domain);
}
