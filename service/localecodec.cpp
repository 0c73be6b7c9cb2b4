#include "localecodec.h"

#include <cstring>

namespace {

// The IANA number of UTF-8: Qt's own codec.
constexpr int Utf8Mib = 106;
// A number of no registered charset, so that no lookup by number returns this codec in place
// of Qt's.
constexpr int OwnMib = -Utf8Mib;
// Qt's UTF-8 codec drops a byte order mark at the start of what it decodes.
constexpr char ByteOrderMark[] = "\xEF\xBB\xBF";
constexpr int ByteOrderMarkBytes = 3;

QTextCodec *qtUtf8Codec()
{
    return QTextCodec::codecForMib(Utf8Mib);
}

} // namespace

void LocaleCodec::install()
{
    // Qt deletes the codecs it knows of at exit.
    QTextCodec::setCodecForLocale(new LocaleCodec);
}

QByteArray LocaleCodec::name() const
{
    // Not "UTF-8": no lookup by name returns this codec in place of Qt's.
    return QByteArrayLiteral("UTF-8 (locale)");
}

int LocaleCodec::mibEnum() const
{
    return OwnMib;
}

QString LocaleCodec::convertToUnicode(const char *in, int length, ConverterState *state) const
{
    if (state)
        return qtUtf8Codec()->toUnicode(in, length, state);
    if (length >= ByteOrderMarkBytes && std::memcmp(in, ByteOrderMark, ByteOrderMarkBytes) == 0) {
        in += ByteOrderMarkBytes;
        length -= ByteOrderMarkBytes;
    }
    return QString::fromUtf8(in, length);
}

QByteArray LocaleCodec::convertFromUnicode(const QChar *in, int length, ConverterState *state) const
{
    if (state)
        return qtUtf8Codec()->fromUnicode(in, length, state);
    // Qt's codec leaves out a surrogate at the very end that does not close a pair (it would
    // wait for the rest of the character), where toUtf8() writes '?'; elsewhere both write '?'.
    if (length > 0 && in[length - 1].isSurrogate() &&
        !(length > 1 && in[length - 1].isLowSurrogate() && in[length - 2].isHighSurrogate()))
        --length;
    return QString::fromRawData(in, length).toUtf8();
}
