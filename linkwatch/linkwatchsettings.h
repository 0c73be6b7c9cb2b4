#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

// Linkwatch's settings, read from an INI file. A value that is missing or not of its form is
// left empty and named in problems, key first, then the expected form, then the file's path. Values
// are never echoed: the password digest is a credential.
class LinkwatchSettings
{
public:
    static const char FileName[];
    static const char AccountKey[];
    static const char PasswordDigestKey[];
    static const char Ipv4AddressKey[];
    static const char PublicKeyKey[];
    static const char ShopHostKey[];
    static const char BackendUrlKey[];

    static LinkwatchSettings Load(const QString &path);

    // Whether value has the form of the setting key; false for an unknown key.
    static bool IsValid(const QString &key, const QString &value);
    // The form of the setting key as problems describe it.
    static QString ExpectedForm(const QString &key);

    // Forms of the values.
    static bool IsAccount(const QString &value);
    static bool IsPasswordDigest(const QString &value);
    static bool IsPrivateIpv4Address(const QString &value);
    static bool IsPublicKeyPem(const QString &value);
    static bool IsHostName(const QString &value);
    static bool IsBackendUrl(const QString &value);

    bool CanLogin() const { return !account.isEmpty() && !passwordDigest.isEmpty(); }

    QByteArray account;
    QByteArray passwordDigest;
    QString ipv4Address;
    QByteArray publicKey;
    QString shopHost;
    QUrl backendUrl;
    QStringList problems;
};
