#pragma once

#include <QTextCodec>

// Qt's codec for local 8-bit text (file names, arguments, the environment, messages) on Linux,
// where it is UTF-8 whatever the locale: Qt asks ICU, whose default charset is fixed to UTF-8
// there. Finding Qt's own UTF-8 codec goes through ICU's converter names, and that first lookup
// keeps about 0.9 MiB of ICU's code and data resident for the life of the process. This codec
// converts as Qt's UTF-8 codec does without the lookup; a conversion that carries state from one
// call to the next (a stream) is left to Qt's codec, found when first needed.
class LocaleCodec : public QTextCodec
{
public:
    // Makes it the codec for the locale; before anything converts local 8-bit text.
    static void install();

    QByteArray name() const override;
    int mibEnum() const override;

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *state) const override;
    QByteArray convertFromUnicode(const QChar *in, int length,
                                  ConverterState *state) const override;

private:
    LocaleCodec() = default;
};
