#include "publicsuffixlist.h"

#include <QList>
#include <QUrl>

extern const char PublicSuffixRules[];

namespace {

constexpr char WildcardPrefix[] = "*.";
constexpr int WildcardPrefixBytes = 2;

} // namespace

PublicSuffixList::PublicSuffixList(const char *rules)
{
    const QList<QByteArray> lines = QByteArray(rules).split('\n');
    for (QByteArray rule : lines) {
        rule = rule.trimmed();
        if (rule.isEmpty() || rule.startsWith("//"))
            continue;
        QSet<QByteArray> *set = &names_;
        if (rule.startsWith('!')) {
            set = &exceptions_;
            rule.remove(0, 1);
        } else if (rule.startsWith(WildcardPrefix)) {
            set = &wildcardParents_;
            rule.remove(0, WildcardPrefixBytes);
        }
        // The list writes internationalized names in Unicode; hosts arrive in their ASCII form.
        const QByteArray ascii = QUrl::toAce(QString::fromUtf8(rule));
        if (!ascii.isEmpty())
            set->insert(ascii.toLower());
    }
}

const PublicSuffixList &PublicSuffixList::compiledIn()
{
    static const PublicSuffixList list(PublicSuffixRules);
    return list;
}

bool PublicSuffixList::isPublicSuffix(const QByteArray &domain) const
{
    if (exceptions_.contains(domain))
        return false;
    // The parent of a wildcard ("ck" of "*.ck") counts too, as libpsl counts it: safer for a
    // check that refuses wildcards.
    if (names_.contains(domain) || wildcardParents_.contains(domain))
        return true;
    const int dot = domain.indexOf('.');
    // A single label the list does not name falls under its default rule "*".
    if (dot < 0)
        return true;
    return wildcardParents_.contains(domain.mid(dot + 1));
}
