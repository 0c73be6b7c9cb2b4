#pragma once

#include <QByteArray>

// Whether a domain is a public suffix ("com", "co.uk", "github.io"): a name under which anyone
// may register their own, so that "every site under it" means every stranger's site. Decided by
// the public suffix list, with its rule that a name the list does not know is a public suffix
// when it is a single label. One definition per platform: libpsl where it exists, the list
// compiled in elsewhere.
class PublicSuffix
{
public:
    // `domain` in lower case, non-ASCII labels in their "xn--" form.
    static bool isPublicSuffix(const QByteArray &domain);
};
