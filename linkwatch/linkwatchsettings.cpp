/*
 * Reads the monitor's settings from an INI file and checks each one before it is used. Load
 * fetches the six values one after another through a helper that looks up the validator in
 * kSettingForms. A value that is absent or malformed becomes empty and adds a message to problems,
 * so loading carries on and reports all faults at once. Callers therefore need to look at problems
 * before relying on the fields. IsValid and ExpectedForm give access to the same table by key.
 */
#include "linkwatchsettings.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSettings>

const char LinkwatchSettings::FileName[] = "Linkwatch.ini";
// The part before the slash is the INI section, so this is TestAccount under [Linkwatch]; the
// backend address sits under [Workstation].
const char LinkwatchSettings::AccountKey[] = "Linkwatch/TestAccount";
const char LinkwatchSettings::PasswordDigestKey[] = "Linkwatch/TestPasswordDigest";
const char LinkwatchSettings::Ipv4AddressKey[] = "Linkwatch/IPv4Address";
const char LinkwatchSettings::PublicKeyKey[] = "Linkwatch/PublicKey";
const char LinkwatchSettings::ShopHostKey[] = "Linkwatch/ShopHost";
const char LinkwatchSettings::BackendUrlKey[] = "Workstation/BackendUrl";

namespace {
constexpr int kMaxAccountChars = 128;
constexpr int kMaxHostNameChars = 253;
// The sum of the accepted layout: 26 for the first line, 64 + 64 + 64 + 24 = 216 for the body, 24
// for the last line and 5 line feeds between the six lines. A change to one of these constants
// needs the others adjusted.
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

struct SettingForm
{
    const char *key;
    bool (*isValid)(const QString &);
    const char *form;
};

// Ties each key to its check and to the text shown when the check fails. A key without a row here
// is refused by IsValid for every value, so a new setting needs a row as well as a call in Load.
const SettingForm kSettingForms[] = {
    {LinkwatchSettings::AccountKey, LinkwatchSettings::IsAccount,
     "账号名，不含空白，最多 128 个字符"},
    {LinkwatchSettings::PasswordDigestKey, LinkwatchSettings::IsPasswordDigest,
     "密码的 MD5 摘要，32 位小写十六进制数字"},
    {LinkwatchSettings::Ipv4AddressKey, LinkwatchSettings::IsPrivateIpv4Address,
     "私有 IPv4 地址，如 192.168.1.20（10.x、172.16–31.x 或 192.168.x）"},
    {LinkwatchSettings::PublicKeyKey, LinkwatchSettings::IsPublicKeyPem,
     "1024 位 RSA 公钥的 PEM 文本，加双引号，各行以 \\n 连接"},
    {LinkwatchSettings::ShopHostKey, LinkwatchSettings::IsHostName, "主机名，如 shop.example.com"},
    {LinkwatchSettings::BackendUrlKey, LinkwatchSettings::IsBackendUrl,
     "http://主机:端口 或 https://主机:端口，可带路径前缀"},
};

const SettingForm *formOf(const QString &key)
{
    for (const SettingForm &form : kSettingForms) {
        if (key == QLatin1String(form.key))
            return &form;
    }
    return nullptr;
}

QString settingText(const QSettings &settings, const char *key)
{
    // An unquoted comma makes QSettings return a list; the value is the text as written.
    const QVariant value = settings.value(QLatin1String(key));
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    // A key that is not in the file gives an invalid QVariant, whose text is empty; Load reports
    // that as missing.
    return value.toString();
}
} // namespace

LinkwatchSettings LinkwatchSettings::Load(const QString &path)
{
    LinkwatchSettings result;
    const QString shownPath = QFileInfo(path).absoluteFilePath();
    // Loading goes on after this, so a file that does not exist gives seven problems: this one and
    // one for each key.
    if (!QFileInfo(path).isReadable())
        result.problems << QStringLiteral("配置文件 %1 不存在或无法读取").arg(shownPath);

    QSettings settings(path, QSettings::IniFormat);
    // Has to come before the first value is read, or non-ASCII text would be decoded wrongly.
    settings.setIniCodec("UTF-8");
    if (settings.status() == QSettings::FormatError)
        result.problems
            << QStringLiteral("配置文件 %1 格式错误，只读取了其中可识别的设置").arg(shownPath);

    // Reads key; a missing or malformed value is named and gives an empty text. The key and the
    // expected form come first: the log view may cut a long path off.
    auto take = [&](const char *key) {
        const QString name = QLatin1String(key);
        const QString value = settingText(settings, key).trimmed();
        const char *fault = nullptr;
        // Emptiness is tested first because the validators refuse an empty text too, and the
        // message would then say malformed instead of missing.
        if (value.isEmpty())
            fault = "缺失";
        else if (!IsValid(name, value))
            fault = "格式不正确";
        if (!fault)
            return value;
        // The rejected value is left out, so a mistyped digest or account does not end up in the
        // message.
        result.problems << QStringLiteral("设置 %1 %2，应为：%3（配置文件 %4）")
                               .arg(name, QString::fromUtf8(fault), ExpectedForm(name), shownPath);
        return QString();
    };
    // An account may hold non-ASCII letters and so needs UTF-8. The digest and the key have passed
    // checks that admit ASCII only, so Latin-1 loses nothing there.
    result.account = take(AccountKey).toUtf8();
    result.passwordDigest = take(PasswordDigestKey).toLatin1();
    result.ipv4Address = take(Ipv4AddressKey);
    result.publicKey = take(PublicKeyKey).toLatin1();
    result.shopHost = take(ShopHostKey);
    // Parsed in the same strict mode as in IsBackendUrl, so the two agree; a refused value gives
    // an empty QUrl.
    result.backendUrl = QUrl(take(BackendUrlKey), QUrl::StrictMode);
    return result;
}

bool LinkwatchSettings::IsValid(const QString &key, const QString &value)
{
    const SettingForm *form = formOf(key);
    return form && form->isValid(value);
}

QString LinkwatchSettings::ExpectedForm(const QString &key)
{
    const SettingForm *form = formOf(key);
    return form ? QString::fromUtf8(form->form) : QString();
}

bool LinkwatchSettings::IsAccount(const QString &value)
{
    // size counts UTF-16 units, so a character outside the 16-bit range uses up two of the 128.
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
    // No "=" is allowed, because 216 characters decode to exactly 162 bytes without padding.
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
    // Checks the form only: the bytes are counted, not parsed as a key.
    return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok &&
           decoded.decoded.size() == kPublicKeyDerBytes;
}

bool LinkwatchSettings::IsHostName(const QString &value)
{
    // A label has 1 to 63 characters (1 + 61 + 1) and no hyphen at either end. Empty labels fail,
    // which rules out an empty name, "a..b" and a trailing dot.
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
