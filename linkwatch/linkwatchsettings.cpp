#include "linkwatchsettings.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSettings>

const char LinkwatchSettings::FileName[] = "Linkwatch.ini";
const char LinkwatchSettings::AccountKey[] = "Linkwatch/TestAccount";
const char LinkwatchSettings::PasswordDigestKey[] = "Linkwatch/TestPasswordDigest";
const char LinkwatchSettings::Ipv4AddressKey[] = "Linkwatch/IPv4Address";
const char LinkwatchSettings::PublicKeyKey[] = "Linkwatch/PublicKey";
const char LinkwatchSettings::ShopHostKey[] = "Linkwatch/ShopHost";
const char LinkwatchSettings::BackendUrlKey[] = "Workstation/BackendUrl";

namespace {
constexpr int kMaxAccountChars = 128;
constexpr int kMaxHostNameChars = 253;
constexpr int kPublicKeyPemChars = 271;
constexpr int kPublicKeyDerBytes = 162; // SubjectPublicKeyInfo of a 1024-bit RSA key
const int kPemBodyLineChars[] = {64, 64, 64, 24};
const char kPemBegin[] = "-----BEGIN PUBLIC KEY-----";
const char kPemEnd[] = "-----END PUBLIC KEY-----";

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
const QPair<QHostAddress, int> kPrivateIpv4Ranges[] = {
    {QHostAddress(QStringLiteral("10.0.0.0")), 8},
    {QHostAddress(QStringLiteral("172.16.0.0")), 12},
    {QHostAddress(QStringLiteral("192.168.0.0")), 16},
};

QString settingText(const QSettings &settings, const char *key)
{
    // An unquoted comma makes QSettings return a list; the value is the text as written.
    const QVariant value = settings.value(QLatin1String(key));
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}
} // namespace

LinkwatchSettings LinkwatchSettings::Load(const QString &path)
{
    LinkwatchSettings result;
    const QString shownPath = QFileInfo(path).absoluteFilePath();
    if (!QFileInfo(path).isReadable())
        result.problems << QStringLiteral("配置文件 %1 不存在或无法读取").arg(shownPath);

    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    if (settings.status() == QSettings::FormatError)
        result.problems << QStringLiteral("配置文件 %1 格式错误").arg(shownPath);

    // Reads key; a missing or malformed value is named and gives an empty text.
    auto take = [&](const char *key, bool (*isValid)(const QString &)) {
        const QString value = settingText(settings, key).trimmed();
        if (value.isEmpty()) {
            result.problems
                << QStringLiteral("配置文件 %1 缺少设置 %2").arg(shownPath, QLatin1String(key));
            return QString();
        }
        if (!isValid(value)) {
            result.problems << QStringLiteral("配置文件 %1 中的设置 %2 格式不正确")
                                   .arg(shownPath, QLatin1String(key));
            return QString();
        }
        return value;
    };
    result.account = take(AccountKey, IsAccount).toUtf8();
    result.passwordDigest = take(PasswordDigestKey, IsPasswordDigest).toLatin1();
    result.ipv4Address = take(Ipv4AddressKey, IsPrivateIpv4Address);
    result.publicKey = take(PublicKeyKey, IsPublicKeyPem).toLatin1();
    result.shopHost = take(ShopHostKey, IsHostName);
    result.backendUrl = QUrl(take(BackendUrlKey, IsBackendUrl), QUrl::StrictMode);
    return result;
}

bool LinkwatchSettings::IsAccount(const QString &value)
{
    if (value.isEmpty() || value.size() > kMaxAccountChars)
        return false;
    for (const QChar c : value) {
        if (c.category() == QChar::Other_Control || c.isSpace())
            return false;
    }
    return true;
}

bool LinkwatchSettings::IsPasswordDigest(const QString &value)
{
    static const QRegularExpression digest(QStringLiteral("^[0-9a-f]{32}$"));
    return digest.match(value).hasMatch();
}

bool LinkwatchSettings::IsPrivateIpv4Address(const QString &value)
{
    // Dotted quad only, no leading zeros: QHostAddress alone would also take "10.1" or "010.0.0.1".
    static const QRegularExpression dotted(
        QStringLiteral("^(0|[1-9][0-9]{0,2})(\\.(0|[1-9][0-9]{0,2})){3}$"));
    if (!dotted.match(value).hasMatch())
        return false;
    QHostAddress address;
    if (!address.setAddress(value) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    for (const auto &range : kPrivateIpv4Ranges) {
        if (address.isInSubnet(range.first, range.second))
            return true;
    }
    return false;
}

bool LinkwatchSettings::IsPublicKeyPem(const QString &value)
{
    if (value.size() != kPublicKeyPemChars)
        return false;
    const QStringList lines = value.split(QLatin1Char('\n'));
    const int bodyLines = static_cast<int>(std::size(kPemBodyLineChars));
    if (lines.size() != bodyLines + 2 || lines.first() != QLatin1String(kPemBegin) ||
        lines.last() != QLatin1String(kPemEnd))
        return false;
    static const QRegularExpression base64(QStringLiteral("^[A-Za-z0-9+/]*$"));
    QByteArray body;
    for (int i = 0; i < bodyLines; ++i) {
        const QString &line = lines.at(i + 1);
        if (line.size() != kPemBodyLineChars[i] || !base64.match(line).hasMatch())
            return false;
        body += line.toLatin1();
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok &&
           decoded.decoded.size() == kPublicKeyDerBytes;
}

bool LinkwatchSettings::IsHostName(const QString &value)
{
    static const QRegularExpression label(
        QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (value.size() > kMaxHostNameChars)
        return false;
    const QStringList labels = value.split(QLatin1Char('.'));
    for (const QString &part : labels) {
        if (!label.match(part).hasMatch())
            return false;
    }
    return true;
}

bool LinkwatchSettings::IsBackendUrl(const QString &value)
{
    const QUrl url(value, QUrl::StrictMode);
    return url.isValid() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() &&
           !url.hasFragment();
}
