#pragma once

#include <QByteArray>
#include <QSet>

// The rules of the public suffix list, read from its text (one rule per line: "co.uk", "*.ck",
// "!www.ck"), for platforms without libpsl. The text is the list's own file, compiled in at
// build time.
class PublicSuffixList
{
public:
    explicit PublicSuffixList(const char *rules);

    // The list compiled into the program, read once.
    static const PublicSuffixList &compiledIn();

    // `domain` in lower case, non-ASCII labels in their "xn--" form.
    bool isPublicSuffix(const QByteArray &domain) const;
    int ruleCount() const { return names_.size() + wildcardParents_.size() + exceptions_.size(); }

private:
    QSet<QByteArray> names_;           // "co.uk"
    QSet<QByteArray> wildcardParents_; // "ck" of "*.ck"
    QSet<QByteArray> exceptions_;      // "www.ck" of "!www.ck"
};
